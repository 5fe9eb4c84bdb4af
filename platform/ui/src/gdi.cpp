// Device contexts, drawing objects and drawing calls over Cairo (shapes, blits) and Pango (text).
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "gdi_internal.h"
#include "win/resources.h"

// After the platform's headers: GLib defines TRUE and FALSE as macros.
#include <pango/pangocairo.h>

namespace vorn::ui::gdi {

// Implements Win32 GDI calls in memory: pixels live in Surface images, shapes and blits go through
// Cairo and text through Pango. Handles are keys into one process-wide Table of objects and device
// contexts, guarded by a single non-recursive mutex. A typical drawing call takes that lock, finds
// the DC, builds a Paint that applies its clip and origin, fetches the selected pen, brush or
// font, and draws on the DC's surface. Stock objects must exist before a DC is made, and window
// contexts borrow a window's surface and report back on release.
Surface::Surface(int width, int height) : w(std::max(width, 1)), h(std::max(height, 1)) {
  s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  // Cairo reports a failed allocation through the surface's status, so the pixels are touched only
  // after ok(). The size was raised to at least 1 x 1 above, which gives an empty request a real
  // image too.
  if (ok()) fill(0);
}

Surface::~Surface() {
  if (s) cairo_surface_destroy(s);
}

// Writes the pixels directly instead of through Cairo. The flush finishes pending Cairo drawing
// before the memory is changed, and mark_dirty tells Cairo that its view of the image is stale.
void Surface::fill(uint32_t rgb) {
  cairo_surface_flush(s);
  for (int y = 0; y < h; ++y) std::fill_n(row(y), w, rgb);
  cairo_surface_mark_dirty(s);
}

namespace {

using namespace win;

struct Pen {
  int style = PS_SOLID;
  int width = 1;
  COLORREF color = 0;
};
struct Brush {
  bool null = false;
  COLORREF color = 0;
};
struct Font {
  LOGFONT lf{};
};
// A bitmap belongs to at most one device context at a time, recorded in selectedIn, whereas pens,
// brushes and fonts are counted in Object::selections. The surface is shared, so a context that
// draws on it holds its own reference.
struct Bitmap {
  std::shared_ptr<Surface> surf;
  HDC selectedIn = nullptr;
  const unsigned char* resBytes = nullptr;  // decoded resource bitmap: the bytes it came from
};
// Describes r minus the holes. The holes are kept as separate rectangles and may overlap each
// other or reach outside r, because PtInRegion tests them one by one.
struct Region {
  RECT r{};
  std::vector<RECT> holes;  // cut out of r (RGN_DIFF)
};

// The variant's active type is what tells one kind of handle from another. DeleteObject refuses an
// object that is stock, has a selections count above zero, or is a bitmap with selectedIn set.
struct Object {
  std::variant<Pen, Brush, Font, Bitmap, Region> v;
  bool stock = false;
  int selections = 0;  // device contexts that hold it (pens, brushes, fonts)
};

// Drawing calls take logical coordinates; adding ox, oy gives image coordinates. A memory context
// leaves both at 0, while a window context gets its window's origin and the visible rectangle
// base. Keep the two systems apart: base is in image coordinates, clip is in logical ones.
struct DC {
  bool window = false;
  HWND hwnd = nullptr;
  std::shared_ptr<Surface> surf;
  int ox = 0, oy = 0;
  RECT base{};  // visible rectangle in image coordinates (window contexts)
  bool hasClip = false;
  RECT clip{};  // logical coordinates
  HGDIOBJ pen = nullptr, brush = nullptr, font = nullptr, bitmap = nullptr;
  HGDIOBJ defaultBitmap = nullptr;
  COLORREF text = 0, bk = 0xFFFFFF;
  int bkMode = OPAQUE;
  UINT align = TA_LEFT | TA_TOP;
  int stretch = BLACKONWHITE;
  POINT pos{0, 0};
};

// The mutex m guards the maps and the objects and contexts in them. Both maps own their entries
// through unique_ptr, so a pointer from a lookup stays valid when the map rehashes, but not after
// the entry is erased or the lock is released.
struct Table {
  std::mutex m;
  std::unordered_map<uintptr_t, std::unique_ptr<Object>> objects;
  std::unordered_map<uintptr_t, std::unique_ptr<DC>> dcs;
  std::unordered_map<uintptr_t, uintptr_t> resBitmaps;  // resource HBITMAP -> decoded object
  HGDIOBJ stock[20]{};
};

Table& table() {
  static Table* t = new Table;  // lives to the end: objects may be deleted during exit
  return *t;
}

// The handle is the object's own address, used as a map key. Lookups search for it and do not
// dereference it, so an unknown handle gives null. The caller must hold the table lock; newObject
// is the variant that takes it.
HGDIOBJ addObject(std::unique_ptr<Object> o) {
  auto key = reinterpret_cast<uintptr_t>(o.get());
  table().objects[key] = std::move(o);
  return reinterpret_cast<HGDIOBJ>(key);
}

template <class T>
HGDIOBJ newObject(T v, bool stock = false) {
  auto o = std::make_unique<Object>();
  o->v = std::move(v);
  o->stock = stock;
  std::lock_guard g(table().m);
  return addObject(std::move(o));
}

// Fills the stock slots once. It must be called without the table lock, since newObject takes that
// lock and the mutex is not recursive; callers therefore run it before their lock_guard. Slots not
// assigned here stay null.
void makeStock() {
  static std::once_flag once;
  std::call_once(once, [] {
    auto& s = table().stock;
    s[WHITE_BRUSH] = newObject(Brush{false, 0xFFFFFF}, true);
    s[LTGRAY_BRUSH] = newObject(Brush{false, 0xC0C0C0}, true);
    s[GRAY_BRUSH] = newObject(Brush{false, 0x808080}, true);
    s[DKGRAY_BRUSH] = newObject(Brush{false, 0x404040}, true);
    s[BLACK_BRUSH] = newObject(Brush{false, 0}, true);
    s[NULL_BRUSH] = newObject(Brush{true, 0}, true);
    s[WHITE_PEN] = newObject(Pen{PS_SOLID, 1, 0xFFFFFF}, true);
    s[BLACK_PEN] = newObject(Pen{PS_SOLID, 1, 0}, true);
    s[NULL_PEN] = newObject(Pen{PS_NULL, 1, 0}, true);
    LOGFONT lf{};
    lf.lfHeight = -12;
    lf.lfWeight = FW_NORMAL;
    std::strcpy(lf.lfFaceName, "MS Shell Dlg");
    s[DEFAULT_GUI_FONT] = newObject(Font{lf}, true);
    lf.lfHeight = -13;
    lf.lfWeight = FW_BOLD;
    std::strcpy(lf.lfFaceName, "System");
    s[SYSTEM_FONT] = newObject(Font{lf}, true);
  });
}

// Lookups under the table lock.
Object* obj(HGDIOBJ h) {
  auto it = table().objects.find(reinterpret_cast<uintptr_t>(h));
  return it == table().objects.end() ? nullptr : it->second.get();
}
// Gives null both for an unknown handle and for one of another kind, so callers need a single
// check to reject, say, a pen passed as a brush.
template <class T>
T* objAs(HGDIOBJ h) {
  Object* o = obj(h);
  return o ? std::get_if<T>(&o->v) : nullptr;
}
DC* dcOf(HDC h) {
  auto it = table().dcs.find(reinterpret_cast<uintptr_t>(h));
  return it == table().dcs.end() ? nullptr : it->second.get();
}

// A bitmap from LoadBitmap: decoded once per resource (again when its module was reloaded).
HGDIOBJ resourceBitmap(HGDIOBJ h) {
  size_t size = 0;
  // The handle here is not a key of the object table but one that BitmapBytes can resolve to
  // resource data. The table lock must already be held, because the maps are changed below without
  // taking it.
  const unsigned char* bytes = vorn::ui::BitmapBytes(reinterpret_cast<HBITMAP>(h), &size);
  if (!bytes) return nullptr;
  auto key = reinterpret_cast<uintptr_t>(h);
  auto& t = table();
  if (auto it = t.resBitmaps.find(key); it != t.resBitmaps.end()) {
    Bitmap* b = objAs<Bitmap>(reinterpret_cast<HGDIOBJ>(it->second));
    // The cached image is valid only while the handle still leads to the same bytes. If the
    // address differs, the entry is dropped and the resource decoded again; the old object stays
    // in the table if a context has it selected, since erasing it would leave that context with a
    // dead handle.
    if (b && b->resBytes == bytes) return reinterpret_cast<HGDIOBJ>(it->second);
    if (b && !b->selectedIn) t.objects.erase(it->second);
    t.resBitmaps.erase(it);
  }
  auto surf = decodeBmp(bytes, size);
  if (!surf) return nullptr;
  auto o = std::make_unique<Object>();
  o->v = Bitmap{surf, nullptr, bytes};
  // Marking it stock makes DeleteObject refuse the decoded object, so the cache entry made below
  // keeps pointing at a live one.
  o->stock = true;  // belongs to its module
  HGDIOBJ made = addObject(std::move(o));
  t.resBitmaps[key] = reinterpret_cast<uintptr_t>(made);
  return made;
}

// Resolves a bitmap handle: a compatible bitmap or a resource bitmap.
HGDIOBJ bitmapHandle(HGDIOBJ h) {
  if (objAs<Bitmap>(h)) return h;
  // A handle that is in the table but is not a bitmap is rejected here, so a font or pen handle is
  // not looked up as a resource.
  if (obj(h)) return nullptr;
  return resourceBitmap(h);
}

// --- Drawing state -----------------------------------------------------------------------

struct Paint {
  cairo_t* cr = nullptr;
  DC* dc = nullptr;
  explicit Paint(DC* d) : dc(d) {
    if (!d || !d->surf || !d->surf->ok()) return;
    cr = cairo_create(d->surf->s);
    cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
    // The order matters. The window's visible rectangle is in image coordinates and must be
    // clipped before the translation, the DC's own clip is logical and must come after it. Cairo
    // intersects successive clips, so a window context cannot draw outside base whatever clip the
    // program sets.
    if (d->window) {
      cairo_rectangle(cr, d->base.left, d->base.top, d->base.right - d->base.left, d->base.bottom - d->base.top);
      cairo_clip(cr);
    }
    cairo_translate(cr, d->ox, d->oy);
    if (d->hasClip) {
      cairo_rectangle(cr, d->clip.left, d->clip.top, d->clip.right - d->clip.left, d->clip.bottom - d->clip.top);
      cairo_clip(cr);
    }
  }
  ~Paint() {
    if (cr) cairo_destroy(cr);
  }
  explicit operator bool() const { return cr != nullptr; }
  void color(COLORREF c) {
    cairo_set_source_rgb(cr, GetRValue(c) / 255.0, GetGValue(c) / 255.0, GetBValue(c) / 255.0);
  }
  // Takes a half-open rectangle: 2..5 covers pixels 2, 3 and 4. Empty or reversed input draws
  // nothing, where Cairo would accept a negative width and fill to the other side.
  void fillRect(int l, int t, int r, int b, COLORREF c) {
    if (r <= l || b <= t) return;
    color(c);
    cairo_rectangle(cr, l, t, r - l, b - t);
    cairo_fill(cr);
  }
};

// Windows face names mapped to installed faces (a list that Pango tries in order).
std::string familyOf(const char* face) {
  std::string f = face ? face : "";
  std::string l = f;
  for (auto& ch : l) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  static const char* sans[] = {"", "arial", "helvetica", "ms sans serif", "ms shell dlg", "ms shell dlg 2",
                               "microsoft sans serif", "tahoma", "verdana", "segoe ui", "system"};
  for (auto* s : sans)
    if (l == s) return "Liberation Sans,Arimo,DejaVu Sans,Sans";
  if (l == "times new roman" || l == "times") return "Liberation Serif,Tinos,DejaVu Serif,Serif";
  if (l == "courier new" || l == "courier" || l == "fixedsys" || l == "terminal" || l == "consolas")
    return "Liberation Mono,Cousine,DejaVu Sans Mono,Monospace";
  return f + ",Liberation Sans,DejaVu Sans,Sans";
}

// In Win32 a negative height is the character height and a positive one the taller cell height,
// hence the division: -12 gives 12 pixels, 23 gives 23 / 1.15 = 20, and 0 falls back to 12. The
// absolute size keeps Pango from scaling by a resolution. The caller frees the result.
PangoFontDescription* fontDesc(const LOGFONT& lf) {
  PangoFontDescription* d = pango_font_description_new();
  pango_font_description_set_family(d, familyOf(lf.lfFaceName).c_str());
  double px = lf.lfHeight < 0 ? -lf.lfHeight : lf.lfHeight > 0 ? lf.lfHeight / 1.15 : 12.0;
  pango_font_description_set_absolute_size(d, px * PANGO_SCALE);
  pango_font_description_set_weight(d, lf.lfWeight >= 600 ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(d, lf.lfItalic ? PANGO_STYLE_ITALIC : PANGO_STYLE_NORMAL);
  return d;
}

// A Pango layout of the context's font; text measured in pixels.
struct Layout {
  PangoLayout* layout = nullptr;
  // A negative len means that the text is NUL-terminated, and a null text is laid out as empty.
  // The font options are set on the layout's context first, and the layout must then be told of
  // the change, or it could keep results computed with the old options.
  Layout(cairo_t* cr, const LOGFONT& lf, const char* text, int len) {
    layout = pango_cairo_create_layout(cr);
    cairo_font_options_t* fo = cairo_font_options_create();
    cairo_font_options_set_antialias(fo, CAIRO_ANTIALIAS_GRAY);
    cairo_font_options_set_hint_style(fo, CAIRO_HINT_STYLE_SLIGHT);
    pango_cairo_context_set_font_options(pango_layout_get_context(layout), fo);
    cairo_font_options_destroy(fo);
    pango_layout_context_changed(layout);
    PangoFontDescription* d = fontDesc(lf);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    std::string s = text ? (len < 0 ? std::string(text) : std::string(text, size_t(len))) : std::string();
    // Invalid UTF-8 (texts in a Windows code page) is shown as Latin-1.
    if (!g_utf8_validate(s.c_str(), -1, nullptr)) {
      gchar* u = g_convert(s.c_str(), -1, "UTF-8", "ISO-8859-1", nullptr, nullptr, nullptr);
      s = u ? u : "";
      g_free(u);
    }
    pango_layout_set_text(layout, s.c_str(), -1);
    if (lf.lfUnderline || lf.lfStrikeOut) {
      PangoAttrList* al = pango_attr_list_new();
      if (lf.lfUnderline) pango_attr_list_insert(al, pango_attr_underline_new(PANGO_UNDERLINE_SINGLE));
      if (lf.lfStrikeOut) pango_attr_list_insert(al, pango_attr_strikethrough_new(TRUE));
      pango_layout_set_attributes(layout, al);
      pango_attr_list_unref(al);
    }
  }
  ~Layout() {
    if (layout) g_object_unref(layout);
  }
  void size(int& w, int& h) const { pango_layout_get_pixel_size(layout, &w, &h); }
  // Pango reports the baseline in its own units, PANGO_SCALE to a pixel, measured from the top of
  // the layout.
  int baseline() const { return pango_layout_get_baseline(layout) / PANGO_SCALE; }
};

// The fallback relies on the stock font being present, which holds for any DC because both
// functions that create one call makeStock first. The result is a copy, so it does not depend on
// the font object staying alive.
LOGFONT fontOfDC(DC* d) {
  if (Font* f = objAs<Font>(d->font)) return f->lf;
  return std::get<Font>(obj(table().stock[DEFAULT_GUI_FONT])->v).lf;
}

// A scratch surface for measuring text, one per thread, freed when the thread ends.
cairo_t* measureContext() {
  struct Scratch {
    // Members are initialised in the order of declaration, so s must stay above cr, which is
    // created from it.
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 1, 1);
    cairo_t* cr = cairo_create(s);
    ~Scratch() {
      cairo_destroy(cr);
      cairo_surface_destroy(s);
    }
  };
  static thread_local Scratch scratch;
  return scratch.cr;
}

// Paints the opaque background while antialiasing is still off, which keeps its edges sharp, and
// only then switches to grey smoothing for the glyphs. The save and restore pair returns the
// context to its earlier state for whatever the caller draws next.
void drawLayout(Paint& p, Layout& lay, int x, int y) {
  DC* d = p.dc;
  int w, h;
  lay.size(w, h);
  cairo_save(p.cr);
  if (d->bkMode == OPAQUE) p.fillRect(x, y, x + w, y + h, d->bk);
  cairo_set_antialias(p.cr, CAIRO_ANTIALIAS_GRAY);
  p.color(d->text);
  cairo_move_to(p.cr, x, y);
  pango_cairo_show_layout(p.cr, lay.layout);
  cairo_restore(p.cr);
}

// Source pixels of a context for blits: its image and origin.
bool sourceOf(DC* s, std::shared_ptr<Surface>& surf, int& ox, int& oy) {
  if (!s || !s->surf || !s->surf->ok()) return false;
  surf = s->surf;
  ox = s->ox;
  oy = s->oy;
  return true;
}

// Copies the source rectangle (clamped to the image, outside reads black) scaled to w x h.
// HALFTONE averages the source area under each destination pixel; other modes take the
// nearest source pixel.
std::shared_ptr<Surface> scaled(Surface& src, double sx, double sy, double sw, double sh, int w, int h, bool average) {
  auto out = std::make_shared<Surface>(w, h);
  if (!out->ok()) return nullptr;
  cairo_surface_flush(src.s);
  auto pixel = [&](int x, int y) -> uint32_t {
    if (x < 0 || y < 0 || x >= src.w || y >= src.h) return 0;
    return src.row(y)[x];
  };
  // Source pixels per destination pixel. Shrinking 4 pixels to 2 gives fx = 2, and the nearest
  // mode below samples at floor(0.5 * 2) = 1 and floor(1.5 * 2) = 3. Sampling at pixel centres
  // keeps a 1:1 copy exact.
  const double fx = sw / w, fy = sh / h;
  for (int j = 0; j < h; ++j) {
    uint32_t* o = out->row(j);
    for (int i = 0; i < w; ++i) {
      if (!average || (fx <= 1.0 && fy <= 1.0)) {
        int x = int(std::floor(sx + (i + 0.5) * fx)), y = int(std::floor(sy + (j + 0.5) * fy));
        o[i] = pixel(x, y);
        continue;
      }
      // The source area under this destination pixel, with each source pixel weighted by its
      // overlap. For 3 pixels shrunk to 2, fx is 1.5: the first result takes pixel 0 with weight 1
      // and pixel 1 with 0.5, the second takes pixel 1 with 0.5 and pixel 2 with 1. This path runs
      // if at least one axis shrinks.
      double x0 = sx + i * fx, x1 = x0 + fx, y0 = sy + j * fy, y1 = y0 + fy;
      double acc[3] = {0, 0, 0}, total = 0;
      for (int y = int(std::floor(y0)); y < int(std::ceil(y1)); ++y) {
        double wy = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
        for (int x = int(std::floor(x0)); x < int(std::ceil(x1)); ++x) {
          double wx = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
          double wgt = wx * wy;
          uint32_t p = pixel(x, y);
          acc[0] += wgt * ((p >> 16) & 0xFF);
          acc[1] += wgt * ((p >> 8) & 0xFF);
          acc[2] += wgt * (p & 0xFF);
          total += wgt;
        }
      }
      auto c = [&](int k) { return uint32_t(std::lround(total > 0 ? acc[k] / total : 0)); };
      o[i] = (c(0) << 16) | (c(1) << 8) | c(2);
    }
  }
  cairo_surface_mark_dirty(out->s);
  return out;
}

// Places the image so that its pixel (srcX, srcY) lands on (x, y). The clip is what limits the
// copy to w x h, because cairo_paint covers the whole clip area. The SOURCE operator replaces the
// destination instead of blending with it.
void paintSurface(Paint& p, Surface& img, int x, int y, int w, int h, double srcX = 0, double srcY = 0) {
  cairo_save(p.cr);
  cairo_rectangle(p.cr, x, y, w, h);
  cairo_clip(p.cr);
  cairo_set_operator(p.cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(p.cr, img.s, x - srcX, y - srcY);
  cairo_pattern_set_filter(cairo_get_source(p.cr), CAIRO_FILTER_NEAREST);
  cairo_paint(p.cr);
  cairo_restore(p.cr);
}

// The pixels of a device-independent bitmap as a top-down image.
std::shared_ptr<Surface> dibSurface(const void* bits, const BITMAPINFO* info) {
  if (!bits || !info) return nullptr;
  const auto& hd = info->bmiHeader;
  if (hd.biWidth <= 0 || hd.biHeight == 0 || hd.biCompression != BI_RGB ||
      (hd.biBitCount != 24 && hd.biBitCount != 32))
    return nullptr;
  int w = hd.biWidth, h = hd.biHeight < 0 ? -hd.biHeight : hd.biHeight;
  // The product is computed in 64 bits, since two large 32-bit sizes could overflow before they
  // reach the comparison.
  if (int64_t(w) * h > (int64_t(1) << 28)) return nullptr;
  auto s = std::make_shared<Surface>(w, h);
  if (!s->ok()) return nullptr;
  // Rows are padded to a multiple of 4 bytes: 5 pixels of 24 bits take 15 bytes, and (15 + 3) & ~3
  // gives a stride of 16.
  const size_t bpp = hd.biBitCount / 8, stride = (size_t(w) * bpp + 3) & ~size_t(3);
  const auto* b = static_cast<const unsigned char*>(bits);
  for (int y = 0; y < h; ++y) {
    // A positive height means that the rows are stored bottom-up, so output row 0 comes from
    // stored row h - 1. A negative height means top-down storage, which is read in order.
    const unsigned char* r = b + size_t(hd.biHeight > 0 ? h - 1 - y : y) * stride;
    uint32_t* o = s->row(y);
    for (int x = 0; x < w; ++x, r += bpp) o[x] = (uint32_t(r[2]) << 16) | (uint32_t(r[1]) << 8) | r[0];
  }
  cairo_surface_mark_dirty(s->s);
  return s;
}

// Registers the context with the default pen, brush and font but does not count them as selected,
// so the caller must follow with adjustSelections(raw, 1). The lock must be held and the stock
// objects must exist, or null handles would be stored.
HDC newDC(std::unique_ptr<DC> d) {
  auto& t = table();
  d->pen = t.stock[BLACK_PEN];
  d->brush = t.stock[WHITE_BRUSH];
  d->font = t.stock[DEFAULT_GUI_FONT];
  auto key = reinterpret_cast<uintptr_t>(d.get());
  t.dcs[key] = std::move(d);
  return reinterpret_cast<HDC>(key);
}

// Keeps the selection counts in step with a context's life: +1 once it is registered, -1 just
// before it is erased. A missed decrement would leave a pen that DeleteObject refuses from then
// on.
void adjustSelections(DC* d, int delta) {
  for (HGDIOBJ h : {d->pen, d->brush, d->font})
    if (Object* o = obj(h)) o->selections += delta;
}

}  // namespace

// Exposes the same mutex that the drawing functions take for themselves. Code that holds it must
// not call them, or it would block on its own lock.
std::mutex& drawLock() { return table().m; }

HFONT dialogFont() {
  makeStock();
  return reinterpret_cast<HFONT>(table().stock[DEFAULT_GUI_FONT]);
}

// Decodes a BMP file.
std::shared_ptr<Surface> decodeBmp(const unsigned char* p, size_t n) {
  auto u16 = [&](size_t o) { return uint32_t(p[o]) | uint32_t(p[o + 1]) << 8; };
  auto u32 = [&](size_t o) { return u16(o) | u16(o + 2) << 16; };
  // The shortest accepted file is 54 bytes, which covers every fixed header field read below, up
  // to the four bytes at offset 46. The length test must come before those reads.
  if (!p || n < 54 || p[0] != 'B' || p[1] != 'M') return nullptr;
  uint32_t off = u32(10), hsize = u32(14);
  if (hsize < 40 || 14 + size_t(hsize) > n) return nullptr;
  int32_t w = int32_t(u32(18)), h = int32_t(u32(22));
  uint32_t bits = u16(28), comp = u32(30), used = u32(46);
  if (w <= 0 || h == 0 || w > 65536 || std::abs(h) > 65536 || comp != 0) return nullptr;
  if (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32) return nullptr;
  int ah = std::abs(h);
  // The row length in bytes, rounded up to whole 32-bit units: 33 pixels of 1 bit give (33 + 31) /
  // 32 = 2 units, or 8 bytes.
  size_t stride = ((size_t(w) * bits + 31) / 32) * 4;
  // The offset is tested first so that n - off cannot wrap around. After this check the row reads
  // in the loop below stay inside the buffer.
  if (off > n || stride * size_t(ah) > n - off) return nullptr;
  std::vector<uint32_t> pal;
  if (bits <= 8) {
    // A zero count in the header stands for the full palette of 2^bits entries. The palette has to
    // end before the pixel data begins, and its entries are stored as blue, green, red and one
    // byte that is ignored.
    size_t count = used ? used : (size_t(1) << bits);
    size_t po = 14 + hsize;
    if (count > 256 || po + count * 4 > off) return nullptr;
    for (size_t i = 0; i < count; ++i)
      pal.push_back(uint32_t(p[po + i * 4 + 2]) << 16 | uint32_t(p[po + i * 4 + 1]) << 8 | p[po + i * 4]);
  }
  auto s = std::make_shared<Surface>(w, ah);
  if (!s->ok()) return nullptr;
  for (int y = 0; y < ah; ++y) {
    const unsigned char* r = p + off + size_t(h > 0 ? ah - 1 - y : y) * stride;
    uint32_t* o = s->row(y);
    for (int x = 0; x < w; ++x) {
      if (bits >= 24) {
        const unsigned char* q = r + size_t(x) * (bits / 8);
        o[x] = uint32_t(q[2]) << 16 | uint32_t(q[1]) << 8 | q[0];
      } else {
        size_t bit = size_t(x) * bits;
        // Packed pixels start at the high bits of each byte. For 4 bits and x = 1, bit is 4 and
        // the shift 8 - 4 - 4 = 0, which selects the low half of byte 0. An index beyond a short
        // palette becomes black.
        unsigned idx = (r[bit / 8] >> (8 - bits - bit % 8)) & ((1u << bits) - 1);
        o[x] = idx < pal.size() ? pal[idx] : 0;
      }
    }
  }
  cairo_surface_mark_dirty(s->s);
  return s;
}

}  // namespace vorn::ui::gdi

using namespace vorn::ui::gdi;

namespace win {

// Starts with a 1 x 1 bitmap of its own, so a new memory context has a surface before the program
// selects a bitmap. The argument is ignored, as all surfaces share one pixel format.
HDC CreateCompatibleDC(HDC) {
  makeStock();
  auto d = std::make_unique<DC>();
  auto bm = std::make_unique<Object>();
  bm->v = Bitmap{std::make_shared<Surface>(1, 1), nullptr, nullptr};
  std::lock_guard g(table().m);
  HGDIOBJ b = addObject(std::move(bm));
  d->defaultBitmap = d->bitmap = b;
  d->surf = std::get<Bitmap>(obj(b)->v).surf;
  DC* raw = d.get();
  HDC h = newDC(std::move(d));
  // The bitmap can be tied to its context only now, because the handle does not exist until newDC
  // has registered it.
  std::get<Bitmap>(obj(b)->v).selectedIn = h;
  adjustSelections(raw, 1);
  return h;
}

BOOL DeleteDC(HDC hdc) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d) return FALSE;
  adjustSelections(d, -1);
  // Releases the program's bitmap so that it can be selected elsewhere or deleted. Only the
  // context's own default bitmap is destroyed with it, and the context is erased last because d
  // points into that map.
  if (Bitmap* b = objAs<Bitmap>(d->bitmap)) b->selectedIn = nullptr;
  if (d->defaultBitmap) table().objects.erase(reinterpret_cast<uintptr_t>(d->defaultBitmap));
  table().dcs.erase(reinterpret_cast<uintptr_t>(hdc));
  return TRUE;
}

