// The byte form of our type libraries (little-endian, the same on every ABI) and the ELF section.
#include <cstdio>
#include <cstring>

#include "typelib_model.h"

namespace vorn::com::tlb {
using namespace win;

namespace {

// Turns a Lib into a flat byte stream and back, and finds that stream in a file on disk. save
// pushes the model's fields through Writer; load pulls them through Reader in the same order, then
// checks ranges and references before handing the model over. fileBytes supplies the bytes for
// load, either a whole file or one section of an ELF image. The stream has no field tags or
// offsets, so a field added, moved or widened on one side must change on the other too.
constexpr char kMagic[8] = {'V', 'O', 'R', 'N', 'T', 'L', 'B', 0};
// load accepts this exact number alone, so a change to the field order or widths needs a new one,
// or older files would be misread.
constexpr uint32_t kFormat = 1;
// Bounds the recursion in Reader::spec, and so that of goodSpec over loaded types. Depth starts at
// 0 and 32 still passes, so 33 nested levels are read and a 34th marks the data bad.
constexpr int kMaxDepth = 32;
constexpr size_t kMaxFile = 64u << 20;

// Wider integers are built from u8 by shifting, so the bytes don't depend on the host: u16(0x1234)
// gives 34 12. Nothing is checked here; values must already fit their fields.
struct Writer {
  std::vector<uint8_t> out;
  void u8(uint8_t v) { out.push_back(v); }
  void u16(uint16_t v) { u8(v & 0xFF); u8(v >> 8); }
  void u32(uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); }
  void u64(uint64_t v) { u32(static_cast<uint32_t>(v)); u32(static_cast<uint32_t>(v >> 32)); }
  void guid(const GUID& g) {
    u32(g.Data1); u16(g.Data2); u16(g.Data3);
    for (uint8_t b : g.Data4) u8(b);
  }
  void str(const std::u16string& s) {
    u32(static_cast<uint32_t>(s.size()));
    for (char16_t c : s) u16(c);
  }
  void spec(const TSpec& t) {
    u16(t.vt);
    if (t.vt == VT_USERDEFINED) u32(t.href);
    if (t.vt == VT_CARRAY) {
      u16(static_cast<uint16_t>(t.dims.size()));
      for (const auto& d : t.dims) { u32(d.cElements); u32(static_cast<uint32_t>(d.lLbound)); }
    }
    // A missing sub is written as VT_EMPTY, since the reader expects a nested spec after these
    // three types and would otherwise take the next field for it.
    if (t.vt == VT_PTR || t.vt == VT_SAFEARRAY || t.vt == VT_CARRAY) spec(t.sub ? *t.sub : TSpec{});
  }
  void value(const Value& v) {
    u16(v.vt);
    if (v.vt == VT_BSTR) str(v.text);
    else u64(v.bits);
  }
};

// Failure is sticky: once bad is set, reads return 0 and at stays put, so callers can read whole
// records and test bad afterwards. The bytes are borrowed and must outlive the reader.
struct Reader {
  const uint8_t* p;
  size_t n, at = 0;
  bool bad = false;
  bool need(size_t k) {
    // at never exceeds n, so n - at can't wrap, whereas at + k could for a huge k.
    if (bad || k > n - at) { bad = true; return false; }
    return true;
  }
  uint8_t u8() { return need(1) ? p[at++] : 0; }
  // The low half is read in its own statement because C++ leaves the evaluation order of the
  // operands of | open; u32 and u64 do the same.
  uint16_t u16() { uint16_t lo = u8(); return static_cast<uint16_t>(lo | (u8() << 8)); }
  uint32_t u32() { uint32_t lo = u16(); return lo | (static_cast<uint32_t>(u16()) << 16); }
  bool flag() {
    uint8_t b = u8();
    if (b > 1) bad = true;
    return b == 1;
  }
  uint64_t u64() { uint64_t lo = u32(); return lo | (static_cast<uint64_t>(u32()) << 32); }
  GUID guid() {
    GUID g{};
    g.Data1 = u32(); g.Data2 = u16(); g.Data3 = u16();
    for (auto& b : g.Data4) b = u8();
    return g;
  }
  // A count of items of at least min bytes each, checked against what is left.
  uint32_t count(size_t min) {
    // The product is taken in 64 bits so that it can't overflow. With 400 bytes left, count(8)
    // refuses 51 items because 408 > 400. This keeps a damaged count from driving a huge
    // allocation.
    uint32_t c = u32();
    if (!bad && static_cast<uint64_t>(c) * min > n - at) bad = true;
    return bad ? 0 : c;
  }
  std::u16string str() {
    uint32_t c = count(2);
    std::u16string s;
    s.reserve(c);
    for (uint32_t i = 0; i < c && !bad; ++i) s.push_back(static_cast<char16_t>(u16()));
    return s;
  }
  TSpec spec(int depth = 0) {
    TSpec t;
    if (depth > kMaxDepth) { bad = true; return t; }
    t.vt = u16();
    if (t.vt == VT_USERDEFINED) t.href = u32();
    if (t.vt == VT_CARRAY) {
      uint16_t d = u16();
      // need only tests and consumes nothing. Testing all the bounds at once, 4 + 4 bytes each,
      // keeps a large d from filling dims with zeros after the data runs out.
      if (!need(static_cast<size_t>(d) * 8)) return t;
      for (uint16_t i = 0; i < d; ++i) {
        SAFEARRAYBOUND b;
        b.cElements = u32();
        b.lLbound = static_cast<LONG>(u32());
        t.dims.push_back(b);
      }
      if (d == 0) bad = true;
    }
    if (t.vt == VT_PTR || t.vt == VT_SAFEARRAY || t.vt == VT_CARRAY) t.sub = std::make_shared<TSpec>(spec(depth + 1));
    return t;
  }
  Value value() {
    Value v;
    v.vt = u16();
    if (v.vt == VT_BSTR) v.text = str();
    else v.bits = u64();
    return v;
  }
};

bool goodValueType(VARTYPE vt) {
  switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_ERROR: case VT_BOOL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8:
    case VT_UI8: case VT_INT: case VT_UINT: case VT_DISPATCH: case VT_UNKNOWN:
      return true;
    default:
      return false;
  }
}

