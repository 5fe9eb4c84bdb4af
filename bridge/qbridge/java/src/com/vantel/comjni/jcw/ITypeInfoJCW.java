// ITypeInfo by address: attributes, descriptors, names, documentation and references.
package com.vantel.comjni.jcw;

public class ITypeInfoJCW extends IUnknownJCW {
  public static native int jniGetTypeAttr(int typeInfo);
  public static native int jniGetFuncDesc(int typeInfo, int index);
  public static native int jniGetVarDesc(int typeInfo, int index);
  public static native String[] jniGetNames(int typeInfo, int memid, int maxNames);
  public static native int jniGetRefTypeOfImplType(int typeInfo, int index);
  public static native int jniGetImplTypeFlags(int typeInfo, int index);
  public static native int jniGetRefTypeInfo(int typeInfo, int hrefType);
  public static native int jniGetDocumentation(
      int typeInfo, int memid, String[] name, String[] docString, String[] helpFile);
  public static native int jniGetContainingTypeLib(int typeInfo, int[] index);
  public static native void jniReleaseTypeAttr(int typeInfo, int typeAttr);
  public static native void jniReleaseFuncDesc(int typeInfo, int funcDesc);
  public static native void jniReleaseVarDesc(int typeInfo, int varDesc);
}
