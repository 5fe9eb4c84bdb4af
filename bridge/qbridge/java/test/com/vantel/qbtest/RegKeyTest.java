// RegKey's natives over the file registry: value types, growth, names without case, failures.
package com.vantel.qbtest;

import static com.vantel.winreg.RegKey.*;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.vantel.winreg.WinRegException;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

public class RegKeyTest {
  private int key;

  @Before
  public void open() {
    key = jniOpen(HKEY_CURRENT_USER, "Software\\QbTest\\RegKey", true, KEY_ALL_ACCESS);
    assertTrue(key != 0);
  }

  @After
  public void close() {
    jniClose(key);
    jniDeleteKey(HKEY_CURRENT_USER, "Software\\QbTest\\RegKey");
  }

  static WinRegException expectWinReg(int code, Fixture.Body body) {
    try {
      body.run();
    } catch (WinRegException e) {
      assertEquals(code, e.getCode());
      assertEquals(2, e.getKind());
      return e;
    } catch (Exception e) {
      throw new AssertionError("unexpected " + e, e);
    }
    fail("no WinRegException");
    return null;
  }

  @Test
  public void valuesRoundTripByType() {
    byte[] big = new byte[2000];
    for (int i = 0; i < big.length; ++i) big[i] = (byte) (i * 7 + 1);
    Object[][] table = { // name, type written, value, type read, value read
        {"bin", 3, big, 3, big},
        {"multi", 7, new String[] {"a", null, "b"}, 7, new String[] {"a", "b"}},
        {"empty", 7, new String[0], 7, new String[0]},
        {"text", 1, "caf\u00e9", 1, "caf\u00e9"},
        {"text8", 8, "x", 1, "x"},
        {"dword", 4, 0x01020304, 4, 0x01020304},
        {"big", 5, 0x01020304, 5, 0x01020304},
    };
    for (Object[] row : table) jniSetValue(key, (String) row[0], row[2], (Integer) row[1]);
    assertEquals(table.length, jniGetValueCount(key));
    for (int i = 0; i < table.length; ++i) {
      Object[] row = table[i];
      int[] type = {-1};
      Object v = jniGetValueS(key, (String) row[0], type);
      assertEquals((String) row[0], (int) (Integer) row[3], type[0]);
      if (v instanceof byte[]) assertArrayEquals((byte[]) row[4], (byte[]) v);
      else if (v instanceof String[]) assertArrayEquals((String[]) row[4], (String[]) v);
      else assertEquals(row[4], v);
      String[] name = {null};
      type[0] = -1;
      Object byIndex = jniGetValueI(key, i, name, type);
      assertEquals(row[0], name[0]);
      assertEquals((int) (Integer) row[3], type[0]);
      assertEquals(v.getClass(), byIndex.getClass());
    }
    assertArrayEquals(new byte[] {1, 2, 3, 4}, Native.regRaw(key, "big"));
    assertArrayEquals(new byte[] {4, 3, 2, 1}, Native.regRaw(key, "dword"));
    assertArrayEquals(new byte[] {'a', 0, 'b', 0, 0}, Native.regRaw(key, "multi"));
  }

  @Test
  public void unsupportedTypesWriteNothing() {
    for (int type : new int[] {2, 6, 0, 9, -1}) {
      try {
        jniSetValue(key, "v", "text", type);
        fail("type " + type);
      } catch (IllegalArgumentException e) {
        assertEquals("Registry type unsupported", e.getMessage());
      }
    }
    assertEquals(0, jniGetValueCount(key));
    assertFalse(jniHasValue(key, "v"));
  }

  @Test
  public void namesMatchWithoutCase() {
    jniSetValue(key, "Path", "/usr/bin", 1);
    int sub = jniOpen(key, "Child", true, KEY_ALL_ACCESS);
    jniClose(sub);
    assertTrue(jniHasValue(key, "PATH"));
    assertFalse(jniHasValue(key, "Paths"));
    assertFalse(jniHasValue(key, null));
    assertTrue(jniHasKey(key, "CHILD"));
    assertFalse(jniHasKey(key, "Path"));
    assertEquals(1, jniGetKeyCount(key));
    assertEquals("Child", jniGetKeyName(key, 0));
    jniDeleteValue(key, "path");
    assertFalse(jniHasValue(key, "Path"));
    jniDeleteKey(key, "child");
    assertEquals(0, jniGetKeyCount(key));
  }

  @Test
  public void failuresCarryCodeAndSystemText() {
    WinRegException e = expectWinReg(2, () -> jniOpen(HKEY_CURRENT_USER, "Software\\QbTest\\Missing", false, KEY_READ));
    assertEquals("The system cannot find the file specified.\r\n", e.getMessage());
    expectWinReg(2, () -> jniGetValueS(key, "none", null));
    expectWinReg(259, () -> jniGetKeyName(key, 0));
    expectWinReg(259, () -> jniGetValueI(key, 0, null, null));
    int stale = jniOpen(key, "Gone", true, KEY_ALL_ACCESS);
    jniDeleteKey(key, "Gone");
    e = expectWinReg(1018, () -> jniGetValueCount(stale));
    assertEquals("Illegal operation attempted on a registry key that has been marked for deletion.\r\n", e.getMessage());
    expectWinReg(1018, () -> jniHasValue(stale, "x"));
    jniClose(stale);
    expectWinReg(6, () -> jniClose(stale));
  }

  @Test
  public void multiStringWithoutItsZeroReadsOnlyItsBytes() {
    assertEquals(0, Native.regSetRaw(key, "m", 7, new byte[] {'a', 0, 'b', 'c'}));
    assertArrayEquals(new String[] {"a", "bc"}, (String[]) jniGetValueS(key, "m", null));
    assertNull(Native.regRaw(key, "none"));
  }

  @Test
  public void namesOutsideTheCodePageTouchNothing() {
    jniSetValue(key, null, "default", 1);
    String foreign = "\u4e00";  // not in the ANSI code page
    for (Fixture.Body body : new Fixture.Body[] {
        () -> jniDeleteValue(key, foreign), () -> jniSetValue(key, foreign, "x", 1),
        () -> jniGetValueS(key, foreign, null), () -> jniOpen(key, foreign, true, KEY_ALL_ACCESS),
        () -> jniDeleteKey(key, foreign), () -> jniSetValue(key, "v", foreign, 1)}) {
      try {
        body.run();
        fail("no IllegalArgumentException");
      } catch (IllegalArgumentException e) {
        assertEquals("Text not representable in the ANSI code page", e.getMessage());
      } catch (Exception e) {
        throw new AssertionError(e);
      }
    }
    assertEquals("default", jniGetValueS(key, null, null));
    assertEquals(1, jniGetValueCount(key));
    assertEquals(0, jniGetKeyCount(key));
    assertFalse(jniHasValue(key, foreign));
  }
}