// Whether a written type is well formed, its references in range.
bool goodSpec(const TSpec& t, const Lib& lib) {
  switch (t.vt) {
    case VT_PTR: case VT_SAFEARRAY: case VT_CARRAY:
      return t.sub && goodSpec(*t.sub, lib);
    case VT_USERDEFINED:
      // Extern references carry no view bit, so both low bits must be clear: 0x40000004 is extern
      // 1 and needs at least two externs.
      if (t.href & kExternRef) return ((t.href & ~kExternRef) >> 2) < lib.externs.size() && !(t.href & 3);
      // Bit 0 may be set for the interface view, bit 1 may not: 5 is the view of type 1, while 6
      // is refused.
      return (t.href >> 2) < lib.types.size() && !(t.href & 2);
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY: case VT_DATE:
    case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_VARIANT: case VT_UNKNOWN:
    case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT:
    case VT_UINT: case VT_VOID: case VT_HRESULT: case VT_LPSTR: case VT_LPWSTR:
      return true;
    default:
      return false;
  }
}

bool goodRef(HREFTYPE r, const Lib& lib) {
  TSpec t;
  t.vt = VT_USERDEFINED;
  t.href = r;
  return goodSpec(t, lib);
}

}  // namespace

std::vector<uint8_t> save(const Lib& lib) {
  Writer w;
  for (char c : kMagic) w.u8(static_cast<uint8_t>(c));
  w.u32(kFormat);
  w.guid(lib.guid); w.u32(lib.lcid); w.u16(lib.major); w.u16(lib.minor); w.u16(lib.flags);
  w.u16(static_cast<uint16_t>(lib.syskind));
  w.str(lib.name); w.str(lib.doc); w.str(lib.helpFile); w.u32(lib.help);
  w.u32(static_cast<uint32_t>(lib.externs.size()));
  for (const auto& e : lib.externs) { w.guid(e.lib); w.u16(e.major); w.u16(e.minor); w.guid(e.type); }
  w.u32(static_cast<uint32_t>(lib.types.size()));
  for (const auto& t : lib.types) {
    w.str(t.name); w.str(t.doc); w.u32(t.help); w.guid(t.guid); w.u8(static_cast<uint8_t>(t.kind));
    w.u16(t.flags); w.u16(t.major); w.u16(t.minor); w.u16(t.align);
    w.spec(t.alias);
    w.u32(static_cast<uint32_t>(t.impls.size()));
    for (const auto& i : t.impls) { w.u32(i.href); w.u32(static_cast<uint32_t>(i.flags)); }
    w.u32(static_cast<uint32_t>(t.funcs.size()));
    for (const auto& f : t.funcs) {
      w.u32(static_cast<uint32_t>(f.memid)); w.u8(static_cast<uint8_t>(f.funckind));
      w.u8(static_cast<uint8_t>(f.invkind)); w.u8(static_cast<uint8_t>(f.callconv)); w.u16(f.flags);
      w.u16(static_cast<uint16_t>(f.cParamsOpt));
      w.str(f.name); w.str(f.doc); w.u32(f.help);
      w.spec(f.ret);
      w.u32(static_cast<uint32_t>(f.params.size()));
      for (const auto& p : f.params) {
        w.str(p.name); w.spec(p.type); w.u16(p.flags); w.u8(p.hasDefault ? 1 : 0);
        if (p.hasDefault) w.value(p.def);
      }
    }
    w.u32(static_cast<uint32_t>(t.vars.size()));
    for (const auto& v : t.vars) {
      w.u32(static_cast<uint32_t>(v.memid)); w.str(v.name); w.str(v.doc); w.u32(v.help);
      w.u8(static_cast<uint8_t>(v.varkind)); w.u16(v.flags); w.spec(v.type); w.u8(v.hasValue ? 1 : 0);
      if (v.hasValue) w.value(v.value);
    }
  }
  // w.out is a member, not a local variable, so without the move the return would copy the buffer.
  return std::move(w.out);
}

