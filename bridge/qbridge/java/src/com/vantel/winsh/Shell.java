// The folder browse dialog: the chosen folder's path, "" when cancelled.
package com.vantel.winsh;

import com.vantel.comjni.Dll;

public final class Shell {
  private Shell() {}

  static {
    Dll.load();
  }

  public static native String jniBrowseForFolder(int owner, String title, String initialFolder);
}
