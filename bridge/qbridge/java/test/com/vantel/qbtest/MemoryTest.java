// NativeMemory: every width, array copies, allocations, strings in two code pages, null addresses.
package com.vantel.qbtest;

import static com.vantel.comjni.NativeMemory.*;
import static com.vantel.qbtest.Fixture.expect;
import static com.vantel.qbtest.Fixture.hex;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.vantel.comjni.ComLib;
import com.vantel.comjni.STGMEDIUM;
import java.io.File;
import java.nio.file.Files;
import org.junit.Test;

public class MemoryTest {
  static final int VT_I4 = 3, VT_BSTR = 8, VT_LPSTR = 30, VT_LPWSTR = 31;
  static final String NULLV = "Can't convert NULLVariant";

  @Test
  public void everyWidth() {
    int m = Native.malloc(16);
    try {
      assertEquals(-5, jniSetByte(m, (byte) -5));
      assertEquals(-5, jniGetByte(m));
      assertEquals(0x1234, jniSetShort(m, (short) 0x1234));
      assertEquals("3412", hex(Native.peek(m, 2)));
      assertEquals(0x1234, jniGetShort(m));
      jniSetInt(m, 0x01020304);
      assertEquals("04030201", hex(Native.peek(m, 4)));
      assertEquals(0x01020304, jniGetInt(m));
      // A long is two 32-bit words, the low one first.
      Native.poke(m, new byte[] {1, 0, 0, 0, 2, 0, 0, 0});
      assertEquals(0x0000000200000001L, jniGetLong(m));
      jniSetLong(m, -2L);
      assertEquals("feffffffffffffff", hex(Native.peek(m, 8)));
      jniSetFloat(m, 1.5f);
      assertEquals("0000c03f", hex(Native.peek(m, 4)));
      assertEquals(1.5f, jniGetFloat(m), 0);
      jniSetDouble(m, -0.25);
      assertEquals("000000000000d0bf", hex(Native.peek(m, 8)));
      assertEquals(-0.25, jniGetDouble(m), 0);
      assertEquals(-1, jniSetBoolean(m, true));
      assertEquals("ffff", hex(Native.peek(m, 2)));
      assertEquals(0, jniSetBoolean(m, false));
      assertFalse(jniGetBoolean(m));
      Native.poke(m, new byte[] {1, 0});
      assertTrue(jniGetBoolean(m));
      // Overlapping copies, both directions.
      Native.poke(m, new byte[] {1, 2, 3, 4, 5, 6, 7, 8});
      assertEquals(5, jniMemCopy(m, m + 2, 5));
      assertEquals("0102010203040508", hex(Native.peek(m, 8)));
      assertEquals(5, jniMemCopy(m + 2, m, 5));
      assertEquals("0102030405040508", hex(Native.peek(m, 8)));
    } finally {
      Native.free(m);
    }
  }

  @Test
  public void arraysAndAllocations() {
    int m = Native.malloc(32);
    int cell = Native.malloc(4);
    try {
      jniSetInts(m, new int[] {7, -8, 9}, false);
      int[] ints = new int[3];
      jniGetInts(m, ints, false);
      assertArrayEquals(new int[] {7, -8, 9}, ints);
      VariantTest.setWord(cell, m);
      long[] longs = {1L << 33, -3};
      jniSetLongs(cell, longs, true);
      long[] back = new long[2];
      jniGetLongs(cell, back, true);
      assertArrayEquals(longs, back);
      jniSetDoubles(m, new double[] {2.5}, false);
      double[] d = new double[1];
      jniGetDoubles(m, d, false);
      assertEquals(2.5, d[0], 0);
      Native.poke(m, new byte[] {0, 0, 1, 0, -1, -1});
      boolean[] b = new boolean[3];
      jniGetBooleans(m, b, false);
      assertArrayEquals(new boolean[] {false, true, true}, b);

      int shorts = jniCoAllocShorts(new short[] {1, -1});
      assertEquals("0100ffff", hex(Native.peek(shorts, 4)));
      ComLib.coTaskMemFree(shorts);
      int bools = jniCoAllocBooleans(new boolean[] {true, false});
      assertEquals("ffff0000", hex(Native.peek(bools, 4)));
      ComLib.coTaskMemFree(bools);
      VariantTest.setWord(cell, 0);
      jniCoAllocBytesByRef(cell, new byte[] {9, 8}, false);
      int block = VariantTest.word(cell);
      assertEquals("0908", hex(Native.peek(block, 2)));
      jniCoAllocBytesByRef(cell, null, true);
      assertEquals(0, VariantTest.word(cell));
      jniCoAllocFloatsByRef(cell, new float[] {1f}, true);
      assertEquals("0000803f", hex(Native.peek(VariantTest.word(cell), 4)));
      jniCoAllocFloatsByRef(cell, null, true);
    } finally {
      Native.free(m);
      Native.free(cell);
    }
  }

