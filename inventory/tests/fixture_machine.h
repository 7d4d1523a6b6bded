// A machine whose every fact comes from fixture files: WMI classes, adapters, devices, drives and
// volumes, memory and printers, so that each table of the inventory gets rows on any host.
#pragma once

#include <string>

#include "platform/base/hostfs.h"
#include "platform/testing/testkit.h"

namespace inventory_test {

// Writes the fixture files below the system root (and the drive folders the volumes need).
void WriteFixtureMachine(const plat::testing::TempSysroot& root);

// Two local accounts in the machine's registry: the administrator "ana" and the disabled guest.
void AddFixtureAccounts();

// Every volume the same fixed size and free space (256 000 000 000 bytes, 102 400 000 000 free), so
// that what a pass finds does not move with the host's own disk. Installed while it lives.
class FixedVolumes : public plat::HostFsWrapper {
 public:
  FixedVolumes() : plat::HostFsWrapper(plat::DefaultHostFs()) { plat::SetHostFs(this); }
  ~FixedVolumes() override { plat::SetHostFs(nullptr); }
  FixedVolumes(const FixedVolumes&) = delete;
  FixedVolumes& operator=(const FixedVolumes&) = delete;
  int StatVfs(const std::string& path, struct statvfs* st) override;
};

// The parts, for tests that change one of them.
extern const char* const kFixtureAdapters;
extern const char* const kFixtureDevices;
extern const char* const kFixtureStorage;
extern const char* const kFixturePrinters;

}  // namespace inventory_test
