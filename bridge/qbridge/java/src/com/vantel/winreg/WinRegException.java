// A failed registry call: the system's text for the error code, the code and the kind (2).
package com.vantel.winreg;

public class WinRegException extends RuntimeException {
  private final int code;
  private final int kind;

  public WinRegException(String message, int code, int kind) {
    super(message);
    this.code = code;
    this.kind = kind;
  }

  public int getCode() {
    return code;
  }

  public int getKind() {
    return kind;
  }
}