HDC GetDC(HWND hwnd) {
  // The window is resolved before the table lock is taken, and an unusable one gives a null
  // handle. The context then draws straight onto the shared surface of the window, limited to
  // t.clip.
  WindowTarget t;
  if (!windowTarget(hwnd, t)) return nullptr;
  auto d = std::make_unique<DC>();
  d->window = true;
  d->hwnd = hwnd;
  d->surf = t.surface;
  d->ox = t.ox;
  d->oy = t.oy;
  d->base = t.clip;
  makeStock();
  std::lock_guard g(table().m);
  DC* raw = d.get();
  HDC h = newDC(std::move(d));
  adjustSelections(raw, 1);
  return h;
}

int ReleaseDC(HWND, HDC hdc) {
  HWND drawn = nullptr;
  {
    std::lock_guard g(table().m);
    DC* d = dcOf(hdc);
    // Memory contexts are refused here and end with DeleteDC instead.
    if (!d || !d->window) return 0;
    drawn = d->hwnd;
    adjustSelections(d, -1);
    table().dcs.erase(reinterpret_cast<uintptr_t>(hdc));
  }
  // Called after the inner block has released the lock. Under the lock, a windowDrawn that used
  // any of these GDI calls or drawLock would deadlock.
  if (drawn) windowDrawn(drawn);
  return 1;
}

