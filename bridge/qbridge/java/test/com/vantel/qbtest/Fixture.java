// What the tests share: the test servers' identities, the probe log, byte helpers and exception checks.
package com.vantel.qbtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.fail;

import com.vantel.comjni.ComJniException;
import com.vantel.util.Guid;
import java.util.ArrayList;
import java.util.List;

public final class Fixture {
  private Fixture() {}

  public static final Guid CLSID_AUTO = Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000001}");
  public static final Guid CLSID_LIC = Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000002}");
  public static final Guid CLSID_DUAL = Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000004}");
  public static final Guid IID_IPROBE = Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000031}");
  public static final Guid IID_ICOUNTER = Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000032}");
  public static final Guid IID_IPROBESLOTS = Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000034}");
  public static final Guid IID_IDISPATCH = Guid.parse("{00020400-0000-0000-C000-000000000046}");
  public static final Guid IID_ICLASSFACTORY2 = Guid.parse("{B196B28F-BAB4-101A-B69C-00AA00341D07}");
  public static final String LICENCE_KEY = "comsrv-licence-7F3A";

  public static String bin() {
    return System.getProperty("qbridge.bin");
  }

  /** The probe lines since the last take, each "method|hex". */
  public static List<String> probe() {
    List<String> out = new ArrayList<>();
    for (String line : Native.probeLog(bin() + "/comsrv_auto.so").split("\n")) {
      if (line.isEmpty()) continue;
      String[] p = line.split("\\|", -1);
      out.add(p[0] + "|" + p[2]);
    }
    return out;
  }

  public static String hex(byte[] b) {
    StringBuilder s = new StringBuilder();
    for (byte x : b) s.append(String.format("%02x", x & 0xFF));
    return s.toString();
  }

  public static String hexInt(int v) {
    return hex(new byte[] {(byte) v, (byte) (v >>> 8), (byte) (v >>> 16), (byte) (v >>> 24)});
  }

  public static String hexLong(long v) {
    return hexInt((int) v) + hexInt((int) (v >>> 32));
  }

  public interface Body {
    void run() throws Exception;
  }

  /** Runs body and compares the ComJniException it throws field by field. */
  public static ComJniException expect(int kind, String message, String where, int code, Body body) {
    try {
      body.run();
    } catch (ComJniException e) {
      String what = e.toString();
      assertEquals(what, kind, e.getKind());
      assertEquals(what, message, e.getMessage());
      assertEquals(what, where, e.getWhere());
      assertEquals(what, code, e.getCode());
      return e;
    } catch (Exception e) {
      throw new AssertionError("unexpected " + e, e);
    }
    fail("no ComJniException");
    return null;
  }
}
