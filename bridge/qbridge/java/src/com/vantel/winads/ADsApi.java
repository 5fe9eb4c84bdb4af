// Directory objects bound by path: the natives over the directory library (interface pointers as ints).
package com.vantel.winads;

import com.vantel.comjni.Dll;
import com.vantel.util.Guid;

public final class ADsApi {
  private ADsApi() {}

  static {
    Dll.load();
  }

  public static native int jniGetObject(String path, Guid iid);
  public static native int jniOpenObject(String path, String user, String password, int flags, Guid iid);
}
