#include "comm/serverlink/splitfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/md5.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/tempname.h"
#include "platform/base/files.h"
#include "platform/base/process_ids.h"
#include "platform/base/scope_guard.h"
#include "platform/kernel/sync.h"
#include "platform/kernel/threads.h"

namespace {

constexpr size_t kPathChars = MAX_PATH;  // with the terminator
constexpr size_t kCopyPiece = 4096;
constexpr DWORD kWriterSlots = 2;
// Parts read back and digested at the same time, at most (and no more than the cores).
constexpr unsigned kMostDigesters = 8;
constexpr size_t kDigestRead = 1u << 20;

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

// The MD5 of a whole file; false when it cannot be read to its end.
bool DigestFile(const wchar_t* path, unsigned char digest[16]) {
  FILE* file = OpenSource(path);
  if (file == nullptr) return false;
  std::vector<unsigned char> buffer(kDigestRead);
  CMd5 md5;
  Md5Context context{};
  md5.Md5Init(&context);
  size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) != 0) {
    md5.Md5Update(&context, buffer.data(), static_cast<unsigned>(got));
  }
  const bool whole = std::ferror(file) == 0;
  std::fclose(file);
  if (!whole) return false;
  md5.Md5Final(&context);
  std::memcpy(digest, context.digest, sizeof context.digest);
  return true;
}

// The split's steps log under its name.
constexpr const char* kSplitter = "SplitFile";

// A new, empty parts folder beside the source; a bare name means the current folder.
bool MakePartsFolder(const std::wstring& sourcePath, std::wstring& partsFolder) {
  const size_t slash = sourcePath.rfind(L'\\');
  const std::wstring sourceFolder = slash == std::wstring::npos ? L".\\" : sourcePath.substr(0, slash + 1);
  if (sourceFolder.size() >= kPathChars) {
    SL_LOG_AS(kSplitter, serverlink::kLogError, "StringCchCopy(out folder) failed.");
    return false;
  }
  if (!serverlink::MakeTempFile(sourceFolder, L"RPU", partsFolder)) {
    SL_LOG_AS(kSplitter, serverlink::kLogError, "GetTempFileName() failed.");
    return false;
  }
  DeleteFileW(partsFolder.c_str());
  if (!CreateDirectoryW(partsFolder.c_str(), nullptr)) {
    SL_LOG_AS(kSplitter, serverlink::kLogError, "CreateDirectory() failed.");
    return false;
  }
  return true;
}

// The source's size, opened as the parts will read it; -1 (errno telling why) when it cannot be
// opened or sized.
int64_t SourceSize(const wchar_t* source) {
  FILE* probe = OpenSource(source);
  if (probe == nullptr) return -1;
  const bool sized = fseeko(probe, 0, SEEK_END) == 0;
  const int64_t size = sized ? static_cast<int64_t>(ftello(probe)) : -1;
  std::fclose(probe);
  return size;
}

// Part names: the parts folder, then the source's name with the text after its last "." replaced
// by the index. False for a source name without "." or a path that does not fit.
bool PartPath(const std::wstring& partsFolder, const std::wstring& sourcePath, uint32_t index, std::wstring& partPath) {
  const size_t slash = sourcePath.rfind(L'\\');
  const std::wstring fileName = slash == std::wstring::npos ? sourcePath : sourcePath.substr(slash + 1);
  const size_t dot = fileName.rfind(L'.');
  if (dot == std::wstring::npos) return false;
  wchar_t number[16];
  std::swprintf(number, 16, L"%03u", index);
  partPath = partsFolder + L"\\" + fileName.substr(0, dot + 1) + number;
  return partPath.size() < kPathChars;
}

// The writer threads of one split, at most kWriterSlots at a time. Every writer started has ended
// once the object is gone.
class WriterSlots {
 public:
  WriterSlots() = default;
  ~WriterSlots() {
    for (HANDLE& writer : slots_) {
      if (writer != nullptr) WaitForSingleObject(writer, INFINITE);
      Release(writer);
    }
  }
  WriterSlots(const WriterSlots&) = delete;
  WriterSlots& operator=(const WriterSlots&) = delete;

  // Starts a writer of `job.bytes` bytes from `offset` of the source into the part, waiting first
  // for a slot when every slot is taken. False, with nothing left open, when no slot came free, the
  // source cannot be read there or the thread cannot start.
  bool Start(const wchar_t* source, const std::wstring& partPath, int64_t offset, const WriterRecord& job) {
    DWORD slot = 0;
    if (!FreeSlot(slot)) return false;
    FILE* view = OpenSource(source);
    if (view == nullptr || fseeko(view, static_cast<off_t>(offset), SEEK_SET) != 0) {
      if (view != nullptr) std::fclose(view);
      return false;
    }
    auto record = std::make_unique<WriterRecord>(job);
    record->source = view;
    std::wmemcpy(record->target, partPath.c_str(), partPath.size() + 1);
    slots_[slot] = CreateThread(nullptr, 0, WriterThread, record.get(), 0, nullptr);
    if (slots_[slot] == nullptr) {
      std::fclose(view);
      return false;
    }
    record.release();  // the writer frees it
    return true;
  }

