/*
 * Gives the zip tests ways to make and examine archives that do not go through the routines under
 * test. One path runs host programs and collects their exit code and output; another walks an
 * archive with minizip, and a third decodes the central directory straight from the file's bytes.
 * Both readers clear the caller's vector first, and on failure may leave in it the entries
 * gathered up to then. The writer and the seeded byte generator supply input. The functions share
 * no state, so tests may call them in any order.
 */
#include "agent/core/tests/zip_test_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ioapi.h>
#include <unzip.h>
#include <zip.h>

#include <cstring>
#include <random>

extern char** environ;

namespace ziptest {

// The child changes folder, not the test process. Output is drained to its end before waitpid,
// since a child that fills the pipe would otherwise block and never exit. A child ended by a
// signal counts as -1, and `output` is then left untouched.
int Run(const std::vector<std::string>& argv, const std::string& folder, std::string* output) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  // The argument array must end in a null pointer; its other pointers borrow the strings of
  // `argv`.
  args.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end here, or the read loop below would never see the end of
  // the output.
  close(pipeFds[1]);
  std::string out;
  char chunk[4096];
  for (ssize_t n; (n = read(pipeFds[0], chunk, sizeof(chunk))) > 0;) out.append(chunk, static_cast<size_t>(n));
  close(pipeFds[0]);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  if (output != nullptr) *output = out;
  return WEXITSTATUS(status);
}

bool HaveInfoZip() { return Run({"zip", "-v"}) == 0 && Run({"unzip", "-v"}) == 0; }

bool ReadArchive(const std::string& hostPath, std::vector<EntryFacts>& entries) {
  entries.clear();
  unzFile zip = unzOpen64(hostPath.c_str());
  if (zip == nullptr) return false;
  bool ok = true;
  for (int code = unzGoToFirstFile(zip); code == UNZ_OK; code = unzGoToNextFile(zip)) {
    unz_file_info64 info;
    char name[1024];
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) {
      ok = false;
      break;
    }
    EntryFacts e;
    e.name = name;
    e.size = info.uncompressed_size;
    e.compressedSize = info.compressed_size;
    e.crc = info.crc;
    e.dosDate = info.dosDate;
    e.method = static_cast<int>(info.compression_method);
    if (e.size <= (64u << 20)) {
      if (unzOpenCurrentFile(zip) != UNZ_OK) {
        ok = false;
        break;
      }
      char buffer[8192];
      for (int n; (n = unzReadCurrentFile(zip, buffer, sizeof(buffer))) > 0;)
        e.bytes.append(buffer, static_cast<size_t>(n));
      // Closing an entry that was read to its end compares its checksum, so damage shows up here.
      // The entry is still added, but the result becomes false.
      if (unzCloseCurrentFile(zip) != UNZ_OK) ok = false;
    }
    entries.push_back(std::move(e));
  }
  unzClose(zip);
  return ok;
}

namespace {

// Starts at the highest byte and shifts down: the bytes 2D 00 give 0, then 0x2D, which is 45. The
// cast keeps bytes from 0x80 up from being sign-extended. Callers check the bounds.
uint64_t Little(const std::string& bytes, size_t at, int size) {
  uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

}  // namespace

bool ReadCentralDirectory(const std::string& hostPath, std::vector<CentralEntry>& entries) {
  entries.clear();
  const std::string bytes = plat::testing::ReadHostFile(hostPath);
  const size_t end = bytes.rfind(std::string("PK\x05\x06", 4));
  // 22 is the length of the end record without its comment.
  if (end == std::string::npos || end + 22 > bytes.size()) return false;
  const uint64_t count = Little(bytes, end + 10, 2);
  size_t at = Little(bytes, end + 16, 4);
  for (uint64_t i = 0; i < count; ++i) {
    if (at + 46 > bytes.size() || Little(bytes, at, 4) != 0x02014b50) return false;
    CentralEntry e;
    e.versionNeeded = static_cast<uint16_t>(Little(bytes, at + 6, 2));
    e.crc = static_cast<uint32_t>(Little(bytes, at + 16, 4));
    e.compressedSize = Little(bytes, at + 20, 4);
    e.size = Little(bytes, at + 24, 4);
    const size_t nameLength = Little(bytes, at + 28, 2);
    const size_t extraLength = Little(bytes, at + 30, 2);
    const size_t commentLength = Little(bytes, at + 32, 2);
    if (at + 46 + nameLength + extraLength > bytes.size()) return false;
    e.name = bytes.substr(at + 46, nameLength);
    // The zip64 field holds, in this order, only the sizes whose 32-bit fields are full.
    for (size_t x = at + 46 + nameLength; x + 4 <= at + 46 + nameLength + extraLength;) {
      const uint64_t id = Little(bytes, x, 2);
      const size_t size = Little(bytes, x + 2, 2);
      if (id == 0x0001) {
        e.zip64Extra = true;
        // `field` moves on only when a size was taken. A file over 4 GiB that packs to a few
        // megabytes has just its full size here; with both fields full, the compressed size
        // follows 8 bytes later.
        size_t field = x + 4;
        if (e.size == 0xFFFFFFFFu && field + 8 <= x + 4 + size) {
          e.size = Little(bytes, field, 8);
          field += 8;
        }
        if (e.compressedSize == 0xFFFFFFFFu && field + 8 <= x + 4 + size) e.compressedSize = Little(bytes, field, 8);
      }
      x += 4 + size;
    }
    entries.push_back(e);
    at += 46 + nameLength + extraLength + commentLength;
  }
  return true;
}

bool WriteRawArchive(const std::string& hostPath, const std::vector<std::pair<std::string, std::string>>& entries) {
  zipFile zip = zipOpen64(hostPath.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const auto& [name, bytes] : entries) {
    zip_fileinfo info{};
    // Method 0 stores the contents unchanged, so a test can find and alter them in the file. After
    // a first failure the remaining entries are skipped.
    ok = ok && zipOpenNewFileInZip64(zip, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, 0, 0, 0) == ZIP_OK &&
         zipWriteInFileInZip(zip, bytes.data(), static_cast<unsigned>(bytes.size())) == ZIP_OK &&
         zipCloseFileInZip(zip) == ZIP_OK;
  }
  // zipClose stands first so that it runs, and releases the handle, even when an entry failed.
  return zipClose(zip, nullptr) == ZIP_OK && ok;
}

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 gen(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(gen() & 0xFF);
  return bytes;
}

}  // namespace ziptest
