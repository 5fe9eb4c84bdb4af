// The OLE verbs of a control by its interface address.
package com.vantel.axjni;

import com.vantel.comjni.Dll;

public final class ActiveX {
  private ActiveX() {}

  static {
    Dll.load();
  }

  /** The control's verbs, null when it has none. */
  public static native OleVerb[] jniGetVerbs(int control);
}
