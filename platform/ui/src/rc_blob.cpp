// Blob form of a resource set, as carried by a language library. Every read is bounds-checked:
// a damaged library is refused, never read past its end.
#include <cstring>

#include "format_check.h"
#include "rc_model.h"

namespace vorn::rc {

namespace {

// Turns a resource set into a flat byte blob and back, and checks a loaded set for consistency.
// The blob is a magic, a version and then tagged records up to the end of the data, with no record
// count or end mark. Writer and Reader mirror each other, so serialize and deserialize must handle
// the same fields in the same order. The two check functions work on the finished set and gather
// their findings into one message.
constexpr char kMagic[4] = {'V', 'R', 'E', 'S'};
constexpr uint32_t kVersion = 1;
// These values are the tags stored in the blob, so renumbering them makes existing blobs
// unreadable. A new kind needs both a writing loop in serialize and a case in deserialize.
enum Rec : uint8_t { RString = 1, RFormat = 2, RDialog = 3, RBitmap = 4, RIcon = 5 };

struct Writer {
  std::vector<uint8_t> b;
  void u8(uint8_t v) { b.push_back(v); }
  void u32(uint32_t v) {
    // Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
  }
  void i32(int32_t v) { u32(uint32_t(v)); }
  // A length followed by the raw bytes, without a terminator: "OK" takes 4 + 2 = 6 bytes.
  void str(const std::string& s) {
    u32(uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  void bytes(const std::vector<uint8_t>& v) {
    u32(uint32_t(v.size()));
    b.insert(b.end(), v.begin(), v.end());
  }
};

// A cursor over borrowed bytes, which must outlive it. Once a read fails, ok stays false and later
// reads give 0 or empty values, so callers may read several fields and test ok afterwards.
struct Reader {
  const uint8_t* p;
  size_t n;
  size_t at = 0;
  bool ok = true;
  bool need(size_t k) {
    // Comparing with the remainder avoids the overflow that at + k could have; at never passes n,
    // so the subtraction cannot wrap. With n = 10 and at = 8, a request for 4 fails because 2 < 4.
    if (!ok || n - at < k) ok = false;
    return ok;
  }
  uint8_t u8() { return need(1) ? p[at++] : 0; }
  uint32_t u32() {
    if (!need(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t(p[at + i]) << (8 * i);
    at += 4;
    return v;
  }
  int32_t i32() { return int32_t(u32()); }
  std::string str() {
    uint32_t k = u32();
    if (!need(k)) return {};
    std::string s(reinterpret_cast<const char*>(p + at), k);
    at += k;
    return s;
  }
  std::vector<uint8_t> bytes() {
    uint32_t k = u32();
    if (!need(k)) return {};
    std::vector<uint8_t> v(p + at, p + at + k);
    at += k;
    return v;
  }
};

}  // namespace

std::vector<uint8_t> serialize(const ResourceSet& set) {
  Writer w;
  w.b.insert(w.b.end(), kMagic, kMagic + 4);
  w.u32(kVersion);
  for (auto& [id, t] : set.strings) {
    w.u8(RString);
    w.u32(id);
    w.str(t);
  }
  for (auto& [id, t] : set.formats) {
    w.u8(RFormat);
    w.u32(id);
    w.str(t);
  }
  for (auto& [key, d] : set.dialogs) {
    w.u8(RDialog);
    w.str(key);
    w.str(d.caption);
    w.u32(d.captionStringId);
    w.i32(d.x), w.i32(d.y), w.i32(d.w), w.i32(d.h);
    w.u32(uint32_t(d.menu.size()));
    for (auto& m : d.menu) {
      w.i32(m.id);
      w.str(m.text);
    }
    w.u32(uint32_t(d.controls.size()));
    for (auto& c : d.controls) {
      w.str(c.kind);
      w.i32(c.id), w.i32(c.x), w.i32(c.y), w.i32(c.w), w.i32(c.h);
      w.str(c.text);
      w.u32(c.stringId);
      w.str(c.bitmap);
      w.u32(c.flags);
      w.u32(uint32_t(c.props.size()));
      for (auto& [k, v] : c.props) {
        w.str(k);
        w.str(v);
      }
    }
  }
  for (auto& [key, b] : set.bitmaps) {
    w.u8(RBitmap);
    w.str(key);
    w.bytes(b);
  }
  for (auto& [key, b] : set.icons) {
    w.u8(RIcon);
    w.str(key);
    w.bytes(b);
  }
  return w.b;
}

// Fills a local set and moves it to out only after the last record has been read, so out is
// untouched on failure. A blob of just the 8 header bytes is valid and gives an empty set.
bool deserialize(const uint8_t* data, size_t size, ResourceSet& out) {
  if (!data || size < 8 || std::memcmp(data, kMagic, 4) != 0) return false;
  Reader r{data, size};
  r.at = 4;
  if (r.u32() != kVersion) return false;
  ResourceSet set;
  while (r.ok && r.at < size) {
    uint8_t rec = r.u8();
    switch (rec) {
      case RString: {
        uint32_t id = r.u32();
        set.strings[id] = r.str();
        break;
      }
      case RFormat: {
        uint32_t id = r.u32();
        set.formats[id] = r.str();
        break;
      }
      case RDialog: {
        DialogTemplate d;
        d.key = r.str();
        d.caption = r.str();
        d.captionStringId = r.u32();
        d.x = r.i32(), d.y = r.i32(), d.w = r.i32(), d.h = r.i32();
        uint32_t nm = r.u32();
        // The count comes from the blob, so nothing is reserved from it, and r.ok ends the loop at
        // the first short read however large the count is.
        for (uint32_t i = 0; i < nm && r.ok; ++i) {
          MenuItem m;
          m.id = r.i32();
          m.text = r.str();
          d.menu.push_back(m);
        }
        uint32_t nc = r.u32();
        for (uint32_t i = 0; i < nc && r.ok; ++i) {
          ControlTemplate c;
          c.kind = r.str();
          c.id = r.i32(), c.x = r.i32(), c.y = r.i32(), c.w = r.i32(), c.h = r.i32();
          c.text = r.str();
          c.stringId = r.u32();
          c.bitmap = r.str();
          c.flags = r.u32();
          uint32_t np = r.u32();
          for (uint32_t j = 0; j < np && r.ok; ++j) {
            std::string k = r.str();
            std::string v = r.str();
            c.props.emplace_back(std::move(k), std::move(v));
          }
          d.controls.push_back(std::move(c));
        }
        // A later dialog with the same key replaces the earlier one.
        set.dialogs[d.key] = std::move(d);
        break;
      }
      case RBitmap: {
        std::string key = r.str();
        set.bitmaps[key] = r.bytes();
        break;
      }
      case RIcon: {
        std::string key = r.str();
        set.icons[key] = r.bytes();
        break;
      }
      default:
        // Records carry no overall length, so an unknown tag cannot be skipped and the whole blob
        // is refused.
        return false;
    }
  }
  if (!r.ok) return false;
  out = std::move(set);
  return true;
}

// Goes through every expected format without stopping at the first failure, so the message names
// each string that is missing or does not match. When error is given it is written on success too,
// as an empty text.
bool checkFormats(const ResourceSet& set, std::string* error) {
  bool ok = true;
  std::string msg;
  for (auto& [id, expected] : set.formats) {
    auto it = set.strings.find(id);
    std::string why;
    if (it == set.strings.end()) {
      why = "missing";
    } else if (formatsMatch(it->second, expected, &why)) {
      continue;
    }
    ok = false;
    msg += "string " + std::to_string(id) + ": " + why + "\n";
  }
  if (error) *error = msg;
  return ok;
}

bool checkReferences(const ResourceSet& set, std::string* error) {
  std::string msg;
  for (auto& [key, d] : set.dialogs) {
    // A string id of 0 means that no string is referenced, so it is not looked up; an empty bitmap
    // name is treated likewise below.
    if (d.captionStringId && !set.strings.count(d.captionStringId))
      msg += "dialog " + key + ": caption string " + std::to_string(d.captionStringId) + " missing\n";
    for (auto& c : d.controls) {
      if (c.stringId && !set.strings.count(c.stringId))
        msg += "dialog " + key + " control " + std::to_string(c.id) + ": string " +
               std::to_string(c.stringId) + " missing\n";
      if (!c.bitmap.empty() && !set.bitmaps.count(c.bitmap))
        msg += "dialog " + key + " control " + std::to_string(c.id) + ": bitmap " + c.bitmap + " missing\n";
    }
  }
  if (error) *error = msg;
  return msg.empty();
}

}  // namespace vorn::rc
