// Runnables on an apartment thread through IRunnableCall, and the refusals of jniCall.
package com.vantel.qbtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assume.assumeTrue;
import static org.junit.Assert.fail;

import com.vantel.axjni.ActiveX;
import com.vantel.axjni.JActiveX;
import com.vantel.axjni.OleVerb;
import com.vantel.axjni.STACaller;
import com.vantel.axjni.WinSurfaceWrap;
import com.vantel.comjni.ComJniException;
import com.vantel.comjni.ComLib;
import com.vantel.comjni.jcw.IUnknownJCW;
import com.vantel.util.Guid;
import java.io.File;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import org.junit.Test;

public class EmbedTest {
  private static final int RUN_AT_ONCE = 0, NO_THREAD = 1, HOST_THREAD = 2, NOT_OURS = 3, QBRIDGEAX = 4,
      QBRIDGEAX_NO_THREAD = 5;
  private static final int E_NOINTERFACE = 0x80004002, S_FALSE = 1;

  @Test
  public void onAControlTheRunnableRunsAtOnceOnTheCaller() {
    int r = Native.runner(RUN_AT_ONCE);
    try {
      Thread[] seen = new Thread[1];
      STACaller.jniCall(r, () -> seen[0] = Thread.currentThread(), false);
      assertEquals(Thread.currentThread(), seen[0]);
      assertEquals(0, ComLib.getLastHResult());
    } finally {
      Native.runnerRelease(r);
    }
  }

  @Test
  public void onTheHostThreadRunnablesRunLaterInOrderAndAWaitedOneReturnsAfterItsRun() {
    int r = Native.runner(HOST_THREAD);
    try {
      List<String> log = Collections.synchronizedList(new ArrayList<>());
      List<Thread> threads = Collections.synchronizedList(new ArrayList<>());
      for (String name : new String[] {"a", "b"}) {
        STACaller.jniCall(r, () -> { log.add(name); threads.add(Thread.currentThread()); }, false);
      }
      assertEquals(0, Native.runnerRan(r));  // held by the host until a waited call
      assertTrue(log.isEmpty());
      WinSurfaceWrap.jniCall(r, () -> { log.add("c"); threads.add(Thread.currentThread()); });
      assertEquals(List.of("a", "b", "c"), log);
      assertEquals(3, Native.runnerRan(r));
      for (Thread t : threads) assertFalse(t == Thread.currentThread());
      // Attached for each run, then detached again.
      assertEquals(3, Native.runnerDetachedAfter(r));
    } finally {
      Native.runnerRelease(r);
    }
  }

  @Test
  public void qbridgeAxsHostThreadRunsThemInOrderAttachingForEachRun() {
    assumeTrue("QbridgeAx is built", Native.haveQbridgeAx());
    int r = Native.runner(QBRIDGEAX);
    try {
      List<String> log = Collections.synchronizedList(new ArrayList<>());
      List<Thread> threads = Collections.synchronizedList(new ArrayList<>());
      for (String name : new String[] {"a", "b"}) {
        STACaller.jniCall(r, () -> { log.add(name); threads.add(Thread.currentThread()); }, false);
      }
      STACaller.jniCall(r, () -> { log.add("c"); threads.add(Thread.currentThread()); }, true);
      assertEquals(List.of("a", "b", "c"), log);  // the waited one returned after its run
      assertEquals(0, ComLib.getLastHResult());
      // Each run is on a thread attached for it and detached after: a new Java thread each time.
      for (int i = 0; i < 3; ++i) {
        assertFalse(threads.get(i) == Thread.currentThread());
        for (int j = 0; j < i; ++j) assertFalse(threads.get(i) == threads.get(j));
      }
    } finally {
      Native.runnerRelease(r);
    }
  }

