// Stand-in for the accessibility library: an object at (10, 20) only, its child id x + y.
#include "win/oleauto.h"

using namespace win;

namespace {
int gObject = 0;
struct Point {
  LONG x, y;
};
}  // namespace

extern "C" __attribute__((visibility("default"))) HRESULT STDMETHODCALLTYPE AccessibleObjectFromPoint(Point p,
                                                                                                     void** out,
                                                                                                     VARIANT* child) {
  *out = nullptr;
  if (!child) return E_INVALIDARG;
  if (p.x != 10 || p.y != 20) return S_FALSE;
  child->vt = VT_I4;
  child->lVal = p.x + p.y;
  *out = &gObject;
  return S_OK;
}
