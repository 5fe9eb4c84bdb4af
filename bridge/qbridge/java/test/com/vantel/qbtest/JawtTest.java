// Window handles of AWT components: the refusals and the failure messages of each step.
package com.vantel.qbtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.vantel.axjni.JActiveXBase;
import com.vantel.comjni.ComJniException;
import com.vantel.win.NativeSurfaceHelper;
import java.awt.Canvas;
import java.io.File;
import java.util.List;
import org.junit.Test;

public class JawtTest {
  private static final String PAINT = "Java_com_vantel_axjni_JActiveXBase_paint";
  private static final String COMPONENT = "Java_com_vantel_win_NativeSurfaceHelper_getComponentHWND";

  // What a component that is not shown can meet, by how far the VM gets (no AWT native library,
  // a headless VM, no surface yet, a surface that does not lock).
  private static final List<String> NOT_SHOWN = List.of("Failed to load dynamic link library 'jawt.dll'",
      "Call to JAWT_GetAWT from dynamic link Library [jawt.dll] failed", "Failed to get DrawingSurface",
      "Failed to lock DrawingSurface");

  static final class Surface extends JActiveXBase {
    int calls;

    @Override
    protected void callback(int hwnd) {
      ++calls;
    }
  }

  @Test
  public void aNullComponentIsRefused() {
    try {
      NativeSurfaceHelper.getComponentHWND(null);
      fail("no exception");
    } catch (ComJniException e) {
      assertEquals("InvalidArgException", e.getMessage());
      assertEquals(COMPONENT, e.getWhere());
      assertEquals(6, e.getKind());
    }
  }

  @Test
  public void aComponentNotShownRaisesItsStepsMessageAndIsNotCalledBack() {
    Surface s = new Surface();
    for (int round = 0; round < 2; ++round) {
      try {
        if (round == 0) {
          s.paint(0);
        } else {
          NativeSurfaceHelper.getComponentHWND(new Canvas());
        }
        fail("no exception");
      } catch (ComJniException e) {
        assertTrue(e.getMessage(), NOT_SHOWN.contains(e.getMessage()));
        assertEquals(round == 0 ? PAINT : COMPONENT, e.getWhere());
        assertEquals(6, e.getKind());
        // The VM's own folder decides: without its AWT native library the load is what fails.
        File jawt = new File(System.getProperty("java.home"), "lib/libjawt.so");
        assertEquals(!jawt.exists(), e.getMessage().equals(NOT_SHOWN.get(0)));
      }
    }
    assertEquals(0, s.calls);
  }

  @Test
  public void isChildFollowsTheWindowTree() {
    int top = Native.window(0), child = Native.window(top), grandchild = Native.window(child), other = Native.window(0);
    try {
      int[][] cases = {{top, child, 1}, {top, grandchild, 1}, {child, grandchild, 1}, {child, top, 0}, {other, child, 0},
                       {top, top, 0}, {0, child, 0}, {top, 0, 0}};
      for (int[] c : cases) {
        assertEquals(c[0] + " " + c[1], c[2] == 1, NativeSurfaceHelper.isChildHWND(c[0], c[1]));
      }
    } finally {
      Native.destroyWindow(top);
      Native.destroyWindow(other);
    }
  }
}
