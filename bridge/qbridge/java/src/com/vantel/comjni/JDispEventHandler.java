// Receives the events of a COM object: jniAdvise connects a native sink whose Invoke calls invoke here.
package com.vantel.comjni;

import com.vantel.util.Guid;

public class JDispEventHandler {
  static {
    Dll.load();
  }

  /**
   * One event: rgvarg is the address of the arguments (the last one first, 16 bytes each), pVarResult the
   * address of the result VARIANT (0 when none is wanted); argErr, when not null, takes the position of a
   * mismatched argument. Returns the HRESULT the source receives.
   */
  public int invoke(int dispid, int wFlags, int rgvarg, int cArgs, int[] namedDispids, int pVarResult, int[] argErr) {
    return 0;
  }

  /** Connects this handler to the source's connection point for eventIid; returns the sink's address. */
  public native int jniAdvise(int source, Guid eventIid);

  /** Disconnects a sink that jniAdvise returned for the same source. */
  public static native void jniUnAdvise(int sink, int source);
}
