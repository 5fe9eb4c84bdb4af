// The system wrappers: missing libraries, the stand-ins' success paths, thread id and global locks.
package com.vantel.qbtest;

import static org.junit.Assert.assertArrayEquals;
import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertFalse;
import static org.junit.Assert.assertNull;
import static org.junit.Assert.assertNotEquals;
import static org.junit.Assert.assertTrue;

import com.vantel.comjni.ComLib;
import com.vantel.comjni.Dll;
import com.vantel.comjni.NativeMemory;
import com.vantel.comjni.Variant;
import com.vantel.oleacc.OleAcc;
import com.vantel.util.Guid;
import com.vantel.winads.ADsApi;
import com.vantel.wingdi.WinGdi;
import com.vantel.winkernel.WinKernel;
import com.vantel.winmapi.Mapi;
import com.vantel.winreg.RegKey;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.Test;

public class WrappersTest {
  static final String MISSING = "/nonexistent-qbridge-folder";
  static final int E_ACCESSDENIED = 0x80070005, E_NOINTERFACE = 0x80004002, MOD_NOT_FOUND = 126;

  static void dllPath(String folder) {
    Native.setenv("VORN_DLL_PATH", folder);
  }

  static String standins() {
    return Fixture.bin() + "/standins";
  }

  /** Each library first missing, then found: the failure loads nothing that later calls keep. */
  @Test
  public void librariesMissingThenStandIns() {
    dllPath(MISSING);
    Fixture.expect(6, "Error load library ActiveDs.dll", "Java_com_vantel_winads_ADsApi_jniGetObject", MOD_NOT_FOUND,
        () -> ADsApi.jniGetObject("LDAP://ok", null));
    assertEquals(0, ComLib.getLastHResult());
    Fixture.expect(6, "Error load library ActiveDs.dll", "Java_com_vantel_winads_ADsApi_jniOpenObject", MOD_NOT_FOUND,
        () -> ADsApi.jniOpenObject("LDAP://ok", "admin", "s3cret", 1, null));
    Fixture.expect(6, "Error loading library Mapi32.dll", "Mapi.jniInitialize", MOD_NOT_FOUND, Mapi::jniInitialize);
    Fixture.expect(6, "Error load library oleacc.dll", "AccessibleObjectFromPoint", MOD_NOT_FOUND,
        () -> OleAcc.jniAccessibleObjectFromPoint(new int[] {10, 20}, 0));

    dllPath(standins());
    int object = ADsApi.jniGetObject("LDAP://ok", null);  // null iid: IID_IUnknown
    assertNotEquals(0, object);
    assertEquals(0, ComLib.getLastHResult());
    Fixture.expect(1, null, null, E_NOINTERFACE, () -> ADsApi.jniGetObject("LDAP://ok", Fixture.IID_IDISPATCH));
    assertEquals(E_NOINTERFACE, ComLib.getLastHResult());
    assertEquals(object, ADsApi.jniOpenObject("LDAP://ok", "admin", "s3cret", 1, null));
    Fixture.expect(1, null, null, E_ACCESSDENIED, () -> ADsApi.jniOpenObject("LDAP://ok", "admin", null, 1, null));

    Mapi.jniInitialize();
    assertEquals(0, ComLib.getLastHResult());
    Fixture.expect(6, "Can`t find DLL Entrypoint", "Mapi.jniUninitialize", 0, Mapi::jniUninitialize);
    assertEquals(0, ComLib.getLastHResult());
    dllPath(MISSING);
    Mapi.jniInitialize();  // kept from the first load: not looked for again
    assertEquals(0, ComLib.getLastHResult());
    dllPath(standins());

    int child = Variant.jniCreate();
    try {
      assertNotEquals(0, OleAcc.jniAccessibleObjectFromPoint(new int[] {10, 20}, child));
      assertEquals(Variant.VT_I4, Variant.jniGetVt(child));
      assertEquals(30, Variant.jniGetInt(child));
      assertEquals(0, OleAcc.jniAccessibleObjectFromPoint(new int[] {11, 20}, child));
      assertEquals(1, ComLib.getLastHResult());  // S_FALSE: nothing there, no exception
    } finally {
      Variant.jniRelease(child, 0);
    }
  }

  @Test
  public void threadIdsAndGlobalLocks() throws Exception {
    int id = WinKernel.getCurrentThreadId();
    assertEquals(id, WinKernel.getCurrentThreadId());
    int[] other = {id};
    Thread t = new Thread(() -> other[0] = WinKernel.getCurrentThreadId());
    t.start();
    t.join();
    assertNotEquals(id, other[0]);

    int block = Native.globalAlloc(0x42, 8);  // GMEM_MOVEABLE | GMEM_ZEROINIT
    int address = WinKernel.globalLock(block);
    assertNotEquals(0, address);
    assertEquals(address, WinKernel.globalLock(block));
    Native.poke(address, new byte[] {5, 6});
    assertNotEquals(0, WinKernel.globalUnlock(block));  // still locked once
    assertEquals(0, WinKernel.globalUnlock(block));
    assertEquals("0506000000000000", Fixture.hex(Native.peek(WinKernel.globalLock(block), 8)));
    assertEquals(0, WinKernel.globalLock(0));
  }

