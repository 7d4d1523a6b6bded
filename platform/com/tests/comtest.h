// Test support for the COM layer: two interfaces and a class that has both, an interface holder,
// and a look at an object's reference count.
#pragma once

#include <atomic>

#include "platform/com/com.h"
#include "platform/com/object.h"

namespace comtest {

struct IAlpha : IUnknown {
  virtual int Alpha() = 0;

 protected:
  ~IAlpha() = default;
};

struct IBeta : IDispatch {
  virtual int Beta() = 0;

 protected:
  ~IBeta() = default;
};

extern const IID IID_IAlpha;
extern const IID IID_IBeta;
extern const CLSID CLSID_TwoFaces;

}  // namespace comtest

COM_INTERFACE_ID(comtest::IAlpha, comtest::IID_IAlpha)
COM_INTERFACE_ID(comtest::IBeta, comtest::IID_IBeta)

namespace comtest {

// How many objects of TwoFaces are alive.
extern std::atomic<int> liveObjects;

class TwoFaces final : public plat::com::Object<IAlpha, IBeta> {
 public:
  TwoFaces() { ++liveObjects; }
  ~TwoFaces() override { --liveObjects; }
  int Alpha() override { return 1; }
  int Beta() override { return 2; }
};

// The count an object holds now.
inline ULONG RefsOf(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// An interface pointer released at the end of the scope.
template <class T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}
  ~Ref() {
    if (p_ != nullptr) p_->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  void** out() { return reinterpret_cast<void**>(&p_); }
  T* operator->() const { return p_; }
  T* get() const { return p_; }

 private:
  T* p_ = nullptr;
};

}  // namespace comtest