HRESULT load(const uint8_t* data, size_t size, Lib* out) {
  if (!data || size < sizeof kMagic + 4 || std::memcmp(data, kMagic, sizeof kMagic) != 0)
    return TYPE_E_CANTLOADLIBRARY;
  Reader r{data, size, sizeof kMagic};
  if (r.u32() != kFormat) return TYPE_E_UNSUPFORMAT;
  // Filled locally and moved to out at the very end, so a failed load leaves the caller's Lib
  // untouched.
  Lib lib;
  lib.guid = r.guid(); lib.lcid = r.u32(); lib.major = r.u16(); lib.minor = r.u16(); lib.flags = r.u16();
  lib.syskind = r.u16();
  lib.name = r.str(); lib.doc = r.str(); lib.helpFile = r.str(); lib.help = r.u32();
  uint32_t ne = r.count(36);
  for (uint32_t i = 0; i < ne && !r.bad; ++i) {
    Extern e;
    e.lib = r.guid(); e.major = r.u16(); e.minor = r.u16(); e.type = r.guid();
    lib.externs.push_back(e);
  }
  // A lower bound: a type with empty strings and lists takes 51 bytes, so a valid count is never
  // refused.
  uint32_t nt = r.count(40);
  for (uint32_t i = 0; i < nt && !r.bad; ++i) {
    Type t;
    t.name = r.str(); t.doc = r.str(); t.help = r.u32(); t.guid = r.guid(); t.kind = r.u8();
    t.flags = r.u16(); t.major = r.u16(); t.minor = r.u16(); t.align = r.u16();
    t.alias = r.spec();
    uint32_t ni = r.count(8);
    for (uint32_t k = 0; k < ni && !r.bad; ++k) {
      Impl im;
      im.href = r.u32();
      im.flags = static_cast<int>(r.u32());
      t.impls.push_back(im);
    }
    uint32_t nf = r.count(27);
    for (uint32_t k = 0; k < nf && !r.bad; ++k) {
      Func f;
      f.memid = static_cast<MEMBERID>(r.u32()); f.funckind = r.u8(); f.invkind = r.u8(); f.callconv = r.u8();
      f.flags = r.u16(); f.cParamsOpt = static_cast<int16_t>(r.u16());
      f.name = r.str(); f.doc = r.str(); f.help = r.u32();
      f.ret = r.spec();
      // Empty name 4, spec 2, flags 2, default flag 1: 9 bytes.
      uint32_t np = r.count(9);
      for (uint32_t j = 0; j < np && !r.bad; ++j) {
        Param p;
        p.name = r.str(); p.type = r.spec(); p.flags = r.u16(); p.hasDefault = r.flag();
        if (p.hasDefault) p.def = r.value();
        f.params.push_back(std::move(p));
      }
      t.funcs.push_back(std::move(f));
    }
    uint32_t nv = r.count(21);
    for (uint32_t k = 0; k < nv && !r.bad; ++k) {
      Var v;
      v.memid = static_cast<MEMBERID>(r.u32()); v.name = r.str(); v.doc = r.str(); v.help = r.u32();
      v.varkind = r.u8(); v.flags = r.u16(); v.type = r.spec(); v.hasValue = r.flag();
      if (v.hasValue) v.value = r.value();
      t.vars.push_back(std::move(v));
    }
    lib.types.push_back(std::move(t));
  }
  // Reading must end exactly at the last byte, so trailing data is refused as well.
  if (r.bad || r.at != size) return TYPE_E_INVDATAREAD;
  // Everything the calls follow is checked once here.
  if (lib.types.size() > 0xFFFF || lib.syskind > SYS_WIN64) return TYPE_E_INVDATAREAD;
  // A second pass is needed because a type may refer to one that comes later, so indexes can be
  // judged only once the whole list is read.
  for (const auto& t : lib.types) {
    if (t.kind < 0 || t.kind >= TKIND_MAX) return TYPE_E_INVDATAREAD;
    if (t.funcs.size() > 0x7FFF || t.vars.size() > 0x7FFF || t.impls.size() > 0x7FFF) return TYPE_E_INVDATAREAD;
    if (t.kind == TKIND_ALIAS ? !goodSpec(t.alias, lib) : t.alias.vt != VT_EMPTY) return TYPE_E_INVDATAREAD;
    for (const auto& i : t.impls)
      if (!goodRef(i.href, lib)) return TYPE_E_INVDATAREAD;
    for (const auto& f : t.funcs) {
      // The invoke kinds are separate bits (1, 2, 4, 8), so they are compared one by one; a range
      // test would let 3 through.
      if (f.funckind > FUNC_DISPATCH || (f.invkind != INVOKE_FUNC && f.invkind != INVOKE_PROPERTYGET &&
                                         f.invkind != INVOKE_PROPERTYPUT && f.invkind != INVOKE_PROPERTYPUTREF))
        return TYPE_E_INVDATAREAD;
      if (f.callconv >= CC_MAX || !goodSpec(f.ret, lib) || f.params.size() > 0x7FFF) return TYPE_E_INVDATAREAD;
      // The cast keeps the comparison signed; against a size_t, -1 would turn into a huge number.
      // With three parameters, -1 to 3 pass.
      if (f.cParamsOpt < -1 || f.cParamsOpt > static_cast<int>(f.params.size())) return TYPE_E_INVDATAREAD;
      for (const auto& p : f.params)
        if (!goodSpec(p.type, lib) || (p.hasDefault && !goodValueType(p.def.vt))) return TYPE_E_INVDATAREAD;
    }
    for (const auto& v : t.vars)
      if (v.varkind > VAR_DISPATCH || !goodSpec(v.type, lib) || (v.hasValue && !goodValueType(v.value.vt)))
        return TYPE_E_INVDATAREAD;
  }
  *out = std::move(lib);
  return S_OK;
}

