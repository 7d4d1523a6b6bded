#include "comm/serverlink/splitfile.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "agent/core/md5.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/tempname.h"
#include "platform/base/files.h"
#include "platform/base/process_ids.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"

namespace {

constexpr size_t kPathChars = MAX_PATH;   // with the terminator
constexpr size_t kCopyPiece = 4096;
constexpr DWORD kWriterSlots = 2;

// What a writer thread is handed; the thread owns and frees it.
struct WriterRecord {
  FILE* source;  // opened for this part, already at its first byte
  wchar_t target[kPathChars];
  int64_t bytes;
  std::atomic<int>* failures;
  unsigned char* digest;  // the part's MD5 goes here; null when the caller does not want it
};

DWORD WriterThread(LPVOID parameter) {
  std::unique_ptr<WriterRecord> record(static_cast<WriterRecord*>(parameter));
  if (!WriteToFile(record->source, record->target, record->bytes, record->digest)) record->failures->fetch_add(1);
  return 0;
}

// Read-only, binary, other writers kept out while the parts are cut.
FILE* OpenSource(const wchar_t* path) { return _wfsopen(path, L"rb", _SH_DENYWR); }

bool CloseWriter(HANDLE& slot) {
  if (slot == nullptr) return true;
  CloseHandle(slot);
  slot = nullptr;
  return true;
}

}  // namespace

bool WriteToFile(FILE* source, const wchar_t* target, int64_t bytes, unsigned char* digest) {
  FILE* out = target != nullptr ? _wfsopen(target, L"w+b", _SH_DENYRW) : nullptr;
  if (out == nullptr) {
    SL_ERROR("Opening target file failed (Err = %u).", static_cast<unsigned>(errno));
    if (source != nullptr) std::fclose(source);
    return false;
  }
  bool ok = source != nullptr;
  char buffer[kCopyPiece];
  int64_t done = 0;
  // The bytes are at hand here anyway: digesting them now spares reading the part again.
  CMd5 md5;
  Md5Context context{};
  md5.Md5Init(&context);
  while (ok && done < bytes) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(bytes - done, kCopyPiece));
    const size_t got = std::fread(buffer, 1, want, source);
    if (got != want) {
      SL_ERROR("_read failed (%x) Bytes to read = (%lld) (Bytes read = %d) (Err = %u).", GetCurrentThreadId(),
               static_cast<long long>(want), static_cast<int>(got), static_cast<unsigned>(errno));
      ok = false;
      break;
    }
    const size_t written = std::fwrite(buffer, 1, got, out);
    if (written != got) {
      SL_ERROR("_write failed (%x) Bytes to read = (%lld) (Bytes written = %d) (Err = %u).", GetCurrentThreadId(),
               static_cast<long long>(want), static_cast<int>(written), static_cast<unsigned>(errno));
      ok = false;
      break;
    }
    if (digest != nullptr) {
      md5.Md5Update(&context, reinterpret_cast<const unsigned char*>(buffer), static_cast<unsigned>(got));
    }
    done += static_cast<int64_t>(got);
  }
  // A part whose last bytes never reached the disk is not a part.
  if (std::fclose(out) != 0) ok = false;
  if (source != nullptr) std::fclose(source);
  if (ok && digest != nullptr) {
    md5.Md5Final(&context);
    std::memcpy(digest, context.digest, sizeof context.digest);
  }
  return ok;
}

bool RemovePartFolder(const wchar_t* folder) {
  if (folder == nullptr) return false;
  std::wstring base(folder);
  if (base.size() >= kPathChars) return false;
  if (base.empty() || base.back() != L'\\') base.push_back(L'\\');
  const std::wstring pattern = base + L"*.*";
  if (pattern.size() >= kPathChars) return false;
  WIN32_FIND_DATAW found;
  const HANDLE search = FindFirstFileW(pattern.c_str(), &found);
  if (search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring name(found.cFileName);
      if (name == L"." || name == L"..") continue;
      const std::wstring path = base + name;
      if (path.size() >= kPathChars) {
        FindClose(search);
        return false;
      }
      DeleteFileW(path.c_str());
    } while (FindNextFileW(search, &found));
    FindClose(search);
  }
  base.pop_back();
  RemoveDirectoryW(base.c_str());
  return true;
}

