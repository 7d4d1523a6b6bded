// A system root with a work folder on drive C for the tests of files in parts, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/testing/testkit.h"

namespace sltest {

class PartsFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  // Windows path below C:\work, and its host path.
  static std::wstring WorkPath(const std::wstring& name) { return L"C:\\work\\" + name; }
  std::string HostWork(const std::string& name) const { return root_.Host("c/work/" + name); }
  void WriteWork(const std::string& name, const std::string& bytes) const;
  std::string ReadWork(const std::string& name) const { return plat::testing::ReadHostFile(HostWork(name)); }
  // Names in a host folder (without "." and ".."), sorted.
  static std::vector<std::string> List(const std::string& hostFolder);

  plat::testing::TempSysroot root_;
};

// The lines of a serverlink log text logged under one of `functions`, in order, as
// "LEVEL function: message (source file)". A request and a part's GUID vary from run to run: their
// lines show as "Request: ..." and "Data guid: ...".
std::vector<std::string> LogSteps(const std::string& log, const std::set<std::string>& functions);

// Bytes that deflate cannot shrink much, the same for a given seed.
std::string NoiseBytes(size_t size, unsigned seed = 7);

}  // namespace sltest
