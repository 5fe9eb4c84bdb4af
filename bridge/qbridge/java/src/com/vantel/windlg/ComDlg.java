// The open-file dialog: the chosen path, or null when cancelled or the filter does not fit.
package com.vantel.windlg;

import com.vantel.comjni.Dll;

public final class ComDlg {
  private ComDlg() {}

  static {
    Dll.load();
  }

  public static native String jniGetOpenFileName1(int owner, String title, String initialDir, String filterName,
      String filterPattern);
}