  @Test
  public void aTargetWithoutIRunnableCallIsRefusedWithENoInterface() {
    int notOurs = Native.runner(NOT_OURS);
    try {
      for (int target : new int[] {notOurs, 0}) {
        boolean[] ran = {false};
        try {
          STACaller.jniCall(target, () -> ran[0] = true, true);
          fail("no exception for target " + target);
        } catch (ComJniException e) {
          assertEquals(1, e.getKind());
          assertEquals(E_NOINTERFACE, e.getCode());
        }
        assertFalse(ran[0]);
      }
    } finally {
      Native.runnerRelease(notOurs);
    }
  }

  @Test
  public void aNullRunnableIsRefusedAndNothingIsCalled() {
    int r = Native.runner(HOST_THREAD);
    try {
      STACaller.jniCall(r, null, true);
      fail("no exception");
    } catch (ComJniException e) {
      assertEquals("InvalidArgException", e.getMessage());
      assertEquals(6, e.getKind());
    } finally {
      assertEquals(0, Native.runnerRan(r));
      Native.runnerRelease(r);
    }
  }

  @Test
  public void withoutAnApartmentThreadSFalseIsStoredAndTheRunnableIsReleased() {
    for (int mode : Native.haveQbridgeAx() ? new int[] {NO_THREAD, QBRIDGEAX_NO_THREAD} : new int[] {NO_THREAD}) {
      int r = Native.runner(mode);
      try {
        WeakReference<Runnable> weak = callUnscheduled(r);
        assertEquals(S_FALSE, ComLib.getLastHResult());
        for (int i = 0; i < 100 && weak.get() != null; ++i) System.gc();
        assertNull(weak.get());
      } finally {
        Native.runnerRelease(r);
      }
    }
  }

  private static WeakReference<Runnable> callUnscheduled(int r) {
    boolean[] ran = {false};
    Runnable task = () -> ran[0] = true;
    STACaller.jniCall(r, task, true);  // no exception
    assertFalse(ran[0]);
    return new WeakReference<>(task);
  }

  private static final Guid CLSID_CTL = Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000020}");
  private static final Guid CLSID_CTL_NO_VERBS = Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000021}");

  @Test
  public void theControlsRegisteredVerbsAndNullForNone() throws Throwable {
    assumeTrue("comsrv_ctl is built", new File(Fixture.bin(), "comsrv_ctl.so").exists());
    // The control lives in a single-threaded apartment: ask from one, as a container does.
    Throwable[] failure = {null};
    Thread t = new Thread(() -> {
      assertEquals(0, Native.join(2));
      try {
        verbsOnThisThread();
      } catch (Throwable e) {
        failure[0] = e;
      } finally {
        Native.leave();
      }
    });
    t.start();
    t.join();
    if (failure[0] != null) throw failure[0];
  }

  private static void verbsOnThisThread() {
    Native.setenv("COMSRV_LICENSED", "1");
    int ctl = ComLib.jniCC(CLSID_CTL, 0, null);
    int none = ComLib.jniCC(CLSID_CTL_NO_VERBS, 0, null);
    try {
      for (OleVerb[] verbs : new OleVerb[][] {ActiveX.jniGetVerbs(ctl), JActiveX.jniGetVerbs(ctl)}) {
        assertEquals(2, verbs.length);
        Object[][] want = {{0, "&Show", 0, 2}, {1, "&Reset", 0, 0}};
        for (int i = 0; i < 2; ++i) {
          assertEquals(want[i][0], verbs[i].verb);
          assertEquals(want[i][1], verbs[i].name);
          assertEquals(want[i][2], verbs[i].flags);
          assertEquals(want[i][3], verbs[i].attributes);
        }
      }
      assertNull(ActiveX.jniGetVerbs(none));
      assertEquals(0, ComLib.getLastHResult());
    } finally {
      IUnknownJCW.jniRelease(ctl);
      IUnknownJCW.jniRelease(none);
    }
  }

  @Test
  public void verbsOfANullControlAreRefused() {
    try {
      ActiveX.jniGetVerbs(0);
      fail("no exception");
    } catch (ComJniException e) {
      assertEquals("InvalidArgException", e.getMessage());
      assertEquals(6, e.getKind());
    }
  }
}