  @Test
  public void nullAddresses() {
    Object[][] table = {
        {"jniGetInt", (Fixture.Body) () -> jniGetInts(0, new int[1], false)},
        {"jniSetInt", (Fixture.Body) () -> jniSetInts(0, new int[1], false)},
        {"jniGetByte", (Fixture.Body) () -> jniGetBytes(0, new byte[1], false)},
        {"jniSetDouble", (Fixture.Body) () -> jniSetDoubles(0, new double[1], false)},
        {"jniGetBooleans", (Fixture.Body) () -> jniGetBooleans(0, new boolean[1], false)},
        {"jniFreeBSTRs", (Fixture.Body) () -> jniFreeBSTRs(0, 1)},
        {"jniCoMemFreePtrs", (Fixture.Body) () -> jniCoMemFreePtrs(0, 1)},
        {"jniGetLPWSTRs", (Fixture.Body) () -> jniGetStrings(0, new String[1], false, VT_BSTR)},
        {"jniGetStringAt", (Fixture.Body) () -> jniGetStringAt(0, 0, VT_BSTR)},
        {"jniSetStringAt", (Fixture.Body) () -> jniSetStringAt(0, 0, "x", false, VT_BSTR)},
        // Single values, copies and the string cell refuse 0 as well.
        {"jniGetByte", (Fixture.Body) () -> jniGetByte(0)},
        {"jniGetLong", (Fixture.Body) () -> jniGetLong(0)},
        {"jniSetShort", (Fixture.Body) () -> jniSetShort(0, (short) 1)},
        {"jniSetDouble", (Fixture.Body) () -> jniSetDouble(0, 1)},
        {"jniGetBoolean", (Fixture.Body) () -> jniGetBoolean(0)},
        {"jniSetBoolean", (Fixture.Body) () -> jniSetBoolean(0, true)},
        {"jniMemCopy", (Fixture.Body) () -> jniMemCopy(0, Native.malloc(4), 4)},
        {"jniMemCopy", (Fixture.Body) () -> jniMemCopy(Native.malloc(4), 0, 4)},
        {"jniReplaceString", (Fixture.Body) () -> jniReplaceString(0, "x", VT_BSTR)},
        {"jniCoAllocIntsByRef", (Fixture.Body) () -> jniCoAllocIntsByRef(0, new int[1], true)},
    };
    for (Object[] row : table) expect(3, NULLV, (String) row[0], 0, (Fixture.Body) row[1]);
    jniFreeBSTR(0);
  }

  @Test
  public void strings() {
    int b = jniSysAllocBSTR("ab\u0000cd");
    assertEquals(5 * 2, VariantTest.word(b - 4));
    assertEquals("ab", jniGetString(b, false, VT_BSTR));
    jniFreeBSTR(b);
    assertEquals(0, jniSysAllocBSTR(null));
    int w = jniCoAllocLPWSTR("w\u00e9");
    assertEquals("7700e9000000", hex(Native.peek(w, 6)));
    assertEquals("w\u00e9", jniGetString(w, false, VT_LPWSTR));
    ComLib.coTaskMemFree(w);

    int a = jniCoAllocLPSTR("caf\u00e9");
    assertEquals("636166e900", hex(Native.peek(a, 5)));
    assertEquals("caf\u00e9", jniGetString(a, false, VT_LPSTR));
    ComLib.coTaskMemFree(a);
    Native.setenv("VORN_CODEPAGES", "932/932");
    try {
      int j = jniCoAllocLPSTR("\u65e5\u672c");
      assertEquals("93fa967b00", hex(Native.peek(j, 5)));
      assertEquals("\u65e5\u672c", jniGetString(j, false, VT_LPSTR));
      int cell = Native.malloc(4);
      VariantTest.setWord(cell, j);
      assertEquals("\u65e5\u672c", jniGetString(cell, true, 0));
      Native.free(cell);
      ComLib.coTaskMemFree(j);
    } finally {
      Native.setenv("VORN_CODEPAGES", "1252/437");
    }

    int ptrs = jniCoAllocLPSTRs(new String[] {"x", null});
    assertEquals(0, VariantTest.word(ptrs + 4));
    assertEquals("x", jniGetStringAt(ptrs, 0, VT_LPSTR));
    assertNull(jniGetStringAt(ptrs, 0, VT_I4));
    jniCoMemFreePtrs(ptrs, 2);
    assertEquals(0, VariantTest.word(ptrs));
    ComLib.coTaskMemFree(ptrs);

    // {s, 0, t}: both strings freed, three zero entries.
    int bs = jniCoAllocBSTRs(new String[] {"s", null, "t"});
    String[] out = new String[3];
    assertEquals(3, jniGetStrings(bs, out, false, VT_BSTR));
    assertArrayEquals(new String[] {"s", null, "t"}, out);
    jniFreeBSTRs(bs, 3);
    assertEquals("000000000000000000000000", hex(Native.peek(bs, 12)));
    ComLib.coTaskMemFree(bs);

    int cell = Native.malloc(4);
    VariantTest.setWord(cell, jniSysAllocBSTR("old"));
    int now = jniReplaceString(cell, "new", VT_BSTR);
    assertEquals(now, VariantTest.word(cell));
    assertEquals("new", jniGetString(cell, true, VT_BSTR));
    assertEquals(0, jniReplaceString(cell, "x", VT_I4));
    assertEquals(now, VariantTest.word(cell));
    jniFreeBSTR(now);
    Native.free(cell);

    int w2 = jniCoAllocLPWSTRs(new String[] {"p", "q"});
    int q = jniSetStringAt(w2, 1, "r", true, VT_LPWSTR);
    assertEquals(q, VariantTest.word(w2 + 4));
    assertEquals("r", jniGetStringAt(w2, 1, VT_LPWSTR));
    jniCoMemFreePtrs(w2, 2);
    ComLib.coTaskMemFree(w2);
  }

  @Test
  public void fileMediumReleaseDeletesTheFile() throws Exception {
    File f = File.createTempFile("qbridge-medium", ".bin");
    Files.write(f.toPath(), new byte[] {1, 2, 3});
    int m = Native.malloc(12);
    jniSetInt(m, 2); // TYMED_FILE
    jniSetInt(m + 4, jniCoAllocLPWSTR(f.getPath()));
    jniSetInt(m + 8, 0);
    STGMEDIUM.jniRelease(m);
    assertFalse(f.exists());
    assertEquals("000000000000000000000000", hex(Native.peek(m, 12)));
    Native.free(m);
  }
}