int GetDeviceCaps(HDC hdc, int index) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  switch (index) {
    case HORZRES: return d && d->surf ? d->surf->w : 0;
    case VERTRES: return d && d->surf ? d->surf->h : 0;
    case BITSPIXEL: return 32;
    // The same 96 dots per inch are assumed by CreatePointFont, so the two must change together.
    case LOGPIXELSX: case LOGPIXELSY: return 96;
    default: return 0;
  }
}

HBITMAP CreateCompatibleBitmap(HDC, int width, int height) {
  if (width <= 0 || height <= 0 || int64_t(width) * height > (int64_t(1) << 28)) {
    SetLastError(87);
    return nullptr;
  }
  auto s = std::make_shared<Surface>(width, height);
  if (!s->ok()) return nullptr;
  return reinterpret_cast<HBITMAP>(newObject(Bitmap{s, nullptr, nullptr}));
}

HPEN CreatePen(int style, int width, COLORREF color) {
  return reinterpret_cast<HPEN>(newObject(Pen{style, std::max(width, 1), color & 0xFFFFFF}));
}

HBRUSH CreateSolidBrush(COLORREF color) { return reinterpret_cast<HBRUSH>(newObject(Brush{false, color & 0xFFFFFF})); }

HFONT CreateFontIndirect(const LOGFONT* lf) {
  if (!lf) return nullptr;
  Font f{*lf};
  // Forces a terminator, since the caller's structure may fill the whole name array and familyOf
  // reads it as a C string.
  f.lf.lfFaceName[LF_FACESIZE - 1] = '\0';
  return reinterpret_cast<HFONT>(newObject(f));
}

