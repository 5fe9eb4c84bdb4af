// A VARDESC by address: one field per call.
package com.vantel.comjni;

public final class VarDesc {
  private VarDesc() {}

  static {
    Dll.load();
  }

  public static native int jniGetMemid(int varDesc);
  public static native int jniGetOInst(int varDesc);
  public static native int jniGetVarValue(int varDesc);
  public static native int jniGetElemDesc(int varDesc);
  public static native short jniGetVarFlags(int varDesc);
  public static native int jniGetVarKind(int varDesc);
}