bool SplitFile(const wchar_t* source, int64_t partSize, wchar_t* folder, DWORD, uint32_t* count,
               std::vector<std::array<unsigned char, 16>>* digests) {
  SL_INFO("Entry.");
  if (source == nullptr || partSize <= 0 || folder == nullptr || count == nullptr) {
    SL_ERROR("Invalid arguments to function.");
    return false;
  }
  const std::wstring sourcePath(source);
  const size_t slash = sourcePath.rfind(L'\\');
  // The parts folder sits beside the source; a bare name means the current folder.
  const std::wstring sourceFolder = slash == std::wstring::npos ? L".\\" : sourcePath.substr(0, slash + 1);
  if (sourceFolder.size() >= kPathChars) {
    SL_ERROR("StringCchCopy(out folder) failed.");
    return false;
  }
  std::wstring partsFolder;
  if (!serverlink::MakeTempFile(sourceFolder, L"RPU", partsFolder)) {
    SL_ERROR("GetTempFileName() failed.");
    return false;
  }
  DeleteFileW(partsFolder.c_str());
  if (!CreateDirectoryW(partsFolder.c_str(), nullptr)) {
    SL_ERROR("CreateDirectory() failed.");
    return false;
  }

  FILE* probe = OpenSource(source);
  if (probe == nullptr) {
    SL_ERROR("File open failed (Err = %u).", static_cast<unsigned>(errno));
    RemovePartFolder(partsFolder.c_str());
    return false;
  }
  const bool sized = fseeko(probe, 0, SEEK_END) == 0;
  const int64_t size = sized ? static_cast<int64_t>(ftello(probe)) : -1;
  std::fclose(probe);
  if (size < 0) {
    SL_ERROR("File open failed (Err = %u).", static_cast<unsigned>(errno));
    RemovePartFolder(partsFolder.c_str());
    return false;
  }

  // Part names: the source's name with the text after its last "." replaced by the index.
  const std::wstring fileName = slash == std::wstring::npos ? sourcePath : sourcePath.substr(slash + 1);
  const size_t dot = fileName.rfind(L'.');
  if (digests != nullptr) digests->assign(static_cast<size_t>((size + partSize - 1) / partSize), {});

  std::atomic<int> failures{0};
  HANDLE slots[kWriterSlots] = {nullptr, nullptr};
  int64_t remaining = size;
  uint32_t index = 0;
  while (remaining > 0) {
    DWORD slot = slots[0] == nullptr ? 0 : (slots[1] == nullptr ? 1 : kWriterSlots);
    if (slot == kWriterSlots) {
      const DWORD ended = WaitForMultipleObjects(kWriterSlots, slots, FALSE, INFINITE);
      if (ended >= WAIT_OBJECT_0 + kWriterSlots) {
        failures.fetch_add(1);
        break;
      }
      slot = ended - WAIT_OBJECT_0;
      CloseWriter(slots[slot]);
    }
    if (dot == std::wstring::npos) {
      failures.fetch_add(1);
      break;
    }
    wchar_t number[16];
    std::swprintf(number, 16, L"%03u", index);
    const std::wstring partPath = partsFolder + L"\\" + fileName.substr(0, dot + 1) + number;
    if (partPath.size() >= kPathChars) {
      failures.fetch_add(1);
      break;
    }
    FILE* view = OpenSource(source);
    if (view == nullptr || fseeko(view, static_cast<off_t>(index) * partSize, SEEK_SET) != 0) {
      if (view != nullptr) std::fclose(view);
      failures.fetch_add(1);
      break;
    }
    auto* record = new WriterRecord{view, {}, std::min(partSize, remaining), &failures,
                                    digests != nullptr ? (*digests)[index].data() : nullptr};
    std::wmemcpy(record->target, partPath.c_str(), partPath.size() + 1);
    slots[slot] = CreateThread(nullptr, 0, WriterThread, record, 0, nullptr);
    if (slots[slot] == nullptr) {
      std::fclose(view);
      delete record;
      failures.fetch_add(1);
      break;
    }
    remaining -= partSize;
    ++index;
  }
  for (HANDLE& writer : slots) {
    if (writer != nullptr) WaitForSingleObject(writer, INFINITE);
    CloseWriter(writer);
  }
  if (failures.load() != 0) {
    if (digests != nullptr) digests->clear();
    RemovePartFolder(partsFolder.c_str());
    return false;
  }
  *count = index;
  std::wmemcpy(folder, partsFolder.c_str(), std::min(partsFolder.size() + 1, kPathChars));
  folder[kPathChars - 1] = L'\0';
  SL_INFO("Exit.");
  return true;
}
