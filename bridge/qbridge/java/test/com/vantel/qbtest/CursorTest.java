// The pointer position from an X display of its own (Xvfb), and an array left alone without one.
package com.vantel.qbtest;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertTrue;

import com.vantel.winuser.WinUser;
import java.io.BufferedReader;
import java.io.InputStreamReader;
import org.junit.Test;

public class CursorTest {
  @Test
  public void cursorPositionFromTheDisplay() throws Exception {
    System.setProperty("jdk.lang.Process.launchMechanism", "VFORK");  // the VM may run under an emulator
    Native.setenv("DISPLAY", ":65000");  // none there
    int[] point = {-7, -8};
    WinUser.jniGetCursorPos(point);
    assertArrayEquals(new int[] {-7, -8}, point);

    Process x = new ProcessBuilder("Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-noreset", "-screen", "0", "640x480x24")
        .redirectError(ProcessBuilder.Redirect.DISCARD).start();
    try {
      String number = new BufferedReader(new InputStreamReader(x.getInputStream())).readLine();
      String display = ":" + number.trim();
      assertTrue(Native.warpPointer(display, 123, 45));
      Native.setenv("DISPLAY", display);
      WinUser.jniGetCursorPos(point);
      assertArrayEquals(new int[] {123, 45}, point);
      assertTrue(Native.warpPointer(display, 600, 470));
      WinUser.jniGetCursorPos(point);
      assertArrayEquals(new int[] {600, 470}, point);
    } finally {
      x.destroy();
      x.waitFor();
    }
  }
}
