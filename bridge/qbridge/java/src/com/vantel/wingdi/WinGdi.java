// Metafile copies and deletes (handles as ints).
package com.vantel.wingdi;

import com.vantel.comjni.Dll;

public final class WinGdi {
  private WinGdi() {}

  static {
    Dll.load();
  }

  public static native boolean deleteEnhMetaFile(int handle);
  public static native boolean deleteMetaFile(int handle);
  public static native int copyEnhMetaFile(int handle, String file);
  public static native int copyMetaFile(int handle, String file);
}