HFONT CreateFont(int height, int width, int escapement, int orientation, int weight, DWORD italic, DWORD underline,
                 DWORD strikeOut, DWORD charSet, DWORD outPrecision, DWORD clipPrecision, DWORD quality,
                 DWORD pitchAndFamily, LPCSTR faceName) {
  LOGFONT lf{};
  lf.lfHeight = height;
  lf.lfWidth = width;
  lf.lfEscapement = escapement;
  lf.lfOrientation = orientation;
  lf.lfWeight = weight;
  lf.lfItalic = BYTE(italic);
  lf.lfUnderline = BYTE(underline);
  lf.lfStrikeOut = BYTE(strikeOut);
  lf.lfCharSet = BYTE(charSet);
  lf.lfOutPrecision = BYTE(outPrecision);
  lf.lfClipPrecision = BYTE(clipPrecision);
  lf.lfQuality = BYTE(quality);
  lf.lfPitchAndFamily = BYTE(pitchAndFamily);
  if (faceName) std::strncpy(lf.lfFaceName, faceName, LF_FACESIZE - 1);
  return CreateFontIndirect(&lf);
}

HFONT CreatePointFont(int tenths, LPCSTR face, HDC) {
  // Converts tenths of a point to pixels at 96 dpi: 120 tenths give 120 * 96 / 720 = 16. The minus
  // sign asks for that character height rather than a cell height.
  return CreateFont(-int(std::lround(tenths * 96.0 / 720.0)), 0, 0, 0, FW_NORMAL, 0, 0, 0, 0, 0, 0, 0, 0, face);
}

