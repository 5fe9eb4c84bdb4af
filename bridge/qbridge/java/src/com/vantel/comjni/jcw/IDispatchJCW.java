// Late-bound calls through IDispatch.
package com.vantel.comjni.jcw;

public class IDispatchJCW extends IUnknownJCW {
  public static native int jniGetTypeInfoCount(int dispatch);
  public static native int jniGetTypeInfo(int dispatch, int lcid);
  public static native int[] jniGetIDsOfNames(int dispatch, String[] names, int lcid);
  public static native int jniInvoke(int dispatch, int dispid, int lcid, int wFlags, int[] args, int[] namedArgs);
}
