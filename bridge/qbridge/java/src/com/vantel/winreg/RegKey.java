// Registry keys and values: the natives over the platform's registry (keys are int handles).
package com.vantel.winreg;

import com.vantel.comjni.Dll;

public final class RegKey {
  private RegKey() {}

  static {
    Dll.load();
  }

  public static final int HKEY_CLASSES_ROOT = 0x80000000, HKEY_CURRENT_USER = 0x80000001,
      HKEY_LOCAL_MACHINE = 0x80000002;
  public static final int KEY_READ = 0x20019, KEY_ALL_ACCESS = 0xF003F;

  public static native int jniOpen(int key, String subKey, boolean create, int access);
  public static native void jniClose(int key);
  public static native int jniGetValueCount(int key);
  public static native int jniGetKeyCount(int key);
  public static native Object jniGetValueS(int key, String name, int[] type);
  public static native Object jniGetValueI(int key, int index, String[] name, int[] type);
  public static native void jniSetValue(int key, String name, Object value, int type);
  public static native void jniDeleteValue(int key, String name);
  public static native boolean jniHasValue(int key, String name);
  public static native boolean jniHasKey(int key, String name);
  public static native String jniGetKeyName(int key, int index);
  public static native void jniDeleteKey(int key, String subKey);
}
