// A SAFEARRAY held by its native address: shape, elements by linear or multi-dimensional index, vector copies.
package com.vantel.comjni;

public final class SafeArray {
  private SafeArray() {}

  static {
    Dll.load();
  }

  public static native int jniCreate(int[] counts, int[] lowerBounds, int vt);
  public static native void jniDestroy(int array);
  public static native short jnigetvt(int array);
  public static native int jnigetDim(int array);
  public static native int jnigetLBound(int array, int dim);
  public static native int jnigetUBound(int array, int dim);
  public static native int jniGetSize(int array, int dim);
  public static native int[] jniGetBounds(int array);
  public static native int jniCreateVectorFromString(String text);
  public static native String jniGetStringFromVector(int array);

  public static native void jniSetBoolean(int array, int index, boolean value);
  public static native void jniSetBooleanEx(int array, int[] indices, boolean value);
  public static native boolean jniGetBoolean(int array, int index);
  public static native boolean jniGetBooleanEx(int array, int[] indices);
  public static native int jniCreateBooleanVector(boolean[] values, int vt);
  public static native boolean[] jniGetBooleanVector(
      int array, int count, int start);
  public static native void jniSetBooleanVector(
      int array, boolean[] values, int start, int count, int javaStart, boolean toArray);

  public static native void jniSetByte(int array, int index, byte value);
  public static native void jniSetByteEx(int array, int[] indices, byte value);
  public static native byte jniGetByte(int array, int index);
  public static native byte jniGetByteEx(int array, int[] indices);
  public static native int jniCreateByteVector(byte[] values, int vt);
  public static native byte[] jniGetByteVector(
      int array, int count, int start);
  public static native void jniSetByteVector(
      int array, byte[] values, int start, int count, int javaStart, boolean toArray);

  public static native void jniSetShort(int array, int index, short value);
  public static native void jniSetShortEx(int array, int[] indices, short value);
  public static native short jniGetShort(int array, int index);
  public static native short jniGetShortEx(int array, int[] indices);
  public static native int jniCreateShortVector(short[] values, int vt);
  public static native short[] jniGetShortVector(
      int array, int count, int start);
  public static native void jniSetShortVector(
      int array, short[] values, int start, int count, int javaStart, boolean toArray);

  public static native void jniSetInt(int array, int index, int value);
  public static native void jniSetIntEx(int array, int[] indices, int value);
  public static native int jniGetInt(int array, int index);
  public static native int jniGetIntEx(int array, int[] indices);
  public static native int jniCreateIntVector(int[] values, int vt);
  public static native int[] jniGetIntVector(
      int array, int count, int start);
  public static native void jniSetIntVector(
      int array, int[] values, int start, int count, int javaStart, boolean toArray);

  public static native void jniSetLong(int array, int index, long value);
  public static native void jniSetLongEx(int array, int[] indices, long value);
  public static native long jniGetLong(int array, int index);
  public static native long jniGetLongEx(int array, int[] indices);
  public static native int jniCreateLongVector(long[] values, int vt);
  public static native long[] jniGetLongVector(
      int array, int count, int start);
  public static native void jniSetLongVector(
      int array, long[] values, int start, int count, int javaStart, boolean toArray);

  public static native void jniSetFloat(int array, int index, float value);
  public static native void jniSetFloatEx(int array, int[] indices, float value);
  public static native float jniGetFloat(int array, int index);
  public static native float jniGetFloatEx(int array, int[] indices);
  public static native int jniCreateFloatVector(float[] values, int vt);
  public static native float[] jniGetFloatVector(
      int array, int count, int start);
  public static native void jniSetFloatVector(
      int array, float[] values, int start, int count, int javaStart, boolean toArray);

  public static native void jniSetDouble(int array, int index, double value);
  public static native void jniSetDoubleEx(int array, int[] indices, double value);
  public static native double jniGetDouble(int array, int index);
  public static native double jniGetDoubleEx(int array, int[] indices);
  public static native int jniCreateDoubleVector(double[] values, int vt);
  public static native double[] jniGetDoubleVector(
      int array, int count, int start);
  public static native void jniSetDoubleVector(
      int array, double[] values, int start, int count, int javaStart, boolean toArray);

  public static native void jniSetString(int array, int index, String value);
  public static native void jniSetStringEx(int array, int[] indices, String value);
  public static native String jniGetString(int array, int index);
  public static native String jniGetStringEx(int array, int[] indices);
  public static native int jniCreateStringVector(String[] values, int vt);
  public static native String[] jniGetStringVector(
      int array, int count, int start);
  public static native void jniSetStringVector(
      int array, String[] values, int start, int count, int javaStart, boolean toArray);

  public static native void jniSetVariant(int array, int index, int value);
  public static native void jniSetVariantEx(int array, int[] indices, int value);
  public static native int jniGetVariant(int array, int index);
  public static native int jniGetVariantEx(int array, int[] indices);
  public static native int jniCreateVariantVector(int[] values, int vt);
  public static native int[] jniGetVariantVector(
      int array, int count, int start);
  public static native void jniSetVariantVector(
      int array, int[] values, int start, int count, int javaStart, boolean toArray);

  public static native void jniSetIUnknown(int array, int index, int value);
  public static native void jniSetIUnknownEx(int array, int[] indices, int value);
  public static native int jniGetIUnknown(int array, int index);
  public static native int jniGetIUnknownEx(int array, int[] indices);
  public static native int jniCreateIUnknownVector(int[] values, int vt);
  public static native int[] jniGetIUnknownVector(
      int array, int count, int start);
  public static native void jniSetIUnknownVector(
      int array, int[] values, int start, int count, int javaStart, boolean toArray);

  public static native void jniSetIDispatch(int array, int index, int value);
  public static native void jniSetIDispatchEx(int array, int[] indices, int value);
  public static native int jniGetIDispatch(int array, int index);
  public static native int jniGetIDispatchEx(int array, int[] indices);
  public static native int jniCreateIDispatchVector(int[] values, int vt);
  public static native int[] jniGetIDispatchVector(
      int array, int count, int start);
  public static native void jniSetIDispatchVector(
      int array, int[] values, int start, int count, int javaStart, boolean toArray);
}
