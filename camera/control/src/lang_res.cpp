// LangRes: font sets by code page, the four text tables and the language manager.
#include "vorn/control/lang_res.h"

#include <strings.h>

#include <new>

#include "win/codepage.h"

namespace {

#include "lang_tables.inc"

// The tables reach tableText as bare pointers, so this count is the only bound: each table needs
// at least 62 entries, and valid numbers run from 0 to 61.
constexpr int kTexts = 62;

// The table is a template argument, so each language gets its own plain function that fits
// LangResTextQuery without any context. A number out of range gives an empty string, never null.
template <const char* const* Table>
const char* tableText(int n) {
  return n >= 0 && n < kTexts ? Table[n] : "";
}

constexpr win::DWORD kAnsiCharset = 0, kDefaultCharset = 1, kShiftJisCharset = 128, kGb2312Charset = 134;
constexpr win::DWORD kVariablePitch = 2, kDefaultPitch = 0, kSwiss = 0x20, kDontCare = 0;
constexpr int kMedium = 500;
constexpr int kHeight = 14;

win::HFONT mainFontOf(LangRes* r) { return r->mainFont; }
win::HFONT labelFontOf(LangRes* r) { return r->labelFont; }

win::HFONT makeFont(int weight, win::DWORD charset, win::DWORD pitchFamily, const char* face) {
  return win::CreateFont(kHeight, 0, 0, 0, weight, 0, 0, 0, charset, 0, 0, 0, pitchFamily, face);
}

// Sets 2 and 3 pass no face name, which leaves the choice to the system's font mapper, guided by
// charset, pitch and family.
void makeFontSet(LangRes* r, int set) {
  switch (set) {
    case 2:
      r->mainFont = makeFont(0, kShiftJisCharset, kVariablePitch | kSwiss, nullptr);
      r->labelFont = makeFont(kMedium, kShiftJisCharset, kDefaultPitch | kDontCare, nullptr);
      break;
    case 3:
      r->mainFont = makeFont(0, kDefaultCharset, kVariablePitch | kSwiss, nullptr);
      r->labelFont = makeFont(kMedium, kGb2312Charset, kDefaultPitch | kDontCare, nullptr);
      break;
    default:  // 0 and 1
      r->mainFont = makeFont(0, kAnsiCharset, kVariablePitch | kSwiss, "Courier New");
      r->labelFont = makeFont(kMedium, kAnsiCharset, kDefaultPitch | kDontCare, "Verdana");
      break;
  }
  r->mainFontQuery = mainFontOf;
  r->labelFontQuery = labelFontOf;
}

// The font set for the code pages, or -1 for the language manager.
int fontSetFor(win::UINT ansi, win::UINT oem) {
  // Both pages must match: 1252 with 437 gives set 0, but 1252 with 850 gives -1 and sends
  // LangRes_Create to the manager first.
  if (ansi == 1252 && oem == 437) return 0;
  if (ansi == 932 && oem == 932) return 2;
  if (ansi == 950 && oem == 950) return 1;
  if (ansi == 936 && oem == 936) return 3;
  return -1;
}

const char kManager[] = "Tonqua.dll";

// r->textQuery may point into this module, so callers replace or clear it before they call this.
void dropManager(LangRes* r) {
  if (r->manager) win::FreeLibrary(r->manager);
  r->manager = nullptr;
}

}  // namespace

extern "C" {

int LangRes_Create(win::HWND owner, LangRes** out) {
  if (!out) return -1;
  auto* r = new (std::nothrow) LangRes{};
  if (!r) return -1;
  int set = fontSetFor(win::GetACP(), win::GetOEMCP());
  if (set < 0) {
    // Set 0 is the fallback for each way the manager can fail: no DLL, no entry point or a zero
    // result. Only success puts -1 back, which skips makeFontSet.
    set = 0;
    if (win::HMODULE tq = win::LoadLibrary(kManager)) {
      auto fn = reinterpret_cast<TQ_InitialResDllFn>(win::GetProcAddress(tq, "TQ_InitialResDll"));
      if (fn && fn(1, 0, owner, &r->resourceModule)) set = -1;
      win::FreeLibrary(tq);
    }
  }
  if (set >= 0) makeFontSet(r, set);
  *out = r;
  return 0;
}

// The built-in codes match without regard to case and need no DLL. Another code, or a null one
// passed on as an empty string, goes to the manager. If that fails, English stays selected and the
// result is still 0.
int LangRes_SelectLanguage(win::HWND owner, LangRes* r, const char* code) {
  if (!r) return -1;
  static const struct {
    const char* code;
    LangResTextQuery query;
  } kBuiltIn[] = {{"EN", tableText<kTextEN>}, {"JP", tableText<kTextJP>},
                  {"TC", tableText<kTextTC>}, {"SC", tableText<kTextSC>}};
  for (const auto& b : kBuiltIn)
    if (code && strcasecmp(code, b.code) == 0) {
      // The query is switched before the manager is unloaded, so it never points into a freed
      // module. A message module from an earlier selection stays loaded until the next manager
      // selection or LangRes_Release.
      r->textQuery = b.query;
      dropManager(r);
      return 0;
    }
  // The manager's text query lives in the manager: the one selected before goes with its module.
  r->textQuery = tableText<kTextEN>;
  if (r->messageModule) win::FreeLibrary(r->messageModule);
  r->messageModule = nullptr;
  dropManager(r);
  if (win::HMODULE tq = win::LoadLibrary(kManager)) {
    auto fn = reinterpret_cast<TQ_InitialMsgDllFn>(win::GetProcAddress(tq, "TQ_InitialMsgDll"));
    LangResTextQuery query = nullptr;
    // A result without a query counts as failure, since LangRes_GetString would have nothing to
    // call.
    if (fn && fn(1, 0, owner, code ? code : "", &r->messageModule, &query) && query) {
      r->textQuery = query;
      r->manager = tq;
    } else {
      win::FreeLibrary(tq);
    }
  }
  return 0;
}

win::HFONT LangRes_GetMainFont(LangRes* r) { return r && r->mainFontQuery ? r->mainFontQuery(r) : nullptr; }

win::HFONT LangRes_GetLabelFont(LangRes* r) { return r && r->labelFontQuery ? r->labelFontQuery(r) : nullptr; }

const char* LangRes_GetString(LangRes* r, int number) {
  if (!r) return nullptr;
  // English also serves before the first LangRes_SelectLanguage.
  return (r->textQuery ? r->textQuery : tableText<kTextEN>)(number);
}

// Clears the caller's pointer, so a second call with the same variable returns -1 instead of
// freeing twice.
int LangRes_Release(LangRes** pr) {
  if (!pr || !*pr) return -1;
  LangRes* r = *pr;
  if (r->resourceModule) {
    win::FreeLibrary(r->resourceModule);
  } else {
    if (r->mainFont) win::DeleteObject(r->mainFont);
    if (r->labelFont) win::DeleteObject(r->labelFont);
  }
  if (r->messageModule) win::FreeLibrary(r->messageModule);
  r->textQuery = nullptr;
  dropManager(r);
  delete r;
  *pr = nullptr;
  return 0;
}

}  // extern "C"
