// An ELEMDESC by address: its type, flags and default value, and ELEMDESCs of our own.
package com.vantel.comjni;

public final class ElemDesc {
  private ElemDesc() {}

  static {
    Dll.load();
  }

  public static native int jniGetTDesc(int elemDesc);
  public static native short jniGetParamFlags(int elemDesc);
  public static native void jniSetParamFlags(int elemDesc, short value);
  public static native int jniGetDefaultValue(int elemDesc);
  public static native int jniCreateElemDesc();
  public static native void jniDeleteElemDesc(int elemDesc);
}
