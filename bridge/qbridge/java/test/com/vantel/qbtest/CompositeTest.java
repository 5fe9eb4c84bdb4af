// Variant's composite values: nested VARIANTs, GUIDs, DECIMALs, SAFEARRAY values and C-array views.
package com.vantel.qbtest;

import static com.vantel.comjni.Variant.*;
import static com.vantel.qbtest.Fixture.expect;
import static com.vantel.qbtest.Fixture.hex;
import static com.vantel.qbtest.VariantTest.setWord;
import static com.vantel.qbtest.VariantTest.word;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;

import com.vantel.comjni.ComLib;
import com.vantel.comjni.NativeMemory;
import com.vantel.comjni.SafeArray;
import com.vantel.comjni.jcw.IDispatchJCW;
import com.vantel.comjni.jcw.IRecordInfoJCW;
import com.vantel.comjni.jcw.IUnknownJCW;
import com.vantel.util.Guid;
import java.math.BigDecimal;
import org.junit.Test;

public class CompositeTest {
  static final String TO_DESIRED = "Can't convert Variant to desired type";
  static final String NULLV = "Can't convert NULLVariant";
  static final int REF_VARIANT = VT_BYREF | VT_VARIANT;

  @Test
  public void nestedVariants() {
    int storage = jniMemAllocByRef(16);
    int n = jniCreateVariant(storage, 0);
    assertEquals(REF_VARIANT, jniGetVt(n));
    assertEquals(storage, jniGetByRef(n));
    assertEquals(VT_NULL, jniGetVt(storage));
    int i4 = jniCreateInt(0, 7, VT_I4);
    assertEquals(i4, jniGetRefVariant(i4));
    assertEquals(storage, jniGetRefVariant(n));
    // A nested source is unwrapped; the copy is deep.
    int s = jniCreateBSTR(0, "deep", VT_BSTR);
    int storage2 = jniMemAllocByRef(16);
    jniSetVariant(n, storage2, s);
    int outer = jniCreateVariant(jniMemAllocByRef(16), n);
    assertEquals(VT_BSTR, jniGetVt(jniGetRefVariant(outer)));
    int got = jniGetVariant(0, outer);
    assertEquals("deep", jniGetBSTR(got));
    assertNotEquals(word(jniGetRefVariant(outer) + 8), word(got + 8));
    expect(4, TO_DESIRED, "jniGetVariant", VT_I4, () -> jniGetVariant(0, i4));
    // SetRef into the nested VARIANT, and null sources.
    jniSetRefVariant(outer, i4);
    assertEquals(7, jniGetInt(jniGetRefVariant(outer)));
    jniSetRefVariant(outer, 0);
    assertEquals(VT_NULL, jniGetVt(jniGetRefVariant(outer)));
    expect(4, TO_DESIRED, "Variant.jniSetRefVariant", 0, () -> jniSetRefVariant(i4, 0));
    int plain = jniCreate();
    jniSetRefVariant(plain, s);
    assertEquals("deep", jniGetBSTR(plain));
    expect(3, NULLV, "Variant.jniCreateVariant", 0, () -> jniCreateVariant(0, i4));
    for (int h : new int[] {i4, s, got, plain}) jniRelease(h, 0);
  }

