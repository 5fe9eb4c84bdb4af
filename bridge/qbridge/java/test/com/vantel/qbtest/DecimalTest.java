// BigDecimal to DECIMAL and back: the 16 bytes against BigInteger, for random 96-bit values at every scale.
package com.vantel.qbtest;

import static com.vantel.comjni.Variant.*;
import static org.junit.Assert.assertEquals;

import java.math.BigDecimal;
import java.math.BigInteger;
import java.util.Random;
import org.junit.Test;

public class DecimalTest {
  /** The DECIMAL a handle holds: sign, scale and the 96-bit mantissa (Hi32, then Lo64). */
  static BigDecimal read(int address) {
    byte[] b = Native.peek(address, 16);
    BigInteger m = BigInteger.ZERO;
    int[] order = {7, 6, 5, 4, 15, 14, 13, 12, 11, 10, 9, 8};  // Hi32 then Lo64, most significant first
    for (int i : order) m = m.shiftLeft(8).or(BigInteger.valueOf(b[i] & 0xFF));
    if ((b[3] & 0x80) != 0) m = m.negate();
    return new BigDecimal(m, b[2] & 0xFF);
  }

  static void roundTrip(BigDecimal d) {
    int h = jniCreateDecimal(0, d);
    assertEquals(VT_DECIMAL, jniGetVt(h));
    BigDecimal stored = read(h);
    assertEquals(d.toString(), d.scale(), stored.scale());
    assertEquals(d.toString(), d.unscaledValue(), stored.unscaledValue());
    BigDecimal back = jniGetDecimal(h);
    assertEquals(d, back);
    jniRelease(h, 0);
  }

  @Test
  public void knownValue() {
    int h = jniCreateDecimal(0, new BigDecimal(BigInteger.valueOf(12345), 2));
    byte[] b = Native.peek(h, 16);
    assertEquals(2, b[2]);
    assertEquals(0, b[3]);
    assertEquals(new BigDecimal("123.45"), jniGetDecimal(h));
    jniRelease(h, 0);
  }

  @Test
  public void random96BitValuesAtEveryScale() {
    Random r = new Random(67);
    for (int scale = 0; scale <= 28; ++scale) {
      for (int i = 0; i < 12; ++i) {
        BigInteger m = new BigInteger(1 + r.nextInt(96), r);
        if (r.nextBoolean()) m = m.negate();
        roundTrip(new BigDecimal(m, scale));
      }
      roundTrip(new BigDecimal(BigInteger.ONE.shiftLeft(96).subtract(BigInteger.ONE), scale));
    }
  }

  @Test
  public void byRefAndFromOtherTypes() {
    int s = jniMemAllocByRef(16);
    BigDecimal d = new BigDecimal("-79228162514264337593543950.335");
    int h = jniCreateDecimal(s, d);
    assertEquals(VT_BYREF | VT_DECIMAL, jniGetVt(h));
    assertEquals(d, jniGetDecimal(h));
    jniRelease(h, s);
    int i = jniCreateInt(0, -42, VT_I4);
    assertEquals(new BigDecimal(-42), jniGetDecimal(i));
    jniRelease(i, 0);
  }

  @Test
  public void negativeScaleIsWrittenOut() {
    int h = jniCreateDecimal(0, new BigDecimal("1E+5"));
    assertEquals(0, Native.peek(h, 16)[2]);
    assertEquals(0, new BigDecimal(100000).compareTo(jniGetDecimal(h)));
    jniRelease(h, 0);
  }

  @Test
  public void outOfRangeIsRefused() {
    Fixture.expect(4, "Can't convert Variant of type 8 to desired type 14", "JBigDecimal::getVariant", 14,
        () -> jniCreateDecimal(0, new BigDecimal(BigInteger.ONE.shiftLeft(96), 0)));
    Fixture.expect(4, "Can't convert Variant of type 8 to desired type 14", "JBigDecimal::getVariant", 14,
        () -> jniCreateDecimal(0, new BigDecimal(BigInteger.ONE, 29)));
  }
}
