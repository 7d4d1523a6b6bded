// The WMI reader of the inventory: one process-wide, reference-counted connection to ROOT\CIMV2 that
// the pass and its collectors share, and the queries that fill the hardware record and the Office
// licences. getInstance and releaseInstance are called from one thread at a time (the pass's).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "inventory/collectors.h"
#include "inventory/records.h"
#include "platform/com/com.h"
#include "platform/com/wbemcli.h"

namespace inventory {

class CWmiData {
 public:
  static CWmiData* getInstance();
  static void releaseInstance();

  bool IsReady() const { return ready_; }

  bool GetWmiBiosInfo(HardwareRecord* bios, uint32_t* error);
  static bool ParseBiosInfoString(const wchar_t* text, HardwareRecord* bios);
  bool GetWmiProcessorInfo(HardwareRecord* processor, uint32_t* error);
  bool GetWmiMemorySlots(HardwareRecord* memory, uint32_t* error);
  bool GetWmiVirtualMemory(uint64_t* virtualMemorySize, uint32_t* error);
  bool GetWmiSystemHwInfo(HardwareRecord* system, uint32_t* error);
  bool GetWmiBaseBoardHwInfo(HardwareRecord* system, uint32_t* error);
  bool GetWmiMSPartialKeyInfo(std::vector<OfficeProgram>* office, uint32_t* error);

 private:
  CWmiData();
  ~CWmiData();
  CWmiData(const CWmiData&) = delete;
  CWmiData& operator=(const CWmiData&) = delete;

  // Runs "SELECT * FROM <class>"; null enumerator and the HRESULT on failure.
  HRESULT Query(const wchar_t* text, LONG flags, IEnumWbemClassObject** results);
  // The licensing query of one class into the list; false when the pass must fail.
  bool LicensingQuery(const wchar_t* text, const char* nameFailure, std::vector<LicensingInfo>& list, uint32_t* error);

  bool ready_ = false;
  IWbemLocator* locator_ = nullptr;
  IWbemServices* services_ = nullptr;
};

namespace testing {
// The reference count of the process-wide instance (0 when there is none).
int WmiReferenceCount();
}  // namespace testing

}  // namespace inventory