  @Test
  public void guids() {
    Guid g = Guid.parse("{00112233-4455-6677-8899-AABBCCDDEEFF}");
    int storage = jniMemAllocByRef(16);
    int byRef = jniCreateGuid(storage, g, true);
    assertEquals(VT_BYREF | VT_CLSID, jniGetVt(byRef));
    assertEquals(storage, jniGetByRef(byRef));
    assertEquals(hex(g.getBytes()), hex(Native.peek(storage, 16)));
    assertEquals(g, jniGetGuid(byRef));
    int byValue = jniCreateGuid(jniMemAllocByRef(16), g, false);
    assertEquals(VT_CLSID, jniGetVt(byValue));
    assertEquals(g, jniGetGuid(byValue));
    assertEquals(g, jniGetGuid(jniCreateBSTR(0, g.toString(), VT_BSTR)));
    assertNull(jniGetGuid(jniCreateBSTR(0, null, VT_BSTR)));
    int sa = SafeArray.jniCreateByteVector(g.getBytes(), VT_UI1);
    assertEquals(g, jniGetGuid(jniCreateSA(0, sa)));
    SafeArray.jniDestroy(sa);
    int zero = jniCreateGuid(jniMemAllocByRef(16), null, false);
    assertEquals("00000000000000000000000000000000", hex(Native.peek(jniGetByRef(zero), 16)));
    expect(4, TO_DESIRED, "jniGetGuid", VT_I4, () -> jniGetGuid(jniCreateInt(0, 1, VT_I4)));
    expect(6, "Can't convert no-guid to Guid", "JGuid::create", 0x800401F3,
        () -> jniGetGuid(jniCreateBSTR(0, "no-guid", VT_BSTR)));
    expect(3, NULLV, "Variant.jniCreateGuid", 0, () -> jniCreateGuid(0, g, false));
  }

  @Test
  public void decimalTypeWord() {
    int d = jniCreateDecimal(0, new BigDecimal("-12.5"));
    assertEquals(VT_DECIMAL, jniGetVt(d));
    // wReserved (the type) 14, scale 1, sign 0x80, Hi32 0, Lo64 125.
    assertEquals("0e00018000000000" + "7d00000000000000", hex(Native.peek(d, 16)));
    assertEquals(new BigDecimal("-12.5"), jniGetDecimal(d));
    jniRelease(d, 0);
  }

  @Test
  public void safeArrayValues() {
    int h1 = jniCreateBSTR(0, "a", VT_BSTR);
    int h2 = jniCreateBSTR(0, "b", VT_BSTR);
    int sa = SafeArray.jniCreateVariantVector(new int[] {h1, h2}, VT_VARIANT);
    int v = jniCreateSA(0, sa);
    assertEquals(VT_ARRAY | VT_VARIANT, jniGetVt(v));
    assertNotEquals(sa, word(v + 8));
    SafeArray.jniDestroy(sa);
    // jniGetSA: an independent copy; destroying it leaves the handle's array whole.
    int copy = jniGetSA(v);
    int inner = word(v + 8);
    assertNotEquals(inner, copy);
    int e = SafeArray.jniGetVariant(copy, 0);
    int f = SafeArray.jniGetVariant(inner, 0);
    assertNotEquals(word(e + 8), word(f + 8));
    SafeArray.jniDestroy(copy);
    assertEquals("a", jniGetBSTR(f));
    int back = jniGetSA(v);
    assertEquals("b", jniGetBSTR(SafeArray.jniGetVariant(back, 1)));
    SafeArray.jniDestroy(back);

    int cell = jniMemAllocByRef(4);
    int ints = SafeArray.jniCreateIntVector(new int[] {5, 6}, VT_I4);
    int r = jniCreateSA(cell, ints);
    assertEquals(VT_BYREF | VT_ARRAY | VT_I4, jniGetVt(r));
    int other = SafeArray.jniCreateDoubleVector(new double[] {1.5}, VT_R8);
    int old = word(cell);
    jniSetRefSA(r, other);
    assertEquals(VT_BYREF | VT_ARRAY | VT_R8, jniGetVt(r));
    assertNotEquals(old, word(cell));
    assertEquals(1.5, SafeArray.jniGetDouble(word(cell), 0), 0);
    SafeArray.jniDestroy(old);
    expect(4, TO_DESIRED, "Variant.jniSetRefSA", 0, () -> jniSetRefSA(v, other));
    expect(4, TO_DESIRED, "jniGetSA", VT_I4, () -> jniGetSA(jniCreateInt(0, 1, VT_I4)));
    int none = jniCreateSA(0, 0);
    assertEquals(VT_ARRAY, jniGetVt(none));
    SafeArray.jniDestroy(ints);
    SafeArray.jniDestroy(other);
    for (int h : new int[] {h1, h2, v, e, f, r, none}) jniRelease(h, 0);
  }