HRGN CreateRectRgn(int l, int t, int r, int b) {
  // Swapped corners are put in order, so the stored rectangle never has a negative width or
  // height.
  return reinterpret_cast<HRGN>(newObject(Region{RECT{std::min(l, r), std::min(t, b), std::max(l, r), std::max(t, b)}}));
}

HGDIOBJ GetStockObject(int index) {
  makeStock();
  if (index < 0 || index >= 20) return nullptr;
  return table().stock[index];
}

HGDIOBJ SelectObject(HDC hdc, HGDIOBJ h) {
  makeStock();
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d) return nullptr;
  Object* o = obj(h);
  // A handle missing from the table may still be a resource bitmap. It is replaced by its decoded
  // object before selection, and line by line below h means that object.
  if (!o) {
    HGDIOBJ b = resourceBitmap(h);
    if (!b) return nullptr;
    h = b;
    o = obj(h);
  }
  HGDIOBJ* slot = nullptr;
  if (std::holds_alternative<Pen>(o->v)) slot = &d->pen;
  else if (std::holds_alternative<Brush>(o->v)) slot = &d->brush;
  else if (std::holds_alternative<Font>(o->v)) slot = &d->font;
  if (slot) {
    // Returns the previous handle so that the program can restore it later. The counts move along
    // with the slot, which is what frees the old object for DeleteObject.
    HGDIOBJ old = *slot;
    if (Object* oo = obj(old)) --oo->selections;
    ++o->selections;
    *slot = h;
    return old;
  }
  if (auto* b = std::get_if<Bitmap>(&o->v)) {
    if (d->window) return nullptr;
    // A bitmap in use by another context is refused, but selecting it again into the same one is
    // allowed. The old bitmap's mark is cleared before the new one is set; the other order would
    // unmark a bitmap that is selected twice in a row.
    if (b->selectedIn && b->selectedIn != hdc) return nullptr;
    HGDIOBJ old = d->bitmap;
    if (Bitmap* ob = objAs<Bitmap>(old)) ob->selectedIn = nullptr;
    b->selectedIn = hdc;
    d->bitmap = h;
    d->surf = b->surf;
    // A resource bitmap hands out its original handle again.
    for (auto& [res, made] : table().resBitmaps)
      if (reinterpret_cast<HGDIOBJ>(made) == old) return reinterpret_cast<HGDIOBJ>(res);
    return old;
  }
  return nullptr;  // regions: use SelectClipRgn
}

BOOL DeleteObject(HGDIOBJ h) {
  std::lock_guard g(table().m);
  Object* o = obj(h);
  // A resource handle is not a table key, so it ends here with FALSE as well, and its decoded copy
  // stays cached.
  if (!o || o->stock || o->selections > 0) return FALSE;
  if (auto* b = std::get_if<Bitmap>(&o->v); b && b->selectedIn) return FALSE;
  table().objects.erase(reinterpret_cast<uintptr_t>(h));
  return TRUE;
}

int GetObject(HGDIOBJ h, int size, void* out) {
  std::lock_guard g(table().m);
  // Accepts a resource handle too and decodes it on first use. The size reported is that of the
  // decoded image, so the depth is 32 bits whatever the resource was stored with.
  HGDIOBJ bh = bitmapHandle(h);
  if (Bitmap* b = objAs<Bitmap>(bh)) {
    // A null buffer asks for the size needed; a buffer that is too small gets 0 and is not
    // written.
    if (!out) return int(sizeof(BITMAP));
    if (size < int(sizeof(BITMAP))) return 0;
    BITMAP bm{0, b->surf->w, b->surf->h, b->surf->w * 4, 1, 32, nullptr};
    std::memcpy(out, &bm, sizeof bm);
    return int(sizeof bm);
  }
  if (Font* f = objAs<Font>(h)) {
    if (!out) return int(sizeof(LOGFONT));
    if (size < int(sizeof(LOGFONT))) return 0;
    std::memcpy(out, &f->lf, sizeof(LOGFONT));
    return int(sizeof(LOGFONT));
  }
  return 0;
}

