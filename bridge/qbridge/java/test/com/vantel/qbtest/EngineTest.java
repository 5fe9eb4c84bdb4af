// Vtable calls on comsrv_auto's probe slots: every pushable type's stack bytes, refusals and the stack check.
package com.vantel.qbtest;

import static com.vantel.comjni.Variant.*;
import static com.vantel.qbtest.Fixture.*;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import com.vantel.comjni.ComLib;
import com.vantel.comjni.jcw.IUnknownJCW;
import java.io.IOException;
import java.math.BigDecimal;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.ByteBuffer;
import java.nio.ByteOrder;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import org.junit.After;
import org.junit.Before;
import org.junit.Test;

public class EngineTest {
  int slots;
  final List<int[]> toRelease = new ArrayList<>();

  @Before
  public void create() {
    slots = ComLib.jniCC(CLSID_AUTO, 0, IID_IPROBESLOTS);
    probe();
  }

  @After
  public void release() {
    for (int[] h : toRelease) jniRelease(h[0], h[1]);
    IUnknownJCW.jniRelease(slots);
  }

  int keep(int handle) {
    toRelease.add(new int[] {handle, 0});
    return handle;
  }

  static int slotOfWords(int k) {
    return (3 + k - 1) * 4;
  }

  /** Calls the slot that takes as many words as the arguments push and returns the bytes it logged. */
  String call(int words, int... args) {
    IUnknownJCW.jniVtblCall(slots, slotOfWords(words), args, null);
    assertEquals(0x00040000 + words, ComLib.getLastHResult());
    List<String> lines = probe();
    assertEquals(1, lines.size());
    assertEquals("Words" + words, lines.get(0).split("\\|")[0]);
    return lines.get(0).split("\\|")[1];
  }

