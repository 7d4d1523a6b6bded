// A module that offers one class: loading it registers the class, unloading it withdraws it.
#include "platform/com/object.h"
#include "platform/com/tests/testclass.h"

COM_INTERFACE_ID(ITestCounter, IID_ITestCounter)

namespace {

class Counter final : public plat::com::Object<ITestCounter> {
 public:
  LONG Next() override { return ++count_; }

 private:
  LONG count_ = 0;
};

plat::com::ClassFactory<Counter> counterFactory;
const plat::com::ClassRegistration counterClass(CLSID_TestCounter, &counterFactory);

}  // namespace
