// VARIANT handles: native VARIANTs held by address, with their typed values, copies and type changes.
package com.vantel.comjni;

import com.vantel.util.Guid;
import java.math.BigDecimal;

public final class Variant {
  private Variant() {}

  static {
    Dll.load();
  }

  public static final short VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6,
      VT_DATE = 7, VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12, VT_UNKNOWN = 13,
      VT_DECIMAL = 14, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19, VT_I8 = 20, VT_UI8 = 21, VT_INT = 22,
      VT_UINT = 23, VT_HRESULT = 25, VT_LPSTR = 30, VT_LPWSTR = 31, VT_RECORD = 36, VT_CLSID = 72,
      VT_ARRAY = 0x2000, VT_BYREF = 0x4000;

  public static native int jniCreate();
  public static native int jniCreateNull();
  public static native void jniRelease(int handle, int storage);
  public static native void jniClear(int handle);
  public static native void jniSetNull(int handle);
  public static native short jniGetVt(int handle);
  public static native int jniGetByRef(int handle);
  public static native int jniMemAllocByRef(int size);
  public static native void jniMemFreeByRef(int address);
  public static native int jniCreateByRef(int address);
  public static native int jniCreateByRefEx(int address, int value);
  public static native int jniGetByRefContent(int handle);
  public static native int jniDetachUnknown(int handle);

  public static native int jniCreateByte(int storage, byte value, int vt);
  public static native void jniSetByte(int handle, int storage, byte value, int vt);
  public static native void jniSetRefByte(int handle, byte value);
  public static native byte jniGetByte(int handle);
  public static native byte jniToByte(int handle);
  public static native int jniCreateShort(int storage, short value, int vt);
  public static native void jniSetShort(int handle, int storage, short value, int vt);
  public static native void jniSetRefShort(int handle, short value);
  public static native short jniGetShort(int handle);
  public static native short jniToShort(int handle);
  public static native int jniCreateInt(int storage, int value, int vt);
  public static native void jniSetInt(int handle, int storage, int value, int vt);
  public static native void jniSetRefInt(int handle, int value);
  public static native int jniGetInt(int handle);
  public static native int jniToInt(int handle);
  public static native int jniCreateLong(int storage, long value, int vt);
  public static native void jniSetLong(int handle, int storage, long value, int vt);
  public static native void jniSetRefLong(int handle, long value);
  public static native long jniGetLong(int handle);
  public static native long jniToLong(int handle);
  public static native int jniCreateFloat(int storage, float value, int vt);
  public static native void jniSetFloat(int handle, int storage, float value, int vt);
  public static native void jniSetRefFloat(int handle, float value);
  public static native float jniGetFloat(int handle);
  public static native float jniToFloat(int handle);
  public static native int jniCreateDouble(int storage, double value, int vt);
  public static native void jniSetDouble(int handle, int storage, double value, int vt);
  public static native void jniSetRefDouble(int handle, double value);
  public static native double jniGetDouble(int handle);
  public static native double jniToDouble(int handle);
  public static native int jniCreateBOOL(int storage, boolean value, int vt);
  public static native void jniSetBOOL(int handle, int storage, boolean value, int vt);
  public static native void jniSetRefBOOL(int handle, boolean value);
  public static native boolean jniGetBOOL(int handle);
  public static native boolean jniToBOOL(int handle);
  public static native int jniCreateBSTR(int storage, String value, int vt);
  public static native void jniSetBSTR(int handle, int storage, String value, int vt);
  public static native void jniSetRefBSTR(int handle, String value);
  public static native String jniGetBSTR(int handle);
  public static native String jniToBSTR(int handle);
  public static native int jniCreateDispatch(int storage, int value, int vt);
  public static native void jniSetDispatch(int handle, int storage, int value, int vt);
  public static native void jniSetRefDispatch(int handle, int value);
  public static native int jniGetDispatch(int handle);
  public static native int jniToDispatch(int handle);
  public static native int jniCreateUnknown(int storage, int value, int vt);
  public static native void jniSetUnknown(int handle, int storage, int value, int vt);
  public static native void jniSetRefUnknown(int handle, int value);
  public static native int jniGetUnknown(int handle);
  public static native int jniToUnknown(int handle);

  public static native int jniCopy(int storage, int source);
  public static native int jniChangeType(int storage, int source, short vt);
  public static native int jniVariantCreateCopy(int source);
  public static native int jniVariantCopy(int source, int destination);

  public static native int jniCreateDecimal(int storage, BigDecimal value);
  public static native BigDecimal jniGetDecimal(int handle);

  public static native int jniCreateVariant(int storage, int source);
  public static native void jniSetVariant(int handle, int storage, int source);
  public static native int jniGetVariant(int storage, int handle);
  public static native int jniGetRefVariant(int handle);
  public static native void jniSetRefVariant(int destination, int source);
  public static native int jniCreateGuid(int storage, Guid guid, boolean byref);
  public static native Guid jniGetGuid(int handle);
  public static native void jniSetRecord(int handle, int recordInfo, int record, boolean addRef);
  public static native int jniGetRecordInfo(int handle);
  public static native int jniGetRecord(int handle);
  public static native int jniCreateSA(int storage, int array);
  public static native void jniSetSA(int handle, int storage, int array);
  public static native void jniSetRefSA(int handle, int array);
  public static native int jniGetSA(int handle);

  public static native int jniCreateByteCArray(int buffer, byte[] values, int vt);
  public static native int jniCreateShortCArray(int buffer, short[] values, int vt);
  public static native int jniCreateIntCArray(int buffer, int[] values, int vt);
  public static native int jniCreateLongCArray(int buffer, long[] values, int vt);
  public static native int jniCreateFloatCArray(int buffer, float[] values);
  public static native int jniCreateDoubleCArray(int buffer, double[] values, int vt);
  public static native int jniCreateBoolCArray(int buffer, boolean[] values);
  public static native int jniCreateUnknownCArray(int buffer, int[] values, int vt);
  public static native int jniCreateStringCArray(int buffer, String[] values, int vt);
  public static native void jniGetByteArrayValues(int handle, byte[] values);
  public static native void jniGetShortArrayValues(int handle, short[] values);
  public static native void jniGetIntArrayValues(int handle, int[] values);
  public static native void jniGetLongArrayValues(int handle, long[] values);
  public static native void jniGetFloatArrayValues(int handle, float[] values);
  public static native void jniGetDoubleArrayValues(int handle, double[] values);
  public static native void jniGetBoolArrayValues(int handle, boolean[] values);
  public static native int jniDetachUnknownArrayValues(int handle, int[] values);
  public static native int jniDetachStringArrayValues(int handle, String[] values);
}
