// A FUNCDESC by address: its fields, its parameters, and FUNCDESCs of our own.
package com.vantel.comjni;

public final class FuncDesc {
  private FuncDesc() {}

  static {
    Dll.load();
  }

  public static native int jniGetMemid(int funcDesc);
  public static native void jniSetMemid(int funcDesc, int value);
  public static native int jniGetFuncKind(int funcDesc);
  public static native void jniSetFuncKind(int funcDesc, int value);
  public static native int jniGetInvKind(int funcDesc);
  public static native void jniSetInvKind(int funcDesc, int value);
  public static native int jniGetCallConv(int funcDesc);
  public static native void jniSetCallConv(int funcDesc, int value);
  public static native short jniGetCParams(int funcDesc);
  public static native short jniGetCParamsOpt(int funcDesc);
  public static native short jniGetOVft(int funcDesc);
  public static native int jniGetFuncFlags(int funcDesc);
  public static native int jniGetElemDescFunc(int funcDesc);
  public static native int[] jniGetElemDescParam(int funcDesc);
  public static native void jniSetElemDescParam(int funcDesc, int[] elemDescs);
  public static native int jniCreateFuncDesc();
  public static native void jniDeleteFuncDesc(int funcDesc);
}