COLORREF SetTextColor(HDC hdc, COLORREF c) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d) return CLR_INVALID;
  return std::exchange(d->text, c & 0xFFFFFF);
}

COLORREF SetBkColor(HDC hdc, COLORREF c) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d) return CLR_INVALID;
  return std::exchange(d->bk, c & 0xFFFFFF);
}

int SetBkMode(HDC hdc, int mode) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d || (mode != TRANSPARENT && mode != OPAQUE)) return 0;
  return std::exchange(d->bkMode, mode);
}

UINT SetTextAlign(HDC hdc, UINT align) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d) return UINT(GDI_ERROR);
  return std::exchange(d->align, align);
}

int SetStretchBltMode(HDC hdc, int mode) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d || mode < BLACKONWHITE || mode > HALFTONE) return 0;
  return std::exchange(d->stretch, mode);
}

int GetStretchBltMode(HDC hdc) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  return d ? d->stretch : 0;
}

int CombineRgn(HRGN dst, HRGN a, HRGN b, int mode) {
  std::lock_guard g(table().m);
  Region* d = objAs<Region>(reinterpret_cast<HGDIOBJ>(dst));
  Region* ra = objAs<Region>(reinterpret_cast<HGDIOBJ>(a));
  Region* rb = b ? objAs<Region>(reinterpret_cast<HGDIOBJ>(b)) : nullptr;
  if (!d || !ra) return ERROR;
  if (mode == RGN_COPY) {
    *d = *ra;
  } else if (mode == RGN_DIFF && rb && rb->holes.empty()) {
    // The result is built in a copy because dst may be the same region as a or b; writing into it
    // directly could change an operand before it is read. Existing holes of a are kept, so
    // repeated differences add up.
    Region out = *ra;
    out.holes.push_back(rb->r);
    *d = out;
  } else {
    return ERROR;
  }
  return d->holes.empty() ? (d->r.right > d->r.left && d->r.bottom > d->r.top ? SIMPLEREGION : NULLREGION)
                          : COMPLEXREGION;
}

BOOL PtInRegion(HRGN rgn, int x, int y) {
  std::lock_guard g(table().m);
  Region* r = objAs<Region>(reinterpret_cast<HGDIOBJ>(rgn));
  // Left and top edges belong to the rectangle, right and bottom do not, matching the pixels that
  // fillRect would cover.
  auto in = [&](const RECT& q) { return x >= q.left && x < q.right && y >= q.top && y < q.bottom; };
  if (!r || !in(r->r)) return FALSE;
  for (const RECT& h : r->holes)
    if (in(h)) return FALSE;
  return TRUE;
}

int GetRgnBox(HRGN rgn, RECT* box) {
  std::lock_guard g(table().m);
  Region* r = objAs<Region>(reinterpret_cast<HGDIOBJ>(rgn));
  if (!r || !box) return ERROR;
  *box = r->r;
  return r->holes.empty() ? SIMPLEREGION : COMPLEXREGION;
}

int SelectClipRgn(HDC hdc, HRGN rgn) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d) return ERROR;
  if (!rgn) {
    d->hasClip = false;
    return SIMPLEREGION;
  }
  Region* r = objAs<Region>(reinterpret_cast<HGDIOBJ>(rgn));
  if (!r) return ERROR;
  d->hasClip = true;
  // The rectangle is copied into the context, so the region may be changed or deleted afterwards
  // without affecting the clip.
  d->clip = r->r;
  return r->r.right > r->r.left && r->r.bottom > r->r.top ? SIMPLEREGION : NULLREGION;
}

int IntersectClipRect(HDC hdc, int l, int t, int r, int b) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d) return ERROR;
  RECT n{l, t, r, b};
  if (d->hasClip) {
    n = RECT{std::max(l, int(d->clip.left)), std::max(t, int(d->clip.top)), std::min(r, int(d->clip.right)),
             std::min(b, int(d->clip.bottom))};
  }
  // Collapses a disjoint result to an empty rectangle. Clipping 20..30 against 0..10 gives left 20
  // and right 10; right is set to 20. Otherwise Paint would hand Cairo a negative width, which
  // covers 10..20 instead of nothing.
  if (n.right < n.left) n.right = n.left;
  if (n.bottom < n.top) n.bottom = n.top;
  d->hasClip = true;
  d->clip = n;
  return n.right > n.left && n.bottom > n.top ? SIMPLEREGION : NULLREGION;
}

int GetClipBox(HDC hdc, RECT* rect) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d || !rect || !d->surf) return ERROR;
  // A window's base is in image coordinates, so the origin is subtracted to get the logical ones
  // that clip and the caller use. A memory context shows its whole surface.
  RECT r = d->window ? RECT{d->base.left - d->ox, d->base.top - d->oy, d->base.right - d->ox, d->base.bottom - d->oy}
                     : RECT{0, 0, d->surf->w, d->surf->h};
  if (d->hasClip)
    r = RECT{std::max(r.left, d->clip.left), std::max(r.top, d->clip.top), std::min(r.right, d->clip.right),
             std::min(r.bottom, d->clip.bottom)};
  if (r.right < r.left || r.bottom < r.top) r = RECT{0, 0, 0, 0};
  *rect = r;
  return r.right > r.left && r.bottom > r.top ? SIMPLEREGION : NULLREGION;
}

int FillRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  std::lock_guard g(table().m);
  Paint p(dcOf(hdc));
  Brush* b = objAs<Brush>(reinterpret_cast<HGDIOBJ>(brush));
  if (!p || !rect || !b) return 0;
  if (!b->null) p.fillRect(rect->left, rect->top, rect->right, rect->bottom, b->color);
  return 1;
}

int FrameRect(HDC hdc, const RECT* rect, HBRUSH brush) {
  std::lock_guard g(table().m);
  Paint p(dcOf(hdc));
  Brush* b = objAs<Brush>(reinterpret_cast<HGDIOBJ>(brush));
  if (!p || !rect || !b) return 0;
  if (b->null) return 1;
  const RECT& r = *rect;
  // Four strips one pixel thick, drawn inside the rectangle because its right and bottom edges are
  // exclusive. The selected pen plays no part.
  p.fillRect(r.left, r.top, r.right, r.top + 1, b->color);
  p.fillRect(r.left, r.bottom - 1, r.right, r.bottom, b->color);
  p.fillRect(r.left, r.top, r.left + 1, r.bottom, b->color);
  p.fillRect(r.right - 1, r.top, r.right, r.bottom, b->color);
  return 1;
}