namespace {

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The section ".vorn_typelib" of a little-endian ELF image, every offset checked against it.
HRESULT elfSection(const std::vector<uint8_t>& f, std::vector<uint8_t>* out) {
  const size_t n = f.size();
  if (n < 52 || f[5] != 1) return TYPE_E_CANTLOADLIBRARY;
  const bool is64 = f[4] == 2;
  if (!is64 && f[4] != 1) return TYPE_E_CANTLOADLIBRARY;
  if (is64 && n < 64) return TYPE_E_INVDATAREAD;
  const uint8_t* p = f.data();
  uint64_t shoff = is64 ? le(p + 40, 8) : le(p + 32, 4);
  uint64_t shentsize = le(p + (is64 ? 58 : 46), 2), shnum = le(p + (is64 ? 60 : 48), 2);
  uint64_t shstrndx = le(p + (is64 ? 62 : 50), 2);
  const uint64_t minEnt = is64 ? 64 : 40;
  // The order matters: a zero shentsize is refused before the division, and shoff > n before the
  // subtraction. With n = 1000, shoff = 800 and 40-byte entries, at most 5 fit. An image with no
  // sections fails too, since no shstrndx is below 0.
  if (shentsize < minEnt || shoff > n || shnum > (n - shoff) / shentsize || shstrndx >= shnum)
    return TYPE_E_INVDATAREAD;
  auto sect = [&](uint64_t i, uint64_t* name, uint64_t* type, uint64_t* off, uint64_t* size) {
    const uint8_t* s = p + shoff + i * shentsize;
    *name = le(s, 4);
    *type = le(s + 4, 4);
    *off = is64 ? le(s + 24, 8) : le(s + 16, 4);
    *size = is64 ? le(s + 32, 8) : le(s + 20, 4);
  };
  uint64_t nm, ty, stroff, strsize;
  sect(shstrndx, &nm, &ty, &stroff, &strsize);
  if (stroff > n || strsize > n - stroff) return TYPE_E_INVDATAREAD;
  static const char kName[] = ".vorn_typelib";
  for (uint64_t i = 0; i < shnum; ++i) {
    uint64_t off, size;
    sect(i, &nm, &ty, &off, &size);
    // sizeof kName includes the terminating zero, 14 bytes in all, so memcmp stays inside the
    // string table and a longer name with the same start doesn't match.
    if (nm >= strsize || strsize - nm < sizeof kName) continue;
    if (std::memcmp(p + stroff + nm, kName, sizeof kName) != 0) continue;
    if (ty == 8 /* no bits */ || off > n || size > n - off) return TYPE_E_INVDATAREAD;
    out->assign(p + off, p + off + size);
    return S_OK;
  }
  return TYPE_E_CANTLOADLIBRARY;
}

}  // namespace

HRESULT fileBytes(const std::string& path, std::vector<uint8_t>* out) {
  FILE* fp = std::fopen(path.c_str(), "rb");
  if (!fp) return TYPE_E_CANTLOADLIBRARY;
  std::vector<uint8_t> f;
  uint8_t buf[65536];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, fp)) > 0) {
    f.insert(f.end(), buf, buf + got);
    // Tested after each chunk, so the contents pass the limit by at most one 64 KiB buffer;
    // exactly 64 MiB is still accepted.
    if (f.size() > kMaxFile) {
      std::fclose(fp);
      return TYPE_E_INVDATAREAD;
    }
  }
  // fread returns 0 both at the end and on an error; ferror tells them apart and must be asked
  // before fclose.
  bool err = std::ferror(fp);
  std::fclose(fp);
  if (err) return TYPE_E_CANTLOADLIBRARY;
  // Content that isn't ELF is returned whole and unjudged, even an empty file; load is where the
  // magic gets checked.
  if (f.size() >= 4 && f[0] == 0x7F && f[1] == 'E' && f[2] == 'L' && f[3] == 'F') return elfSection(f, out);
  *out = std::move(f);
  return S_OK;
}

}  // namespace vorn::com::tlb
