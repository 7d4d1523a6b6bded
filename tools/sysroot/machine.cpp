/*
 * Sets up the folders of a simulated machine under a system root, then has the registry identity
 * written there. BuildMachine prepares the target directory and points the process-wide
 * AGENT_SYSROOT at it; BuildMachineHere then works in whichever root is in force. Folders come
 * before the identity, and the first step that fails ends the build with its message, leaving the
 * results of earlier steps in place. Because the environment belongs to the whole process, two
 * builds must not run at once.
 */
#include "tools/sysroot/machine.h"

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <vector>

#include "platform/base/knownfolders.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/registry/registry.h"
#include "platform/sysinfo/identity.h"
#include "platform/sysinfo/version.h"
#include "tools/sysroot/identity_writer.h"

namespace sysroot {

namespace {

// Points AGENT_SYSROOT at the machine being built for the life of the object.
class SysrootScope {
 public:
  explicit SysrootScope(const std::string& dir) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer getenv
    // returned.
    if (const char* prev = getenv("AGENT_SYSROOT")) previous_ = prev;
    setenv("AGENT_SYSROOT", dir.c_str(), 1);
  }
  ~SysrootScope() {
    // An unset variable is kept apart from an empty one, so a variable that was not there before
    // is removed again.
    if (previous_) {
      setenv("AGENT_SYSROOT", previous_->c_str(), 1);
    } else {
      unsetenv("AGENT_SYSROOT");
    }
  }

 private:
  std::optional<std::string> previous_;
};

bool Fail(std::string* error, const std::string& message) {
  if (error) *error = message;
  return false;
}

bool MakeFolders(const Profile& profile, std::string* error) {
  std::vector<std::wstring> folders(std::begin(plat::kKnownFolders), std::end(plat::kKnownFolders));
  if (Is64Bit(profile.arch)) folders.push_back(std::wstring(plat::kWindowsFolder) + L"\\SysWOW64");
  for (const auto& folder : folders) {
    std::string host;
    if (!plat::MapPath(folder, host)) return Fail(error, "cannot map " + plat::WideToUtf8Lossy(folder));
    std::error_code ec;
    std::filesystem::create_directories(host, ec);
    if (ec) return Fail(error, "cannot create " + host + ": " + ec.message());
  }
  return true;
}

}  // namespace

std::wstring ComputerNameFor(BYTE productType) {
  char host[256] = {};
  std::wstring name;
  // One byte less than the buffer is offered, so a host name cut short still ends in a zero. From
  // "build-7.lab.local" the loop makes BUILD-7; characters it drops do not count towards the 15.
  if (gethostname(host, sizeof(host) - 1) == 0) {
    // The NetBIOS form: the first label, upper case, at most 15 characters of the ones it allows.
    for (const char* c = host; *c != '\0' && *c != '.' && name.size() < 15; ++c) {
      const unsigned char u = static_cast<unsigned char>(*c);
      if (std::isalnum(u) || u == '-' || u == '_') name.push_back(static_cast<wchar_t>(std::toupper(u)));
    }
  }
  if (name.empty()) name = productType == VER_NT_WORKSTATION ? kWorkstationName : kServerName;
  return name;
}

bool BuildMachineHere(const std::string& profileName, std::string* error) {
  const Profile* profile = FindProfile(profileName);
  if (profile == nullptr) return Fail(error, "unknown profile: " + profileName);
  if (!plat::SysrootDir()) return Fail(error, "AGENT_SYSROOT is not set");
  if (!MakeFolders(*profile, error)) return false;
  const LONG err = WriteIdentity(*profile);
  if (err != ERROR_SUCCESS) return Fail(error, "cannot write the registry identity, error " + std::to_string(err));
  return true;
}

bool BuildMachine(const std::string& dir, const std::string& profileName, std::string* error) {
  // Checked before a folder is created, so a mistyped name leaves nothing on disk.
  if (FindProfile(profileName) == nullptr) return Fail(error, "unknown profile: " + profileName);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(error, "cannot create " + dir + ": " + ec.message());
  // lexically_normal keeps a trailing slash: "m/" given in /work becomes /work/m/, which is cut to
  // /work/m for the scope below.
  const std::string root = std::filesystem::absolute(dir).lexically_normal().string();
  std::filesystem::create_directories(root + "/c", ec);
  if (ec) return Fail(error, "cannot create drive C in " + root + ": " + ec.message());
  SysrootScope scope(root.back() == '/' ? root.substr(0, root.size() - 1) : root);
  return BuildMachineHere(profileName, error);
}

}  // namespace sysroot
