// The pointer's screen position.
package com.vantel.winuser;

import com.vantel.comjni.Dll;

public final class WinUser {
  private WinUser() {}

  static {
    Dll.load();
  }

  /** x and y into point[0] and point[1]. */
  public static native void jniGetCursorPos(int[] point);
}
