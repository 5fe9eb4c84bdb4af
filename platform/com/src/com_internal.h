// What the COM library's files share: UTF-16/8-bit text helpers and the registry access.
#pragma once
#include <string>

#include "vorn/comtext.h"
#include "win/oleauto.h"

namespace vorn::com {

size_t u16len(const char16_t* s);

// HKCR reads and writes by a key path ("CLSID\\{...}\\InprocServer32"); "" is the key's default value.
bool classesRead(const std::string& key, const std::string& value, std::string* out);
bool classesWrite(const std::string& key, const std::string& value, const std::string& data);
bool classesDeleteTree(const std::string& key);

// The apartment state of the calling thread (0 when it has not entered COM).
int threadInitCount();

bool validVariantType(win::VARTYPE vt);
size_t plainSize(win::VARTYPE vt);
// Bytes of one element of a SAFEARRAY of vt (0: not allowed).
size_t elementSize(win::VARTYPE vt);

// Built-in classes (the component categories manager); REGDB_E_CLASSNOTREG when none.
win::HRESULT builtinClassObject(win::REFCLSID clsid, win::REFIID riid, void** ppv);

}  // namespace vorn::com
