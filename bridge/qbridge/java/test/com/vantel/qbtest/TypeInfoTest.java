// Type information from Java: comsrv_dual's library read against its definition, descriptors, and a library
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
import com.vantel.comjni.Variant;
import com.vantel.comjni.jcw.ICreateTypeInfoJCW;
import com.vantel.comjni.jcw.IDispatchJCW;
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

  /** A member of IAutoDual's dispatch view as its definition gives it: the [retval] becomes the result. */
  static final class Member {
    final String name;
    final int memid, invkind, result;
    final int[] params; // vts; VT_PTR and VT_SAFEARRAY followed by the type they lead to

    Member(String name, int memid, int invkind, int result, int... params) {
      this.name = name;
      this.memid = memid;
      this.invkind = invkind;
      this.result = result;
      this.params = params;
    }
  }

  static final Member[] DUAL = {
      new Member("Value", 0, INVOKE_PROPERTYGET, VT_I4),
      new Member("Value", 0, INVOKE_PROPERTYPUT, -1, VT_I4),
      new Member("Echo", 1, INVOKE_FUNC, VT_VARIANT, VT_VARIANT),
      new Member("Twice", 2, INVOKE_FUNC, -1, VT_PTR, VT_VARIANT),
      new Member("Fail", 3, INVOKE_FUNC, -1),
      new Member("FailPlain", 4, INVOKE_FUNC, -1),
      new Member("SumArray", 5, INVOKE_FUNC, VT_R8, VT_SAFEARRAY, VT_I4),
      new Member("MakeArray", 6, INVOKE_FUNC, VT_SAFEARRAY, VT_I4),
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

  @Test
  public void readsComsrvDualsLibrary() {
    int d = ComLib.jniCC(Fixture.CLSID_DUAL, 0, Fixture.IID_IDISPATCH);
    int ti = IDispatchJCW.jniGetTypeInfo(d, 0);
    int[] index = {-1};
    int lib = ITypeInfoJCW.jniGetContainingTypeLib(ti, index);
    assertNotEquals(0, lib);
    assertEquals(0, index[0]);

    assertEquals(2, ITypeLibJCW.jniGetTypeInfoCount(lib));
    assertEquals(TKIND_DISPATCH, ITypeLibJCW.jniGetTypeInfoType(lib, 0));
    assertEquals(TKIND_COCLASS, ITypeLibJCW.jniGetTypeInfoType(lib, 1));
    String[] name = {null}, doc = {null}, help = {"untouched"};
    assertEquals(0, ITypeLibJCW.jniGetDocumentation(lib, -1, name, doc, help));
    assertEquals("ComsrvLib", name[0]);
    assertEquals("Comsrv test components", doc[0]);
    assertEquals("untouched", help[0]);
    ITypeLibJCW.jniGetDocumentation(lib, 1, name, doc, help);
    assertEquals("Dual", name[0]);
    assertEquals("untouched", help[0]);

    int la = ITypeLibJCW.jniGetLibAttr(lib);
    assertEquals(LIBID, TLibAttr.jniGetGuid(la));
    assertEquals(1, TLibAttr.jniGetMajorVerNum(la));
    assertEquals(0, TLibAttr.jniGetMinorVerNum(la));
    assertEquals(0, TLibAttr.jniGetLCID(la));
    ITypeLibJCW.jniReleaseTLibAttr(lib, la);

    int ta = ITypeInfoJCW.jniGetTypeAttr(ti);
    assertEquals(IID_IAUTODUAL, TypeAttr.jniGetGuid(ta));
    assertEquals(TKIND_DISPATCH, TypeAttr.jniGetTypeKind(ta));
    assertTrue((TypeAttr.jniGetTypeFlags(ta) & 0x40) != 0); // TYPEFLAG_FDUAL
    int cFuncs = TypeAttr.jniGetCFuncs(ta);
    ITypeInfoJCW.jniReleaseTypeAttr(ti, ta);

    // Each member of the definition, found by memid and invoke kind.
    Map<String, Integer> byKey = new HashMap<>();
    for (int i = 0; i < cFuncs; ++i) {
      int fd = ITypeInfoJCW.jniGetFuncDesc(ti, i);
      byKey.put(FuncDesc.jniGetMemid(fd) + "/" + FuncDesc.jniGetInvKind(fd), i);
      ITypeInfoJCW.jniReleaseFuncDesc(ti, fd);
    }
    for (Member m : DUAL) {
      Integer i = byKey.get(m.memid + "/" + m.invkind);
      assertTrue(m.name, i != null);
      int fd = ITypeInfoJCW.jniGetFuncDesc(ti, i);
      int[] params = FuncDesc.jniGetElemDescParam(fd);
      List<Integer> vts = new ArrayList<>();
      for (int k = 0; k < params.length; ++k) {
        assertEquals(params[0] + 16 * k, params[k]);
        assertEquals(params[k], ElemDesc.jniGetTDesc(params[k]));
        vts.addAll(chain(ElemDesc.jniGetTDesc(params[k])));
      }
      assertEquals(m.name, params.length, FuncDesc.jniGetCParams(fd));
      int[] want = m.params;
      assertEquals(m.name, want.length, vts.size());
      for (int k = 0; k < want.length; ++k) assertEquals(m.name, want[k], (int) vts.get(k));
      if (m.result >= 0) assertEquals(m.name, m.result, TypeDesc.jniGetVt(FuncDesc.jniGetElemDescFunc(fd)));
      ITypeInfoJCW.jniReleaseFuncDesc(ti, fd);
      String[] names = ITypeInfoJCW.jniGetNames(ti, m.memid, 10);
      assertEquals(m.name, names[0]);
    }
    // Exactly the names there are, however many slots are offered.
    assertArrayEquals(new String[] {"Twice", "a"}, ITypeInfoJCW.jniGetNames(ti, 2, 10));
    assertArrayEquals(new String[] {"Twice"}, ITypeInfoJCW.jniGetNames(ti, 2, 1));

    // The class leads to the interface through its implemented type.
    int cls = ITypeLibJCW.jniGetTypeInfoOfGuid(lib, Fixture.CLSID_DUAL);
    assertEquals(1, ITypeInfoJCW.jniGetImplTypeFlags(cls, 0)); // IMPLTYPEFLAG_FDEFAULT
    int ref = ITypeInfoJCW.jniGetRefTypeInfo(cls, ITypeInfoJCW.jniGetRefTypeOfImplType(cls, 0));
    int rta = ITypeInfoJCW.jniGetTypeAttr(ref);
    assertEquals(IID_IAUTODUAL, TypeAttr.jniGetGuid(rta));
    ITypeInfoJCW.jniReleaseTypeAttr(ref, rta);

    // Failures: kind 1 with the HRESULT, out-arrays untouched.
    int TYPE_E_ELEMENTNOTFOUND = 0x8002802B;
    expect(1, null, null, TYPE_E_ELEMENTNOTFOUND, () -> ITypeLibJCW.jniGetTypeInfoOfGuid(lib, LIBID));
    assertEquals(TYPE_E_ELEMENTNOTFOUND, ComLib.getLastHResult());
    for (int p : new int[] {ref, cls, ti, lib, d}) IUnknownJCW.jniRelease(p);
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
