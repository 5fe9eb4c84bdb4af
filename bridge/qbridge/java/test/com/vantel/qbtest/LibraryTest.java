// The COM library calls: creation by CLSID and ProgID, class strings, licences, remote creation and GUIDs.
package com.vantel.qbtest;

import static com.vantel.qbtest.Fixture.*;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertTrue;

import com.vantel.com.Api;
import com.vantel.comjni.ComLib;
import com.vantel.comjni.Variant;
import com.vantel.comjni.jcw.IClassFactory2JCW;
import com.vantel.comjni.jcw.IUnknownJCW;
import com.vantel.util.Guid;
import java.util.Arrays;
import org.junit.Test;

public class LibraryTest {
  static final short CLSCTX_INPROC_SERVER = 1;

  @Test
  public void createByClsidAndByProgId() {
    int a = ComLib.jniCC(CLSID_AUTO, 0, IID_IDISPATCH);
    assertNotEquals(0, a);
    assertEquals(0, ComLib.getLastHResult());
    Guid clsid = ComLib.classIdFromProgId("Comsrv.Auto.1");
    assertEquals(CLSID_AUTO, clsid);
    assertEquals("Comsrv.Auto.1", ComLib.progIdFromClsId(CLSID_AUTO));
    int b = ComLib.jniCC(clsid, 0, null);
    assertNotEquals(0, b);
    IUnknownJCW.jniRelease(a);
    IUnknownJCW.jniRelease(b);
  }

  @Test
  public void bindContextHoldsAndReleasesBoundObjects() {
    int bc = Api.jniCreateBindCtx();
    assertNotEquals(0, bc);
    assertEquals(0, ComLib.getLastHResult());
    int obj = ComLib.jniCC(CLSID_AUTO, 0, null);
    IUnknownJCW.jniAddRef(obj);  // the variant's reference
    int v = Variant.jniCreateUnknown(0, obj, Variant.VT_UNKNOWN);
    int before = IUnknownJCW.jniAddRef(obj);
    IUnknownJCW.jniVtblCall(bc, 3 * 4, new int[] {v}, null);  // RegisterObjectBound
    assertEquals(0, ComLib.getLastHResult());
    assertEquals(before + 2, IUnknownJCW.jniAddRef(obj));
    IUnknownJCW.jniRelease(bc);  // the last reference lets the bound object go
    assertEquals(before + 2, IUnknownJCW.jniAddRef(obj));
    Variant.jniRelease(v, 0);
    for (int i = 0; i < 4; ++i) IUnknownJCW.jniRelease(obj);  // jniCC's and the three counted
  }

  @Test
  public void unknownProgIdIsClassString() {
    expect(1, null, null, 0x800401F3, () -> assertNull(ComLib.classIdFromProgId("No.Such.Class")));
    assertEquals(0x800401F3, ComLib.getLastHResult());
  }

  @Test
  public void licences() {
    Native.setenv("COMSRV_LICENSED", "1");
    try {
      int f = ComLib.jniGetClassObject(CLSID_LIC, CLSCTX_INPROC_SERVER, IID_ICLASSFACTORY2);
      assertEquals(3, IClassFactory2JCW.jniGetLicInfo(f));
      assertEquals(LICENCE_KEY, IClassFactory2JCW.jniRequestLicKey(f));
      int counter = IClassFactory2JCW.jniCreateInstanceLic(f, IID_ICOUNTER, LICENCE_KEY);
      assertNotEquals(0, counter);
      IUnknownJCW.jniRelease(counter);
      expect(1, null, null, 0x80040112, () -> IClassFactory2JCW.jniCreateInstanceLic(f, IID_ICOUNTER, "wrong"));
      assertEquals(0x80040112, ComLib.getLastHResult());
      IUnknownJCW.jniRelease(f);
    } finally {
      Native.setenv("COMSRV_LICENSED", "0");
    }
  }

  @Test
  public void remoteCreationFailsCleanly() {
    expect(1, null, null, 0x800706BA,
        () -> assertEquals(0, ComLib.jniCCEx1(CLSID_AUTO, 0, null, (short) 0x15, "far.example")));
    assertEquals(0x800706BA, ComLib.getLastHResult());
    int local = ComLib.jniCCEx1(CLSID_AUTO, 0, null, (short) 0x15, null);
    assertNotEquals(0, local);
    IUnknownJCW.jniRelease(local);
  }

  @Test
  public void guidsDifferAndHashNeedsAName() {
    byte[] a = ComLib.jniCCGuid(), b = ComLib.jniCCGuid();
    assertEquals(16, a.length);
    assertFalse(Arrays.equals(a, b));
    expect(6, "Insufficient memory.", "Java_com_vantel_comjni_ComLib_jniLHashValOfName", 0,
        () -> ComLib.jniLHashValOfName(0x409, null));
    assertEquals(ComLib.jniLHashValOfName(0x409, "Name") & 0xFFFF, ComLib.jniLHashValOfName(0x409, "NAME") & 0xFFFF);
    assertTrue(ComLib.jniGetErrorInfo(0) == 0);
  }
}
