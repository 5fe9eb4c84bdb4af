// The test kit's natives: the test server's probe log, native memory and the thread's COM state.
package com.vantel.qbtest;

public final class Native {
  private Native() {}

  static {
    com.vantel.comjni.Dll.load();
    System.loadLibrary("qbridge_testkit");
  }

  public static native String probeLog(String module);
  public static native byte[] peek(int address, int n);
  public static native void poke(int address, byte[] bytes);
  public static native int malloc(int n);
  public static native void free(int address);
  public static native int probeJoin();
  public static native int join(int model);
  public static native void leave();
  public static native void setenv(String name, String value);
  public static native int eventSource();
  public static native void fire(int source, int events, boolean gated);
  public static native void openGate(int source);
  public static native long joinFiring(int source);
  public static native int invokeHere(int sink);
  public static native int metafile(boolean enhanced, byte[] bytes);
  public static native byte[] metafileBits(boolean enhanced, int handle);
  public static native boolean warpPointer(String display, int x, int y);
  public static native long[] xTree(String display);
  public static native int[] xRow(String display, long window, int y, int width);
  public static native int globalAlloc(int flags, int n);
  public static native byte[] regRaw(int key, String name);
  public static native int runner(int mode);
  public static native boolean haveQbridgeAx();
  public static native int window(int parent);
  public static native void destroyWindow(int window);
  public static native int runnerRan(int runner);
  public static native int runnerDetachedAfter(int runner);
  public static native void runnerRelease(int runner);
  public static native int regSetRaw(int key, String name, int type, byte[] bytes);
  public static native long stringVectorOfObjects(boolean create, int array, Object[] values);
}
