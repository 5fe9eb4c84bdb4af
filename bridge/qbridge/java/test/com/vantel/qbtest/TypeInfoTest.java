// Type information from Java: the test servers' library read against its definition, descriptors, and a library
// built through the builders and vtable calls, saved, reloaded and read back.
package com.vantel.qbtest;

import static com.vantel.qbtest.Fixture.expect;
import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.vantel.comjni.ArrayDesc;
import com.vantel.comjni.ComLib;
import com.vantel.comjni.ElemDesc;
import com.vantel.comjni.FuncDesc;
import com.vantel.comjni.NativeMemory;
import com.vantel.comjni.TLibAttr;
import com.vantel.comjni.TypeAttr;
import com.vantel.comjni.TypeDesc;
import com.vantel.comjni.VarDesc;
import com.vantel.comjni.Variant;
import com.vantel.comjni.jcw.ICreateTypeInfoJCW;
import com.vantel.comjni.jcw.ITypeInfoJCW;
import com.vantel.comjni.jcw.ITypeLibJCW;
import com.vantel.comjni.jcw.IUnknownJCW;
import com.vantel.util.Guid;
import java.io.File;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import org.junit.Test;

public class TypeInfoTest {
  static final Guid LIBID = Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000010}");
  static final Guid IID_IAUTODUAL = Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000033}");
  static final int TKIND_INTERFACE = 3, TKIND_DISPATCH = 4, TKIND_COCLASS = 5;
  static final int INVOKE_FUNC = 1, INVOKE_PROPERTYGET = 2, INVOKE_PROPERTYPUT = 4;
  static final int VT_I4 = 3, VT_R8 = 5, VT_BSTR = 8, VT_VARIANT = 12, VT_HRESULT = 25, VT_PTR = 26,
      VT_SAFEARRAY = 27;

  /** A function as the library's definition gives it (dispatch views: the [retval] is the result). */
  static final class Member {
    final String[] names;
    final int memid, invkind, result;
    final int[] params; // the vts each parameter's TYPEDESC leads through, one after another

    Member(String[] names, int memid, int invkind, int result, int... params) {
      this.names = names;
      this.memid = memid;
      this.invkind = invkind;
      this.result = result;
      this.params = params;
    }
  }

  static Member m(String names, int memid, int result, int... params) {
    return new Member(names.split(" "), memid, INVOKE_FUNC, result, params);
  }

  static final int VT_VOID = 24, VT_I8 = 20, VT_I2 = 2, VT_I1 = 16, VT_CY = 6, VT_UNKNOWN = 13, VT_CARRAY = 28,
      VT_USERDEFINED = 29;
  static final int TKIND_ENUM = 0, TKIND_RECORD = 1;

  // From comsrv_lib.idl.
  static final Member[] DUAL = {
      new Member(new String[] {"Value"}, 0, INVOKE_PROPERTYGET, VT_I4),
      new Member(new String[] {"Value"}, 0, INVOKE_PROPERTYPUT, -1, VT_I4),
      m("Echo v", 1, VT_VARIANT, VT_VARIANT),
      m("Twice a", 2, -1, VT_PTR, VT_VARIANT),
      m("Fail", 3, -1),
      m("FailPlain", 4, -1),
      m("SumArray a", 5, VT_R8, VT_SAFEARRAY, VT_I4),
      m("MakeArray n", 6, VT_SAFEARRAY, VT_I4),
  };
  static final Member[] DAUTO = {
      m("Echo v", 1, VT_VARIANT, VT_VARIANT),
      m("Twice a", 2, VT_VOID, VT_PTR, VT_VARIANT),
      m("Fail", 3, VT_VOID),
      m("FailPlain", 4, VT_VOID),
      m("SumArray a", 5, VT_R8, VT_VARIANT),
      m("MakeArray n", 6, VT_SAFEARRAY, VT_I4),
      m("Fire n", 7, VT_VOID, VT_I4),
      m("Probe a", 8, VT_I4, VT_VARIANT),
      m("ThreadId", 9, VT_I8),
      m("MakeSample name", 10, VT_USERDEFINED, VT_BSTR),
      m("SampleText s", 11, VT_BSTR, VT_USERDEFINED),
      m("TwiceSample s", 12, VT_VOID, VT_PTR, VT_USERDEFINED),
  };
  static final Member[] EVENTS = {m("Tick n", 1, VT_VOID, VT_I4)};
  static final String[] TYPES = {"Shade", "Sample", "IAutoDual", "IProbe", "DAuto", "AutoEvents", "Auto", "Dual"};
  static final int[] KINDS = {TKIND_ENUM, TKIND_RECORD, TKIND_DISPATCH, TKIND_INTERFACE, TKIND_DISPATCH,
      TKIND_DISPATCH, TKIND_COCLASS, TKIND_COCLASS};
  // Sample's fields: name and the vts their TYPEDESCs lead through.
  static final Object[][] SAMPLE = {
      {"flags", new int[] {VT_I2}}, {"name", new int[] {VT_BSTR}}, {"value", new int[] {VT_VARIANT}},
      {"object", new int[] {VT_UNKNOWN}}, {"dual", new int[] {VT_PTR, VT_USERDEFINED}}, {"weight", new int[] {VT_R8}},
      {"tag", new int[] {VT_I1}}, {"price", new int[] {VT_CY}}, {"counts", new int[] {VT_CARRAY}},
      {"shade", new int[] {VT_USERDEFINED}},
  };

  /** The vts a TYPEDESC leads through. */
  static List<Integer> chain(int typeDesc) {
    List<Integer> out = new ArrayList<>();
    while (true) {
      int vt = TypeDesc.jniGetVt(typeDesc);
      out.add(vt);
      if (vt != VT_PTR && vt != VT_SAFEARRAY) return out;
      typeDesc = TypeDesc.jniGetPtrTypeDesc(typeDesc);
    }
  }

  static int[] ints(List<Integer> v) {
    return v.stream().mapToInt(Integer::intValue).toArray();
  }

  /** Checks each member of the table against the type's FUNCDESCs (found by memid and invoke kind). */
  static void checkFuncs(int ti, Member[] table, boolean exact) {
    int ta = ITypeInfoJCW.jniGetTypeAttr(ti);
    int cFuncs = TypeAttr.jniGetCFuncs(ta);
    ITypeInfoJCW.jniReleaseTypeAttr(ti, ta);
    if (exact) assertEquals(table.length, cFuncs);
    Map<String, Integer> byKey = new HashMap<>();
    for (int i = 0; i < cFuncs; ++i) {
      int fd = ITypeInfoJCW.jniGetFuncDesc(ti, i);
      byKey.put(FuncDesc.jniGetMemid(fd) + "/" + FuncDesc.jniGetInvKind(fd), i);
      ITypeInfoJCW.jniReleaseFuncDesc(ti, fd);
    }
    for (Member m : table) {
      String what = m.names[0] + "/" + m.invkind;
      Integer i = byKey.get(m.memid + "/" + m.invkind);
      assertTrue(what, i != null);
      int fd = ITypeInfoJCW.jniGetFuncDesc(ti, i);
      int[] params = FuncDesc.jniGetElemDescParam(fd);
      List<Integer> vts = new ArrayList<>();
      for (int k = 0; k < params.length; ++k) {
        assertEquals(params[0] + 16 * k, params[k]);
        assertEquals(params[k], ElemDesc.jniGetTDesc(params[k]));
        vts.addAll(chain(ElemDesc.jniGetTDesc(params[k])));
      }
      assertEquals(what, params.length, FuncDesc.jniGetCParams(fd));
      assertArrayEquals(what, m.params, ints(vts));
      if (m.result >= 0) assertEquals(what, m.result, TypeDesc.jniGetVt(FuncDesc.jniGetElemDescFunc(fd)));
      ITypeInfoJCW.jniReleaseFuncDesc(ti, fd);
      String[] names = ITypeInfoJCW.jniGetNames(ti, m.memid, 10);
      if (m.invkind == INVOKE_FUNC) assertArrayEquals(what, m.names, names);
      else assertEquals(what, m.names[0], names[0]);
    }
  }

  @Test
  public void readsComsrvsLibrary() {
    int registered = ComLib.jniLoadTypeLib(ComLib.queryPathOfRegTypeLib(LIBID, 1, 0, 0));
    int dauto = ITypeLibJCW.jniGetTypeInfoOfGuid(registered, Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000035}"));
    int[] index = {-1};
    int lib = ITypeInfoJCW.jniGetContainingTypeLib(dauto, index);
    assertNotEquals(0, lib);
    assertEquals(4, index[0]);
    IUnknownJCW.jniRelease(registered);

    assertEquals(TYPES.length, ITypeLibJCW.jniGetTypeInfoCount(lib));
    String[] name = {null}, doc = {null}, help = {"untouched"};
    assertEquals(0, ITypeLibJCW.jniGetDocumentation(lib, -1, name, doc, help));
    assertEquals("Comsrv", name[0]);
    assertEquals("Comsrv test components", doc[0]);
    assertEquals("untouched", help[0]);
    for (int i = 0; i < TYPES.length; ++i) {
      assertEquals(TYPES[i], KINDS[i], ITypeLibJCW.jniGetTypeInfoType(lib, i));
      ITypeLibJCW.jniGetDocumentation(lib, i, name, doc, help);
      assertEquals(TYPES[i], name[0]);
      assertEquals("untouched", help[0]);
    }
    ITypeInfoJCW.jniGetDocumentation(dauto, 10, name, doc, help);
    assertEquals("MakeSample", name[0]);
    assertEquals("A Sample record named name", doc[0]);
    assertEquals("untouched", help[0]);

    int la = ITypeLibJCW.jniGetLibAttr(lib);
    assertEquals(LIBID, TLibAttr.jniGetGuid(la));
    assertEquals(1, TLibAttr.jniGetMajorVerNum(la));
    assertEquals(0, TLibAttr.jniGetMinorVerNum(la));
    assertEquals(0, TLibAttr.jniGetLCID(la));
    ITypeLibJCW.jniReleaseTLibAttr(lib, la);

    int ta = ITypeInfoJCW.jniGetTypeAttr(dauto);
    assertEquals(Guid.parse("{6A1C0E20-53B7-4E0A-9C41-1B2D60000035}"), TypeAttr.jniGetGuid(ta));
    assertEquals(TKIND_DISPATCH, TypeAttr.jniGetTypeKind(ta));
    assertEquals(1, TypeAttr.jniGetCVars(ta));
    ITypeInfoJCW.jniReleaseTypeAttr(dauto, ta);
    checkFuncs(dauto, DAUTO, true);
    int value = ITypeInfoJCW.jniGetVarDesc(dauto, 0);
    assertEquals(0, VarDesc.jniGetMemid(value));
    assertEquals(VT_I4, TypeDesc.jniGetVt(VarDesc.jniGetElemDesc(value)));
    ITypeInfoJCW.jniReleaseVarDesc(dauto, value);
    assertArrayEquals(new String[] {"Value"}, ITypeInfoJCW.jniGetNames(dauto, 0, 10));
    // Exactly the names there are, however many slots are offered; fewer slots, fewer names.
    assertArrayEquals(new String[] {"Twice"}, ITypeInfoJCW.jniGetNames(dauto, 2, 1));

    int dual = ITypeLibJCW.jniGetTypeInfoOfGuid(lib, IID_IAUTODUAL);
    ta = ITypeInfoJCW.jniGetTypeAttr(dual);
    assertTrue((TypeAttr.jniGetTypeFlags(ta) & 0x40) != 0); // TYPEFLAG_FDUAL
    ITypeInfoJCW.jniReleaseTypeAttr(dual, ta);
    checkFuncs(dual, DUAL, false);
    int events = ITypeLibJCW.jniGetTypeInfo(lib, 5);
    checkFuncs(events, EVENTS, true);

    // The record: its fields, and the fixed array's ARRAYDESC.
    int sample = ITypeLibJCW.jniGetTypeInfo(lib, 1);
    ta = ITypeInfoJCW.jniGetTypeAttr(sample);
    assertEquals(SAMPLE.length, TypeAttr.jniGetCVars(ta));
    ITypeInfoJCW.jniReleaseTypeAttr(sample, ta);
    for (int i = 0; i < SAMPLE.length; ++i) {
      int vd = ITypeInfoJCW.jniGetVarDesc(sample, i);
      String field = (String) SAMPLE[i][0];
      assertArrayEquals(field, new String[] {field}, ITypeInfoJCW.jniGetNames(sample, VarDesc.jniGetMemid(vd), 4));
      int td = ElemDesc.jniGetTDesc(VarDesc.jniGetElemDesc(vd));
      assertArrayEquals(field, (int[]) SAMPLE[i][1], ints(chain(td)));
      if (field.equals("name")) assertEquals(4, VarDesc.jniGetOInst(vd));
      if (field.equals("counts")) {
        int ad = TypeDesc.jniGetArrayDesc(td);
        assertEquals(ad + 8, ArrayDesc.jniGetCDims(ad));
        assertEquals(1, NativeMemory.jniGetShort(ArrayDesc.jniGetCDims(ad)));
        assertEquals(VT_I4, TypeDesc.jniGetVt(ArrayDesc.jniGetTDesc(ad)));
        Object[] out = new Object[2];
        ArrayDesc.jniGetBounds(ad, out);
        assertArrayEquals(new int[] {0}, (int[]) out[0]);
        assertArrayEquals(new int[] {3}, (int[]) out[1]);
      }
      ITypeInfoJCW.jniReleaseVarDesc(sample, vd);
    }
    // The enum's constants.
    int shade = ITypeLibJCW.jniGetTypeInfo(lib, 0);
    int[] values = {0, 1, -2};
    for (int i = 0; i < values.length; ++i) {
      int vd = ITypeInfoJCW.jniGetVarDesc(shade, i);
      assertEquals(2, VarDesc.jniGetVarKind(vd)); // VAR_CONST
      int h = VarDesc.jniGetVarValue(vd);
      assertEquals(values[i], Variant.jniToInt(h));
      Variant.jniRelease(h, 0);
      ITypeInfoJCW.jniReleaseVarDesc(shade, vd);
    }

    // The class leads to the interface through its implemented type.
    int cls = ITypeLibJCW.jniGetTypeInfoOfGuid(lib, Fixture.CLSID_DUAL);
    assertEquals(1, ITypeInfoJCW.jniGetImplTypeFlags(cls, 0)); // IMPLTYPEFLAG_FDEFAULT
    int ref = ITypeInfoJCW.jniGetRefTypeInfo(cls, ITypeInfoJCW.jniGetRefTypeOfImplType(cls, 0));
    int rta = ITypeInfoJCW.jniGetTypeAttr(ref);
    assertEquals(IID_IAUTODUAL, TypeAttr.jniGetGuid(rta));
    ITypeInfoJCW.jniReleaseTypeAttr(ref, rta);

    // Failures: kind 1 with the HRESULT.
    int TYPE_E_ELEMENTNOTFOUND = 0x8002802B;
    expect(1, null, null, TYPE_E_ELEMENTNOTFOUND, () -> ITypeLibJCW.jniGetTypeInfoOfGuid(lib, Fixture.IID_IDISPATCH));
    assertEquals(TYPE_E_ELEMENTNOTFOUND, ComLib.getLastHResult());
    for (int p : new int[] {ref, cls, shade, sample, events, dual, dauto, lib}) IUnknownJCW.jniRelease(p);
  }

  @Test
  public void descriptorsOfOurOwn() {
    int td = TypeDesc.jniCreateTypeDesc();
    TypeDesc.jniSetHRefType(td, 0x1234);
    assertEquals(0x1234, TypeDesc.jniGetPtrTypeDesc(td));
    assertEquals(0x1234, TypeDesc.jniGetArrayDesc(td));
    TypeDesc.jniSetVt(td, (short) VT_BSTR);
    assertEquals(VT_BSTR, TypeDesc.jniGetVt(td));
    TypeDesc.jniDeleteTypeDesc(td);

    // An ARRAYDESC of two dimensions laid out by hand: cDims at +8, the bounds from +12.
    int ad = Native.malloc(28);
    NativeMemory.jniSetShort(ad + 8, (short) 2);
    NativeMemory.jniSetInts(ad + 12, new int[] {3, -1, 4, 5}, false);
    assertEquals(ad + 8, ArrayDesc.jniGetCDims(ad));
    assertEquals(ad, ArrayDesc.jniGetTDesc(ad));
    Object[] out = new Object[2];
    ArrayDesc.jniGetBounds(ad, out);
    assertArrayEquals(new int[] {-1, 5}, (int[]) out[0]);
    assertArrayEquals(new int[] {3, 4}, (int[]) out[1]);
    Native.free(ad);

    // A 0 address: kind 3 with the accessor's where-name.
    expect(3, "Can't convert NULLVariant", "TypeAttr.jniGetCFuncs", 0, () -> TypeAttr.jniGetCFuncs(0));
    expect(3, "Can't convert NULLVariant", "FuncDesc.jniSetMemid", 0, () -> FuncDesc.jniSetMemid(0, 1));
    expect(3, "Can't convert NULLVariant", "TypeDesc.jniGetVt", 0, () -> TypeDesc.jniGetVt(0));
    expect(3, "Can't convert NULLVariant", "ArrayDesc.jniGetCDims", 0, () -> ArrayDesc.jniGetCDims(0));
  }

  static int call(int object, int slot, int... args) {
    IUnknownJCW.jniVtblCall(object, slot * 4, args, null);
    return ComLib.getLastHResult();
  }

  @Test
  public void buildsSavesAndReadsBack() throws Exception {
    File dir = Files.createTempDirectory("qbridge-tlb").toFile();
    String file = new File(dir, "built.tlb").getPath();
    Guid libid = Guid.parse("{11111111-2222-3333-4444-555555555555}");
    Guid iid = Guid.parse("{11111111-2222-3333-4444-666666666666}");
    List<Integer> handles = new ArrayList<>();
    java.util.function.IntUnaryOperator i4 = v -> {
      int h = Variant.jniCreateInt(0, v, VT_I4);
      handles.add(h);
      return h;
    };
    java.util.function.Function<String, Integer> bstr = s -> {
      int h = Variant.jniCreateBSTR(0, s, VT_BSTR);
      handles.add(h);
      return h;
    };
    int guids = Native.malloc(32);
    Native.poke(guids, libid.getBytes());
    Native.poke(guids + 16, iid.getBytes());
    int cell = Native.malloc(4);

    int ctl = ComLib.jniCreateTypeLib2(file);
    assertEquals(0, call(ctl, 6, i4.applyAsInt(guids))); // SetGuid
    assertEquals(0, call(ctl, 4, bstr.apply("BuiltLib"))); // SetName
    assertEquals(0, call(ctl, 5, i4.applyAsInt(2), i4.applyAsInt(3))); // SetVersion
    assertEquals(0, call(ctl, 3, bstr.apply("IBuilt"), i4.applyAsInt(TKIND_INTERFACE), i4.applyAsInt(cell)));
    int cti = NativeMemory.jniGetInt(cell);
    assertEquals(0, call(cti, 3, i4.applyAsInt(guids + 16))); // SetGuid

    int fd = FuncDesc.jniCreateFuncDesc();
    FuncDesc.jniSetMemid(fd, 5);
    FuncDesc.jniSetFuncKind(fd, 1); // FUNC_PUREVIRTUAL
    FuncDesc.jniSetInvKind(fd, INVOKE_FUNC);
    FuncDesc.jniSetCallConv(fd, 4); // CC_STDCALL
    TypeDesc.jniSetVt(ElemDesc.jniGetTDesc(FuncDesc.jniGetElemDescFunc(fd)), (short) VT_HRESULT);
    int e1 = ElemDesc.jniCreateElemDesc();
    TypeDesc.jniSetVt(ElemDesc.jniGetTDesc(e1), (short) VT_I4);
    ElemDesc.jniSetParamFlags(e1, (short) 1); // PARAMFLAG_FIN
    int e2 = ElemDesc.jniCreateElemDesc();
    TypeDesc.jniSetVt(e2, (short) VT_BSTR);
    ElemDesc.jniSetParamFlags(e2, (short) 1);
    FuncDesc.jniSetElemDescParam(fd, new int[] {e1, e2});
    assertEquals(2, FuncDesc.jniGetCParams(fd));
    int[] copies = FuncDesc.jniGetElemDescParam(fd);
    assertEquals(copies[0] + 16, copies[1]);
    assertEquals(VT_BSTR, TypeDesc.jniGetVt(copies[1]));
    assertEquals(0, call(cti, 9, i4.applyAsInt(0), i4.applyAsInt(fd))); // AddFuncDesc
    ICreateTypeInfoJCW.jniSetNames(cti, 0, new String[] {"Put", "count", "label"});
    assertEquals(0, call(cti, 25)); // LayOut
    IUnknownJCW.jniRelease(cti);
    assertEquals(0, call(ctl, 12)); // SaveAllChanges
    IUnknownJCW.jniRelease(ctl);
    FuncDesc.jniDeleteFuncDesc(fd);
    ElemDesc.jniDeleteElemDesc(e1);
    ElemDesc.jniDeleteElemDesc(e2);

    int lib = ComLib.jniLoadTypeLib(file);
    assertEquals(1, ITypeLibJCW.jniGetTypeInfoCount(lib));
    String[] name = {null};
    ITypeLibJCW.jniGetDocumentation(lib, -1, name, new String[1], new String[1]);
    assertEquals("BuiltLib", name[0]);
    int la = ITypeLibJCW.jniGetLibAttr(lib);
    assertEquals(libid, TLibAttr.jniGetGuid(la));
    assertEquals(2, TLibAttr.jniGetMajorVerNum(la));
    assertEquals(3, TLibAttr.jniGetMinorVerNum(la));
    ITypeLibJCW.jniReleaseTLibAttr(lib, la);
    int ti = ITypeLibJCW.jniGetTypeInfo(lib, 0);
    int ta = ITypeInfoJCW.jniGetTypeAttr(ti);
    assertEquals(iid, TypeAttr.jniGetGuid(ta));
    assertEquals(TKIND_INTERFACE, TypeAttr.jniGetTypeKind(ta));
    assertEquals(1, TypeAttr.jniGetCFuncs(ta));
    ITypeInfoJCW.jniReleaseTypeAttr(ti, ta);
    int back = ITypeInfoJCW.jniGetFuncDesc(ti, 0);
    assertEquals(5, FuncDesc.jniGetMemid(back));
    assertEquals(INVOKE_FUNC, FuncDesc.jniGetInvKind(back));
    assertEquals(2, FuncDesc.jniGetCParams(back));
    int[] ps = FuncDesc.jniGetElemDescParam(back);
    assertEquals(VT_I4, TypeDesc.jniGetVt(ps[0]));
    assertEquals(VT_BSTR, TypeDesc.jniGetVt(ps[1]));
    assertEquals(1, ElemDesc.jniGetParamFlags(ps[1]));
    assertEquals(VT_HRESULT, TypeDesc.jniGetVt(FuncDesc.jniGetElemDescFunc(back)));
    ITypeInfoJCW.jniReleaseFuncDesc(ti, back);
    assertArrayEquals(new String[] {"Put", "count", "label"}, ITypeInfoJCW.jniGetNames(ti, 5, 8));
    IUnknownJCW.jniRelease(ti);
    IUnknownJCW.jniRelease(lib);

    for (int h : handles) Variant.jniRelease(h, 0);
    Native.free(guids);
    Native.free(cell);
    new File(file).delete();
    dir.delete();
  }
}
