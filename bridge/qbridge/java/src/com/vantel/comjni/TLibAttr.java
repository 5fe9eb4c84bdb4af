// A TLIBATTR by address: one field per call.
package com.vantel.comjni;

import com.vantel.util.Guid;

public final class TLibAttr {
  private TLibAttr() {}

  static {
    Dll.load();
  }

  public static native Guid jniGetGuid(int libAttr);
  public static native int jniGetLCID(int libAttr);
  public static native short jniGetMajorVerNum(int libAttr);
  public static native short jniGetMinorVerNum(int libAttr);
  public static native short jniGetLibFlags(int libAttr);
}
