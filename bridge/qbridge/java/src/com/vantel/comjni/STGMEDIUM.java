// A storage medium at a native address: its release.
package com.vantel.comjni;

public final class STGMEDIUM {
  private STGMEDIUM() {}

  static {
    Dll.load();
  }

  public static native void jniRelease(int medium);
}
