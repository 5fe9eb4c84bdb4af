// The object toolkit: table QueryInterface, the inner unknown, connection points and their
// enumerators.
#include <algorithm>

#include "com_internal.h"
#include "vorn/comtk.h"

namespace vorn::com {
using namespace win;

// Provides the common parts of COM objects: interface lookup through an offset table, the inner
// unknown of an aggregated object, registration of event sinks, and cached type information. A
// connection point keeps its sinks in numbered slots under a mutex, and its enumerators work on
// copies of the list, so later Advise and Unadvise calls do not disturb them. The functions that
// make an enumerator first take a reference for each item and then hand these over with the list.
// The enumerator releases them in its destructor; if it cannot be created, the function that took
// them gives them back.
HRESULT tableQueryInterface(void* self, const QIEntry* table, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  const QIEntry* hit = nullptr;
  if (riid == IID_IUnknown) {
    // COM identity needs the same IUnknown pointer on every query, so the first row of the table
    // answers, whatever interface it names.
    hit = table;
  } else {
    for (const QIEntry* e = table; e->iid; ++e)
      if (*e->iid == riid) {
        hit = e;
        break;
      }
  }
  // In an empty table the first row is the terminator, and a query for IUnknown then ends here
  // through its null iid.
  if (!hit || !hit->iid) return E_NOINTERFACE;
  auto* unk = reinterpret_cast<IUnknown*>(static_cast<char*>(self) + hit->offset);
  unk->AddRef();
  *ppv = unk;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ObjectRoot::Inner::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // The inner unknown answers IUnknown itself when aggregated, so the outer object can tell it
  // from the interfaces that delegate.
  if (self->outer_ && riid == IID_IUnknown) {
    AddRef();
    *ppv = static_cast<IUnknown*>(this);
    return S_OK;
  }
  return self->internalQueryInterface(riid, ppv);
}

namespace {

// A snapshot enumerator: the items are held with a reference each.
template <class Enum, class Item, const IID* Iid>
class SnapshotEnum : public Enum, public ObjectRoot {
 public:
  static constexpr bool kAggregatable = false;
  // Takes over one reference per item that the creator has already added. Nothing is added here,
  // yet the destructor releases them all.
  explicit SnapshotEnum(std::vector<Item> items) : ObjectRoot(nullptr), items_(std::move(items)) {}
  ~SnapshotEnum() override {
    for (auto& i : items_) unkOf(i)->Release();
  }
  VORN_COM_INTERFACES(SnapshotEnum, entry<Enum>(this, *Iid))
  HRESULT STDMETHODCALLTYPE Next(ULONG count, Item* out, ULONG* fetched) override {
    // fetched may be null when at most one item is asked for, because S_OK or S_FALSE then already
    // tells whether it was delivered.
    if (!out || (count > 1 && !fetched)) return E_POINTER;
    ULONG n = 0;
    for (; n < count && pos_ < items_.size(); ++n, ++pos_) {
      out[n] = items_[pos_];
      // The caller gets a reference of its own; the snapshot keeps the one it holds for Reset and
      // Clone.
      unkOf(out[n])->AddRef();
    }
    if (fetched) *fetched = n;
    return n == count ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Skip(ULONG count) override {
    size_t left = items_.size() - pos_;
    // Clamping keeps pos_ within the list, so the subtraction above cannot wrap. With 3 items and
    // pos_ at 1, Skip(5) moves to 3 and returns S_FALSE.
    pos_ += std::min<size_t>(left, count);
    return count <= left ? S_OK : S_FALSE;
  }
  HRESULT STDMETHODCALLTYPE Reset() override {
    pos_ = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clone(Enum** copy) override {
    if (!copy) return E_POINTER;
    // The copy adopts references just as this object did, so they are added before it is created
    // and taken back if that fails.
    for (auto& i : items_) unkOf(i)->AddRef();
    HRESULT hr = createInstance<SnapshotEnum>(nullptr, *Iid, reinterpret_cast<void**>(copy), items_);
    if (FAILED(hr)) {
      for (auto& i : items_) unkOf(i)->Release();
      return hr;
    }
    // A new enumerator starts at 0, but a clone has to continue from the same item as its source.
    static_cast<SnapshotEnum*>(*copy)->pos_ = pos_;
    return S_OK;
  }

 private:
  static IUnknown* unkOf(const CONNECTDATA& d) { return d.pUnk; }
  static IUnknown* unkOf(IConnectionPoint* p) { return p; }
  std::vector<Item> items_;
  size_t pos_ = 0;
};
using EnumConnectionsImpl = SnapshotEnum<IEnumConnections, CONNECTDATA, &IID_IEnumConnections>;
using EnumPointsImpl = SnapshotEnum<IEnumConnectionPoints, IConnectionPoint*, &IID_IEnumConnectionPoints>;

}  // namespace

ConnectionPoint::~ConnectionPoint() { clear(); }

HRESULT STDMETHODCALLTYPE ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
    AddRef();
    *ppv = static_cast<IConnectionPoint*>(this);
    return S_OK;
  }
  return E_NOINTERFACE;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (!iid) return E_POINTER;
  *iid = iid_;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** c) {
  if (!c) return E_POINTER;
  container_->AddRef();
  *c = container_;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (!cookie) return E_POINTER;
  *cookie = 0;
  if (!sink) return E_POINTER;
  IUnknown* s = nullptr;
  // The sink's own code runs in this query, so it is made before the lock is taken. The reference
  // it returns is the one the slot keeps.
  if (FAILED(sink->QueryInterface(iid_, reinterpret_cast<void**>(&s))) || !s) return CONNECT_E_CANNOTCONNECT;
  std::lock_guard<std::mutex> g(lock_);
  auto it = std::find(slots_.begin(), slots_.end(), nullptr);
  // The lowest empty slot is reused, so cookies are recycled: with cookies 1 and 3 in use, the
  // next Advise returns 2.
  if (it == slots_.end()) it = slots_.insert(slots_.end(), nullptr);
  *it = s;
  *cookie = static_cast<DWORD>(it - slots_.begin()) + 1;
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Unadvise(DWORD cookie) {
  IUnknown* s = nullptr;
  {
    std::lock_guard<std::mutex> g(lock_);
    // A cookie is the slot index plus one, which leaves 0 free to mean no connection. The range
    // check comes first because the vector shrinks when trailing slots empty.
    if (cookie == 0 || cookie > slots_.size() || !slots_[cookie - 1]) return CONNECT_E_NOCONNECTION;
    s = slots_[cookie - 1];
    slots_[cookie - 1] = nullptr;
    while (!slots_.empty() && !slots_.back()) slots_.pop_back();
  }
  // Released after the lock is dropped, since the sink may call back into this connection point
  // and std::mutex is not recursive.
  s->Release();
  return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::EnumConnections(IEnumConnections** out) {
  if (!out) return E_POINTER;
  std::vector<CONNECTDATA> items;
  {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; i < slots_.size(); ++i)
      if (slots_[i]) {
        slots_[i]->AddRef();
        items.push_back({slots_[i], static_cast<DWORD>(i + 1)});
      }
  }
  HRESULT hr = createInstance<EnumConnectionsImpl>(nullptr, IID_IEnumConnections, reinterpret_cast<void**>(out), items);
  if (FAILED(hr))
    for (auto& i : items) i.pUnk->Release();
  return hr;
}

std::vector<IUnknown*> ConnectionPoint::sinks() {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<IUnknown*> r;
  for (IUnknown* s : slots_)
    if (s) {
      // Each sink returned carries a reference that the caller must release. It keeps the sink
      // alive if Unadvise runs while the caller is still notifying.
      s->AddRef();
      r.push_back(s);
    }
  return r;
}

void ConnectionPoint::clear() {
  std::vector<IUnknown*> old;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Swapping the slots out under the lock allows the releases below to run without it, for the
    // same reason as in Unadvise.
    old.swap(slots_);
  }
  for (IUnknown* s : old)
    if (s) s->Release();
}

HRESULT findConnectionPoint(ConnectionPoint* const* points, size_t count, REFIID riid, IConnectionPoint** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  for (size_t i = 0; i < count; ++i)
    if (points[i]->iid() == riid) {
      points[i]->AddRef();
      *out = points[i];
      return S_OK;
    }
  return CONNECT_E_NOCONNECTION;
}

HRESULT enumConnectionPoints(ConnectionPoint* const* points, size_t count, IEnumConnectionPoints** out) {
  if (!out) return E_POINTER;
  std::vector<IConnectionPoint*> items;
  for (size_t i = 0; i < count; ++i) {
    points[i]->AddRef();
    items.push_back(points[i]);
  }
  HRESULT hr = createInstance<EnumPointsImpl>(nullptr, IID_IEnumConnectionPoints, reinterpret_cast<void**>(out), items);
  if (FAILED(hr))
    for (auto* p : items) p->Release();
  return hr;
}

HRESULT TypeInfoCache::get(REFGUID guid, ITypeInfo** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  // Held through loading, so concurrent first calls load the library once. A failure leaves lib_
  // null, and the next call tries again.
  std::lock_guard<std::mutex> held(lock_);
  if (!lib_) {
    HRESULT hr = LoadRegTypeLib(libid_, major_, minor_, LOCALE_USER_DEFAULT, &lib_);
    if (FAILED(hr)) {
      // The library this module carries in its own file.
      std::string self = modulePathOf(reinterpret_cast<const void*>(this));
      std::u16string path = toU16(self);
      // When the fallback fails as well, the caller sees the error of the registry lookup, not
      // that of the file.
      if (self.empty() || FAILED(LoadTypeLib(path.c_str(), &lib_))) return hr;
    }
  }
  return lib_->GetTypeInfoOfGuid(guid, out);
}

}  // namespace vorn::com
