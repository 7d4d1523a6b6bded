/*
 * Gives a fuzz target a throwaway system root and stops the process when the platform tries to
 * change host files elsewhere. Sysroot() builds the root once and registers its removal at exit.
 * WriteFence installs a FenceFs as the platform's host file system; its changing operations test
 * their paths with IsBelow before forwarding, and a violation ends in Fail. The file helpers use
 * the standard library directly, so the fence does not apply to them.
 */
#include "platform/testing/fuzz/fuzzkit.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/base/hostfs.h"
#include "platform/base/paths.h"

namespace fuzzkit {
namespace {

namespace fs = std::filesystem;

// The exit handler needs its own copy: the static in Sysroot() is completed after the handler is
// registered, so it is destroyed before the handler runs.
std::string g_sysroot;

// Errors are dropped, as nothing can be done about them at exit. Fail aborts, which skips exit
// handlers, so the folder then remains.
void RemoveSysroot() {
  std::error_code ec;
  if (!g_sysroot.empty()) fs::remove_all(g_sysroot, ec);
}

std::string MakeSysroot() {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/fuzz-sysroot-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    std::perror("fuzzkit: mkdtemp");
    std::abort();
  }
  fs::create_directories(dir + "/c/Windows/System32");
  setenv("AGENT_SYSROOT", dir.c_str(), 1);
  g_sysroot = dir;
  std::atexit(RemoveSysroot);
  // Relative paths then resolve inside the machine, not in the build tree the program runs from.
  if (!SetCurrentDirectoryW(L"C:\\")) Fail(__FILE__, __LINE__, "cannot enter C:\\");
  return dir;
}

// The fence over the host's file system.
class FenceFs : public plat::HostFsWrapper {
 public:
  explicit FenceFs(std::vector<std::string> allowed)
      : HostFsWrapper(plat::DefaultHostFs()), allowed_(std::move(allowed)) {}

  int Open(const std::string& p, int flags, mode_t mode) override {
    // O_CREAT and O_TRUNC count as writing because they change the disk even with read-only
    // access.
    if ((flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0) Check("open for writing", p);
    return HostFsWrapper::Open(p, flags, mode);
  }
  int Rename(const std::string& from, const std::string& to) override {
    Check("rename from", from);
    Check("rename to", to);
    return HostFsWrapper::Rename(from, to);
  }
  // The comma runs Check first; since Fail never returns, a forbidden path does not reach the
  // host.
  int Unlink(const std::string& p) override { return Check("delete", p), HostFsWrapper::Unlink(p); }
  int MkDir(const std::string& p, mode_t m) override { return Check("make folder", p), HostFsWrapper::MkDir(p, m); }
  int RmDir(const std::string& p) override { return Check("remove folder", p), HostFsWrapper::RmDir(p); }
  int Chmod(const std::string& p, mode_t m) override { return Check("chmod", p), HostFsWrapper::Chmod(p, m); }
  int SetTimes(const std::string& p, const struct timespec t[2]) override {
    return Check("set times", p), HostFsWrapper::SetTimes(p, t);
  }
  int SetXattr(const std::string& p, const std::string& n, const void* v, size_t s) override {
    return Check("set attribute", p), HostFsWrapper::SetXattr(p, n, v, s);
  }

 private:
  // One matching root is enough; with an empty list every change fails.
  void Check(const char* what, const std::string& path) const {
    for (const auto& root : allowed_) {
      if (IsBelow(path, root)) return;
    }
    Fail(__FILE__, __LINE__, std::string(what) + " outside the allowed folders: " + path);
  }

  std::vector<std::string> allowed_;
};

// There is one slot, so two fences must not be alive at the same time.
FenceFs* g_fence = nullptr;

}  // namespace

// Escaping keeps the message whole: a zero byte would end it at %s, and a newline is shown as
// \x0A.
void Fail(const char* file, int line, const std::string& what) {
  std::string shown;  // texts from the input may hold zeros and control characters
  for (const char c : what) {
    if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\x%02X", static_cast<unsigned char>(c));
      shown += escaped;
    } else {
      shown += c;
    }
  }
  std::fprintf(stderr, "\n==FUZZ PROPERTY BROKEN== %s:%d: %s\n", file, line, shown.c_str());
  std::fflush(stderr);
  std::abort();
}

const std::string& Sysroot() {
  static const std::string dir = MakeSysroot();
  return dir;
}

// A missing file gives an empty string, just like an empty one; HostExists tells them apart.
std::string ReadHost(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool HostExists(const std::string& path) {
  std::error_code ec;
  // The link itself is examined, so a dangling symbolic link counts as existing.
  return fs::exists(fs::symlink_status(path, ec));
}

void WriteHost(const std::string& path, const std::string& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) Fail(__FILE__, __LINE__, "cannot write " + path);
}

void ResetFolder(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  fs::create_directories(path);
}

// Compares text without consulting the disk. The character after the root must be a slash, so
// /tmp/ab is not below /tmp/a; roots are therefore given without a trailing slash.
bool IsBelow(const std::string& path, const std::string& root) {
  if (path.find('\0') != std::string::npos) return false;
  if (path.compare(0, root.size(), root) != 0) return false;
  if (path.size() > root.size() && path[root.size()] != '/') return false;
  size_t at = root.size();
  while (at < path.size()) {
    const size_t begin = at + 1;
    size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string_view part(path.data() + begin, end - begin);
    if (part == "." || part == "..") return false;
    at = end;
  }
  return true;
}

WriteFence::WriteFence(std::vector<std::string> allowed) {
  g_fence = new FenceFs(std::move(allowed));
  plat::SetHostFs(g_fence);
}

WriteFence::~WriteFence() {
  // Uninstalled before it is deleted, or the platform would be left with a dangling pointer.
  plat::SetHostFs(nullptr);
  delete g_fence;
  g_fence = nullptr;
}

}  // namespace fuzzkit
