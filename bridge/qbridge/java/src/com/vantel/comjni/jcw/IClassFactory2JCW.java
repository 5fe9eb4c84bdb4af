// A licensing class factory's calls.
package com.vantel.comjni.jcw;

import com.vantel.util.Guid;

public class IClassFactory2JCW extends IClassFactoryJCW {
  public static native int jniGetLicInfo(int factory);
  public static native String jniRequestLicKey(int factory);
  public static native int jniCreateInstanceLic(int factory, Guid iid, String key);
}
