// The object toolkit: table order, module locks, connection points and their enumerators.
#include <gtest/gtest.h>

#include "vorn/comtk.h"

using namespace win;
using vorn::com::entry;

namespace {

constexpr IID IID_ISink = {0x1E2D3C4B, 0x0001, 0x0002, {1, 2, 3, 4, 5, 6, 7, 8}};

// Smallest container with one connection point, held by value so that it shares the container's
// lifetime. Both container methods pass a one-entry table to the toolkit helpers, which do the
// enumerating and the lookup by interface id.
class Container : public IConnectionPointContainer, public ISupportErrorInfo, public vorn::com::ObjectRoot {
 public:
  // Makes the class factory answer CLASS_E_NOAGGREGATION when an outer object is given.
  static constexpr bool kAggregatable = false;
  explicit Container(vorn::com::Module* m)
      : ObjectRoot(m), point_(static_cast<IConnectionPointContainer*>(this), IID_ISink) {}
  // Lets go of the sinks still connected when the container ends; the last test sees this as their
  // counts falling back to 1.
  ~Container() override { point_.clear(); }
  // Order matters: the first entry also answers for IUnknown, so the identity pointer equals the
  // IConnectionPointContainer pointer.
  VORN_COM_INTERFACES(Container, entry<IConnectionPointContainer>(this, IID_IConnectionPointContainer),
                      entry<ISupportErrorInfo>(this, IID_ISupportErrorInfo))
  HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** out) override {
    // This table lives on the stack for the call only, so the enumerator cannot rely on the array
    // itself after returning.
    vorn::com::ConnectionPoint* p[] = {&point_};
    return vorn::com::enumConnectionPoints(p, 1, out);
  }
  HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** out) override {
    vorn::com::ConnectionPoint* p[] = {&point_};
    return vorn::com::findConnectionPoint(p, 1, riid, out);
  }
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }

 private:
  vorn::com::ConnectionPoint point_;
};

// Lives on the test's stack: the count starts at 1 for the test itself and Release never deletes,
// so refs can still be read after the container is gone. With answers false it admits only to
// IUnknown, which makes Advise refuse it.
struct Sink : IUnknown {
  explicit Sink(bool answers) : answers(answers) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown || (answers && riid == IID_ISink)) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }
  bool answers;
  ULONG refs = 1;
};

}  // namespace

TEST(Toolkit, TableOrderModuleLocksAndFactories) {
  vorn::com::Module module;
  IClassFactory* f = nullptr;
  ASSERT_EQ(vorn::com::createInstance<vorn::com::ClassFactory<Container>>(nullptr, IID_IClassFactory,
                                                                          reinterpret_cast<void**>(&f), &module),
            S_OK);
  // The factory is an object too and holds one module lock while it lives; the created container
  // adds the second.
  EXPECT_EQ(module.locks(), 1);
  // Any non-null outer object would do for the refusal; the factory is simply at hand.
  IUnknown* outer = f;
  void* p = nullptr;
  EXPECT_EQ(f->CreateInstance(outer, IID_IUnknown, &p), CLASS_E_NOAGGREGATION);
  IUnknown* u = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&u)), S_OK);
  EXPECT_EQ(module.locks(), 2);
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(u->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(&cpc)), S_OK);
  EXPECT_EQ(static_cast<void*>(u), static_cast<void*>(cpc));  // IUnknown is the first entry
  ISupportErrorInfo* sei = nullptr;
  ASSERT_EQ(u->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&sei)), S_OK);
  EXPECT_NE(static_cast<void*>(sei), static_cast<void*>(cpc));
  IUnknown* again = nullptr;
  ASSERT_EQ(sei->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
  // COM identity: asking for IUnknown through any interface must give the same pointer, even from
  // sei, whose own address differs.
  EXPECT_EQ(again, u);
  EXPECT_EQ(u->QueryInterface(IID_IDispatch, &p), E_NOINTERFACE);
  EXPECT_EQ(p, nullptr);
  again->Release();
  sei->Release();
  cpc->Release();
  // An explicit lock raises the count to 3 and does not depend on the factory's life, so the
  // module stays loaded after both objects are released.
  f->LockServer(TRUE);
  EXPECT_EQ(module.locks(), 3);
  EXPECT_EQ(u->Release(), 0u);
  EXPECT_EQ(f->Release(), 0u);
  EXPECT_EQ(module.canUnloadNow(), S_FALSE);
  // The factory is already gone, so the lock it took is given back on the module directly.
  module.unlock();
  EXPECT_EQ(module.canUnloadNow(), S_OK);
}

