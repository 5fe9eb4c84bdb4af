// A TYPEATTR by address: one field per call.
package com.vantel.comjni;

import com.vantel.util.Guid;

public final class TypeAttr {
  private TypeAttr() {}

  static {
    Dll.load();
  }

  public static native Guid jniGetGuid(int typeAttr);
  public static native int jniGetLCID(int typeAttr);
  public static native int jniGetMemIdConstructor(int typeAttr);
  public static native int jniGetMemIdDestructor(int typeAttr);
  public static native int jniGetInstanceSize(int typeAttr);
  public static native int jniGetTypeKind(int typeAttr);
  public static native short jniGetCFuncs(int typeAttr);
  public static native short jniGetCVars(int typeAttr);
  public static native short jniGetCImplTypes(int typeAttr);
  public static native short jniGetCbSizeVft(int typeAttr);
  public static native short jniGetCbAlignment(int typeAttr);
  public static native int jniGetTypeFlags(int typeAttr);
  public static native short jniGetMajorVerNum(int typeAttr);
  public static native short jniGetMinorVerNum(int typeAttr);
  public static native int jniGetTDescAlias(int typeAttr);
}