  @Test
  public void metafilesCopiedToAFileAndDeleted() throws Exception {
    byte[] bytes = {1, 0, 0, 0, 'E', 'M', 'F', 0, 7};
    Path dir = Files.createTempDirectory("qbridge-mf");
    Path file = dir.resolve("copy.emf");
    int emf = Native.metafile(true, bytes);
    int copy = WinGdi.copyEnhMetaFile(emf, file.toString());
    assertNotEquals(0, copy);
    assertArrayEquals(bytes, Files.readAllBytes(file));
    int inMemory = WinGdi.copyEnhMetaFile(copy, null);
    assertArrayEquals(bytes, Native.metafileBits(true, inMemory));
    assertEquals(0, WinGdi.copyEnhMetaFile(emf, dir.resolve("no/such/folder.emf").toString()));
    assertFalse(WinGdi.deleteMetaFile(emf));  // not that kind
    assertTrue(WinGdi.deleteEnhMetaFile(emf));
    assertFalse(WinGdi.deleteEnhMetaFile(emf));
    assertNull(Native.metafileBits(true, emf));
    assertEquals(0, WinGdi.copyEnhMetaFile(emf, null));
    assertTrue(WinGdi.deleteEnhMetaFile(copy));
    assertTrue(WinGdi.deleteEnhMetaFile(inMemory));

    int wmf = Native.metafile(false, bytes);
    int wcopy = WinGdi.copyMetaFile(wmf, null);
    assertArrayEquals(bytes, Native.metafileBits(false, wcopy));
    assertTrue(WinGdi.deleteMetaFile(wmf));
    assertTrue(WinGdi.deleteMetaFile(wcopy));
    Files.delete(file);
    Files.delete(dir);
  }

  static boolean hasKey(int root, String path) {
    try {
      RegKey.jniClose(RegKey.jniOpen(root, path, false, RegKey.KEY_READ));
      return true;
    } catch (com.vantel.winreg.WinRegException e) {
      assertEquals(2, e.getCode());
      return false;
    }
  }

  @Test
  public void registrationPerMachineThenPerUser() {
    String doc = "CLSID\\{6A1C0E20-53B7-4E0A-9C41-1B2D60000010}\\InprocServer32";
    String user = "Software\\Classes\\" + doc, machine = user;
    assertFalse(hasKey(RegKey.HKEY_CURRENT_USER, user));
    assertFalse(hasKey(RegKey.HKEY_LOCAL_MACHINE, machine));
    Dll.jniRegisterActiveXDll(Fixture.bin() + "/comsrv_doc.so", false);
    assertEquals(0, ComLib.getLastHResult());
    assertTrue(hasKey(RegKey.HKEY_LOCAL_MACHINE, machine));
    assertFalse(hasKey(RegKey.HKEY_CURRENT_USER, user));
    Dll.jniRegisterActiveXDll(Fixture.bin() + "/comsrv_doc.so", true);
    assertEquals(0, ComLib.getLastHResult());
    assertTrue(hasKey(RegKey.HKEY_CURRENT_USER, user));
    // The classes root is the real one again: a new key lands in the machine's classes.
    RegKey.jniClose(RegKey.jniOpen(RegKey.HKEY_CLASSES_ROOT, "QbRestored", true, RegKey.KEY_ALL_ACCESS));
    assertTrue(hasKey(RegKey.HKEY_LOCAL_MACHINE, "Software\\Classes\\QbRestored"));
    assertFalse(hasKey(RegKey.HKEY_CURRENT_USER, "Software\\Classes\\QbRestored"));


    Fixture.expect(1, null, null, 0x80004005, () -> Dll.jniRegisterActiveXDll(standins() + "/libmapi32.so", false));
    Fixture.expect(1, null, null, 0x80040201, () -> Dll.jniRegisterActiveXDll(Fixture.bin() + "/comsrv_bad.so", true));
    Fixture.expect(1, null, null, 0x8007007E, () -> Dll.jniRegisterActiveXDll(MISSING + "/x.dll", false));
    assertEquals(0x8007007E, ComLib.getLastHResult());
  }

  @Test
  public void withoutAPathQbridgeAxBesideTheBridgeIsRegistered() throws Exception {
    // atl70.DLL beside the bridge is loaded first when it is there (the stand-in notes each load in its log) and
    // is passed over when it is not: either way QbridgeAx decides.
    String creator = "Software\\Classes\\QbridgeAx.AxCreator";
    boolean haveAx = new java.io.File(Fixture.bin(), "libQbridgeAx.so").exists();
    Path beside = Path.of(Fixture.bin(), "libatl70.so");
    Path log = Files.createTempFile("qbridge-atl70", ".log");
    Files.deleteIfExists(beside);
    Native.setenv("QBRIDGE_ATL70_LOG", log.toString());
    try {
      // Absent: per machine; there: per user (each run's keys are its own; per machine after per user would
      // write through the user's classes, as the merged classes root does).
      for (boolean present : new boolean[] {false, true}) {
        if (present) Files.copy(Path.of(standins(), "libatl70.so"), beside);
        int root = present ? RegKey.HKEY_CURRENT_USER : RegKey.HKEY_LOCAL_MACHINE;
        assertFalse(hasKey(root, creator));
        if (haveAx) {
          Dll.jniRegisterActiveXDll(null, present);
          assertEquals(0, ComLib.getLastHResult());
          assertTrue(hasKey(root, creator));
        } else {
          Fixture.expect(1, null, null, 0x8007007E, () -> Dll.jniRegisterActiveXDll(null, present));
          assertFalse(hasKey(root, creator));
        }
        assertEquals("atl70 beside the bridge: " + present, present ? "loaded\n" : "", Files.readString(log));
      }
    } finally {
      Files.deleteIfExists(beside);
      Native.setenv("QBRIDGE_ATL70_LOG", "");
      Files.deleteIfExists(log);
    }
  }
}
