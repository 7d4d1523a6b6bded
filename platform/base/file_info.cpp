/*
 * Keeps attributes and creation times beside the host's own file data. The public functions go
 * through ReadFact and WriteFact, which use an extended attribute and turn to the in-memory table
 * only when the host reports that such attributes are unsupported. READONLY of a regular file
 * takes another path: it is read from and written to the permission bits. Callers pass a stat of
 * the same file, since its mode and inode steer both paths.
 */
#include "platform/base/file_info.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/base/hostfs.h"
#include "platform/base/time.h"

namespace plat::files {
namespace {

constexpr const char* kAttributesName = "user.agent.attributes";
constexpr const char* kCreatedName = "user.agent.created";
// What the extended attribute holds; READONLY of a file is its permissions, never stored.
constexpr DWORD kStoredBits =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;

// Facts of files on host file systems without extended attributes, by device and inode.
struct Fallback {
  std::mutex mutex;
  // Each half is optional, so a file may have stored attributes without a stored creation time, or
  // the reverse.
  std::map<std::pair<dev_t, ino_t>, std::pair<std::optional<DWORD>, std::optional<int64_t>>> facts;
};

Fallback& GetFallback() {
  // Never deleted, so it stays usable for calls made while static objects are destroyed at exit.
  static Fallback* fallback = new Fallback;
  return *fallback;
}

bool Unsupported(int err) { return err == ENOTSUP || err == EOPNOTSUPP; }

// Reads a little-endian value of N bytes; nothing when the file has none.
template <size_t N>
std::optional<uint64_t> ReadFact(const std::string& host, const struct stat& st, const char* name, bool attributes) {
  unsigned char bytes[N];
  const ssize_t n = GetHostFs().GetXattr(host, name, bytes, N);
  // A value of another length counts as absent. Bytes 22 00 00 00 read as 0x22, HIDDEN and
  // ARCHIVE.
  if (n == static_cast<ssize_t>(N)) {
    uint64_t v = 0;
    for (size_t i = 0; i < N; ++i) v |= static_cast<uint64_t>(bytes[i]) << (8 * i);
    return v;
  }
  if (n < 0 && Unsupported(errno)) {
    Fallback& f = GetFallback();
    std::lock_guard<std::mutex> lock(f.mutex);
    auto it = f.facts.find({st.st_dev, st.st_ino});
    if (it == f.facts.end()) return std::nullopt;
    if (attributes) return it->second.first ? std::optional<uint64_t>(*it->second.first) : std::nullopt;
    return it->second.second ? std::optional<uint64_t>(static_cast<uint64_t>(*it->second.second)) : std::nullopt;
  }
  return std::nullopt;
}

template <size_t N>
bool WriteFact(const std::string& host, const struct stat& st, const char* name, uint64_t value, bool attributes) {
  unsigned char bytes[N];
  for (size_t i = 0; i < N; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
  if (GetHostFs().SetXattr(host, name, bytes, N) == 0) return true;
  // Other failures, such as a refused permission, go back to the caller with errno set instead of
  // being hidden by the table.
  if (!Unsupported(errno)) return false;
  Fallback& f = GetFallback();
  std::lock_guard<std::mutex> lock(f.mutex);
  auto& entry = f.facts[{st.st_dev, st.st_ino}];
  if (attributes) {
    entry.first = static_cast<DWORD>(value);
  } else {
    entry.second = static_cast<int64_t>(value);
  }
  return true;
}

}  // namespace

DWORD AttributesOf(const std::string& host, const struct stat& st) {
  const bool folder = S_ISDIR(st.st_mode);
  // A file nobody set attributes on reports ARCHIVE, as a new file does on the system.
  DWORD attributes = folder ? 0 : FILE_ATTRIBUTE_ARCHIVE;
  // A stored value replaces the default entirely, so a file whose ARCHIVE was cleared does not get
  // it back.
  if (auto stored = ReadFact<4>(host, st, kAttributesName, true))
    attributes = static_cast<DWORD>(*stored) & kStoredBits;
  if (folder) {
    attributes |= FILE_ATTRIBUTE_DIRECTORY;
  } else {
    attributes &= ~FILE_ATTRIBUTE_READONLY;
    if (IsReadOnlyFile(st)) attributes |= FILE_ATTRIBUTE_READONLY;
  }
  // NORMAL stands only for the lack of any other attribute and is never combined.
  return attributes == 0 ? FILE_ATTRIBUTE_NORMAL : attributes;
}

bool StoreAttributes(const std::string& host, const struct stat& st, DWORD attributes) {
  attributes &= kStoredBits;
  if (S_ISREG(st.st_mode)) {
    const mode_t mode = st.st_mode & 07777;
    // Setting READONLY takes write permission from everyone, 0644 to 0444; clearing it gives back
    // only the owner's, 0444 to 0644.
    const mode_t wanted = (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~0222) : (mode | S_IWUSR);
    if (wanted != mode && GetHostFs().Chmod(host, wanted) != 0) return false;
    attributes &= ~FILE_ATTRIBUTE_READONLY;
  }
  return WriteFact<4>(host, st, kAttributesName, attributes, true);
}

bool CopyStoredAttributes(const std::string& from, const struct stat& fromSt, const std::string& to) {
  struct stat toSt;
  if (GetHostFs().Stat(to, &toSt) != 0) return false;
  // The target's own mode is the base for the change, so a read-only source makes the copy
  // read-only. ARCHIVE is added whatever the source has; DIRECTORY and NORMAL are masked off when
  // storing.
  return StoreAttributes(to, toSt, AttributesOf(from, fromSt) | FILE_ATTRIBUTE_ARCHIVE);
}

int64_t CreationTimeOf(const std::string& host, const struct stat& st) {
  if (auto stored = ReadFact<8>(host, st, kCreatedName, false)) return static_cast<int64_t>(*stored);
  return TimespecTo100ns(st.st_mtim);
}

bool StoreCreationTime(const std::string& host, const struct stat& st, int64_t value) {
  return WriteFact<8>(host, st, kCreatedName, static_cast<uint64_t>(value), false);
}

}  // namespace plat::files
