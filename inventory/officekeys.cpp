// One Office key and licence status per Office version, and their match with the installed programs.
#define INV_SOURCE "wmidata.cpp"

#include <map>

#include "inventory/collectors.h"
#include "inventory/database.h"
#include "inventory/invlog.h"

namespace inventory {

// Condenses raw Office licensing records into one key and status per version, then copies them
// onto the installed programs. GetMSOfficeValidKey has to fill the office list before
// ApplyOfficeLicences can use it. The two halves meet where a record's Version equals a program's
// Version1. New records are appended in ascending version order, and entries already in the list
// stay.
bool GetMSOfficeValidKey(std::vector<OfficeProgram>* office, const std::vector<LicensingInfo>& licensing,
                         uint32_t* error) {
  constexpr const char* kFn = "CWmiData::GetMSOfficeValidKey";
  if (office == nullptr || error == nullptr) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"Invalid Parameter");
    return false;
  }
  if (licensing.empty()) {
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"LicensingInfoList.vtLincensingInfo is empty.");
    return false;
  }
  *error = 0;
  // The first record of a version and status keeps its key (emplace does not replace).
  std::map<int32_t, std::map<int32_t, std::string>> byVersion;
  for (const LicensingInfo& r : licensing) byVersion[r.Version].emplace(r.LicenseStatus, r.PartialProductKey);
  for (const auto& [version, statuses] : byVersion) {
    // The inner map is sorted by status and holds at least one entry, so begin() is the lowest
    // status. With statuses 0, 2 and 3 the step below picks 2; with only 0 it keeps 0.
    auto chosen = statuses.begin();
    // A licensed or grace state is preferred to the unlicensed state 0.
    if (statuses.size() > 1 && chosen->first == 0) ++chosen;
    office->push_back(OfficeProgram{chosen->second, chosen->first, version});
    INV_LOG(LOG_LEVEL_ERROR, kFn, L"objMsOffice_Program %u %lu", static_cast<unsigned>(chosen->first),
            static_cast<unsigned long>(version));
  }
  INV_LOG(LOG_LEVEL_ERROR, kFn, L"Size of objMsOffice_Program %u", static_cast<unsigned>(office->size()));
  INV_LOG(LOG_LEVEL_INFO, kFn, L"End.");
  return true;
}

void ApplyOfficeLicences(const std::vector<OfficeProgram>& office, ProgramList* programs) {
  constexpr const char* kFn = "GetMSLicenseInfo()";
  for (ProgramEntry& program : *programs) {
    if (program.Name.find("Microsoft Office") == std::string::npos) continue;
    INV_LOG(LOG_LEVEL_DEBUG, kFn, L"pInstalledProgramList->vtInstalledProgram[uiIndex] : %u",
            static_cast<unsigned>(program.Version1));
    // Cleared before the search, so an Office program without a record of its version ends with an
    // empty key and status 0. Programs of other names keep what they had.
    program.PartialKey.clear();
    program.LicenseStatus = 0;
    for (const OfficeProgram& record : office) {
      INV_LOG(LOG_LEVEL_DEBUG, kFn, L"itr : %u", static_cast<unsigned>(record.Version));
      if (record.Version != program.Version1) continue;
      INV_LOG(LOG_LEVEL_DEBUG, kFn, L"FOUND %u %u", static_cast<unsigned>(record.Version),
              static_cast<unsigned>(program.Version1));
      program.PartialKey = record.PartialKey;
      program.LicenseStatus = record.LicenseStatus;
      break;
    }
  }
}

}  // namespace inventory
