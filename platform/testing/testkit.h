// Test support: a fresh system root in a temporary folder for the lifetime of a test.
#pragma once

#include <string>

namespace plat::testing {

// Sets an environment variable (null removes it) while the object lives; what was there before
// comes back when it goes away, however often Set changed it in between.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  void Set(const char* value);

 private:
  std::string name_;
  std::string previous_;
  bool hadPrevious_ = false;
};

// The time zone (TZ) for a scope, with the C runtime's zone reloaded on every change.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz);
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;
  void Set(const char* tz);

 private:
  struct Reload {
    ~Reload();
  };
  Reload reload_;  // goes last: reloads the zone that tz_ has put back
  ScopedEnv tz_;
};

class TempSysroot {
 public:
  // Creates the folder with an empty drive C and points AGENT_SYSROOT at it; the previous value
  // comes back when the object goes away, and the folder is deleted.
  TempSysroot();
  ~TempSysroot();
  TempSysroot(const TempSysroot&) = delete;
  TempSysroot& operator=(const TempSysroot&) = delete;

  const std::string& dir() const { return dir_; }
  // Host path of a path below the root ("c/Windows/win.ini").
  std::string Host(const std::string& relative) const { return dir_ + "/" + relative; }

 private:
  std::string dir_;
  ScopedEnv sysroot_;
};

// Writes a host file (creating its folders); reads one whole.
void WriteHostFile(const std::string& path, const std::string& bytes);
std::string ReadHostFile(const std::string& path);

}  // namespace plat::testing
