// For other parts of the layer: a handle object that the wait functions can wait on and that
// becomes signalled once, for good, such as the end of a thread or of a started process. Derive the
// handle's object from it and call Complete() when the thing has ended.
#pragma once

#include "platform/kernel/sync_object.h"

namespace plat {

class CompletionObject : public kern::SyncObject {
 public:
  CompletionObject() = default;
  // False when the process has run out of kernel objects; such an object never completes.
  bool valid() const { return slot() != kern::kNone; }
  void Complete();
  bool Completed();
};

}  // namespace plat
