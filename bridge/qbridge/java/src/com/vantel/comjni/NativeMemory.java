// Native memory by address: single values, Java arrays, CoTaskMemAlloc copies and native strings.
package com.vantel.comjni;

public final class NativeMemory {
  private NativeMemory() {}

  static {
    Dll.load();
  }

  public static native byte jniGetByte(int address);
  public static native short jniGetShort(int address);
  public static native int jniGetInt(int address);
  public static native long jniGetLong(int address);
  public static native float jniGetFloat(int address);
  public static native double jniGetDouble(int address);
  public static native byte jniSetByte(int address, byte value);
  public static native short jniSetShort(int address, short value);
  public static native void jniSetInt(int address, int value);
  public static native void jniSetLong(int address, long value);
  public static native void jniSetFloat(int address, float value);
  public static native void jniSetDouble(int address, double value);
  public static native boolean jniGetBoolean(int address);
  public static native short jniSetBoolean(int address, boolean value);
  public static native int jniMemCopy(int from, int to, int length);

  public static native void jniGetBytes(int address, byte[] values, boolean byRef);
  public static native void jniSetBytes(int address, byte[] values, boolean byRef);
  public static native int jniCoAllocBytes(byte[] values);
  public static native void jniCoAllocBytesByRef(int cell, byte[] values, boolean freeOld);
  public static native void jniGetShorts(int address, short[] values, boolean byRef);
  public static native void jniSetShorts(int address, short[] values, boolean byRef);
  public static native int jniCoAllocShorts(short[] values);
  public static native void jniCoAllocShortsByRef(int cell, short[] values, boolean freeOld);
  public static native void jniGetInts(int address, int[] values, boolean byRef);
  public static native void jniSetInts(int address, int[] values, boolean byRef);
  public static native int jniCoAllocInts(int[] values);
  public static native void jniCoAllocIntsByRef(int cell, int[] values, boolean freeOld);
  public static native void jniGetLongs(int address, long[] values, boolean byRef);
  public static native void jniSetLongs(int address, long[] values, boolean byRef);
  public static native int jniCoAllocLongs(long[] values);
  public static native void jniCoAllocLongsByRef(int cell, long[] values, boolean freeOld);
  public static native void jniGetFloats(int address, float[] values, boolean byRef);
  public static native void jniSetFloats(int address, float[] values, boolean byRef);
  public static native int jniCoAllocFloats(float[] values);
  public static native void jniCoAllocFloatsByRef(int cell, float[] values, boolean freeOld);
  public static native void jniGetDoubles(int address, double[] values, boolean byRef);
  public static native void jniSetDoubles(int address, double[] values, boolean byRef);
  public static native int jniCoAllocDoubles(double[] values);
  public static native void jniCoAllocDoublesByRef(int cell, double[] values, boolean freeOld);
  public static native void jniGetBooleans(int address, boolean[] values, boolean byRef);
  public static native int jniCoAllocBooleans(boolean[] values);
  public static native void jniCoAllocBooleansByRef(int cell, boolean[] values, boolean freeOld);

  public static native int jniSysAllocBSTR(String text);
  public static native int jniCoAllocLPWSTR(String text);
  public static native int jniCoAllocLPSTR(String text);
  public static native int jniCoAllocBSTRs(String[] texts);
  public static native int jniCoAllocLPWSTRs(String[] texts);
  public static native int jniCoAllocLPSTRs(String[] texts);
  public static native void jniFreeBSTR(int bstr);
  public static native void jniFreeBSTRs(int pointers, int count);
  public static native void jniCoMemFreePtrs(int pointers, int count);
  public static native String jniGetString(int address, boolean byRef, int vt);
  public static native String jniGetStringAt(int pointers, int index, int vt);
  public static native int jniGetStrings(int pointers, String[] out, boolean byRef, int vt);
  public static native int jniReplaceString(int cell, String text, int vt);
  public static native int jniSetStringAt(int pointers, int index, String text, boolean freeOld, int vt);
}