BOOL Rectangle(HDC hdc, int l, int t, int r, int b) {
  std::lock_guard g(table().m);
  Paint p(dcOf(hdc));
  if (!p) return FALSE;
  if (r < l) std::swap(l, r);
  if (b < t) std::swap(t, b);
  Pen* pen = objAs<Pen>(p.dc->pen);
  Brush* br = objAs<Brush>(p.dc->brush);
  if (br && !br->null) p.fillRect(l, t, r, b, br->color);
  if (pen && pen->style != PS_NULL) {
    int w = pen->width;
    // The outline runs along the rectangle's inner edge; a wide pen is centred on it (inside
    // the rectangle for PS_INSIDEFRAME).
    double in0 = pen->style == PS_INSIDEFRAME ? w / 2.0 : (w % 2 ? 0.5 : 0.0);
    double in1 = pen->style == PS_INSIDEFRAME ? w / 2.0 : (w % 2 ? 0.5 : 1.0);
    // For l = 0 and r = 10, a pen of width 1 runs from 0.5 to 9.5 and covers pixels 0 and 9
    // exactly. Width 2 runs from 0 to 9 and reaches one pixel outside on the left. With
    // PS_INSIDEFRAME, width 4 runs from 2 to 8 and stays within 0..10.
    double x0 = l + in0, y0 = t + in0, x1 = r - in1, y1 = b - in1;
    p.color(pen->color);
    cairo_set_line_width(p.cr, w);
    cairo_set_line_join(p.cr, CAIRO_LINE_JOIN_MITER);
    if (pen->style == PS_DASH || pen->style == PS_DOT) {
      double dash[] = {pen->style == PS_DASH ? 6.0 : 1.0, pen->style == PS_DASH ? 2.0 : 1.0};
      cairo_set_dash(p.cr, dash, 2, 0);
    }
    cairo_rectangle(p.cr, x0, y0, std::max(0.0, x1 - x0), std::max(0.0, y1 - y0));
    cairo_stroke(p.cr);
  }
  return TRUE;
}

BOOL Ellipse(HDC hdc, int l, int t, int r, int b) {
  std::lock_guard g(table().m);
  Paint p(dcOf(hdc));
  if (!p || r <= l || b <= t) return p ? TRUE : FALSE;
  Pen* pen = objAs<Pen>(p.dc->pen);
  Brush* br = objAs<Brush>(p.dc->brush);
  cairo_set_antialias(p.cr, CAIRO_ANTIALIAS_GRAY);
  cairo_save(p.cr);
  cairo_translate(p.cr, (l + r) / 2.0, (t + b) / 2.0);
  // The path is a unit circle scaled to one pixel less than the box, leaving half a pixel on each
  // side for a thin pen: a box of 0..11 gives centre 5.5 and radius 5, so 0.5..10.5.
  cairo_scale(p.cr, (r - l - 1) / 2.0, (b - t - 1) / 2.0);
  cairo_arc(p.cr, 0, 0, 1, 0, 2 * M_PI);
  // Restoring drops the scaling but keeps the path, which is not part of Cairo's saved state. The
  // pen width below is therefore in pixels and not stretched with the ellipse.
  cairo_restore(p.cr);
  if (br && !br->null) {
    p.color(br->color);
    cairo_fill_preserve(p.cr);
  }
  if (pen && pen->style != PS_NULL) {
    p.color(pen->color);
    cairo_set_line_width(p.cr, pen->width);
    cairo_stroke(p.cr);
  }
  cairo_new_path(p.cr);
  return TRUE;
}

BOOL MoveToEx(HDC hdc, int x, int y, POINT* prev) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d) return FALSE;
  if (prev) *prev = d->pos;
  d->pos = POINT{x, y};
  return TRUE;
}

BOOL LineTo(HDC hdc, int x, int y) {
  std::lock_guard g(table().m);
  Paint p(dcOf(hdc));
  if (!p) return FALSE;
  DC* d = p.dc;
  Pen* pen = objAs<Pen>(d->pen);
  POINT a = d->pos;
  // The position advances before the pen is checked, so a null pen still moves it and the next
  // segment starts in the right place.
  d->pos = POINT{x, y};
  if (!pen || pen->style == PS_NULL || (a.x == x && a.y == y)) return TRUE;
  p.color(pen->color);
  int w = pen->width;
  // Works in both directions: from x = 2 to 6 it fills 2..5, and from 6 to 2 it fills 3..6. In
  // each case the start pixel is drawn and the end pixel is left for the next segment.
  if (w == 1 && (a.x == x || a.y == y)) {
    // Axis-aligned thin line: exactly the pixels from the start up to, not including, the end.
    if (a.y == y) p.fillRect(std::min<int>(a.x, x + 1), y, std::max<int>(a.x + 1, x), y + 1, pen->color);
    else p.fillRect(x, std::min<int>(a.y, y + 1), x + 1, std::max<int>(a.y + 1, y), pen->color);
    return TRUE;
  }
  // Cairo's whole coordinates lie on pixel borders. The half pixel moves a line of odd width onto
  // pixel centres, while an even width already fits the borders.
  double off = w % 2 ? 0.5 : 0.0;
  cairo_set_line_width(p.cr, w);
  cairo_set_line_cap(p.cr, w > 1 ? CAIRO_LINE_CAP_ROUND : CAIRO_LINE_CAP_BUTT);
  cairo_move_to(p.cr, a.x + off, a.y + off);
  cairo_line_to(p.cr, x + off, y + off);
  cairo_stroke(p.cr);
  return TRUE;
}

COLORREF SetPixel(HDC hdc, int x, int y, COLORREF c) {
  std::lock_guard g(table().m);
  Paint p(dcOf(hdc));
  if (!p) return CLR_INVALID;
  p.fillRect(x, y, x + 1, y + 1, c & 0xFFFFFF);
  return c & 0xFFFFFF;
}

COLORREF GetPixel(HDC hdc, int x, int y) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d || !d->surf || !d->surf->ok()) return CLR_INVALID;
  int ix = x + d->ox, iy = y + d->oy;
  if (ix < 0 || iy < 0 || ix >= d->surf->w || iy >= d->surf->h) return CLR_INVALID;
  if (d->window && (ix < d->base.left || iy < d->base.top || ix >= d->base.right || iy >= d->base.bottom))
    return CLR_INVALID;
  // The pixel is read straight from memory, so pending Cairo drawing has to be flushed first.
  cairo_surface_flush(d->surf->s);
  return toColorref(d->surf->row(iy)[ix] & 0xFFFFFF);
}

BOOL GetTextExtentPoint32(HDC hdc, LPCSTR text, int len, SIZE* size) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d || !size) return FALSE;
  // Measures on the thread's scratch context, which lets the call work even for a DC without a
  // usable surface.
  Layout lay(measureContext(), fontOfDC(d), text, len);
  int w, h;
  lay.size(w, h);
  *size = SIZE{w, h};
  return TRUE;
}

BOOL TextOut(HDC hdc, int x, int y, LPCSTR text, int len) {
  std::lock_guard g(table().m);
  Paint p(dcOf(hdc));
  if (!p) return FALSE;
  Layout lay(p.cr, fontOfDC(p.dc), text, len);
  int w, h;
  lay.size(w, h);
  UINT a = p.dc->align;
  // The whole mask is compared because in Win32 the TA_CENTER bits include the TA_RIGHT bit, and
  // TA_BASELINE includes TA_BOTTOM. Testing the single flags first would treat centred text as
  // right-aligned.
  if ((a & TA_CENTER) == TA_CENTER) x -= w / 2;
  else if (a & TA_RIGHT) x -= w;
  if ((a & TA_BASELINE) == TA_BASELINE) y -= lay.baseline();
  else if (a & TA_BOTTOM) y -= h;
  drawLayout(p, lay, x, y);
  return TRUE;
}

