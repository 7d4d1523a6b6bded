// A clean-up that runs when its scope ends, by return or by exception, so that a function with
// several ways out says its clean-up once:
//   ScopeGuard removeWork([&] { DeleteFileW(work.c_str()); });
//   ...
//   removeWork.Dismiss();  // the result is handed over: nothing to undo
// A plain C++ utility rather than a Windows interface, so the layer and the system's code share it.
#pragma once

#include <utility>

template <class CleanUp>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(CleanUp cleanUp) : cleanUp_(std::move(cleanUp)) {}
  ~ScopeGuard() {
    if (armed_) cleanUp_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  void Dismiss() { armed_ = false; }

 private:
  CleanUp cleanUp_;
  bool armed_ = true;
};
