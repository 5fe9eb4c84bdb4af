// Native window handles of AWT components and of the focus owner.
package com.vantel.win;

import com.vantel.comjni.Dll;
import java.awt.Component;

public final class NativeSurfaceHelper {
  private NativeSurfaceHelper() {}

  static {
    Dll.load();
  }

  public static native int getComponentHWND(Component component);
  public static native int getFocusOwnerHWND();
  public static native boolean isChildHWND(int parent, int child);
}
