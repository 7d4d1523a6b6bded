// Every export runs its body through Guard, so that no C++ exception leaves the library: one
// becomes the export's failure value.
#pragma once

namespace agentutil {

template <class R = bool, class F>
R Guard(F body, R failure = R{}) noexcept {
  try {
    return body();
  } catch (...) {
    return failure;
  }
}

}  // namespace agentutil
