// ICreateTypeInfo by address: the names of a function and its parameters.
package com.vantel.comjni.jcw;

public class ICreateTypeInfoJCW extends IUnknownJCW {
  public static native void jniSetNames(int createTypeInfo, int index, String[] names);
}
