// A GUID as its 16 bytes in memory order (Data1, Data2, Data3 little-endian, then Data4).
package com.vantel.util;

import java.util.Arrays;

public final class Guid {
  private byte[] bytes;

  public Guid(byte[] bytes) {
    setBytes(bytes);
  }

  /** Parses "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" (braces optional). */
  public static Guid parse(String text) {
    String t = text.startsWith("{") ? text.substring(1, text.length() - 1) : text;
    String[] p = t.split("-");
    if (p.length != 5 || p[0].length() != 8 || p[1].length() != 4 || p[2].length() != 4 || p[3].length() != 4
        || p[4].length() != 12) {
      throw new IllegalArgumentException("not a GUID: " + text);
    }
    byte[] b = new byte[16];
    long d1 = Long.parseLong(p[0], 16);
    int d2 = Integer.parseInt(p[1], 16), d3 = Integer.parseInt(p[2], 16);
    for (int i = 0; i < 4; ++i) b[i] = (byte) (d1 >>> (8 * i));
    b[4] = (byte) d2;
    b[5] = (byte) (d2 >>> 8);
    b[6] = (byte) d3;
    b[7] = (byte) (d3 >>> 8);
    String rest = p[3] + p[4];
    for (int i = 0; i < 8; ++i) b[8 + i] = (byte) Integer.parseInt(rest.substring(2 * i, 2 * i + 2), 16);
    return new Guid(b);
  }

  public byte[] getBytes() {
    return bytes.clone();
  }

  public void setBytes(byte[] b) {
    if (b == null || b.length < 16) throw new IllegalArgumentException("a GUID has 16 bytes");
    bytes = Arrays.copyOf(b, 16);
  }

  @Override
  public boolean equals(Object o) {
    return o instanceof Guid && Arrays.equals(bytes, ((Guid) o).bytes);
  }

  @Override
  public int hashCode() {
    return Arrays.hashCode(bytes);
  }

  @Override
  public String toString() {
    long d1 = 0;
    for (int i = 3; i >= 0; --i) d1 = (d1 << 8) | (bytes[i] & 0xFF);
    int d2 = (bytes[4] & 0xFF) | ((bytes[5] & 0xFF) << 8), d3 = (bytes[6] & 0xFF) | ((bytes[7] & 0xFF) << 8);
    StringBuilder s = new StringBuilder(String.format("{%08X-%04X-%04X-", d1, d2, d3));
    for (int i = 8; i < 16; ++i) {
      if (i == 10) s.append('-');
      s.append(String.format("%02X", bytes[i] & 0xFF));
    }
    return s.append('}').toString();
  }
}
