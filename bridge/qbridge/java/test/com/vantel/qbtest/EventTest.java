// Event sinks: events from a source's own thread reach the handler; failures leave no sink; late events stop.
package com.vantel.qbtest;

import static com.vantel.qbtest.Fixture.expect;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.vantel.comjni.ComLib;
import com.vantel.comjni.JDispEventHandler;
import com.vantel.comjni.Variant;
import com.vantel.comjni.jcw.IDispatchJCW;
import com.vantel.comjni.jcw.IUnknownJCW;
import com.vantel.util.Guid;
import java.lang.management.ManagementFactory;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import org.junit.Test;

public class EventTest {
  static final Guid EVENTS = Guid.parse("{5E0C7A11-0000-4B1D-8E77-00000000E001}");
  static final int DISP_E_TYPEMISMATCH = 0x80020005, E_NOINTERFACE = 0x80004002, CONNECT_E_NOCONNECTION = 0x80040200;

  static class Recorder extends JDispEventHandler {
    final List<String> calls = new ArrayList<>();
    final Set<Long> threads = new HashSet<>();
    int result = 0;
    int mismatchAt = -1;

    @Override
    public synchronized int invoke(int dispid, int wFlags, int rgvarg, int cArgs, int[] named, int pVarResult,
        int[] argErr) {
      threads.add(Thread.currentThread().getId());
      // The last argument first, 16 bytes each.
      calls.add(dispid + "/" + wFlags + "/" + cArgs + "/" + (named == null) + "/" + Variant.jniGetInt(rgvarg + 16)
          + "/" + Variant.jniGetBSTR(rgvarg) + "/" + pVarResult + "/" + (argErr != null));
      if (mismatchAt >= 0) argErr[0] = mismatchAt;
      return result;
    }
  }

  static Set<Long> liveThreadIds() {
    Set<Long> ids = new HashSet<>();
    for (Thread t : Thread.getAllStackTraces().keySet()) ids.add(t.getId());
    return ids;
  }

  static int liveThreads() {
    return ManagementFactory.getThreadMXBean().getThreadCount();
  }

  @Test
  public void eventsFromTheSourcesThread() {
    int source = Native.eventSource();
    Recorder r = new Recorder();
    int before = liveThreads();
    Set<Long> known = liveThreadIds();
    int sink = r.jniAdvise(source, EVENTS);
    assertNotEquals(0, sink);
    Native.fire(source, 2, false);
    assertEquals(0, (int) Native.joinFiring(source));
    assertEquals(List.of("1/1/2/true/1/tick/0/true", "1/1/2/true/2/tick/0/true"), r.calls);
    // Attached for each call: a Java thread the VM did not know before, gone after it.
    for (long id : r.threads) assertFalse(known.contains(id));
    assertEquals(before, liveThreads());

    // A type mismatch reaches the source's puArgErr.
    r.result = DISP_E_TYPEMISMATCH;
    r.mismatchAt = 1;
    Native.fire(source, 1, false);
    long got = Native.joinFiring(source);
    assertEquals(DISP_E_TYPEMISMATCH, (int) got);
    assertEquals(1, (int) (got >>> 32));
    r.result = 0;
    r.mismatchAt = -1;

    // An event the source took before jniUnAdvise and fires after it makes no Java call, from its own
    // thread or from this one.
    Native.fire(source, 1, true);
    IUnknownJCW.jniAddRef(sink);
    assertEquals(0, Native.invokeHere(sink));
    assertEquals("1/1/2/true/7/here/0/false", r.calls.get(3));
    r.calls.remove(3);
    JDispEventHandler.jniUnAdvise(sink, source);
    assertEquals(0, Native.invokeHere(sink));
    IUnknownJCW.jniRelease(sink);
    Native.openGate(source);
    assertEquals(0, (int) Native.joinFiring(source));
    assertEquals(3, r.calls.size());
    assertEquals(before, liveThreads());

    // Not a sink jniAdvise gave, or one already disconnected: refused, nothing touched.
    expect(6, "Not a connected event sink", "JDispEventHandler.jniUnAdvise", sink,
        () -> JDispEventHandler.jniUnAdvise(sink, source));
    expect(6, "Not a connected event sink", "JDispEventHandler.jniUnAdvise", source,
        () -> JDispEventHandler.jniUnAdvise(source, source));
    // The source's one connection is free again.
    int again = r.jniAdvise(source, EVENTS);
    JDispEventHandler.jniUnAdvise(again, source);
    IUnknownJCW.jniRelease(source);
  }

  /** True when the handler is no longer held (by a global reference of a sink left behind). */
  static boolean collected(WeakReference<?> ref) throws InterruptedException {
    for (int i = 0; i < 20 && ref.get() != null; ++i) {
      System.gc();
      Thread.sleep(10);
    }
    return ref.get() == null;
  }

  static WeakReference<Recorder> failedAdvise(int source, Guid iid, int hr) {
    Recorder r = new Recorder();
    expect(1, null, null, hr, () -> assertEquals(0, r.jniAdvise(source, iid)));
    assertEquals(hr, ComLib.getLastHResult());
    return new WeakReference<>(r);
  }

  @Test
  public void failuresLeaveNoSink() throws Exception {
    int dual = ComLib.jniCC(Fixture.CLSID_DUAL, 0, Fixture.IID_IDISPATCH);
    assertTrue(collected(failedAdvise(dual, EVENTS, E_NOINTERFACE)));
    IUnknownJCW.jniRelease(dual);
    int source = Native.eventSource();
    assertTrue(collected(failedAdvise(source, Fixture.IID_IDISPATCH, CONNECT_E_NOCONNECTION)));
    // The source's one connection was not taken.
    Recorder r = new Recorder();
    int sink = r.jniAdvise(source, EVENTS);
    JDispEventHandler.jniUnAdvise(sink, source);
    IUnknownJCW.jniRelease(source);
  }

  @Test
  public void comsrvAutoFiresFromItsOwnThread() throws Exception {
    Guid autoEvents = Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000030}");
    int d = ComLib.jniCC(Fixture.CLSID_AUTO, 0, Fixture.IID_IDISPATCH);
    CountDownLatch three = new CountDownLatch(3);
    List<String> ticks = new ArrayList<>();
    Set<Long> known = liveThreadIds();
    Set<Long> threads = new HashSet<>();
    JDispEventHandler h = new JDispEventHandler() {
      @Override
      public int invoke(int dispid, int wFlags, int rgvarg, int cArgs, int[] named, int pVarResult, int[] argErr) {
        synchronized (ticks) {
          ticks.add(dispid + ":" + cArgs + ":" + Variant.jniGetInt(rgvarg));
          threads.add(Thread.currentThread().getId());
        }
        three.countDown();
        return 0;
      }
    };
    int sink = h.jniAdvise(d, autoEvents);
    int n = Variant.jniCreateInt(0, 3, Variant.VT_I4);
    Variant.jniRelease(IDispatchJCW.jniInvoke(d, 7, 0x409, 1, new int[] {n}, null), 0); // Fire(3)
    assertTrue(three.await(60, TimeUnit.SECONDS));
    synchronized (ticks) {
      assertEquals(List.of("1:1:1", "1:1:2", "1:1:3"), ticks);
      for (long id : threads) assertFalse(known.contains(id));
    }
    JDispEventHandler.jniUnAdvise(sink, d);
    Variant.jniRelease(n, 0);
    IUnknownJCW.jniRelease(d);
  }
}