 private:
  bool FreeSlot(DWORD& slot) {
    for (slot = 0; slot < kWriterSlots; ++slot) {
      if (slots_[slot] == nullptr) return true;
    }
    const DWORD ended = WaitForMultipleObjects(kWriterSlots, slots_, FALSE, INFINITE);
    if (ended >= WAIT_OBJECT_0 + kWriterSlots) return false;
    slot = ended - WAIT_OBJECT_0;
    Release(slots_[slot]);
    return true;
  }
  static void Release(HANDLE& writer) {
    if (writer != nullptr) CloseHandle(writer);
    writer = nullptr;
  }

  HANDLE slots_[kWriterSlots] = {nullptr, nullptr};
};

// Cuts the source into its parts in the folder; `count` receives the number of parts. With
// `digests`, each part's MD5 too (emptied again when the split fails).
bool WriteParts(const std::wstring& sourcePath, int64_t size, int64_t partSize, const std::wstring& partsFolder,
                std::vector<std::array<unsigned char, 16>>* digests, uint32_t& count) {
  if (digests != nullptr) digests->assign(static_cast<size_t>((size + partSize - 1) / partSize), {});
  std::atomic<int> failures{0};
  uint32_t index = 0;
  {
    WriterSlots writers;
    for (int64_t remaining = size; remaining > 0; remaining -= partSize, ++index) {
      const WriterRecord job{nullptr,
                             {},
                             std::min(partSize, remaining),
                             &failures,
                             digests != nullptr ? (*digests)[index].data() : nullptr};
      std::wstring partPath;
      if (!PartPath(partsFolder, sourcePath, index, partPath) ||
          !writers.Start(sourcePath.c_str(), partPath, static_cast<int64_t>(index) * partSize, job)) {
        failures.fetch_add(1);
        break;
      }
    }
  }
  if (failures.load() != 0) {
    if (digests != nullptr) digests->clear();
    return false;
  }
  count = index;
  return true;
}

}  // namespace

bool WriteToFile(FILE* source, const wchar_t* target, int64_t bytes, unsigned char* digest) {
  return CopyToFile(source, target, bytes, digest, kCopyPiece);
}

