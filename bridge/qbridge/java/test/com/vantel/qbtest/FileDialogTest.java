// The open-file and folder dialogs answered by a dialog-layer script: the filter and initial folder
// they see, cancels, a filter too long.
package com.vantel.qbtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertNull;

import com.vantel.comjni.ComLib;
import com.vantel.windlg.ComDlg;
import com.vantel.winsh.Shell;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.List;
import org.junit.Test;

public class FileDialogTest {
  @Test
  public void answeredByTheScript() throws Exception {
    Path dir = Files.createTempDirectory("qbridge-dlg");
    Path script = dir.resolve("run.script"), log = dir.resolve("ui.log");
    Files.write(script, List.of("file open \"/data/first.txt\" once", "file open \"/data/second.bin\" once",
        "file open cancel", "folder \"/data/picked\" once", "folder cancel"));
    Native.setenv("VORN_UI_SCRIPT", script.toString());  // before the layer's first use in this VM
    Native.setenv("VORN_UI_LOG", log.toString());

    assertEquals("/data/first.txt", ComDlg.jniGetOpenFileName1(0, "Open", "/data", "Text", "*.txt"));
    assertEquals("/data/second.bin", ComDlg.jniGetOpenFileName1(0, null, null, "Text", null));  // no filter
    assertNull(ComDlg.jniGetOpenFileName1(0, "Open", null, "n".repeat(1022), ""));  // does not fit: no dialog
    assertNull(ComDlg.jniGetOpenFileName1(0, "Open", null, "All", "*"));  // cancelled
    assertEquals(List.of("open file dialog ext= filter=Text|*.txt -> \"/data/first.txt\"",
                     "open file dialog ext= filter= -> \"/data/second.bin\"",
                     "open file dialog ext= filter=All|* -> \"\""),
        Files.readAllLines(log).subList(0, 3));

    // Folders: each request selects its own initial folder; a cancel gives "" (not null).
    assertEquals("/data/picked", Shell.jniBrowseForFolder(0, "Pick", "/data/a"));
    assertEquals(0, ComLib.getLastHResult());
    assertEquals("", Shell.jniBrowseForFolder(0, "Pick", "/data/b"));
    assertEquals(0, ComLib.getLastHResult());
    assertEquals("", Shell.jniBrowseForFolder(0, null, null));
    List<String> lines = Files.readAllLines(log);
    assertEquals(List.of("folder dialog title=Pick initial=/data/a -> \"/data/picked\"",
                     "folder dialog title=Pick initial=/data/b -> \"\"", "folder dialog title= initial= -> \"\""),
        lines.subList(3, lines.size()));
    Files.delete(script);
    Files.delete(log);
    Files.delete(dir);
  }
}
