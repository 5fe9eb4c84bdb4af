// Calls through any interface pointer: QueryInterface, AddRef, Release and vtable slots with argument holders.
package com.vantel.comjni.jcw;

import com.vantel.comjni.Dll;
import com.vantel.util.Guid;

public class IUnknownJCW {
  static {
    Dll.load();
  }

  public static native int jniQI(int object, Guid iid);
  public static native int jniAddRef(int object);
  public static native void jniRelease(int object);
  public static native int jniCreateVTblVArg(int variant);
  public static native int jniCreateVTblRArg(int record, int size);
  public static native int jniCreateVTblSAArg(int safeArray);
  public static native void jniClearVTblVArg(int holder);
  public static native void jniClearVTblSAArg(int holder);
  public static native void jniVtblCall(int object, int vtblOffset, int[] args, Guid iid);
}
