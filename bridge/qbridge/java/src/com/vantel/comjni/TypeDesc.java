// A TYPEDESC by address (its pointer, array and reference members are one word), and TYPEDESCs of our own.
package com.vantel.comjni;

public final class TypeDesc {
  private TypeDesc() {}

  static {
    Dll.load();
  }

  public static native short jniGetVt(int typeDesc);
  public static native void jniSetVt(int typeDesc, short value);
  public static native int jniGetPtrTypeDesc(int typeDesc);
  public static native void jniSetPtrTypeDesc(int typeDesc, int value);
  public static native int jniGetArrayDesc(int typeDesc);
  public static native int jniGetHRefType(int typeDesc);
  public static native void jniSetHRefType(int typeDesc, int value);
  public static native int jniCreateTypeDesc();
  public static native void jniDeleteTypeDesc(int typeDesc);
}
