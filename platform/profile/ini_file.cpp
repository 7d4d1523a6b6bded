#include "platform/profile/ini_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/file_rewrite.h"
#include "platform/base/hostfs.h"
#include "platform/base/knownfolders.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"

namespace plat::profile {
namespace {

// A host file descriptor that is closed through the HostFs it came from.
class HostFd {
 public:
  explicit HostFd(int fd) : fd_(fd) {}
  HostFd(const HostFd&) = delete;
  HostFd& operator=(const HostFd&) = delete;
  ~HostFd() {
    if (fd_ >= 0) GetHostFs().Close(fd_);
  }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool Fail(DWORD error) {
  SetLastError(error);
  return false;
}

bool FailErrno(int err) { return Fail(static_cast<DWORD>(ErrnoToWinError(err))); }

bool ReadAll(int fd, std::string& bytes) {
  HostFs& fs = GetHostFs();
  struct stat st;
  if (fs.FStat(fd, &st) != 0) return FailErrno(errno);
  bytes.resize(st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0);
  size_t have = 0;
  for (;;) {
    if (have == bytes.size()) bytes.resize(bytes.size() + 4096);
    const ssize_t n = fs.PRead(fd, bytes.data() + have, bytes.size() - have, static_cast<off_t>(have));
    if (n < 0) return FailErrno(errno);
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  bytes.resize(have);
  return true;
}

std::wstring ProfileWindowsPath(const WCHAR* fileName) {
  std::wstring_view name = fileName ? std::wstring_view(fileName) : std::wstring_view(L"win.ini");
  if (name.empty() || name.find_first_of(L"\\/:") != std::wstring_view::npos) return std::wstring(name);
  std::wstring full(kWindowsFolder);
  full += L'\\';
  full += name;
  return full;
}

// The host path of a Windows path whose every component is spelled as on disk, the usual case:
// the plain join of its components. The mapping tries the exact spelling first at each step, so
// when a file opens under this path, it is the file the mapping names; anything else (another
// case, a missing file) takes the mapping's own way.
bool JoinedHostPath(const std::wstring& winPath, std::string& hostPath) {
  std::wstring norm;
  if (winPath.empty() || !NormalizeWindowsPath(winPath, norm) || norm[0] == kHostDrive) return false;
  const auto root = SysrootDir();
  if (!root || !WideToUtf8(std::wstring_view(norm).substr(2), hostPath)) return false;
  for (char& c : hostPath) {
    if (c == '\\') c = '/';
  }
  hostPath.insert(0, *root + "/" + static_cast<char>(norm[0] + 32));
  return true;
}

}  // namespace

bool ReadProfile(const WCHAR* fileName, std::string& bytes) {
  const DWORD lastError = GetLastError();
  std::string path;
  if (JoinedHostPath(ProfileWindowsPath(fileName), path)) {
    HostFd fd(GetHostFs().Open(path, O_RDONLY, 0));
    if (fd.valid()) return ReadAll(fd.get(), bytes);
  }
  SetLastError(lastError);  // the short way leaves no trace
  return ResolveProfilePath(fileName, path) && ReadProfileFile(path, bytes);
}

bool ResolveProfilePath(const WCHAR* fileName, std::string& hostPath) {
  const std::wstring name = ProfileWindowsPath(fileName);
  if (name.empty()) return Fail(ERROR_INVALID_PARAMETER);
  return MapPath(name, hostPath);
}

bool ReadProfileFile(const std::string& hostPath, std::string& bytes) {
  HostFd fd(GetHostFs().Open(hostPath, O_RDONLY, 0));
  if (!fd.valid()) return FailErrno(errno == ENOTDIR ? ENOENT : errno);
  return ReadAll(fd.get(), bytes);
}

bool RewriteProfileFile(const std::string& hostPath, const ProfileEdit& edit) {
  const auto change = [&](const std::string* current, std::string& replacement) {
    // A missing file reads as an empty ANSI document.
    const IniDocument doc(current ? *current : std::string());
    IniRewriter rewriter(doc);
    if (!edit(doc, rewriter)) return EditOutcome::kRefuse;
    if (!rewriter.changed()) return EditOutcome::kKeep;
    if (!rewriter.Render(replacement)) {
      SetLastError(ERROR_NO_UNICODE_TRANSLATION);
      return EditOutcome::kRefuse;
    }
    return EditOutcome::kReplace;
  };
  return RewriteHostFile(hostPath, change).ok();
}

}  // namespace plat::profile