  @Test
  public void everyPushableType() {
    long r8 = Double.doubleToRawLongBits(-1.25);
    int cell = jniMemAllocByRef(4);
    int byref = jniCreateInt(cell, 99, VT_I4);
    toRelease.add(new int[] {byref, cell});  // the storage lives as long as its handle
    int text = keep(jniCreateBSTR(0, "t", VT_BSTR));
    int inner = keep(jniCreateInt(0, 0x0BADF00D, VT_I4));
    int holder = keep(IUnknownJCW.jniCreateVTblVArg(inner));
    int dec = keep(jniCreateDecimal(0, new BigDecimal("-1234.5678")));
    int guid = Native.malloc(16);
    byte[] guidBytes = CLSID_DUAL.getBytes();
    Native.poke(guid, guidBytes);
    int clsid = keep(jniCreate());
    Native.poke(clsid, new byte[] {72, 0, 0, 0, 0, 0, 0, 0});
    Native.poke(clsid + 8, ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN).putInt(guid).array());
    int rec8 = Native.malloc(12);
    Native.poke(rec8, new byte[] {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    int r8h = keep(IUnknownJCW.jniCreateVTblRArg(rec8, 8));
    int r12h = keep(IUnknownJCW.jniCreateVTblRArg(rec8, 12));

    assertEquals("feffffff", call(1, keep(jniCreateShort(0, (short) -2, VT_I2))));
    assertEquals("feffffff", call(1, keep(jniCreateShort(0, (short) 0xFFFE, VT_UI2))));
    assertEquals("ffffffff", call(1, keep(jniCreateBOOL(0, true, VT_BOOL))));
    assertEquals("f0000000", call(1, keep(jniCreateByte(0, (byte) 0xF0, VT_I1))));
    assertEquals("f0000000", call(1, keep(jniCreateByte(0, (byte) 0xF0, VT_UI1))));
    for (short vt : new short[] {VT_I4, VT_UI4, VT_INT, VT_UINT, VT_ERROR, VT_HRESULT}) {
      assertEquals(hexInt(0x80402010), call(1, keep(jniCreateInt(0, 0x80402010, vt))));
    }
    assertEquals(hexInt(Float.floatToRawIntBits(3.5f)), call(1, keep(jniCreateFloat(0, 3.5f, VT_R4))));
    assertEquals(hexInt(jniGetByRef(text)), call(1, text));
    assertEquals(hexInt(cell), call(1, byref));
    int wide = keep(jniCreateBSTR(0, "w", VT_LPWSTR));
    assertEquals(hexInt(jniGetByRef(wide)), call(1, wide));
    int unk = keep(jniCreateUnknown(0, slots, VT_UNKNOWN));
    assertEquals(hexInt(slots), call(1, unk));
    jniDetachUnknown(unk);  // the handle borrowed the test's reference
    int array = keep(IUnknownJCW.jniCreateVTblSAArg(0x5AFE0000));
    assertEquals(hexInt(0x5AFE0000), call(1, array));
    IUnknownJCW.jniClearVTblSAArg(array);
    assertEquals(hexInt(slots) + hexInt(cell),
        call(2, keep(jniCreateDispatch(0, slots, VT_DISPATCH)), byref));
    jniDetachUnknown(toRelease.get(toRelease.size() - 1)[0]);
    assertEquals(hexLong(r8) + hexInt(7),
        call(3, keep(jniCreateDouble(0, -1.25, VT_R8)), keep(jniCreateInt(0, 7, VT_I4))));
    assertEquals(hexLong(r8), call(2, keep(jniCreateDouble(0, -1.25, VT_DATE))));
    assertEquals(hexLong(-123456789L), call(2, keep(jniCreateLong(0, -123456789L, VT_CY))));
    assertEquals(hex(Native.peek(inner, 16)), call(4, holder));
    assertEquals(hex(Native.peek(dec, 16)), call(4, dec));
    assertEquals(hex(guidBytes), call(4, clsid));
    assertEquals("0102030405060708", call(2, r8h));
    assertEquals("0102030405060708090a0b0c", call(3, r12h));
    assertEquals(hexInt(7) + "0102030405060708" + hexInt(-1),
        call(4, keep(jniCreateInt(0, 7, VT_I4)), r8h, keep(jniCreateBOOL(0, true, VT_BOOL))));
    IUnknownJCW.jniClearVTblVArg(holder);
    IUnknownJCW.jniClearVTblVArg(r8h);
    IUnknownJCW.jniClearVTblVArg(r12h);
    Native.poke(clsid, new byte[] {0, 0});
    Native.free(guid);
    Native.free(rec8);
  }

  @Test
  public void framesOfMixedTypes() {
    int probeItf = ComLib.jniCC(CLSID_AUTO, 0, IID_IPROBE);
    probe();
    int inner = keep(jniCreateInt(0, 5, VT_I4));
    int holder = keep(IUnknownJCW.jniCreateVTblVArg(inner));
    int dec = keep(jniCreateDecimal(0, new BigDecimal("2.5")));
    int guid = Native.malloc(16);
    Native.poke(guid, CLSID_LIC.getBytes());
    int clsid = keep(jniCreate());
    Native.poke(clsid, new byte[] {72, 0});
    Native.poke(clsid + 8, ByteBuffer.allocate(4).order(ByteOrder.LITTLE_ENDIAN).putInt(guid).array());
    int[] args = {keep(jniCreateShort(0, (short) -3, VT_I2)), keep(jniCreateDouble(0, 0.5, VT_R8)),
      keep(jniCreateLong(0, 10000, VT_CY)), holder, dec, clsid};
    IUnknownJCW.jniVtblCall(probeItf, 12, args, IID_IPROBE);
    assertEquals(0x00040777, ComLib.getLastHResult());
    List<String> lines = probe();
    assertEquals(1, lines.size());
    String expected = "fdff" + hexLong(Double.doubleToRawLongBits(0.5)) + hexLong(10000) + hex(Native.peek(inner, 16))
        + hex(Native.peek(dec, 16)) + hex(CLSID_LIC.getBytes());
    assertEquals("Frame|" + expected, lines.get(0));
    IUnknownJCW.jniClearVTblVArg(holder);
    Native.poke(clsid, new byte[] {0, 0});
    Native.free(guid);
    IUnknownJCW.jniRelease(probeItf);
  }

  @Test
  public void refusedArgumentsCallNothing() {
    int rec = Native.malloc(8);
    int six = keep(IUnknownJCW.jniCreateVTblRArg(rec, 6));
    int unmarked = keep(jniCreate());
    Native.poke(unmarked, new byte[] {36, 0});
    Object[][] cases = {
      {keep(jniCreateLong(0, 1, VT_I8)), "pushStackArgs", 20},
      {keep(jniCreateLong(0, 1, VT_UI8)), "pushStackArgs", 21},
      {unmarked, "getStackSize", 36},
      {six, "getStackSize", 36},
      {keep(jniCreate()), "getStackSize", 0},
      {keep(jniCreateNull()), "getStackSize", 1},
    };
    for (Object[] c : cases) {
      expect(4, "Can't convert Variant to desired type", (String) c[1], (Integer) c[2],
          () -> IUnknownJCW.jniVtblCall(slots, slotOfWords(2), new int[] {(Integer) c[0]}, null));
      assertEquals(Arrays.asList(), probe());
    }
    expect(3, "Can't convert NULLVariant", "IUnknown.jniVtblCall", 0,
        () -> IUnknownJCW.jniVtblCall(slots, slotOfWords(1), new int[] {0}, null));
    expect(6, "Bad vtable offset", "IUnknown.jniVtblCall", 14,
        () -> IUnknownJCW.jniVtblCall(slots, 14, new int[0], null));
    expect(6, "Bad vtable offset", "IUnknown.jniVtblCall", -4,
        () -> IUnknownJCW.jniVtblCall(slots, -4, new int[0], null));
    assertEquals(Arrays.asList(), probe());
    Native.poke(unmarked, new byte[] {0, 0});
    IUnknownJCW.jniClearVTblVArg(six);
    Native.free(rec);
  }

  @Test
  public void stackCheckCatchesAWrongSlotAndTheThreadGoesOn() throws IOException {
    int a = keep(jniCreateInt(0, 1, VT_I4));
    // The box goes to the dialog layer's script driver, which answers it and writes it to its log.
    Path dir = Files.createTempDirectory("qbridge-box");
    Path script = dir.resolve("run.script"), log = dir.resolve("ui.log");
    Files.write(script, List.of("box \"Stack is corrupted\" ok"));
    Native.setenv("VORN_UI_SCRIPT", script.toString());  // before the layer's first use in this VM
    Native.setenv("VORN_UI_LOG", log.toString());
    IUnknownJCW.jniVtblCall(slots, slotOfWords(2), new int[] {a, a, a}, null);
    assertEquals(List.of("box 0 [Severe error] "
                     + "\"Something has gone wrong with vtable call. Stack is corrupted. Please report to Corvale\" -> 1"),
        Files.readAllLines(log, StandardCharsets.UTF_8));
    Files.delete(script);
    Files.delete(log);
    Files.delete(dir);
    assertEquals(0x8000FFFF, ComLib.getLastHResult());
    assertEquals(1, probe().size());
    for (int i = 0; i < 1000; ++i) {
      IUnknownJCW.jniVtblCall(slots, slotOfWords(2), new int[] {a, a}, null);
      assertEquals(0x00040002, ComLib.getLastHResult());
    }
    assertEquals(1000, probe().size());
  }
}
