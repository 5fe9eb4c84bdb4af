// The accessible object under a screen point.
package com.vantel.oleacc;

import com.vantel.comjni.Dll;

public final class OleAcc {
  private OleAcc() {}

  static {
    Dll.load();
  }

  public static native int jniAccessibleObjectFromPoint(int[] point, int childVariant);
}
