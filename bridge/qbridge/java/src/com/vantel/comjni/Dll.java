// Loads the bridge's native library and sets the concurrency model of threads joining COM later.
package com.vantel.comjni;

public final class Dll {
  private Dll() {}

  static {
    System.loadLibrary("qbridge");
  }

  /** Makes sure the native library is loaded. */
  public static void load() {}

  public static native void jniSetTM(int model);

  /** Registers a self-registering library (null: QbridgeAx beside qbridge), per user under HKCU's classes. */
  public static native void jniRegisterActiveXDll(String path, boolean perUser);
}