  @Test
  public void cArrayViews() {
    int buf = Native.malloc(64);
    try {
      int b = jniCreateByteCArray(buf, new byte[] {1, -1}, VT_I1);
      assertEquals(VT_BYREF | VT_I1, jniGetVt(b));
      assertEquals(buf, jniGetByRef(b));
      byte[] bytes = new byte[2];
      jniGetByteArrayValues(b, bytes);
      assertArrayEquals(new byte[] {1, -1}, bytes);
      int s = jniCreateShortCArray(buf, new short[] {-2, 3}, VT_UI2);
      short[] shorts = new short[2];
      jniGetShortArrayValues(s, shorts);
      assertArrayEquals(new short[] {-2, 3}, shorts);
      int l = jniCreateLongCArray(buf, new long[] {1L << 40}, VT_CY);
      long[] longs = new long[1];
      jniGetLongArrayValues(l, longs);
      assertEquals(1L << 40, longs[0]);
      int f = jniCreateFloatCArray(buf, new float[] {0.5f, 2f});
      assertEquals(VT_BYREF | VT_R4, jniGetVt(f));
      float[] floats = new float[2];
      jniGetFloatArrayValues(f, floats);
      assertArrayEquals(new float[] {0.5f, 2f}, floats, 0);
      int d = jniCreateDoubleCArray(buf, new double[] {3.25}, VT_DATE);
      double[] doubles = new double[1];
      jniGetDoubleArrayValues(d, doubles);
      assertEquals(3.25, doubles[0], 0);
      int z = jniCreateBoolCArray(buf, new boolean[] {true, false});
      assertEquals("ffff0000", hex(Native.peek(buf, 4)));
      Native.poke(buf, new byte[] {2, 0, 0, 0});
      boolean[] bools = new boolean[2];
      jniGetBoolArrayValues(z, bools);
      assertArrayEquals(new boolean[] {true, false}, bools);
      int i = jniCreateIntCArray(buf, new int[] {9, 8, 7}, VT_HRESULT);
      int[] ints = new int[3];
      jniGetIntArrayValues(i, ints);
      assertArrayEquals(new int[] {9, 8, 7}, ints);

      // A refused vt: no handle, the buffer untouched; a refused handle type fills nothing.
      byte[] before = Native.peek(buf, 12);
      expect(4, TO_DESIRED, "jniCreateIntCArray", VT_BSTR, () -> jniCreateIntCArray(buf, new int[] {1, 2, 3}, VT_BSTR));
      expect(4, TO_DESIRED, "jniCreateByteCArray", VT_I2, () -> jniCreateByteCArray(buf, new byte[] {1}, VT_I2));
      expect(4, TO_DESIRED, "jniCreateDoubleCArray", VT_R4, () -> jniCreateDoubleCArray(buf, new double[1], VT_R4));
      assertArrayEquals(before, Native.peek(buf, 12));
      int r4 = jniCreateFloat(0, 1f, VT_R4);
      float[] untouched = {42f};
      expect(4, TO_DESIRED, "jniGetFloatArrayValues", VT_R4, () -> jniGetFloatArrayValues(r4, untouched));
      assertEquals(42f, untouched[0], 0);
      expect(4, TO_DESIRED, "jniGetBooleanArrayValues", VT_BYREF | VT_HRESULT,
          () -> jniGetBoolArrayValues(i, new boolean[1]));
      expect(4, TO_DESIRED, "niDetachUnknownArrayValues", VT_BYREF | VT_HRESULT,
          () -> jniDetachUnknownArrayValues(i, new int[1]));
      expect(4, TO_DESIRED, "jniGetStringArrayValues", VT_BYREF | VT_HRESULT,
          () -> jniDetachStringArrayValues(i, new String[1]));
      expect(3, NULLV, "Variant.jniCreateIntCArray", 0, () -> jniCreateIntCArray(0, new int[1], VT_I4));
      expect(3, NULLV, "Variant.jniGetIntArrayValues", 0, () -> jniGetIntArrayValues(0, new int[1]));
      for (int h : new int[] {b, s, l, f, d, z, i, r4}) jniRelease(h, 0);

      // Strings: detached into Java, three zero entries left.
      int strs = jniCreateStringCArray(buf, new String[] {"x", null, "z\u00e9"}, VT_BSTR);
      String[] out = new String[3];
      assertEquals(3, jniDetachStringArrayValues(strs, out));
      assertArrayEquals(new String[] {"x", null, "z\u00e9"}, out);
      assertEquals("000000000000000000000000", hex(Native.peek(buf, 12)));
      int lp = jniCreateStringCArray(buf, new String[] {"p", "q"}, VT_LPSTR);
      String[] two = new String[2];
      assertEquals(2, jniDetachStringArrayValues(lp, two));
      assertArrayEquals(new String[] {"p", "q"}, two);
      // Clearing a BSTR view frees and zeroes only the first entry.
      int view = jniCreateStringCArray(buf, new String[] {"first", "second"}, VT_BSTR);
      int second = word(buf + 4);
      jniClear(view);
      assertEquals(0, word(buf));
      assertEquals(second, word(buf + 4));
      assertEquals("second", NativeMemory.jniGetString(second, false, VT_BSTR));
      NativeMemory.jniFreeBSTR(second);
      for (int h : new int[] {strs, lp, view}) jniRelease(h, 0);
    } finally {
      Native.free(buf);
    }
  }

