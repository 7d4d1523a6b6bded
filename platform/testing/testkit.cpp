/*
 * Lets a test change process-wide state and have it put back when an object goes out of scope.
 * ScopedEnv saves and restores one environment variable; ScopedTimeZone and TempSysroot each hold
 * one as a member, so member order decides the order of undoing. The two file helpers move whole
 * files as raw bytes.
 */
#include "platform/testing/testkit.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace plat::testing {

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied at once, since the pointer from getenv may not survive the Set below. The flag tells a
  // variable that was unset from one that was empty.
  if (const char* previous = std::getenv(name)) {
    hadPrevious_ = true;
    previous_ = previous;
  }
  Set(value);
}

ScopedEnv::~ScopedEnv() { Set(hadPrevious_ ? previous_.c_str() : nullptr); }

void ScopedEnv::Set(const char* value) {
  if (value != nullptr) {
    setenv(name_.c_str(), value, 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedTimeZone::ScopedTimeZone(const char* tz) : tz_("TZ", tz) { tzset(); }

void ScopedTimeZone::Set(const char* tz) {
  tz_.Set(tz);
  tzset();
}

ScopedTimeZone::Reload::~Reload() { tzset(); }

namespace {

std::string MakeSysrootFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "sysroot-XXXXXX").string();
  // mkdtemp writes the final name over the X characters, so tmpl then holds the real path.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  std::filesystem::create_directories(tmpl + "/c");
  return tmpl;
}

}  // namespace

TempSysroot::TempSysroot() : dir_(MakeSysrootFolder()), sysroot_("AGENT_SYSROOT", dir_.c_str()) {}

TempSysroot::~TempSysroot() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

void WriteHostFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace plat::testing
