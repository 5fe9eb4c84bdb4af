// Record information's calls.
package com.vantel.comjni.jcw;

public class IRecordInfoJCW extends IUnknownJCW {
  public static native int jniRecordCreate(int recordInfo);
}
