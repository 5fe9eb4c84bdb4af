// Message boxes, beeps and the open and save file dialogs. Each is put to the display backend:
// the headless driver answers by its rules and logs what was asked.
#pragma once
#include <string>

#include "win/dialog.h"

namespace win {

constexpr UINT MB_OK = 0x0000;
constexpr UINT MB_OKCANCEL = 0x0001;
constexpr UINT MB_ABORTRETRYIGNORE = 0x0002;
constexpr UINT MB_YESNOCANCEL = 0x0003;
constexpr UINT MB_YESNO = 0x0004;
constexpr UINT MB_RETRYCANCEL = 0x0005;
constexpr UINT MB_TYPEMASK = 0x000F;
constexpr UINT MB_ICONHAND = 0x0010;
constexpr UINT MB_ICONSTOP = MB_ICONHAND;
constexpr UINT MB_ICONERROR = MB_ICONHAND;
constexpr UINT MB_ICONQUESTION = 0x0020;
constexpr UINT MB_ICONEXCLAMATION = 0x0030;
constexpr UINT MB_ICONWARNING = MB_ICONEXCLAMATION;
constexpr UINT MB_ICONASTERISK = 0x0040;
constexpr UINT MB_ICONINFORMATION = MB_ICONASTERISK;
constexpr UINT MB_ICONMASK = 0x00F0;
constexpr UINT MB_DEFBUTTON1 = 0x0000;
constexpr UINT MB_DEFBUTTON2 = 0x0100;
constexpr UINT MB_DEFBUTTON3 = 0x0200;
constexpr UINT MB_DEFMASK = 0x0F00;
constexpr UINT MB_APPLMODAL = 0x0000;
constexpr UINT MB_SYSTEMMODAL = 0x1000;
constexpr UINT MB_TASKMODAL = 0x2000;
constexpr UINT MB_SETFOREGROUND = 0x10000;
constexpr UINT MB_TOPMOST = 0x40000;

// Shows a box and returns the button chosen (IDOK, IDYES, ...). A null caption is "Error".
int MessageBox(HWND owner, const char* text, const char* caption, UINT type);
// Beeps: 0xFFFFFFFF plain, or one of the MB_ICON sounds.
BOOL MessageBeep(UINT type);

// The open and save file dialogs.
constexpr DWORD OFN_READONLY = 0x00000001;
constexpr DWORD OFN_OVERWRITEPROMPT = 0x00000002;
constexpr DWORD OFN_HIDEREADONLY = 0x00000004;
constexpr DWORD OFN_NOCHANGEDIR = 0x00000008;
constexpr DWORD OFN_PATHMUSTEXIST = 0x00000800;
constexpr DWORD OFN_FILEMUSTEXIST = 0x00001000;

struct OPENFILENAME {
  DWORD lStructSize;
  HWND hwndOwner;
  const char* lpstrFilter;  // pairs of description and pattern, each ending in NUL, then NUL
  int nFilterIndex;
  char* lpstrFile;          // in: initial name; out: the chosen path
  DWORD nMaxFile;
  const char* lpstrInitialDir;
  const char* lpstrTitle;
  DWORD Flags;
  const char* lpstrDefExt;  // appended (with '.') to a chosen name without extension
};
// TRUE when a file was chosen (path in lpstrFile); FALSE when cancelled or the path does not fit.
BOOL GetOpenFileName(OPENFILENAME* ofn);
BOOL GetSaveFileName(OPENFILENAME* ofn);

}  // namespace win

namespace vorn::ui {

// A box whose text (and caption, when captionId is not 0) are strings of the resource handle;
// the log records the ids.
int MessageBoxRes(win::HWND owner, unsigned textId, unsigned captionId, win::UINT type);
// As MessageBoxRes with the text formatted from string textId; its placeholders must match
// `expected` (else the unformatted string is shown and nothing is read from the arguments).
int MessageBoxResF(win::HWND owner, unsigned textId, unsigned captionId, win::UINT type,
                   const char* expected, ...);
// A box with a literal text and the ids it was built from (e.g. an error string followed by an
// advice string), recorded in the log.
int MessageBoxIds(win::HWND owner, const std::string& text, const std::string& caption, win::UINT type,
                  unsigned textId, unsigned captionId);

}  // namespace vorn::ui