  static int count(int object) {
    int n = IUnknownJCW.jniAddRef(object);
    IUnknownJCW.jniRelease(object);
    return n - 1;
  }

  @Test
  public void interfaceViews() {
    int obj = ComLib.jniCC(Fixture.CLSID_AUTO, 0, Fixture.IID_IDISPATCH);
    int start = count(obj);
    int buf = Native.malloc(8);
    int view = jniCreateUnknownCArray(buf, new int[] {obj, 0}, VT_UNKNOWN);
    assertEquals(start + 1, count(obj));
    int[] out = new int[2];
    assertEquals(2, jniDetachUnknownArrayValues(view, out));
    assertArrayEquals(new int[] {obj, 0}, out);
    assertEquals("0000000000000000", hex(Native.peek(buf, 8)));
    jniRelease(view, 0);
    assertEquals(start + 1, count(obj));
    IUnknownJCW.jniRelease(out[0]);
    assertEquals(start, count(obj));
    Native.free(buf);
    IUnknownJCW.jniRelease(obj);
  }

  @Test
  public void recordThroughItsRecordInfo() {
    int d = ComLib.jniCC(Fixture.CLSID_AUTO, 0, Fixture.IID_IDISPATCH);
    int name = jniCreateBSTR(0, "rec", VT_BSTR);
    int v = IDispatchJCW.jniInvoke(d, 10, 0x409, 1, new int[] {name}, null); // MakeSample
    assertEquals(VT_RECORD, jniGetVt(v));
    int ri = jniGetRecordInfo(v);
    int rec = jniGetRecord(v);
    // Sample: flags (short) at 0, name (BSTR) at 4, value (VARIANT) at 8.
    assertEquals(7, NativeMemory.jniGetShort(rec));
    assertEquals("rec", NativeMemory.jniGetString(rec + 4, true, VT_BSTR));
    assertEquals(3, jniGetInt(rec + 8));
    // A record of our own through the same record information, held with a reference of its own.
    int start = count(ri);
    int mine = IRecordInfoJCW.jniRecordCreate(ri);
    int h = jniCreate();
    jniSetRecord(h, ri, mine, true);
    assertEquals(start + 1, count(ri));
    assertEquals(ri, jniGetRecordInfo(h));
    assertEquals(mine, jniGetRecord(h));
    jniClear(h);
    assertEquals(start, count(ri));
    expect(4, TO_DESIRED, "jniGetRecord", VT_EMPTY, () -> jniGetRecord(h));
    expect(4, TO_DESIRED, "jniGetRecordInfo", VT_BSTR, () -> jniGetRecordInfo(name));
    expect(3, NULLV, "Variant.jniGetRecord", 0, () -> jniGetRecord(0));
    for (int x : new int[] {h, v, name}) jniRelease(x, 0);
    IUnknownJCW.jniRelease(d);
  }
}
