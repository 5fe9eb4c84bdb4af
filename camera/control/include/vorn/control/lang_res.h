// The viewer control's fonts and numbered texts: built-in tables EN, TC, SC, JP, or the camera
// maker's language manager "Tonqua.dll" beside the program.
#pragma once
#include "win/gdi.h"
#include "win/message.h"
#include "win/resources.h"

extern "C" {

struct LangRes;
using LangResFontQuery = win::HFONT (*)(LangRes*);
using LangResTextQuery = const char* (*)(int);

struct LangRes {
  LangResFontQuery mainFontQuery;   // set with the built-in fonts
  LangResFontQuery labelFontQuery;
  LangResTextQuery textQuery;       // set by LangRes_SelectLanguage
  win::HMODULE resourceModule;      // from TQ_InitialResDll
  win::HMODULE messageModule;       // from TQ_InitialMsgDll
  win::HFONT mainFont;
  win::HFONT labelFont;
  win::HMODULE manager;             // Tonqua, kept while its text query is selected
};

// Tonqua's entry points.
using TQ_InitialResDllFn = unsigned char (*)(int, int, win::HWND, win::HMODULE*);
using TQ_InitialMsgDllFn = unsigned char (*)(int, int, win::HWND, const char*, win::HMODULE*, LangResTextQuery*);

// 0, or -1 when the record cannot be made (out untouched).
int LangRes_Create(win::HWND owner, LangRes** out);
// "EN", "JP", "TC", "SC" (any case) select a built-in table; other codes ask Tonqua, EN when it
// cannot answer. 0, or -1 for a null record.
int LangRes_SelectLanguage(win::HWND owner, LangRes* res, const char* code);
win::HFONT LangRes_GetMainFont(LangRes* res);
win::HFONT LangRes_GetLabelFont(LangRes* res);
// Text `number` ("" outside 0..61 for the built-in tables); null for a null record.
const char* LangRes_GetString(LangRes* res, int number);
// Frees everything and nulls *res; -1 when res or *res is null.
int LangRes_Release(LangRes** res);

}  // extern "C"
