// Helpers of the COM library that stand outside ComLib.
package com.vantel.com;

import com.vantel.comjni.Dll;

public final class Api {
  private Api() {}

  public static native int jniCreateBindCtx();

  static {
    Dll.load();
  }
}
