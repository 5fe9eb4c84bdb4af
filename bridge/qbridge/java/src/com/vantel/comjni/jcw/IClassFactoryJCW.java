// A class factory's calls.
package com.vantel.comjni.jcw;

import com.vantel.util.Guid;

public class IClassFactoryJCW extends IUnknownJCW {
  public static native void jniLockServer(int factory, boolean lock);
  public static native int jniCreateInstance(int factory, Guid iid);
}
