// An ARRAYDESC by address: its element type, the address of its dimension count and its bounds.
package com.vantel.comjni;

public final class ArrayDesc {
  private ArrayDesc() {}

  static {
    Dll.load();
  }

  public static native int jniGetTDesc(int arrayDesc);
  public static native int jniGetCDims(int arrayDesc);
  public static native void jniGetBounds(int arrayDesc, Object[] out);
}
