// Runs Java code on QbridgeAx's apartment thread through a target's IRunnableCall.
package com.vantel.axjni;

import com.vantel.comjni.Dll;

public final class STACaller {
  private STACaller() {}

  static {
    Dll.load();
  }

  public static native void jniCall(int target, Runnable runnable, boolean wait);
}
