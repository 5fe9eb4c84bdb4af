// Variant handles: typed values, the failure table with all four fields, copies, clears and releases.
package com.vantel.qbtest;

import static com.vantel.comjni.Variant.*;
import static com.vantel.qbtest.Fixture.expect;
import static com.vantel.qbtest.Fixture.hex;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import org.junit.Test;

public class VariantTest {
  static final int KIND_NULL = 3, KIND_CONV = 4, KIND_GENERAL = 6, KIND_COM = 1;
  static final String TO_DESIRED = "Can't convert Variant to desired type";

  static int word(int address) {
    return ByteBuffer.wrap(Native.peek(address, 4)).order(ByteOrder.LITTLE_ENDIAN).getInt();
  }

  static void setWord(int address, int v) {
    Native.poke(address, ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN).putInt(v).array());
  }

  @Test
  public void failureTable() {
    int i4 = jniCreateInt(0, 40000, VT_I4);
    int i2 = jniCreateShort(0, (short) 7, VT_I2);
    expect(KIND_CONV, TO_DESIRED, "Variant.jniCreateShort", 0, () -> jniCreateShort(0, (short) 1, VT_I4));
    expect(KIND_CONV, TO_DESIRED, "Variant.jniSetShort", 0, () -> jniSetShort(i2, 0, (short) 1, VT_I4));
    assertEquals(7, jniGetShort(i2));
    expect(KIND_CONV, TO_DESIRED, "Variant.jniCreateFloat", 0, () -> jniCreateFloat(0, 1f, VT_R8));
    expect(KIND_CONV, TO_DESIRED, "Variant.jniCreateDispatch", 0, () -> jniCreateDispatch(0, 0, VT_UNKNOWN));
    expect(KIND_CONV, TO_DESIRED, "Variant.jniToShort", 0, () -> jniToShort(i4));
    expect(KIND_CONV, "Can't convert Variant of type 3 to desired type 2", "Variant.jniGetShort", 2,
        () -> jniGetShort(i4));
    expect(KIND_CONV, "Can't convert Variant of type 2 to desired type 8", "Variant.jniGetBSTR", 8,
        () -> jniGetBSTR(i2));
    expect(KIND_CONV, "Can't convert Variant of type 3 to desired type 3", "Variant.jniSetRefInt", 3,
        () -> jniSetRefInt(i4, 1));
    int nullRef = jniCreateByRef(0);
    expect(KIND_NULL, "Can't convert NULLVariant", "Variant.jniGetByRefContent", 0, () -> jniGetByRefContent(nullRef));
    expect(KIND_NULL, "Can't convert NULLVariant", "Variant.jniGetInt", 0, () -> jniGetInt(0));
    int byref = jniCreateInt(jniMemAllocByRef(4), 5, VT_I4);
    expect(KIND_GENERAL, "Can't copy Variant. no memory allocated for byref content", "jniVCopy", VT_BYREF | VT_I4,
        () -> assertEquals(0, jniCopy(0, byref)));
    expect(KIND_CONV, "Can't convert Variant of type 8 to desired type 3", "Variant.jniChangeType", 3,
        () -> jniChangeType(0, jniCreateBSTR(0, "x", VT_BSTR), VT_I4));
    // A VARIANT whose type VariantCopy refuses: the copy fails and gives no handle.
    int odd = jniCreate();
    setWord(odd, 99);
    expect(KIND_COM, "VariantCopy Failed", "jniVCopy", 0x80020008, () -> assertEquals(0, jniCopy(0, odd)));
    expect(KIND_COM, "VariantCopy Failed", "jniVariantCreateCopy", 0x80020008, () -> jniVariantCreateCopy(odd));
    setWord(odd, 0);
    // Not a live handle: refused, nothing freed.
    int block = jniMemAllocByRef(16);
    expect(KIND_GENERAL, "Can't release Variant. not a Variant handle", "Variant.jniRelease", block,
        () -> jniRelease(block, 0));
    int h = jniCreate();
    jniRelease(h, 0);
    expect(KIND_GENERAL, "Can't release Variant. not a Variant handle", "Variant.jniRelease", h,
        () -> jniRelease(h, 0));
    jniMemFreeByRef(block);
    for (int x : new int[] {i4, i2, nullRef, byref, odd}) jniRelease(x, 0);
  }

  @Test
  public void scalarsRoundTripInPlaceAndByRef() {
    int s = jniMemAllocByRef(8);
    int[] handles = {
      jniCreateByte(0, (byte) -3, VT_UI1), jniCreateShort(0, (short) -2, VT_UI2), jniCreateInt(0, -5, VT_INT),
      jniCreateLong(0, 1L << 40, VT_CY), jniCreateFloat(0, 2.5f, VT_R4), jniCreateDouble(s, 7.25, VT_DATE)
    };
    assertEquals(-3, jniGetByte(handles[0]));
    assertEquals(-2, jniGetShort(handles[1]));
    assertEquals(-5, jniGetInt(handles[2]));
    assertEquals(1L << 40, jniGetLong(handles[3]));
    assertEquals(2.5f, jniGetFloat(handles[4]), 0f);
    assertEquals(7.25, jniGetDouble(handles[5]), 0);
    assertEquals(VT_BYREF | VT_DATE, jniGetVt(handles[5]));
    assertEquals(s, jniGetByRef(handles[5]));
    jniSetRefDouble(handles[5], 9.5);
    assertEquals(9.5, ByteBuffer.wrap(Native.peek(s, 8)).order(ByteOrder.LITTLE_ENDIAN).getDouble(), 0);
    assertEquals(12, jniToShort(jniCreateBSTR(0, "12", VT_BSTR)));
    assertEquals("-5", jniToBSTR(handles[2]));
    for (int h : handles) jniRelease(h, 0);
    jniMemFreeByRef(s);
  }

  @Test
  public void booleansAreMinusOneAndAnyNonZero() {
    int b = jniCreateBOOL(0, true, VT_BOOL);
    assertEquals(0xFFFF, jniGetByRef(b) & 0xFFFF);
    setWord(b + 8, 1);
    assertTrue(jniGetBOOL(b));
    jniSetBOOL(b, 0, false, VT_BOOL);
    assertEquals(0, jniGetByRef(b));
    jniRelease(b, 0);
  }

  @Test
  public void byrefCopiesOwnTheirContent() {
    int s1 = jniMemAllocByRef(0);
    assertEquals("0".repeat(32), hex(Native.peek(s1, 16)));
    int src = jniCreateInt(s1, 41, VT_I4);
    int s2 = jniMemAllocByRef(0);
    int copy = jniCopy(s2, src);
    assertEquals(VT_BYREF | VT_I4, jniGetVt(copy));
    assertEquals(s2, jniGetByRef(copy));
    assertEquals(41, jniGetInt(copy));
    jniRelease(copy, s2);
    jniRelease(src, s1);

    // A string with an embedded NUL is copied whole; clearing the copy frees it and zeroes the cell.
    int b1 = jniMemAllocByRef(0);
    int text = jniCreateBSTR(b1, "a\u0000b", VT_BSTR);
    int b2 = jniMemAllocByRef(0);
    int bcopy = jniCopy(b2, text);
    assertEquals("a\u0000b", jniGetBSTR(bcopy));
    assertNotEquals(jniGetByRefContent(text), jniGetByRefContent(bcopy));
    jniClear(bcopy);
    assertEquals(0, VariantTest.word(b2));
    assertEquals(VT_EMPTY, jniGetVt(bcopy));
    assertEquals("a\u0000b", jniGetBSTR(text));
    jniRelease(bcopy, b2);
    jniRelease(text, b1);
  }

  @Test
  public void changeTypeToItsOwnTypeIsADeepCopy() {
    int text = jniCreateBSTR(0, "same", VT_BSTR);
    int copy = jniChangeType(0, text, VT_BSTR);
    assertEquals("same", jniGetBSTR(copy));
    assertNotEquals(jniGetByRef(text), jniGetByRef(copy));
    int n = jniChangeType(0, text, VT_BSTR);
    jniRelease(n, 0);
    int num = jniChangeType(0, jniCreateBSTR(0, "17", VT_BSTR), VT_I4);
    assertEquals(17, jniGetInt(num));
    jniRelease(copy, 0);
    jniRelease(text, 0);
    jniRelease(num, 0);
  }

  @Test
  public void stringFormsAndDoubleByteText() {
    int w = jniCreateBSTR(0, "wide\u00e9", VT_LPWSTR);
    assertEquals(VT_LPWSTR, jniGetVt(w));
    assertEquals("wide\u00e9", jniGetBSTR(w));
    int a = jniCreateBSTR(0, "caf\u00e9", VT_LPSTR);
    assertEquals("636166e900", hex(Native.peek(jniGetByRef(a), 5)));
    assertEquals("caf\u00e9", jniGetBSTR(a));
    // Three units become six bytes in a double-byte code page: measured, not units + 1.
    Native.setenv("VORN_CODEPAGES", "932/932");
    try {
      int j = jniCreateBSTR(0, "\u65e5\u672c\u8a9e", VT_LPSTR);
      assertEquals("93fa967b8cea00", hex(Native.peek(jniGetByRef(j), 7)));
      assertEquals("\u65e5\u672c\u8a9e", jniGetBSTR(j));
      jniRelease(j, 0);
    } finally {
      Native.setenv("VORN_CODEPAGES", "1252/437");
    }
    assertNull(jniGetBSTR(jniCreateBSTR(0, null, VT_BSTR)));
    jniRelease(w, 0);
    jniRelease(a, 0);
  }

  @Test
  public void releaseOfNothingAndCreateByRefEx() {
    jniRelease(0, 0);
    int cell = jniMemAllocByRef(4);
    int h = jniCreateByRefEx(cell, 0x12345678);
    assertEquals(0x12345678, jniGetByRefContent(h));
    assertEquals(VT_BYREF, jniGetVt(h));
    jniRelease(h, cell);
  }

  @Test
  public void detachUnknownHandsTheReferenceOver() {
    int u = jniCreateUnknown(0, 0x1000, VT_UNKNOWN);
    assertEquals(0x1000, jniGetUnknown(u));
    assertEquals(0x1000, jniDetachUnknown(u));
    assertEquals(0, jniGetByRef(u));
    jniRelease(u, 0);
    assertArrayEquals(new byte[0], new byte[0]);
  }
}
