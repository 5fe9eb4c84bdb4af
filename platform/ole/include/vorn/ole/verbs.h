// OLE verbs as values, their enumerator, and a class's registered verbs (HKCR\CLSID\{c}\Verb\<n>
// = "Name,flags,attributes", in verb order).
#pragma once
#include <string>
#include <vector>

#include "win/ole.h"

namespace vorn::ole {

struct Verb {
  win::LONG verb = 0;
  std::u16string name;
  win::DWORD flags = 0;
  win::DWORD attribs = 0;
  bool noName = false;  // a null name rather than an empty one
};

// An IEnumOLEVERB over verbs (names handed out as CoTaskMem copies); empty is allowed.
win::HRESULT createVerbEnum(std::vector<Verb> verbs, win::IEnumOLEVERB** out);
std::vector<Verb> registeredVerbs(win::REFCLSID clsid);

}  // namespace vorn::ole
