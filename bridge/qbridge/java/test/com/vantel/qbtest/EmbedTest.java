// Runnables on an apartment thread through IRunnableCall, and the refusals of jniCall.
package com.vantel.qbtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.vantel.axjni.STACaller;
import com.vantel.axjni.WinSurfaceWrap;
import com.vantel.comjni.ComJniException;
import com.vantel.comjni.ComLib;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import org.junit.Test;

public class EmbedTest {
  private static final int RUN_AT_ONCE = 0, NO_THREAD = 1, HOST_THREAD = 2, NOT_OURS = 3;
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
  public void withoutAnApartmentThreadSFalseIsStoredAndTheRunnableIsReleased() {
    int r = Native.runner(NO_THREAD);
    try {
      WeakReference<Runnable> weak = callUnscheduled(r);
      assertEquals(S_FALSE, ComLib.getLastHResult());
      for (int i = 0; i < 100 && weak.get() != null; ++i) System.gc();
      assertNull(weak.get());
    } finally {
      Native.runnerRelease(r);
    }
  }

  private static WeakReference<Runnable> callUnscheduled(int r) {
    boolean[] ran = {false};
    Runnable task = () -> ran[0] = true;
    STACaller.jniCall(r, task, true);  // no exception
    assertFalse(ran[0]);
    return new WeakReference<>(task);
  }
}
