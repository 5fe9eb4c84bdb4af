// Threads and COM: a thread joins once on its first native, jniCoUninitialize undoes exactly that, then it joins again.
package com.vantel.qbtest;

import static org.junit.Assert.assertEquals;

import com.vantel.comjni.ComLib;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.Test;

public class ThreadTest {
  static final int S_OK = 0, RPC_E_CHANGED_MODE = 0x80010106;

  static void inThread(Runnable body) throws Throwable {
    AtomicReference<Throwable> failure = new AtomicReference<>();
    Thread t = new Thread(() -> {
      try {
        body.run();
      } catch (Throwable e) {
        failure.set(e);
      }
    });
    t.start();
    t.join();
    if (failure.get() != null) throw failure.get();
  }

  static void touch() {
    ComLib.coTaskMemFree(0);  // any native that joins the thread to COM
  }

  @Test
  public void joinsOnceAndAgainAfterUninitialize() throws Throwable {
    inThread(() -> {
      assertEquals(S_OK, Native.probeJoin());
      touch();
      touch();
      assertEquals(RPC_E_CHANGED_MODE, Native.probeJoin());
      ComLib.jniCoUninitialize();
      assertEquals(S_OK, Native.probeJoin());  // one join, undone once
      touch();
      assertEquals(RPC_E_CHANGED_MODE, Native.probeJoin());
    });
  }

  @Test
  public void theConcurrencyModelAppliesToThreadsJoiningLater() throws Throwable {
    com.vantel.comjni.Dll.jniSetTM(2);  // apartment-threaded
    try {
      inThread(() -> {
        touch();
        assertEquals(1, Native.probeJoin());  // S_FALSE: already in an apartment-threaded apartment
      });
    } finally {
      com.vantel.comjni.Dll.jniSetTM(0);
    }
  }

  @Test
  public void uninitializeLeavesAJoinMadeElsewhereAlone() throws Throwable {
    inThread(() -> {
      assertEquals(S_OK, Native.join(0));
      touch();  // S_FALSE: counted by qbridge
      ComLib.jniCoUninitialize();
      assertEquals(RPC_E_CHANGED_MODE, Native.probeJoin());  // the thread's own join stands
      Native.leave();
      assertEquals(S_OK, Native.probeJoin());
    });
  }

  @Test
  public void aJoinMadeByInvokeIsUndoneToo() throws Throwable {
    int d = ComLib.jniCC(Fixture.CLSID_AUTO, 0, Fixture.IID_IDISPATCH);
    inThread(() -> {
      int r = com.vantel.comjni.jcw.IDispatchJCW.jniInvoke(d, 0, 0x409, 2, null, null);  // the first native here
      com.vantel.comjni.Variant.jniRelease(r, 0);
      assertEquals(RPC_E_CHANGED_MODE, Native.probeJoin());
      ComLib.jniCoUninitialize();
      assertEquals(S_OK, Native.probeJoin());
    });
    com.vantel.comjni.jcw.IUnknownJCW.jniRelease(d);
  }

  @Test
  public void explicitJoinIsUndoneByUninitialize() throws Throwable {
    inThread(() -> {
      ComLib.jniCoInitializeEx(0);
      touch();
      assertEquals(RPC_E_CHANGED_MODE, Native.probeJoin());
      ComLib.jniCoUninitialize();
      assertEquals(S_OK, Native.probeJoin());
    });
  }
}
