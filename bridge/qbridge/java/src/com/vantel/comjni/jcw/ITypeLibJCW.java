// ITypeLib by address: its types, attributes and documentation.
package com.vantel.comjni.jcw;

import com.vantel.util.Guid;

public class ITypeLibJCW extends IUnknownJCW {
  public static native int jniGetTypeInfoCount(int typeLib);
  public static native int jniGetTypeInfo(int typeLib, int index);
  public static native int jniGetTypeInfoType(int typeLib, int index);
  public static native int jniGetTypeInfoOfGuid(int typeLib, Guid guid);
  public static native int jniGetLibAttr(int typeLib);
  public static native int jniGetDocumentation(
      int typeLib, int index, String[] name, String[] docString, String[] helpFile);
  public static native void jniReleaseTLibAttr(int typeLib, int libAttr);
}
