// A control hosted in an AWT Canvas of a shown Frame, seen through the X server's own tree and pixels.
package com.vantel.qbtest;

import static com.vantel.comjni.Variant.jniCreateBSTR;
import static com.vantel.comjni.Variant.jniCreateInt;
import static com.vantel.comjni.Variant.jniCreateUnknown;
import static com.vantel.comjni.Variant.jniMemAllocByRef;
import static com.vantel.comjni.Variant.jniRelease;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNotNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;
import static org.junit.Assume.assumeTrue;

import com.vantel.axjni.JActiveXBase;
import com.vantel.comjni.ComJniException;
import com.vantel.comjni.ComLib;
import com.vantel.comjni.Dll;
import com.vantel.comjni.NativeMemory;
import com.vantel.comjni.jcw.IUnknownJCW;
import com.vantel.util.Guid;
import com.vantel.win.NativeSurfaceHelper;
import java.awt.Color;
import java.awt.Frame;
import java.io.File;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.function.BooleanSupplier;
import org.junit.Test;

public class AwtEmbedTest {
  private static final Guid IID_IAXCREATOR = Guid.parse("{8CCF292B-4786-4273-8FA4-BBF0C8A74C9F}");
  private static final String CTL_PROGID = "Comsrv.Ctl.1";
  // The control's four stripes (red, green, blue, white) as the screen shows them, and the Canvas's blue.
  private static final int[] STRIPES = {0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
  private static final int BLUE = 0x0000FF;
  private static final int W = 200, H = 80;
  private static final int VT_I4 = 3, VT_BSTR = 8, VT_UNKNOWN = 13;
  // Slots: IAxCreator.CreateAxCtl; IWinSurface's Destroy, Clip, hwnd; IAxCtlServer.Create.
  private static final int CREATE_AX_CTL = 7 * 4, DESTROY = 8 * 4, CLIP = 14 * 4, GET_HWND = 16 * 4, CREATE = 17 * 4;

  static final class Surface extends JActiveXBase {
    final List<Integer> seen = new ArrayList<>();

    @Override
    protected void callback(int hwnd) {
      seen.add(hwnd);
    }
  }

  /** One X window: its id, parent, size and whether it is viewable. */
  record XWin(long id, long parent, long width, long height, boolean viewable) {}

  private static List<XWin> tree(String display) {
    long[] t = Native.xTree(display);
    assertNotNull("the display " + display + " answers", t);
    List<XWin> out = new ArrayList<>();
    for (int i = 0; i + 4 < t.length; i += 5) out.add(new XWin(t[i], t[i + 1], t[i + 2], t[i + 3], t[i + 4] == 1));
    return out;
  }

  private static List<XWin> childrenOf(List<XWin> tree, long parent) {
    List<XWin> out = new ArrayList<>();
    for (XWin w : tree) {
      if (w.parent() == parent) out.add(w);
    }
    return out;
  }

  // Waits for a condition the X server or the host thread brings about (bounded; the VM may be interpreted).
  private static boolean await(BooleanSupplier done) throws InterruptedException {
    for (int round = 0; round < 1200; ++round) {
      if (done.getAsBoolean()) return true;
      Thread.sleep(50);
    }
    return done.getAsBoolean();
  }

  // Pixels of the middle row of a window that differ from the stripes inside [from, to) and blue elsewhere.
  private static int wrongPixels(String display, long window, int from, int to) {
    int[] row = Native.xRow(display, window, H / 2, W);
    if (row == null) return W;
    int wrong = 0;
    for (int x = 0; x < W; ++x) wrong += row[x] != (x >= from && x < to ? STRIPES[x * 4 / W] : BLUE) ? 1 : 0;
    return wrong;
  }

  private static int call(int object, int slot, int... args) {
    IUnknownJCW.jniVtblCall(object, slot, args, null);
    return ComLib.getLastHResult();
  }

  @Test
  public void aControlInTheCanvasOfAFrame() throws Exception {
    String display = System.getenv("DISPLAY");
    assumeTrue("no display: Xvfb is not installed (package xvfb)", display != null && !display.isEmpty());
    assumeTrue("the VM has no AWT native interface (package openjdk-17-jre:i386)",
               new File(System.getProperty("java.home"), "lib/libjawt.so").exists());
    assumeTrue("QbridgeAx is built", new File(Fixture.bin(), "libQbridgeAx.so").exists());

    Set<Long> before = new HashSet<>();
    for (XWin w : tree(display)) before.add(w.id());
    Frame frame = new Frame("qbridge embed");
    Surface canvas = new Surface();
    int creator = 0, server = 0;
    try {
      frame.setLayout(null);
      frame.setSize(400, 300);
      canvas.setBackground(Color.BLUE);
      canvas.setBounds(30, 40, W, H);
      frame.add(canvas);
      frame.setVisible(true);

      // The Canvas: the one new window of its size, blue on the screen, under a new top-level window.
      long[] canvasX = {0};
      assertTrue("the Canvas is shown", await(() -> {
        List<XWin> t = tree(display);
        List<XWin> sized = new ArrayList<>();
        for (XWin w : t) {
          if (!before.contains(w.id()) && w.width() == W && w.height() == H && w.viewable()) sized.add(w);
        }
        if (sized.size() != 1) return false;
        canvasX[0] = sized.get(0).id();
        return wrongPixels(display, canvasX[0], 0, 0) == 0;
      }));
      List<XWin> t = tree(display);
      long root = t.get(0).parent();
      long top = canvasX[0];
      int depth = 0;
      for (boolean climbing = true; climbing;) {
        climbing = false;
        for (XWin w : t) {
          if (w.id() == top && w.parent() != root) {
            top = w.parent();
            ++depth;
            climbing = true;
            break;
          }
        }
      }
      assertTrue("the Canvas lies under the Frame's windows", depth >= 1);
      assertTrue("the Frame's top-level window is new", !before.contains(top));

      Native.setenv("COMSRV_LICENSED", "1");  // the machine holds the control's licence: Create needs no key
      Dll.jniRegisterActiveXDll(null, true);
      creator = ComLib.jniCC(ComLib.classIdFromProgId("QbridgeAx.AxCreator"), 0, IID_IAXCREATOR);
      assertNotEquals(0, creator);
      int cell = jniMemAllocByRef(4);
      int out = jniCreateUnknown(cell, 0, VT_UNKNOWN);
      assertEquals(0, call(creator, CREATE_AX_CTL, out));
      server = NativeMemory.jniGetInt(cell);
      if (server != 0) IUnknownJCW.jniAddRef(server);  // the holder's release takes the out reference
      jniRelease(out, cell);
      assertNotEquals(0, server);

      // The Canvas's handle, asked on the Java thread: the host thread (which opened the display when it
      // started) makes it and shows what is placed under it.
      int hwnd = NativeSurfaceHelper.getComponentHWND(canvas);
      assertNotEquals(0, hwnd);
      int parent = jniCreateInt(0, hwnd, VT_I4), progId = jniCreateBSTR(0, CTL_PROGID, VT_BSTR), menu = jniCreateInt(0, 0, VT_I4);
      try {
        assertEquals(0, call(server, CREATE, parent, progId, menu));
      } finally {
        jniRelease(parent, 0);
        jniRelease(progId, 0);
        jniRelease(menu, 0);
      }

      // The host: an X child of the Canvas, of its size; the control: the host's one X child, drawing its
      // stripes there.
      XWin[] level = new XWin[2];
      assertTrue("the host window is a viewable child of the Canvas, the control's of the host", await(() -> {
        List<XWin> t2 = tree(display);
        List<XWin> kids = childrenOf(t2, canvasX[0]);
        if (kids.size() != 1 || !kids.get(0).viewable()) return false;
        List<XWin> under = childrenOf(t2, kids.get(0).id());
        if (under.size() != 1 || !under.get(0).viewable()) return false;
        level[0] = kids.get(0);
        level[1] = under.get(0);
        return true;
      }));
      assertEquals(W, level[0].width());
      assertEquals(H, level[0].height());
      assertEquals(W, level[1].width());
      assertEquals(H, level[1].height());
      assertTrue("the control's stripes fill the Canvas", await(() -> wrongPixels(display, canvasX[0], 0, W) == 0));

      // Clipped to the right half: the Canvas's blue shows outside the region.
      int[] clip = new int[8];
      int[] values = {0, 0, W, H, W / 2, 0, W / 2, H};
      for (int i = 0; i < 8; ++i) clip[i] = jniCreateInt(0, values[i], VT_I4);
      try {
        assertEquals(0, call(server, CLIP, clip));
      } finally {
        for (int c : clip) jniRelease(c, 0);
      }
      assertTrue("outside the region the Canvas is blue", await(() -> wrongPixels(display, canvasX[0], W / 2, W) == 0));

      // paint calls back with the same handle; the host window is its child.
      canvas.paint(0);
      assertEquals(List.of(hwnd), canvas.seen);
      int hostCell = jniMemAllocByRef(4);
      int hostOut = jniCreateInt(hostCell, 0, VT_I4);
      assertEquals(0, call(server, GET_HWND, hostOut));
      int hostHwnd = NativeMemory.jniGetInt(hostCell);
      jniRelease(hostOut, hostCell);
      assertNotEquals(0, hostHwnd);
      assertTrue(NativeSurfaceHelper.isChildHWND(hwnd, hostHwnd));
      assertTrue(!NativeSurfaceHelper.isChildHWND(hostHwnd, hwnd));

      assertEquals(0, call(server, DESTROY));
      assertTrue("the host window goes with Destroy", await(() -> childrenOf(tree(display), canvasX[0]).isEmpty()));
    } finally {
      if (server != 0) IUnknownJCW.jniRelease(server);
      if (creator != 0) IUnknownJCW.jniRelease(creator);
      frame.dispose();
    }

    // A Canvas never displayed has no surface: paint raises and does not call back.
    Surface hidden = new Surface();
    try {
      hidden.paint(0);
      fail("no exception");
    } catch (ComJniException e) {
      assertTrue(e.getMessage(), List.of("Failed to get DrawingSurface", "Failed to lock DrawingSurface").contains(e.getMessage()));
      assertEquals(6, e.getKind());
    }
    assertTrue(hidden.seen.isEmpty());
  }
}
