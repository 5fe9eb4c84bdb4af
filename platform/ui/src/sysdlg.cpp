// The layer's own dialogs for a real display: the message box (caption, icon, text, the buttons
// of its type, keys as Win32 boxes take them) and the open and save file dialogs (a folder list,
// the files the filter lets through, a name field). Built from templates in memory.
#include <fnmatch.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "paint_internal.h"
#include "vorn/ui/display.h"
#include "ui_internal.h"
#include "win/gdi.h"
#include "win/msgbox.h"

namespace vorn::ui::detail {

namespace {

using namespace win;
namespace fs = std::filesystem;

// Shows a message box and an open/save file chooser as modal dialogs, each laid out in code and
// run by runModal. Each run keeps its state in a struct on the stack of the Run function; its
// address travels as the creation parameter, is stored under DWLP_USER by WM_INITDIALOG and is
// read back for later messages. The message box is sized from its measured text and ends with a
// button id. In the file chooser, commands lead to enter, which changes the folder, or to accept,
// which judges a name; both refresh the lists through fill, and accept leaves the chosen path in
// the state. The screen size is shared between runs and is atomic, so another thread may set it.
std::atomic<int> gScreenW{0}, gScreenH{0};

rc::ControlTemplate control(const char* kind, int id, int x, int y, int w, int h, std::string text,
                            uint32_t flags = 0) {
  rc::ControlTemplate c;
  c.kind = kind;
  c.id = id;
  c.x = x, c.y = y, c.w = w, c.h = h;
  c.text = std::move(text);
  c.flags = flags;
  return c;
}

// Without an owner the layer's dialogs open centred on the screen.
void centreOnScreen(rc::DialogTemplate& t) {
  int sw = gScreenW.load(), sh = gScreenH.load();
  // Both sizes are 0 until setScreenSize is called; the template then keeps the position it has.
  if (sw <= 0 || sh <= 0) return;
  // A 520 wide dialog on a 1024 wide screen opens at 252. One larger than the screen would get a
  // negative position, so it starts at 0 and its top left corner stays visible.
  t.x = std::max(0, (sw - t.w) / 2);
  t.y = std::max(0, (sh - t.h) / 2);
}

// Text size in the dialog font, wrapped at maxWidth.
SIZE measure(const std::string& text, int maxWidth) {
  // The dialog does not exist yet when its size is worked out, so a memory DC stands in for its
  // own.
  HDC dc = CreateCompatibleDC(nullptr);
  SelectObject(dc, gdi::dialogFont());
  RECT r{0, 0, maxWidth, 0};
  // DT_CALCRECT draws nothing and sets r to the extent of the wrapped text. DT_NOPREFIX measures
  // an ampersand as a plain character.
  DrawText(dc, text.c_str(), int(text.size()), &r, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX);
  DeleteDC(dc);
  return SIZE{r.right - r.left, r.bottom - r.top};
}

// --- Message box -------------------------------------------------------------------------

constexpr int kBoxText = 0xFFFF;
constexpr int kIconSize = 32;
constexpr int kButtonW = 88, kButtonH = 26, kButtonGap = 8, kMargin = 16;
constexpr COLORREF kBoxWhite = 0xFFFFFF;

// Filled by RunMessageBoxDialog before the dialog is created, and alive until runModal returns.
// bandTop and icon are in the dialog's client coordinates, since WM_PAINT draws with them
// directly.
struct BoxState {
  UINT type = 0;
  std::vector<int> buttons;
  int defId = IDOK;
  int bandTop = 0;  // where the button band begins
  RECT icon{};
};

// The order is the order on screen, left to right. MB_OK and unknown types both give a single OK
// button.
std::vector<int> boxButtons(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE: return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL: return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO: return {IDYES, IDNO};
    case MB_RETRYCANCEL: return {IDRETRY, IDCANCEL};
    default: return {IDOK};
  }
}

// The ampersand marks the mnemonic letter. IDOK has no case of its own and takes the default.
const char* buttonText(int id) {
  switch (id) {
    case IDCANCEL: return "Cancel";
    case IDABORT: return "&Abort";
    case IDRETRY: return "&Retry";
    case IDIGNORE: return "&Ignore";
    case IDYES: return "&Yes";
    case IDNO: return "&No";
    default: return "OK";
  }
}

void fillCircle(HDC dc, RECT r, COLORREF c) {
  HBRUSH b = CreateSolidBrush(c);
  // The null pen leaves out the outline, so the disc has one colour. The old objects go back into
  // the DC before the brush is deleted, as GDI does not delete a selected object.
  HGDIOBJ ob = SelectObject(dc, b), op = SelectObject(dc, GetStockObject(NULL_PEN));
  Ellipse(dc, r.left, r.top, r.right, r.bottom);
  SelectObject(dc, ob);
  SelectObject(dc, op);
  DeleteObject(b);
}

void glyph(HDC dc, RECT r, const char* s, COLORREF c) {
  // A negative height asks for 22 pixels of character height, without the internal leading a
  // positive value would include.
  HFONT f = CreateFont(-22, 0, 0, 0, FW_BOLD, 0, 0, 0, 0, 0, 0, 0, 0, "Arial");
  HGDIOBJ old = SelectObject(dc, f);
  SetTextColor(dc, c);
  SetBkMode(dc, TRANSPARENT);
  DrawText(dc, s, int(std::strlen(s)), &r, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
  SelectObject(dc, old);
  DeleteObject(f);
}

// The icon of MB_ICONHAND (red, a cross), MB_ICONQUESTION (blue, "?"), MB_ICONEXCLAMATION
// (yellow triangle, "!") and MB_ICONASTERISK (blue, "i").
void drawIcon(HDC dc, RECT r, UINT icon) {
  switch (icon) {
    case MB_ICONHAND: {
      // COLORREF is laid out as 0x00BBGGRR: here red is D0 and green and blue are 28. Written in
      // the usual RGB order the disc would come out blue.
      fillCircle(dc, r, 0x2828D0);
      HPEN p = CreatePen(PS_SOLID, 4, 0xFFFFFF);
      HGDIOBJ op = SelectObject(dc, p);
      // The arms of the cross stay 10 pixels inside the disc: in a 32 pixel icon they run from 10
      // to 22.
      int m = 10;
      MoveToEx(dc, r.left + m, r.top + m, nullptr);
      LineTo(dc, r.right - m, r.bottom - m);
      MoveToEx(dc, r.right - m, r.top + m, nullptr);
      LineTo(dc, r.left + m, r.bottom - m);
      SelectObject(dc, op);
      DeleteObject(p);
      break;
    }
    case MB_ICONQUESTION:
      fillCircle(dc, r, 0xC06A1E);
      glyph(dc, r, "?", 0xFFFFFF);
      break;
    case MB_ICONEXCLAMATION: {
      int w = r.right - r.left, h = r.bottom - r.top;
      HBRUSH b = CreateSolidBrush(0x00C8F0);
      for (int y = 0; y < h; ++y) {
        // The triangle is filled row by row and widens downwards. For a 32 by 32 icon, half is 0
        // in the first row, a tip 1 pixel wide, and 16 in the last. The 1 added to the right edge
        // is the centre column, since the right side of a RECT is exclusive.
        int half = (w * (y + 1)) / (2 * h);
        RECT row{r.left + w / 2 - half, r.top + y, r.left + w / 2 + half + 1, r.top + y + 1};
        FillRect(dc, &row, b);
      }
      DeleteObject(b);
      // Moved down 6 pixels at the top so that the mark is centred in the wider part of the
      // triangle.
      glyph(dc, RECT{r.left, r.top + 6, r.right, r.bottom}, "!", 0x000000);
      break;
    }
    case MB_ICONASTERISK:
      fillCircle(dc, r, 0xC06A1E);
      glyph(dc, r, "i", 0xFFFFFF);
      break;
    default:
      break;
  }
}

// WM_COMMAND and WM_PAINT use the state without a null check, so WM_INITDIALOG has to come before
// them.
INT_PTR BoxProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  auto* st = reinterpret_cast<BoxState*>(GetWindowLongPtr(h, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtr(h, DWLP_USER, l);
      st = reinterpret_cast<BoxState*>(l);
      // The default id serves Enter, the focus serves the space bar; both are put on the same
      // button. Returning FALSE tells the dialog code to leave the focus where it was just set.
      SendMessage(h, DM_SETDEFID, WPARAM(st->defId), 0);
      SetFocus(GetDlgItem(h, st->defId));
      return FALSE;
    case WM_COMMAND: {
      int id = LOWORD(uintptr_t(w));
      // Commands are checked against the buttons the box really has, so an id from elsewhere
      // cannot become the answer.
      bool offered = std::find(st->buttons.begin(), st->buttons.end(), id) != st->buttons.end();
      // Escape and the close box: Cancel where the box has one, OK in a box of OK alone, else
      // nothing (a Yes/No box wants an answer).
      if (id == IDCANCEL && !offered) {
        if (st->buttons.size() == 1 && st->buttons[0] == IDOK) EndDialog(h, IDOK);
        return TRUE;
      }
      if (offered) EndDialog(h, id);
      return TRUE;
    }
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(h, &ps);
      // White ends at bandTop; the button band below keeps the dialog's own background.
      RECT top{0, 0, ps.rcPaint.right, st->bandTop};
      HBRUSH white = CreateSolidBrush(kBoxWhite);
      FillRect(dc, &top, white);
      DeleteObject(white);
      // Draws nothing for a type without an icon, so the rectangle may be passed in any case.
      drawIcon(dc, st->icon, st->type & MB_ICONMASK);
      EndPaint(h, &ps);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

// --- File dialog -------------------------------------------------------------------------

constexpr int kDirLabel = 1101, kDirPath = filedlg::kPath, kFolders = filedlg::kFolders, kFiles = filedlg::kFiles,
              kNameLabel = 1105, kName = filedlg::kName, kTypeLabel = 1107, kType = filedlg::kType;

// req is borrowed from the caller of RunFileDialog and has to outlive the dialog. filters has the
// order of the rows in the type box. An empty result means no file was accepted.
struct FileState {
  const FileDialogRequest* req = nullptr;
  fs::path dir;
  std::vector<std::pair<std::string, std::string>> filters;  // description, patterns
  std::string pattern;  // typed in the name field: replaces the filter's
  std::string result;
};

// Looks for the star and the question mark alone. A name with square brackets typed by the user is
// taken as a file name, although fnmatch would read brackets as a pattern.
bool hasWildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// Takes a list such as "*.cpp; *.h" and is true when one of its patterns fits, whatever the case
// of the letters. Blanks around a pattern are dropped and empty pieces match nothing, so an empty
// list lets no file through.
bool matches(const std::string& name, const std::string& patterns) {
  size_t s = 0;
  // The end position itself is still allowed, so a last empty piece is seen once; s then becomes
  // size + 1 and the loop ends.
  while (s <= patterns.size()) {
    size_t e = patterns.find(';', s);
    if (e == std::string::npos) e = patterns.size();
    std::string p = patterns.substr(s, e - s);
    while (!p.empty() && p.front() == ' ') p.erase(p.begin());
    while (!p.empty() && p.back() == ' ') p.pop_back();
    // In Win32 filters "*.*" means all files. fnmatch would insist on a dot and leave out a name
    // such as Makefile.
    if (p == "*.*") p = "*";
    if (!p.empty() && ::fnmatch(p.c_str(), name.c_str(), FNM_CASEFOLD) == 0) return true;
    s = e + 1;
  }
  return false;
}

// Names that differ only in case count as equal here, so their order among themselves is not
// fixed.
bool lessNoCase(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](char x, char y) { return std::tolower(x) < std::tolower(y); });
}

// A pattern typed by the user wins over the type box. The box's row number doubles as the index
// into filters; with no row chosen it is negative and all files are shown.
std::string currentPatterns(HWND h, const FileState& st) {
  if (!st.pattern.empty()) return st.pattern;
  int i = int(SendDlgItemMessage(h, kType, CB_GETCURSEL, 0, 0));
  if (i >= 0 && size_t(i) < st.filters.size()) return st.filters[size_t(i)].second;
  return "*";
}

// Reads the folder again and refills both lists, so it has to be called after each change of dir,
// of the typed pattern or of the chosen type.
void fill(HWND h, FileState& st) {
  SetDlgItemText(h, kDirPath, st.dir.string().c_str());
  std::vector<std::string> folders, files;
  std::error_code ec;
  std::string pats = currentPatterns(h, st);
  // The error_code forms report failure without throwing. A folder that cannot be read leaves the
  // lists empty, and an error midway keeps the names read so far.
  for (fs::directory_iterator it(st.dir, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // Names with a leading dot are left out, folders as well as files.
    if (name.empty() || name[0] == '.') continue;
    std::error_code e2;
    // The filter is applied to files alone, so folders stay reachable under any pattern. Both
    // tests follow symbolic links; sockets, devices and broken links land in neither list.
    if (it->is_directory(e2)) folders.push_back(name);
    else if (it->is_regular_file(e2) && matches(name, pats)) files.push_back(name);
  }
  std::sort(folders.begin(), folders.end(), lessNoCase);
  std::sort(files.begin(), files.end(), lessNoCase);
  // Added after sorting so that it stays the first row, and left out at the root, which has no
  // folder above it.
  if (st.dir.has_parent_path() && st.dir != st.dir.root_path()) folders.insert(folders.begin(), "..");
  SendDlgItemMessage(h, kFolders, LB_RESETCONTENT, 0, 0);
  for (auto& f : folders) SendDlgItemMessage(h, kFolders, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.c_str()));
  SendDlgItemMessage(h, kFiles, LB_RESETCONTENT, 0, 0);
  for (auto& f : files) SendDlgItemMessage(h, kFiles, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.c_str()));
}

// Moves to another folder, or leaves folder and lists as they are when the target cannot be
// resolved or is no folder. Canonical form removes the ".." row's text: /home/a/.. is stored as
// /home, so going up repeatedly does not lengthen the path.
void enter(HWND h, FileState& st, const fs::path& to) {
  std::error_code ec;
  fs::path c = fs::weakly_canonical(to, ec);
  if (ec || !fs::is_directory(c, ec)) return;
  st.dir = c;
  fill(h, st);
}

std::string itemText(HWND h, int id, int index) {
  LRESULT n = SendDlgItemMessage(h, id, LB_GETTEXTLEN, WPARAM(index), 0);
  if (n < 0) return {};
  // LB_GETTEXTLEN does not count the terminating zero but LB_GETTEXT writes it, so the buffer has
  // one byte more and is cut back afterwards.
  std::string s(size_t(n) + 1, '\0');
  SendDlgItemMessage(h, id, LB_GETTEXT, WPARAM(index), reinterpret_cast<LPARAM>(s.data()));
  s.resize(size_t(n));
  return s;
}

// Returns the name without blanks or tabs at either end; a field of blanks therefore counts as
// empty in accept. The buffer takes up to 4095 bytes of text.
std::string nameField(HWND h) {
  char buf[4096] = {};
  GetDlgItemText(h, kName, buf, sizeof buf);
  std::string s = buf;
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.erase(s.begin());
  return s;
}

// OK with the name typed or chosen: a pattern filters, a folder is entered, a file ends the
// dialog once the caller's flags are satisfied.
void accept(HWND h, FileState& st, const std::string& typed) {
  const FileDialogRequest& r = *st.req;
  if (typed.empty()) {
    MessageBeep(0xFFFFFFFF);
    return;
  }
  // A wildcard together with a slash is not taken as a pattern and goes on as a path. The pattern
  // stays in force until another type is chosen.
  if (hasWildcard(typed) && typed.find('/') == std::string::npos) {
    st.pattern = typed;
    SetDlgItemText(h, kName, "");
    fill(h, st);
    return;
  }
  // The folder test comes before the default extension is added: typing "docs" enters the folder
  // docs and does not become docs.txt.
  fs::path p = typed[0] == '/' ? fs::path(typed) : st.dir / typed;
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    SetDlgItemText(h, kName, "");
    enter(h, st, p);
    return;
  }
  // Normalised as text, without looking at the disk, so it also works for a file yet to be saved:
  // ../b/x in /home/a gives /home/b/x.
  std::string path = p.lexically_normal().string();
  std::string base = p.filename().string();
  // Added when the name has no dot at all. With "txt", report becomes report.txt while report.v2
  // stays as typed.
  if (!r.defExt.empty() && base.find('.') == std::string::npos) path += "." + r.defExt;
  const std::string caption = r.title.empty() ? (r.save ? "Save As" : "Open") : r.title;
  // Tested with the extension in place, so the checks and questions below concern the very path
  // that is returned.
  bool exists = fs::exists(path, ec);
  // The folder is checked first, so a wrong folder is not reported as a missing file. Each failed
  // check returns with the dialog still open and the typed name still in its field.
  if ((r.flags & OFN_PATHMUSTEXIST) && !fs::is_directory(fs::path(path).parent_path(), ec)) {
    MessageBox(h, (path + "\nThe folder does not exist.\nCheck the path and try again.").c_str(), caption.c_str(),
               MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  if (!r.save && (r.flags & OFN_FILEMUSTEXIST) && !exists) {
    MessageBox(h, (path + "\nFile not found.\nCheck the file name and try again.").c_str(), caption.c_str(),
               MB_OK | MB_ICONEXCLAMATION);
    return;
  }
  // MB_DEFBUTTON2 puts the default on No, so pressing Enter does not replace the file. Any answer
  // but Yes goes back to the dialog.
  if (r.save && (r.flags & OFN_OVERWRITEPROMPT) && exists &&
      MessageBox(h, (path + " already exists.\nDo you want to replace it?").c_str(), "Confirm Save As",
                 MB_YESNO | MB_ICONEXCLAMATION | MB_DEFBUTTON2) != IDYES)
    return;
  // RunFileDialog needs both the IDOK result and a path that is not empty, so the path is stored
  // before the dialog ends.
  st.result = path;
  EndDialog(h, IDOK);
}

INT_PTR FileProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  auto* st = reinterpret_cast<FileState*>(GetWindowLongPtr(h, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG: {
      SetWindowLongPtr(h, DWLP_USER, l);
      st = reinterpret_cast<FileState*>(l);
      // The types are added and the first one selected before fill, which asks the type box for
      // its patterns.
      for (auto& f : st->filters)
        SendDlgItemMessage(h, kType, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.first.c_str()));
      SendDlgItemMessage(h, kType, CB_SETCURSEL, 0, 0);
      fill(h, *st);
      SetFocus(GetDlgItem(h, kName));
      return FALSE;
    }
    case WM_COMMAND: {
      int id = LOWORD(uintptr_t(w));
      WORD code = HIWORD(uintptr_t(w));
      if (id == kFolders && code == LBN_DBLCLK) {
        int i = int(SendDlgItemMessage(h, kFolders, LB_GETCURSEL, 0, 0));
        if (i >= 0) enter(h, *st, st->dir / itemText(h, kFolders, i));
      } else if (id == kFiles && (code == LBN_SELCHANGE || code == LBN_DBLCLK)) {
        int i = int(SendDlgItemMessage(h, kFiles, LB_GETCURSEL, 0, 0));
        if (i >= 0) {
          // One click copies the name into the field; a double click also accepts it at once, as
          // if OK had been pressed.
          std::string name = itemText(h, kFiles, i);
          SetDlgItemText(h, kName, name.c_str());
          if (code == LBN_DBLCLK) accept(h, *st, name);
        }
      } else if (id == kType && code == CBN_SELCHANGE) {
        // Without this the typed pattern would go on winning over the type just chosen.
        st->pattern.clear();
        fill(h, *st);
      } else if (id == IDOK) {
        // Enter in the folder list opens the folder chosen there.
        int i = int(SendDlgItemMessage(h, kFolders, LB_GETCURSEL, 0, 0));
        // The focus is checked because a folder stays selected after the user has moved on to the
        // name field, where Enter means the name.
        if (GetFocus() == GetDlgItem(h, kFolders) && i >= 0) enter(h, *st, st->dir / itemText(h, kFolders, i));
        else accept(h, *st, nameField(h));
      } else if (id == IDCANCEL) {
        EndDialog(h, IDCANCEL);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

}  // namespace

void setScreenSize(int width, int height) {
  gScreenW = width;
  gScreenH = height;
}

// Recognises a box by its dialog procedure. A handle that belongs to no dialog gives false.
bool IsMessageBoxDialog(HWND hwnd) {
  auto d = dialogOf(hwnd);
  return d && d->proc == BoxProc;
}

int RunMessageBoxDialog(const MessageBoxRequest& req) {
  BoxState st;
  st.type = req.type;
  st.buttons = boxButtons(req.type);
  st.defId = DefaultBoxAnswer(req.type);
  // Icon values above MB_ICONASTERISK have no drawing in drawIcon, so no room is kept for them.
  const bool icon = (req.type & MB_ICONMASK) != 0 && (req.type & MB_ICONMASK) <= MB_ICONASTERISK;
  // Empty text is measured as a blank, which gives the box the height of one line.
  SIZE text = measure(req.text.empty() ? " " : req.text, 420);
  const int iconW = icon ? kIconSize + 14 : 0;
  const int contentH = std::max<int>(text.cy, icon ? kIconSize : 0);
  const int n = int(st.buttons.size());
  const int buttonsW = n * kButtonW + (n - 1) * kButtonGap;
  // The widest need wins. Text 100 wide without an icon needs 144 and a lone OK button 120, so the
  // minimum of 260 holds; Yes, No and Cancel need 280 + 32 = 312.
  const int width = std::max({kMargin + iconW + int(text.cx) + 4 + kMargin + 8, buttonsW + 2 * kMargin, 260});
  st.bandTop = kMargin + contentH + kMargin;
  const int height = st.bandTop + kButtonH + 2 * 11;
  st.icon = RECT{kMargin, kMargin + (contentH - kIconSize) / 2, kMargin + kIconSize,
                 kMargin + (contentH - kIconSize) / 2 + kIconSize};

  rc::DialogTemplate t;
  t.caption = req.caption;
  t.w = width;
  t.h = height;
  auto label = control("label", kBoxText, kMargin + iconW, kMargin + (contentH - int(text.cy)) / 2, int(text.cx) + 4,
                       int(text.cy) + 2, req.text);
  // The label paints its own background, so it needs the white that BoxProc paints behind it.
  label.props.emplace_back("back", std::to_string(kBoxWhite));
  t.controls.push_back(label);
  // The row of buttons ends at the right margin: a single OK in a box 260 wide starts at 260 - 16
  // - 88 = 156.
  int x = width - kMargin - buttonsW;
  for (int id : st.buttons) {
    t.controls.push_back(control("button", id, x, st.bandTop + 11, kButtonW, kButtonH, buttonText(id),
                                 id == st.defId ? uint32_t(rc::kFlagDefault) : 0u));
    x += kButtonW + kButtonGap;
  }
  // The owner is the top-level window of the one given; a task-modal box without one disables
  // every dialog of the thread.
  HWND owner = topLevelOf(req.owner);
  if (!owner) centreOnScreen(t);
  // Records the windows disabled here, so that those already disabled stay so afterwards. This has
  // to run before the box is created, or the box could be among the dialogs it disables.
  std::vector<HWND> disabled;
  if (!owner && (req.type & MB_TASKMODAL)) {
    for (auto& d : threadDialogs())
      if (d->hwnd && IsWindowVisible(d->hwnd) && IsWindowEnabled(d->hwnd)) {
        EnableWindow(d->hwnd, FALSE);
        disabled.push_back(d->hwnd);
      }
  }
  INT_PTR r = runModal(createDialogFrom(t, nullptr, owner, BoxProc, reinterpret_cast<LPARAM>(&st), true),
                       owner);
  // A dialog may have been destroyed while the box was open, so each handle is checked again.
  for (HWND d : disabled)
    if (IsWindow(d)) EnableWindow(d, TRUE);
  // A quit ended the loop: the default button, as the plain backend answers.
  return r > 0 ? int(r) : st.defId;
}

// Returns true and writes path when a file was accepted. On Cancel or a quit path keeps its old
// value.
bool RunFileDialog(const FileDialogRequest& req, std::string& path) {
  FileState st;
  st.req = &req;
  // Filters: description|pattern pairs; an initial name with wildcards filters when none is given.
  std::string initialName = req.initialName;
  {
    std::vector<std::string> parts;
    size_t s = 0;
    while (!req.filter.empty() && s <= req.filter.size()) {
      size_t e = req.filter.find('|', s);
      if (e == std::string::npos) e = req.filter.size();
      parts.push_back(req.filter.substr(s, e - s));
      s = e + 1;
    }
    // Takes whole pairs: "Text|*.txt|" splits into three parts and gives one filter, the last part
    // having no partner.
    for (size_t i = 0; i + 1 < parts.size(); i += 2) st.filters.emplace_back(parts[i], parts[i + 1]);
  }
  std::error_code ec;
  fs::path dir = req.initialDir.empty() ? fs::current_path(ec) : fs::path(req.initialDir);
  if (hasWildcard(initialName)) {
    fs::path p(initialName);
    if (p.has_parent_path()) dir = p.is_absolute() ? p.parent_path() : dir / p.parent_path();
    if (st.filters.empty()) st.filters.emplace_back(p.filename().string(), p.filename().string());
    else st.pattern = p.filename().string();
    initialName.clear();
  } else if (!initialName.empty()) {
    fs::path p(initialName);
    if (p.has_parent_path()) {
      dir = p.is_absolute() ? p.parent_path() : dir / p.parent_path();
      initialName = p.filename().string();
    }
  }
  if (st.filters.empty()) st.filters.emplace_back("All files (*)", "*");
  fs::path canon = fs::weakly_canonical(dir, ec);
  // weakly_canonical accepts a path whose end does not exist, so the folder is tested separately;
  // if that fails the dialog starts in the current directory.
  st.dir = !ec && fs::is_directory(canon, ec) ? canon : fs::current_path(ec);

  rc::DialogTemplate t;
  t.caption = req.title.empty() ? (req.save ? "Save As" : "Open") : req.title;
  t.w = 520;
  t.h = 352;
  t.controls.push_back(control("label", kDirLabel, 12, 14, 70, 20, req.save ? "Save in:" : "Look in:"));
  t.controls.push_back(control("label", kDirPath, 84, 14, 424, 20, ""));
  t.controls.push_back(control("listbox", kFolders, 12, 40, 180, 230, ""));
  t.controls.push_back(control("listbox", kFiles, 200, 40, 308, 230, ""));
  t.controls.push_back(control("label", kNameLabel, 12, 284, 90, 20, "File name:"));
  t.controls.push_back(control("textinput", kName, 104, 280, 300, 24, initialName));
  t.controls.push_back(control("label", kTypeLabel, 12, 316, 90, 20, "Files of type:"));
  t.controls.push_back(control("combobox", kType, 104, 312, 300, 24, ""));
  t.controls.push_back(control("button", IDOK, 416, 279, 92, 26, req.save ? "&Save" : "&Open", rc::kFlagDefault));
  t.controls.push_back(control("button", IDCANCEL, 416, 311, 92, 26, "Cancel"));
  HWND owner = topLevelOf(req.owner);
  if (!owner) centreOnScreen(t);
  INT_PTR r = runModal(createDialogFrom(t, nullptr, owner, FileProc, reinterpret_cast<LPARAM>(&st), true), owner);
  if (r != IDOK || st.result.empty()) return false;
  path = st.result;
  return true;
}

}  // namespace vorn::ui::detail
