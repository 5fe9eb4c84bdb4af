// The natives our classes declare, named by the JNI rule, are exactly the library's export list.
package com.vantel.qbtest;

import static org.junit.Assert.assertEquals;
import static org.junit.Assert.assertTrue;

import java.io.IOException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.HashMap;
import java.util.Map;
import java.util.TreeSet;
import org.junit.Test;

public class ExportsTest {
  /** The JNI short-name escape of one class or method name part. */
  static String mangle(String s) {
    StringBuilder b = new StringBuilder();
    for (char c : s.toCharArray()) {
      if (c == '/' || c == '.') b.append('_');
      else if (c == '_') b.append("_1");
      else if (c == ';') b.append("_2");
      else if (c == '[') b.append("_3");
      else if (c < 128 && Character.isLetterOrDigit(c)) b.append(c);
      else b.append(String.format("_0%04x", (int) c));
    }
    return b.toString();
  }

  @Test
  public void mangleFollowsTheRule() {
    assertEquals("Java_a_b_1c_d_000e9", "Java_" + mangle("a/b_c") + "_" + mangle("d\u00e9"));
  }

  @Test
  public void declaredNativesEqualTheExportList() throws IOException, ClassNotFoundException {
    TreeSet<String> declared = new TreeSet<>();
    Map<String, Integer> overloads = new HashMap<>();
    for (String name : Files.readAllLines(Paths.get(System.getProperty("qbridge.classes")))) {
      if (name.isEmpty()) continue;
      Class<?> c = Class.forName(name, false, getClass().getClassLoader());
      for (Method m : c.getDeclaredMethods()) {
        if (!Modifier.isNative(m.getModifiers())) continue;
        String jni = "Java_" + mangle(c.getName()) + "_" + mangle(m.getName());
        declared.add(jni);
        overloads.merge(jni, 1, Integer::sum);
      }
    }
    overloads.forEach((k, n) -> assertEquals("overloaded native " + k, 1, (int) n));
    TreeSet<String> listed = new TreeSet<>(Files.readAllLines(Paths.get(System.getProperty("qbridge.exports"))));
    listed.remove("");
    assertTrue(listed.remove("JNI_OnLoad"));
    assertTrue(listed.remove("JNI_OnUnload"));
    listed.removeAll(java.util.List.of("__bss_start", "_edata", "_end"));  // the linker's own
    assertEquals(listed, declared);
  }
}
