// Scope holders for COM callers: an interface pointer released, and a BSTR freed, when they go out of
// scope.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

// An interface pointer released when it goes out of scope.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  // The slot an out parameter fills; whatever was held before is released first.
  T** out() {
    reset();
    return &p_;
  }
  LPVOID* vout() { return reinterpret_cast<LPVOID*>(out()); }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  void reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }

 private:
  T* p_ = nullptr;
};

// A string for a COM call, freed when it goes out of scope.
class ComString {
 public:
  explicit ComString(const wchar_t* text) : b_(SysAllocString(text)) {}
  ~ComString() { SysFreeString(b_); }
  ComString(const ComString&) = delete;
  ComString& operator=(const ComString&) = delete;
  // An empty text counts as a failed allocation, as the firewall's older interface has it.
  bool ok() const { return b_ != nullptr && SysStringLen(b_) > 0; }
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};
