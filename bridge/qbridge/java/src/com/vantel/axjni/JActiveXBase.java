// A component that learns its native window handle: paint calls back callback(handle).
package com.vantel.axjni;

import com.vantel.comjni.Dll;
import java.awt.Canvas;

public abstract class JActiveXBase extends Canvas {
  static {
    Dll.load();
  }

  /** Finds this component's window handle and calls callback with it. */
  public native void paint(int unused);

  /** Receives the handle paint found. */
  protected abstract void callback(int hwnd);
}