int DrawText(HDC hdc, LPCSTR text, int len, RECT* rect, UINT fmt) {
  std::lock_guard g(table().m);
  DC* d = dcOf(hdc);
  if (!d || !rect) return 0;
  Paint p(d);
  // Measuring must work without a surface, so the layout falls back to the scratch context; only
  // the drawing part further down requires p.
  Layout lay(p ? p.cr : measureContext(), fontOfDC(d), text, len);
  int rw = rect->right - rect->left, rh = rect->bottom - rect->top;
  if ((fmt & DT_WORDBREAK) && !(fmt & DT_SINGLELINE) && rw > 0) {
    pango_layout_set_width(lay.layout, rw * PANGO_SCALE);
    pango_layout_set_wrap(lay.layout, PANGO_WRAP_WORD_CHAR);
  }
  if (fmt & DT_SINGLELINE) pango_layout_set_single_paragraph_mode(lay.layout, TRUE);
  if ((fmt & (DT_END_ELLIPSIS | DT_WORD_ELLIPSIS)) && rw > 0) {
    // A text wider than the rectangle ends in an ellipsis.
    pango_layout_set_width(lay.layout, rw * PANGO_SCALE);
    pango_layout_set_ellipsize(lay.layout, PANGO_ELLIPSIZE_END);
  }
  pango_layout_set_alignment(lay.layout, (fmt & DT_CENTER) ? PANGO_ALIGN_CENTER
                                         : (fmt & DT_RIGHT) ? PANGO_ALIGN_RIGHT
                                                            : PANGO_ALIGN_LEFT);
  int w, h;
  // The size is valid only once width, wrapping and ellipsis are set, since each of them can
  // change the line breaks and extents.
  lay.size(w, h);
  // Only resizes the rectangle from its top left corner and returns the height; nothing is
  // painted.
  if (fmt & DT_CALCRECT) {
    rect->right = rect->left + w;
    rect->bottom = rect->top + h;
    return h;
  }
  if (!p) return 0;
  int x = rect->left, y = rect->top;
  // Pango returns -1 for a width that was not set, so this is also true for text with an ellipsis.
  // Pango then aligns the lines itself, and shifting x here as well would apply the alignment
  // twice.
  bool wrapped = pango_layout_get_width(lay.layout) > 0;
  if (!wrapped) {
    if (fmt & DT_CENTER) x += (rw - w) / 2;
    else if (fmt & DT_RIGHT) x += rw - w;
  }
  // Vertical alignment applies to single-line text only; other text starts at the top. For a
  // height of 20 and text 12 high, centring moves y down by 4.
  if (fmt & DT_SINGLELINE) {
    if (fmt & DT_VCENTER) y += (rh - h) / 2;
    else if (fmt & DT_BOTTOM) y += rh - h;
  }
  cairo_save(p.cr);
  if (!(fmt & DT_NOCLIP)) {
    cairo_rectangle(p.cr, rect->left, rect->top, rw, rh);
    cairo_clip(p.cr);
  }
  if (wrapped) {
    // A wrapped layout aligns inside its width; the opaque background covers the lines.
    int bw = rw;
    if (d->bkMode == OPAQUE) p.fillRect(rect->left, y, rect->left + bw, y + h, d->bk);
    cairo_set_antialias(p.cr, CAIRO_ANTIALIAS_GRAY);
    p.color(d->text);
    cairo_move_to(p.cr, rect->left, y);
    pango_cairo_show_layout(p.cr, lay.layout);
  } else {
    drawLayout(p, lay, x, y);
  }
  cairo_restore(p.cr);
  return h;
}

BOOL BitBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, DWORD rop) {
  std::lock_guard g(table().m);
  Paint p(dcOf(dst));
  if (!p || w < 0 || h < 0) return FALSE;
  // This operation and PATCOPY need no source, so they are handled before src is looked up, and
  // src may be null for them.
  if (rop == BLACKNESS || rop == WHITENESS) {
    p.fillRect(x, y, x + w, y + h, rop == BLACKNESS ? 0 : 0xFFFFFF);
    return TRUE;
  }
  if (rop == PATCOPY) {
    Brush* b = objAs<Brush>(p.dc->brush);
    if (b && !b->null) p.fillRect(x, y, x + w, y + h, b->color);
    return TRUE;
  }
  if (rop != SRCCOPY) return FALSE;
  std::shared_ptr<Surface> s;
  int ox, oy;
  if (!sourceOf(dcOf(src), s, ox, oy)) return FALSE;
  // Two contexts can share one surface, so images are compared rather than handles. Scrolling a
  // picture onto itself would otherwise read pixels that the copy has already overwritten.
  if (s == p.dc->surf) {
    // Same image: copy through a snapshot.
    auto snap = scaled(*s, sx + ox, sy + oy, w, h, std::max(w, 1), std::max(h, 1), false);
    if (snap) paintSurface(p, *snap, x, y, w, h);
    return TRUE;
  }
  paintSurface(p, *s, x, y, w, h, sx + ox, sy + oy);
  return TRUE;
}

BOOL StretchBlt(HDC dst, int x, int y, int w, int h, HDC src, int sx, int sy, int sw, int sh, DWORD rop) {
  // Must stay above the lock, because BitBlt takes the same non-recursive mutex. It also means
  // that an unscaled copy supports the other raster operations, while the code below accepts
  // SRCCOPY alone.
  if (w == sw && h == sh) return BitBlt(dst, x, y, w, h, src, sx, sy, rop);
  std::lock_guard g(table().m);
  Paint p(dcOf(dst));
  if (!p || rop != SRCCOPY || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return FALSE;
  std::shared_ptr<Surface> s;
  int ox, oy;
  if (!sourceOf(dcOf(src), s, ox, oy)) return FALSE;
  // The scaled copy is a separate image, so source and destination may share a surface here
  // without a further check.
  auto img = scaled(*s, sx + ox, sy + oy, sw, sh, w, h, p.dc->stretch == HALFTONE);
  if (!img) return FALSE;
  paintSurface(p, *img, x, y, w, h);
  return TRUE;
}

int StretchDIBits(HDC hdc, int x, int y, int w, int h, int sx, int sy, int sw, int sh, const void* bits,
                  const BITMAPINFO* info, UINT usage, DWORD rop) {
  if (usage != DIB_RGB_COLORS || rop != SRCCOPY || w <= 0 || h <= 0 || sw <= 0 || sh <= 0) return 0;
  // Decoding touches only the caller's memory and a new surface, so it runs before the lock and
  // does not hold up other threads.
  auto dib = dibSurface(bits, info);
  if (!dib) return 0;
  // Bottom-up pictures count the source y from the bottom row.
  int top = info->bmiHeader.biHeight > 0 ? dib->h - sy - sh : sy;
  std::lock_guard g(table().m);
  Paint p(dcOf(hdc));
  if (!p) return 0;
  // An unscaled copy paints the decoded image directly; only a change of size needs the extra one.
  // For a bottom-up picture 10 rows high with sy = 2 and sh = 3, top is 5, so rows 5..7 from the
  // top are used.
  if (w == sw && h == sh) {
    paintSurface(p, *dib, x, y, w, h, sx, top);
  } else {
    auto img = scaled(*dib, sx, top, sw, sh, w, h, p.dc->stretch == HALFTONE);
    if (!img) return 0;
    paintSurface(p, *img, x, y, w, h);
  }
  return sh;
}

int SetDIBitsToDevice(HDC hdc, int x, int y, DWORD w, DWORD h, int sx, int sy, UINT startScan, UINT lines,
                      const void* bits, const BITMAPINFO* info, UINT usage) {
  if (!info || startScan != 0 || lines < h) return 0;
  return StretchDIBits(hdc, x, y, int(w), int(h), sx, sy, int(w), int(h), bits, info, usage, SRCCOPY) ? int(h) : 0;
}

}  // namespace win
