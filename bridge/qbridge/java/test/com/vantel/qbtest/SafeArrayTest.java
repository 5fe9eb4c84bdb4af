// SafeArray natives: shape, the edge-case table, multi-dimensional index rule, family round trips, references.
package com.vantel.qbtest;

import static com.vantel.comjni.SafeArray.*;
import static com.vantel.qbtest.Fixture.expect;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;
import static org.junit.Assert.fail;

import com.vantel.comjni.ComLib;
import com.vantel.comjni.Variant;
import com.vantel.comjni.jcw.IUnknownJCW;
import org.junit.Test;

public class SafeArrayTest {
  static final int VT_I1 = 16, VT_UI1 = 17, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_I8 = 20, VT_BOOL = 11,
      VT_BSTR = 8, VT_VARIANT = 12, VT_UNKNOWN = 13, VT_DISPATCH = 9, VT_DATE = 7, VT_CY = 6;
  static final int E_INVALIDARG = 0x80070057;

  static void expectIndex(Fixture.Body body) {
    try {
      body.run();
      fail("no ArrayIndexOutOfBoundsException");
    } catch (ArrayIndexOutOfBoundsException e) {
      // expected
    } catch (Exception e) {
      throw new AssertionError("unexpected " + e, e);
    }
  }

  @Test
  public void edgeCases() {
    int a = jniCreate(new int[] {3, 2}, new int[] {1, 0}, VT_I4);
    assertArrayEquals(new int[] {1, 3, 0, 2}, jniGetBounds(a));
    assertEquals(2, jniGetSize(a, 1));
    assertEquals(1, jnigetLBound(a, 0));
    assertEquals(3, jnigetUBound(a, 0));
    assertEquals(2, jnigetDim(a));
    assertEquals(VT_I4, jnigetvt(a));
    expect(1, null, null, E_INVALIDARG, () -> assertEquals(0, jniCreate(new int[0], new int[0], VT_I4)));
    try {
      jniGetSize(a, 2);
      fail();
    } catch (ArrayIndexOutOfBoundsException e) {
      assertEquals("Array index out of range: 2", e.getMessage());
    }
    expectIndex(() -> jniSetInt(a, 6, 1));
    expectIndex(() -> jniSetInt(a, -1, 1));
    jniSetInt(a, 5, 77);
    assertArrayEquals(new int[] {0, 0, 0, 0, 0, 77}, jniGetIntVector(a, 0, 0));
    expect(6, "Type can't be converted.", "setVector", 0, () -> jniSetShort(a, 0, (short) 9));
    expect(6, "Type can't be converted.", "setVector", 0, () -> jniSetShortVector(a, new short[6], 0, 6, 0, true));
    assertArrayEquals(new int[] {0, 0, 0, 0, 0, 77}, jniGetIntVector(a, 0, 0));
    // Vector ranges: the whole Java array always, from Java index 0.
    expectIndex(() -> jniSetIntVector(a, new int[] {1, 2}, 0, 1, 0, true));
    expectIndex(() -> jniSetIntVector(a, new int[] {1, 2}, 0, 2, 1, true));
    expectIndex(() -> jniSetIntVector(a, new int[] {1, 2}, 5, 2, 0, true));
    assertArrayEquals(new int[] {0, 0, 0, 0, 0, 77}, jniGetIntVector(a, 0, 0));
    jniSetIntVector(a, new int[] {8, 9}, 4, 2, 0, true);
    assertArrayEquals(new int[] {8, 9}, jniGetIntVector(a, 0, 4));
    jniDestroy(a);

    int b = jniCreate(new int[] {2}, new int[] {0}, VT_BOOL);
    jniSetBoolean(b, 0, true);
    Native.poke(data(b) + 2, new byte[] {1, 0});
    assertEquals("ffff0100", Fixture.hex(Native.peek(data(b), 4)));
    assertTrue(jniGetBoolean(b, 0));
    assertFalse(jniGetBoolean(b, 1));
    jniDestroy(b);

    int empty = jniCreateIntVector(new int[0], VT_I4);
    assertEquals(0, jniGetSize(empty, 0));
    assertEquals(0, jniGetIntVector(empty, 0, 0).length);
    jniDestroy(empty);
    int emptyS = jniCreateStringVector(new String[0], VT_BSTR);
    expectIndex(() -> jniGetStringVector(emptyS, 0, 0));
    jniDestroy(emptyS);

    int d = jniCreateDoubleVector(new double[] {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, VT_R8);
    assertArrayEquals(new double[] {4, 5, 6, 7, 8, 9}, jniGetDoubleVector(d, 0, 4), 0);
    expectIndex(() -> jniGetDoubleVector(d, 0, 10));
    jniDestroy(d);

    // A String[] holding something else (built through JNI): the elements before it are stored.
    int s = jniCreate(new int[] {3}, new int[] {0}, VT_BSTR);
    Object[] mixed = {"x", Integer.valueOf(1), "z"};
    assertEquals(1L << 32, Native.stringVectorOfObjects(false, s, mixed));
    assertArrayEquals(new String[] {"x", null, null}, jniGetStringVector(s, 0, 0));
    jniDestroy(s);
    // A vector whose fill failed is destroyed, not handed back.
    assertEquals(1L << 32, Native.stringVectorOfObjects(true, 0, mixed));
  }

  /** The address of an array's data block (the descriptor's pvData). */
  static int data(int array) {
    return VariantTest.word(array + 12);
  }

  @Test
  public void multiDimensionalIndexRule() {
    int[][] shapes = {{5}, {3, 4}, {2, 3, 4}, {2, 2, 3, 2}};
    for (int[] counts : shapes) {
      int n = counts.length;
      int[] lbounds = new int[n];
      for (int k = 0; k < n; ++k) lbounds[k] = k * 3 - 2;
      int a = jniCreate(counts, lbounds, VT_I4);
      int total = 1;
      for (int c : counts) total *= c;
      int[] idx = new int[n];
      for (int lin = 0; lin < total; ++lin) {
        // Dimension 0 varies fastest: linear = sum (i[d] - l[d]) * prod_{e<d} c[e].
        int rest = lin;
        for (int k = 0; k < n; ++k) {
          idx[k] = lbounds[k] + rest % counts[k];
          rest /= counts[k];
        }
        jniSetIntEx(a, idx, 1000 + lin);
      }
      int[] all = jniGetIntVector(a, 0, 0);
      assertEquals(total, all.length);
      for (int lin = 0; lin < total; ++lin) {
        assertEquals(1000 + lin, all[lin]);
        assertEquals(1000 + lin, jniGetInt(a, lin));
      }
      int[] out = lbounds.clone();
      out[n - 1] += counts[n - 1];
      expectIndex(() -> jniGetIntEx(a, out));
      expectIndex(() -> jniSetIntEx(a, new int[n - 1], 1));
      jniDestroy(a);
    }
  }

  @Test
  public void familiesRoundTrip() {
    int a = jniCreateBooleanVector(new boolean[] {true, false, true}, VT_BOOL);
    assertArrayEquals(new boolean[] {true, false, true}, jniGetBooleanVector(a, 0, 0));
    jniSetBooleanEx(a, new int[] {1}, true);
    assertTrue(jniGetBooleanEx(a, new int[] {1}));
    jniDestroy(a);
    for (int vt : new int[] {VT_UI1, VT_I1}) {
      a = jniCreateByteVector(new byte[] {1, -2, 3}, vt);
      assertArrayEquals(new byte[] {1, -2, 3}, jniGetByteVector(a, 0, 0));
      jniSetByteEx(a, new int[] {2}, (byte) -9);
      assertEquals(-9, jniGetByte(a, 2));
      jniDestroy(a);
    }
    a = jniCreateShortVector(new short[] {-1, 300}, VT_I2);
    jniSetShort(a, 0, (short) 7);
    assertEquals(300, jniGetShortEx(a, new int[] {1}));
    assertArrayEquals(new short[] {7, 300}, jniGetShortVector(a, 0, 0));
    jniDestroy(a);
    for (int vt : new int[] {VT_I8, VT_CY}) {
      a = jniCreateLongVector(new long[] {1L << 40, -5}, vt);
      jniSetLongEx(a, new int[] {1}, Long.MIN_VALUE);
      assertArrayEquals(new long[] {1L << 40, Long.MIN_VALUE}, jniGetLongVector(a, 0, 0));
      jniDestroy(a);
    }
    a = jniCreateFloatVector(new float[] {1.5f, -2f}, VT_R4);
    jniSetFloatEx(a, new int[] {0}, 3.25f);
    assertArrayEquals(new float[] {3.25f, -2f}, jniGetFloatVector(a, 0, 0), 0);
    assertEquals(-2f, jniGetFloatEx(a, new int[] {1}), 0);
    jniDestroy(a);
    a = jniCreateDoubleVector(new double[] {1e300, 2}, VT_DATE);
    jniSetDouble(a, 1, 0.5);
    assertEquals(0.5, jniGetDoubleEx(a, new int[] {1}), 0);
    jniDestroy(a);

    a = jniCreateStringVector(new String[] {"one", null, "thr\u00e9e"}, VT_BSTR);
    assertArrayEquals(new String[] {"one", null, "thr\u00e9e"}, jniGetStringVector(a, 0, 0));
    jniSetStringEx(a, new int[] {0}, "uno");
    assertEquals("uno", jniGetStringEx(a, new int[] {0}));
    assertNull(jniGetString(a, 1));
    jniDestroy(a);

    int h = Variant.jniCreateInt(0, 42, Variant.VT_I4);
    int t = Variant.jniCreateBSTR(0, "text", Variant.VT_BSTR);
    a = jniCreateVariantVector(new int[] {h, t}, VT_VARIANT);
    int[] back = jniGetVariantVector(a, 0, 0);
    assertEquals(42, Variant.jniGetInt(back[0]));
    assertEquals("text", Variant.jniGetBSTR(back[1]));
    jniSetVariantEx(a, new int[] {0}, t);
    int got = jniGetVariantEx(a, new int[] {0});
    assertEquals("text", Variant.jniGetBSTR(got));
    int got2 = jniGetVariant(a, 1);
    assertEquals("text", Variant.jniGetBSTR(got2));
    expect(3, "Can't convert NULLVariant", "SafeArray.jniSetVariant", 0, () -> jniSetVariant(jniCreateVariantVector(
        new int[] {h}, VT_VARIANT), 0, 0));
    jniDestroy(a);
    for (int x : new int[] {h, t, back[0], back[1], got, got2}) Variant.jniRelease(x, 0);

    int v = jniCreateVectorFromString("ab");
    assertEquals(VT_UI1, jnigetvt(v));
    assertArrayEquals(new byte[] {'a', 0, 'b', 0}, jniGetByteVector(v, 0, 0));
    assertEquals("ab", jniGetStringFromVector(v));
    jniDestroy(v);
  }

  static int count(int object) {
    int n = IUnknownJCW.jniAddRef(object);
    IUnknownJCW.jniRelease(object);
    return n - 1;
  }

  @Test
  public void interfaceReferences() {
    int obj = ComLib.jniCC(Fixture.CLSID_AUTO, 0, Fixture.IID_IDISPATCH);
    int start = count(obj);
    for (int vt : new int[] {VT_UNKNOWN, VT_DISPATCH}) {
      int a = jniCreate(new int[] {2}, new int[] {0}, vt);
      // Linear set takes over a reference; get hands one out.
      IUnknownJCW.jniAddRef(obj);
      if (vt == VT_UNKNOWN) jniSetIUnknown(a, 0, obj); else jniSetIDispatch(a, 0, obj);
      assertEquals(start + 1, count(obj));
      int p = vt == VT_UNKNOWN ? jniGetIUnknown(a, 0) : jniGetIDispatch(a, 0);
      assertEquals(obj, p);
      assertEquals(start + 2, count(obj));
      IUnknownJCW.jniRelease(p);
      // Ex: the system adds its own reference; the caller keeps its own.
      if (vt == VT_UNKNOWN) jniSetIUnknownEx(a, new int[] {1}, obj); else jniSetIDispatchEx(a, new int[] {1}, obj);
      assertEquals(start + 2, count(obj));
      int[] both = vt == VT_UNKNOWN ? jniGetIUnknownVector(a, 0, 0) : jniGetIDispatchVector(a, 0, 0);
      assertArrayEquals(new int[] {obj, obj}, both);
      IUnknownJCW.jniRelease(both[0]);
      IUnknownJCW.jniRelease(both[1]);
      int q = vt == VT_UNKNOWN ? jniGetIUnknownEx(a, new int[] {1}) : jniGetIDispatchEx(a, new int[] {1});
      IUnknownJCW.jniRelease(q);
      jniDestroy(a);
      assertEquals(start, count(obj));
    }
    int u = jniCreate(new int[] {1}, new int[] {0}, VT_DISPATCH);
    expect(6, "Type can't be converted.", "setVector", 0, () -> jniSetIUnknown(u, 0, obj));
    jniDestroy(u);
    IUnknownJCW.jniRelease(obj);
  }
}
