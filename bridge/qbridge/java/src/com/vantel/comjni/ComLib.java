// The COM library calls and the calling thread's COM state.
package com.vantel.comjni;

import com.vantel.util.Guid;

public final class ComLib {
  private ComLib() {}

  static {
    Dll.load();
  }

  public static native int getLastHResult();
  public static native void jniCoInitializeEx(int coInit);
  public static native void jniCoUninitialize();

  public static native int jniCC(Guid clsid, int outer, Guid iid);
  public static native int jniCCCtx(Guid clsid, int outer, Guid iid, short clsContext);
  public static native int jniCCEx1(Guid clsid, int outer, Guid iid, short clsContext, String server);
  public static native int jniCCEx2(Guid clsid, int outer, Guid iid, int clsContext, String server);
  public static native int jniCCEx3(Guid clsid, int outer, Guid iid, int clsContext, int serverInfo);
  public static native int jniGetActiveObject(Guid clsid);
  public static native int jniGetClassObject(Guid clsid, short clsContext, Guid iid);
  public static native int jniGetErrorInfo(int reserved);
  public static native int jniGetRecordInfoFromTypeInfo(int typeInfo);
  public static native int jniGetRecordInfoFromGuids(Guid libid, int major, int minor, int lcid, Guid typeGuid);
  public static native int jniCoTaskMemAlloc(int size, boolean zero);
  public static native void coTaskMemFree(int address);
  public static native void jniCoInitializeSecurity(int securityDescriptor, int authServiceCount, int authServices,
      int reserved1, int authnLevel, int impLevel, int authList, int capabilities, int reserved3);
  public static native int jniCreatePictureIndirect(int pictureType, int handle, boolean own);
  public static native byte[] jniCCGuid();
  public static native Guid classIdFromProgId(String progId);
  public static native String progIdFromClsId(Guid clsid);
  public static native String queryPathOfRegTypeLib(Guid libid, int major, int minor, int lcid);
  public static native int jniLoadTypeLib(String file);
  public static native int jniLoadTypeLibEx(String file, int regKind);
  public static native void jniRegisterTypeLib(int typeLib, String fullPath);
  public static native int jniCreateTypeLib(String file);
  public static native int jniCreateTypeLib2(String file);
  public static native int jniLHashValOfName(int lcid, String name);
}