TEST(Toolkit, ConnectionPointCookiesAndEnumerators) {
  vorn::com::Module module;
  IConnectionPointContainer* cpc = nullptr;
  ASSERT_EQ(vorn::com::createInstance<Container>(nullptr, IID_IConnectionPointContainer,
                                                 reinterpret_cast<void**>(&cpc), &module),
            S_OK);
  IConnectionPoint* cp = nullptr;
  ASSERT_EQ(cpc->FindConnectionPoint(IID_ISink, &cp), S_OK);
  IConnectionPointContainer* back = nullptr;
  ASSERT_EQ(cp->GetConnectionPointContainer(&back), S_OK);
  EXPECT_EQ(back, cpc);
  back->Release();
  Sink refuses(false), s1(true), s2(true), s3(true);
  // A non-zero start value shows that a refused Advise resets the cookie to 0.
  DWORD c = 77;
  EXPECT_EQ(cp->Advise(&refuses, &c), CONNECT_E_CANNOTCONNECT);
  EXPECT_EQ(c, 0u);
  DWORD c1, c2, c3;
  ASSERT_EQ(cp->Advise(&s1, &c1), S_OK);
  ASSERT_EQ(cp->Advise(&s2, &c2), S_OK);
  ASSERT_EQ(cp->Advise(&s3, &c3), S_OK);
  // Packs three checks into one number: cookies 1, 2 and 3 give 100 + 20 + 3 = 123.
  EXPECT_EQ(c1 * 100 + c2 * 10 + c3, 123u);
  // Frees the middle cookie; the next Advise takes 2 again instead of moving on to 4.
  ASSERT_EQ(cp->Unadvise(2), S_OK);
  DWORD again;
  ASSERT_EQ(cp->Advise(&s2, &again), S_OK);
  EXPECT_EQ(again, 2u);

  IEnumConnections* e = nullptr;
  ASSERT_EQ(cp->EnumConnections(&e), S_OK);
  EXPECT_EQ(e->Skip(1), S_OK);
  IEnumConnections* copy = nullptr;
  ASSERT_EQ(e->Clone(&copy), S_OK);
  CONNECTDATA d;
  ULONG got;
  ASSERT_EQ(copy->Next(1, &d, &got), S_OK);
  EXPECT_EQ(d.dwCookie, 2u);  // the clone keeps the position
  // Next hands out each sink with a reference for the caller; keeping it would spoil the final
  // counts.
  d.pUnk->Release();
  // Only two connections remain after the first Skip, so asking for five runs off the end and
  // leaves nothing for the Next below. The clone has its own position and is not affected.
  EXPECT_EQ(e->Skip(5), S_FALSE);
  // The fetched count may be null when a single item is requested.
  EXPECT_EQ(e->Next(1, &d, nullptr), S_FALSE);
  ASSERT_EQ(e->Reset(), S_OK);
  ASSERT_EQ(e->Next(1, &d, nullptr), S_OK);
  EXPECT_EQ(d.dwCookie, 1u);
  d.pUnk->Release();
  EXPECT_EQ(copy->Release(), 0u);
  EXPECT_EQ(e->Release(), 0u);

  IEnumConnectionPoints* ep = nullptr;
  ASSERT_EQ(cpc->EnumConnectionPoints(&ep), S_OK);
  IConnectionPoint* found = nullptr;
  ASSERT_EQ(ep->Next(1, &found, nullptr), S_OK);
  EXPECT_EQ(found, cp);
  found->Release();
  EXPECT_EQ(ep->Release(), 0u);

  // The point is a member of the container, so this pointer must be given up before the
  // container's last Release.
  cp->Release();
  // One reference belongs to the test and one to the connection, which shows that the enumerators
  // left none behind.
  EXPECT_EQ(s1.refs, 2u);
  EXPECT_EQ(cpc->Release(), 0u);  // the container's end drops every sink
  EXPECT_EQ(s1.refs, 1u);
  EXPECT_EQ(s2.refs, 1u);
  EXPECT_EQ(s3.refs, 1u);
  EXPECT_EQ(refuses.refs, 1u);
  // The container's lock goes with it, even after connections and enumerators have come and gone.
  EXPECT_EQ(module.locks(), 0);
}
