// Runs Java code on QbridgeAx's apartment thread and waits for it.
package com.vantel.axjni;

import com.vantel.comjni.Dll;

public final class WinSurfaceWrap {
  private WinSurfaceWrap() {}

  static {
    Dll.load();
  }

  public static native void jniCall(int target, Runnable runnable);
}
