// Start and stop of the messaging library.
package com.vantel.winmapi;

import com.vantel.comjni.Dll;

public final class Mapi {
  private Mapi() {}

  static {
    Dll.load();
  }

  public static native void jniInitialize();
  public static native void jniUninitialize();
}
