// A failure reported by a native of the bridge: message, where, code and kind.
package com.vantel.comjni;

public class ComJniException extends RuntimeException {
  public static final int COM_CALL = 1, ARRAY_CALL = 2, NULL_ADDRESS = 3, BAD_CONVERSION = 4, TO_VARIANT = 5,
      GENERAL = 6;

  private final String where;
  private final int code;
  private final int kind;

  public ComJniException(String message, String where, int code, int kind) {
    super(message);
    this.where = where;
    this.code = code;
    this.kind = kind;
  }

  public String getWhere() {
    return where;
  }

  public int getCode() {
    return code;
  }

  public int getKind() {
    return kind;
  }

  @Override
  public String toString() {
    return "ComJniException(" + getMessage() + ", " + where + ", 0x" + Integer.toHexString(code) + ", " + kind + ")";
  }
}