bool CopyToFile(FILE* source, const wchar_t* target, int64_t bytes, unsigned char* digest, size_t piece) {
  FILE* out = target != nullptr ? _wfsopen(target, L"w+b", _SH_DENYRW) : nullptr;
  if (out == nullptr) {
    SL_ERROR("Opening target file failed (Err = %u).", static_cast<unsigned>(errno));
    if (source != nullptr) std::fclose(source);
    return false;
  }
  bool ok = source != nullptr;
  std::vector<char> space(std::max<size_t>(piece, 1));
  char* const buffer = space.data();
  int64_t done = 0;
  // The bytes are at hand here anyway: digesting them now spares reading the part again.
  CMd5 md5;
  Md5Context context{};
  md5.Md5Init(&context);
  while (ok && done < bytes) {
    const size_t want = static_cast<size_t>(std::min<int64_t>(bytes - done, static_cast<int64_t>(space.size())));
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
  std::wstring partsFolder;
  if (!MakePartsFolder(sourcePath, partsFolder)) return false;
  // A failed split leaves no parts folder behind.
  ScopeGuard removeParts([&partsFolder] { RemovePartFolder(partsFolder.c_str()); });
  const int64_t size = SourceSize(source);
  if (size < 0) {
    SL_ERROR("File open failed (Err = %u).", static_cast<unsigned>(errno));
    return false;
  }
  uint32_t written = 0;
  if (!WriteParts(sourcePath, size, partSize, partsFolder, digests, written)) return false;
  removeParts.Dismiss();
  *count = written;
  std::wmemcpy(folder, partsFolder.c_str(), std::min(partsFolder.size() + 1, kPathChars));
  folder[kPathChars - 1] = L'\0';
  SL_INFO("Exit.");
  return true;
}

PartWriter::~PartWriter() {
  if (part_ != nullptr) std::fclose(part_);
  JoinDigesters();
  if (!finished_ && !folder_.empty()) RemovePartFolder(folder_.c_str());
}

bool PartWriter::OpenPart(uint32_t index) {
  if (folder_.empty() && !MakePartsFolder(source_, folder_)) {
    folder_.clear();
    return false;
  }
  std::wstring partPath;
  if (!PartPath(folder_, source_, index, partPath)) return false;
  part_ = _wfsopen(partPath.c_str(), L"w+b", _SH_DENYRW);
  if (part_ == nullptr) {
    SL_LOG_AS("WriteToFile", serverlink::kLogError, "Opening target file failed (Err = %u).",
              static_cast<unsigned>(errno));
    return false;
  }
  index_ = index;
  return true;
}

bool PartWriter::Close() {
  if (part_ == nullptr) return !failed_;
  // A part whose last bytes never reached the disk is not a part.
  if (std::fclose(part_) != 0) failed_ = true;
  part_ = nullptr;
  if (!failed_ && !DigestClosedPart()) failed_ = true;
  return !failed_;
}

bool PartWriter::DigestClosedPart() {
  std::wstring path;
  if (!PartPath(folder_, source_, index_, path)) return false;
  const size_t most = std::max(1u, std::min(kMostDigesters, std::thread::hardware_concurrency()));
  if (digesters_.size() >= most) {
    const std::unique_ptr<PartDigest> oldest = std::move(digesters_.front());
    digesters_.pop_front();
    oldest->thread.join();
    if (!oldest->ok) return false;
    Keep(*oldest);
  }
  auto job = std::make_unique<PartDigest>();
  job->index = index_;
  PartDigest* const target = job.get();
  auto digest = [target, path] { target->ok = DigestFile(path.c_str(), target->digest.data()); };
  try {
    job->thread = std::thread(digest);
  } catch (...) {  // no thread to be had: digested here
    digest();
    if (!job->ok) return false;
    Keep(*job);
    return true;
  }
  digesters_.push_back(std::move(job));
  return true;
}

void PartWriter::Keep(const PartDigest& done) {
  if (digests_.size() <= done.index) digests_.resize(done.index + 1);
  digests_[done.index] = done.digest;
}

bool PartWriter::JoinDigesters() {
  bool ok = true;
  for (auto& job : digesters_) {
    job->thread.join();
    if (job->ok) {
      Keep(*job);
    } else {
      ok = false;
    }
  }
  digesters_.clear();
  return ok;
}

bool PartWriter::Append(uint64_t offset, const void* data, size_t bytes) {
  const auto size = static_cast<uint64_t>(partSize_);
  if (next_ == 0) next_ = size;
  // Only the first part is ever written again (its header): the rest arrives in order.
  if (failed_ || offset != next_) return !(failed_ = true);
  const auto* from = static_cast<const unsigned char*>(data);
  while (bytes != 0) {
    const auto index = static_cast<uint32_t>(next_ / size);
    if (part_ == nullptr || index != index_) {
      if (!Close() || !OpenPart(index)) return !(failed_ = true);
    }
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(bytes, (index + 1) * size - next_));
    if (std::fwrite(from, 1, chunk, part_) != chunk) {
      SL_LOG_AS("WriteToFile", serverlink::kLogError, "_write failed (%x) (Err = %u).", GetCurrentThreadId(),
                static_cast<unsigned>(errno));
      return !(failed_ = true);
    }
    from += chunk;
    bytes -= chunk;
    next_ += chunk;
  }
  return true;
}

bool PartWriter::Finish(wchar_t* folder, uint32_t* count, std::vector<std::array<unsigned char, 16>>* digests) {
  SL_LOG_AS(kSplitter, serverlink::kLogInfo, "Entry.");
  if (!Close() || folder_.empty() || folder == nullptr || count == nullptr) return false;
  std::wstring firstPath;
  if (!PartPath(folder_, source_, 0, firstPath)) return false;
  FILE* archive = OpenSource(source_.c_str());
  if (archive == nullptr) {
    SL_LOG_AS(kSplitter, serverlink::kLogError, "File open failed (Err = %u).", static_cast<unsigned>(errno));
    return false;
  }
  if (digests_.empty()) digests_.resize(1);
  // The first part is digested from the archive while it is copied out (the archive holds exactly
  // the first part); the later parts were digested meanwhile.
  std::array<unsigned char, 16> first{};
  bool digested = false;
  std::thread digester;
  try {
    digester = std::thread([&] { digested = DigestFile(source_.c_str(), first.data()); });
  } catch (...) {  // no thread to be had: digested while copied
  }
  const bool copied =
      CopyToFile(archive, firstPath.c_str(), partSize_, digester.joinable() ? nullptr : first.data(), kDigestRead);
  if (digester.joinable()) {
    digester.join();
  } else {
    digested = copied;
  }
  if (!JoinDigesters() || !copied || !digested) return false;
  digests_[0] = first;
  finished_ = true;
  *count = index_ + 1;
  if (digests != nullptr) *digests = digests_;
  std::wmemcpy(folder, folder_.c_str(), std::min(folder_.size() + 1, kPathChars));
  folder[kPathChars - 1] = L'\0';
  SL_LOG_AS(kSplitter, serverlink::kLogInfo, "Exit.");
  return true;
}
