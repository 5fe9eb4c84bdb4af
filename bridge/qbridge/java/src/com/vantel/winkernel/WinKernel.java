// The calling thread's id and the locks of global memory blocks (handles and addresses as ints).
package com.vantel.winkernel;

import com.vantel.comjni.Dll;

public final class WinKernel {
  private WinKernel() {}

  static {
    Dll.load();
  }

  public static native int getCurrentThreadId();
  public static native int globalLock(int handle);
  public static native int globalUnlock(int handle);
}
