// One OLE verb of a control: its number, name, menu flags and attributes.
package com.vantel.axjni;

public final class OleVerb {
  public final int verb;
  public final String name;
  public final int flags;
  public final int attributes;

  public OleVerb(int verb, String name, int flags, int attributes) {
    this.verb = verb;
    this.name = name;
    this.flags = flags;
    this.attributes = attributes;
  }
}
