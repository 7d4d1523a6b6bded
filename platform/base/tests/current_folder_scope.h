// Puts the process's current folder back after a test that moves it. A current folder must exist,
// and the one the process started with need not in the test's system root.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/paths.h"

class CurrentFolderScope {
 public:
  CurrentFolderScope() : saved_(plat::CurrentDirectory()) {}
  ~CurrentFolderScope() {
    std::string host;
    std::error_code ec;
    if (plat::MapPath(saved_, host)) std::filesystem::create_directories(host, ec);
    EXPECT_TRUE(plat::SetCurrentDirectoryPath(saved_));
  }
  CurrentFolderScope(const CurrentFolderScope&) = delete;
  CurrentFolderScope& operator=(const CurrentFolderScope&) = delete;

 private:
  std::wstring saved_;
};
