// Late-bound calls on comsrv_auto and comsrv_dual: outputs through the handles, puts, and every failure form.
package com.vantel.qbtest;

import static com.vantel.comjni.Variant.*;
import static com.vantel.qbtest.Fixture.*;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;

import com.vantel.comjni.ComLib;
import com.vantel.comjni.jcw.IDispatchJCW;
import com.vantel.util.Guid;
import org.junit.Test;

public class InvokeTest {
  static final int METHOD = 1, GET = 2, PUT = 4;
  static final int DISPID_PROPERTYPUT = -3;
  static final int DISP_E_TYPEMISMATCH = 0x80020005, DISP_E_UNKNOWNNAME = 0x80020006;

  static void byrefOutputsAndPut(Guid clsid) {
    int d = ComLib.jniCC(clsid, 0, IID_IDISPATCH);
    int[] ids = IDispatchJCW.jniGetIDsOfNames(d, new String[] {"Twice"}, 0x409);
    assertArrayEquals(new int[] {2}, ids);
    int c1 = jniMemAllocByRef(4), c2 = jniMemAllocByRef(4);
    int n = jniCreateInt(c1, 21, VT_I4);
    int s = jniCreateBSTR(c2, "hey", VT_BSTR);
    for (int h : new int[] {n, s}) {
      int r = IDispatchJCW.jniInvoke(d, 2, 0x409, METHOD, new int[] {h}, null);
      jniRelease(r, 0);
    }
    assertEquals(42, jniGetInt(n));
    assertEquals("hey!", jniGetBSTR(s));
    int v = jniCreateInt(0, 1234, VT_I4);
    jniRelease(IDispatchJCW.jniInvoke(d, 0, 0x409, PUT, new int[] {v}, new int[] {DISPID_PROPERTYPUT}), 0);
    int got = IDispatchJCW.jniInvoke(d, 0, 0x409, GET, null, null);
    assertEquals(1234, jniGetInt(got));
    assertEquals(0, ComLib.getLastHResult());
    for (int h : new int[] {got, v}) jniRelease(h, 0);
    jniRelease(n, c1);
    jniRelease(s, c2);
    IDispatchJCW.jniRelease(d);
  }

  @Test
  public void autoOutputsAndPut() {
    byrefOutputsAndPut(CLSID_AUTO);
  }

  @Test
  public void dualOutputsAndPut() {
    byrefOutputsAndPut(CLSID_DUAL);
  }

  @Test
  public void failures() {
    for (Guid clsid : new Guid[] {CLSID_AUTO, CLSID_DUAL}) {
      int d = ComLib.jniCC(clsid, 0, IID_IDISPATCH);
      expect(1, "Fail was asked for", "Comsrv.Auto", 0x8004A001,
          () -> IDispatchJCW.jniInvoke(d, 3, 0x409, METHOD, null, null));
      assertEquals(0x80020009, ComLib.getLastHResult());
      int left = ComLib.jniGetErrorInfo(0);  // the error object Fail may leave
      if (left != 0) IDispatchJCW.jniRelease(left);
      expect(1, null, null, DISP_E_UNKNOWNNAME,
          () -> IDispatchJCW.jniGetIDsOfNames(d, new String[] {"NoSuchMember"}, 0x409));
      assertEquals(DISP_E_UNKNOWNNAME, ComLib.getLastHResult());
      int text = jniCreateBSTR(0, "abc", VT_BSTR);
      expect(1, "Parm problem at position(0)", "IDispatch.jniInvoke", DISP_E_TYPEMISMATCH,
          () -> IDispatchJCW.jniInvoke(d, 6, 0x409, METHOD, new int[] {text}, null));
      expect(3, "Can't convert NULLVariant", "IDispatch.jniInvoke", 0,
          () -> IDispatchJCW.jniInvoke(d, 6, 0x409, METHOD, new int[] {0}, null));
      jniRelease(text, 0);
      IDispatchJCW.jniRelease(d);
    }
    int d = ComLib.jniCC(CLSID_AUTO, 0, IID_IDISPATCH);
    int c = jniMemAllocByRef(4);
    int byref = jniCreateInt(c, 1, VT_I4);
    int byval = jniCreateInt(0, 1, VT_I4);
    expect(1, "Parm problem at position(1)", "IDispatch.jniInvoke", DISP_E_TYPEMISMATCH,
        () -> IDispatchJCW.jniInvoke(d, 2, 0x409, METHOD, new int[] {byref, byval}, null));
    // FailPlain: the bare HRESULT; the error object it left is read through its own slots.
    expect(1, null, null, 0x80070005, () -> IDispatchJCW.jniInvoke(d, 4, 0x409, METHOD, null, null));
    int info = ComLib.jniGetErrorInfo(0);
    int cell = jniMemAllocByRef(4);
    int out = jniCreateBSTR(cell, null, VT_BSTR);
    IDispatchJCW.jniVtblCall(info, 5 * 4, new int[] {out}, null);  // IErrorInfo::GetDescription
    assertEquals("No access", jniGetBSTR(out));
    IDispatchJCW.jniVtblCall(info, 4 * 4, new int[] {out}, null);  // GetSource (the old text is overwritten)
    assertEquals("Comsrv.Auto", jniGetBSTR(out));
    jniRelease(out, cell);
    IDispatchJCW.jniRelease(info);
    assertEquals(0, ComLib.jniGetErrorInfo(0));
    // A failure of the object's IDispatch carries the error object's texts (reportComFailure).
    expect(1, null, null, 0x80070005, () -> IDispatchJCW.jniInvoke(d, 4, 0x409, METHOD, null, null));
    expect(1, "No access", "Comsrv.Auto", 0x8002000B, () -> IDispatchJCW.jniGetTypeInfo(d, 0));
    jniRelease(byref, c);
    jniRelease(byval, 0);
    IDispatchJCW.jniRelease(d);
  }

  @Test
  public void unknownCalls() {
    int stale = ComLib.jniGetErrorInfo(0);  // no error object of an earlier test stays in the way
    if (stale != 0) IDispatchJCW.jniRelease(stale);
    int d = ComLib.jniCC(CLSID_AUTO, 0, IID_IDISPATCH);
    int n = IDispatchJCW.jniAddRef(d);
    assertEquals(0, ComLib.getLastHResult());
    IDispatchJCW.jniRelease(d);
    assertEquals(n, IDispatchJCW.jniAddRef(d));
    IDispatchJCW.jniRelease(d);
    expect(1, null, null, 0x80004002, () -> IDispatchJCW.jniQI(d, IID_ICOUNTER));
    assertEquals(0x80004002, ComLib.getLastHResult());
    int p = IDispatchJCW.jniQI(d, IID_IPROBE);
    IDispatchJCW.jniRelease(p);
    // IDispatch::GetTypeInfo (slot 4) fails: without an iid only the slot tells.
    int cell = jniMemAllocByRef(4);
    int out = jniCreateUnknown(cell, 0, VT_UNKNOWN);
    int zero = jniCreateInt(0, 0, VT_I4);
    IDispatchJCW.jniVtblCall(d, 16, new int[] {zero, zero, out}, null);
    assertEquals(0x8002000B, ComLib.getLastHResult());
    expect(1, null, null, 0x8002000B, () -> IDispatchJCW.jniVtblCall(d, 16, new int[] {zero, zero, out}, IID_IDISPATCH));
    assertEquals(1, IDispatchJCW.jniGetTypeInfoCount(d) + 1);
    jniRelease(out, cell);
    jniRelease(zero, 0);
    IDispatchJCW.jniRelease(d);
  }
}
