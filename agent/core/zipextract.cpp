// Extracting zip archives.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "agent/core/ziparchive.h"
#include "platform/base/files.h"

namespace ziparchive {
namespace {

FILE* answerInput = nullptr;  // null: the console's input

struct FreeBuffer {
  void operator()(void* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<void, FreeBuffer>;

bool IsSeparator(char c) { return c == '/' || c == '\\'; }

// Copies the open entry into `out` through `buffer`; 0, the negative code of a failed read, or
// UNZ_ERRNO for a failed write.
int CopyEntry(unzFile archive, void* buffer, FILE* out) {
  for (;;) {
    const int got = unzReadCurrentFile(archive, buffer, kReadBufferSize);
    if (got < 0) return got;
    if (got == 0) return UNZ_OK;
    if (std::fwrite(buffer, 1, static_cast<size_t>(got), out) != static_cast<size_t>(got)) return UNZ_ERRNO;
  }
}

// Finishes a target file: closes it and the entry. The entry's checksum is checked on closing, so
// bytes that came out corrupted fail the extraction; a target that did not come out whole is removed
// rather than left looking like a good copy.
int FinishTarget(unzFile archive, FILE* out, const char* target, int code) {
  if (std::fclose(out) != 0 && code == UNZ_OK) code = UNZ_ERRNO;
  const int closed = unzCloseCurrentFile(archive);
  if (code == UNZ_OK) code = closed;
  if (code != UNZ_OK) DeleteFileA(target);
  return code;
}

enum class Answer { Overwrite, Skip, All, None };

// The console's overwrite question. An answer that cannot be read (no console, end of input) is
// no permission to overwrite.
Answer AskOverwrite(const char* target) {
  FILE* in = answerInput != nullptr ? answerInput : stdin;
  for (;;) {
    std::printf("The file %s exists. Overwrite it? [Y]es, [N]o, [A]ll: ", target);
    std::fflush(stdout);
    char letter[2] = {};
    if (std::fscanf(in, "%1s", letter) != 1) return Answer::None;
    switch (std::toupper(static_cast<unsigned char>(letter[0]))) {
      case 'Y':
        return Answer::Overwrite;
      case 'N':
        return Answer::Skip;
      case 'A':
        return Answer::All;
      default:
        break;
    }
  }
}

}  // namespace

void SetAnswerInput(FILE* input) { answerInput = input; }

bool IsContainedEntryName(const char* name) {
  if (name == nullptr || *name == '\0' || IsSeparator(name[0])) return false;
  if (std::strchr(name, ':') != nullptr) return false;  // "C:x", "C:\x" or a stream name
  const char* part = name;
  for (const char* p = name;; ++p) {
    if (*p == '\0' || IsSeparator(*p)) {
      if (p - part == 2 && part[0] == '.' && part[1] == '.') return false;
      if (*p == '\0') return true;
      part = p + 1;
    }
  }
}

int ExtractCurrentEntryToFile(unzFile archive, const char* password, const char* target) {
  unz_file_info64 info;
  int code = unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
  if (code != UNZ_OK) return code;
  // A folder entry has no bytes to write; opening its name as a file would make a file of it.
  const size_t length = target != nullptr ? std::strlen(target) : 0;
  if (length == 0 || IsSeparator(target[length - 1])) return UNZ_BADZIPFILE;
  Buffer buffer(std::malloc(kReadBufferSize));
  if (!buffer) return UNZ_INTERNALERROR;
  if ((code = unzOpenCurrentFilePassword(archive, password)) != UNZ_OK) return code;
  FILE* out = OpenFile(target, L"wb");
  if (out == nullptr) {
    unzCloseCurrentFile(archive);
    return UNZ_BADZIPFILE;
  }
  return FinishTarget(archive, out, target, CopyEntry(archive, buffer.get(), out));
}

int ExtractFirstEntryTo(unzFile archive, const char* password, const char* target) {
  // Without entries there is nothing to extract; minizip would read the end record as an entry.
  unz_global_info64 global;
  int code = unzGetGlobalInfo64(archive, &global);
  if (code != UNZ_OK) return code;
  if (global.number_entry == 0) return UNZ_OK;
  code = unzGoToFirstFile(archive);
  if (code != UNZ_OK) return code;
  return ExtractCurrentEntryToFile(archive, password, target);
}

int ExtractCurrentEntry(unzFile archive, int* keepNoFolders, int* overwriteAll, const char* password) {
  if (keepNoFolders == nullptr || overwriteAll == nullptr) return UNZ_PARAMERROR;
  char name[256];
  unz_file_info64 info;
  int code = unzGetCurrentFileInfo64(archive, &info, name, sizeof(name), nullptr, 0, nullptr, 0);
  if (code != UNZ_OK) return code;
  // A name cut to the buffer could name another file than the one stored.
  if (info.size_filename >= sizeof(name)) return UNZ_BADZIPFILE;
  Buffer buffer(std::malloc(kReadBufferSize));
  if (!buffer) return UNZ_INTERNALERROR;

  const char* bare = name;
  for (const char* p = name; *p != '\0'; ++p) {
    if (IsSeparator(*p)) bare = p + 1;
  }
  const char* target = *keepNoFolders ? bare : name;
  if (*bare == '\0') {
    // A folder entry.
    if (*keepNoFolders) return UNZ_OK;
    if (!IsContainedEntryName(name)) return UNZ_BADZIPFILE;
    MakeDirectory(name);
    return UNZ_OK;
  }
  if (!IsContainedEntryName(target)) return UNZ_BADZIPFILE;

  if ((code = unzOpenCurrentFilePassword(archive, password)) != UNZ_OK) return code;
  if (*overwriteAll == 0 && FileExists(target)) {
    switch (AskOverwrite(target)) {
      case Answer::Overwrite:
        break;
      case Answer::All:
        *overwriteAll = 1;
        break;
      case Answer::Skip:
        return unzCloseCurrentFile(archive);
      case Answer::None:
        unzCloseCurrentFile(archive);
        return UNZ_ERRNO;
    }
  }
  FILE* out = OpenFile(target, L"wb");
  if (out == nullptr && !*keepNoFolders && bare != name) {
    const std::string folders(name, static_cast<size_t>(bare - name - 1));
    MakeDirectoryPath(folders.c_str());
    out = OpenFile(target, L"wb");
  }
  if (out == nullptr) {
    unzCloseCurrentFile(archive);
    return UNZ_ERRNO;
  }
  code = FinishTarget(archive, out, target, CopyEntry(archive, buffer.get(), out));
  if (code == UNZ_OK) SetFileDateFromDos(target, static_cast<uint32_t>(info.dosDate));
  return code;
}

}  // namespace ziparchive

namespace {

// An open archive, closed when it goes out of scope.
class Archive {
 public:
  explicit Archive(const char* path) : a_(ziparchive::OpenArchive(path)) {}
  ~Archive() {
    if (a_ != nullptr) unzClose(a_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  unzFile get() const { return a_; }

 private:
  unzFile a_;
};

}  // namespace

bool ExtractArchiveW(const wchar_t* archive, const wchar_t* folder) {
  if (archive == nullptr || folder == nullptr) return false;
  char narrowArchive[MAX_PATH];
  if (!ziparchive::NarrowPath(archive, narrowArchive)) return false;
  const Archive zip(narrowArchive);
  if (zip.get() == nullptr) return false;
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK || global.number_entry == 0) return false;
  char narrowFolder[MAX_PATH];
  if (!ziparchive::NarrowPath(folder, narrowFolder)) return false;

  if (unzGoToFirstFile(zip.get()) != UNZ_OK) return false;
  for (ZPOS64_T i = 0; i < global.number_entry; ++i) {
    char name[MAX_PATH];
    unz_file_info64 info;
    if (unzGetCurrentFileInfo64(zip.get(), &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK) return false;
    if (info.size_filename >= sizeof(name)) return false;
    if (!ziparchive::IsContainedEntryName(name)) return false;
    const std::string target = std::string(narrowFolder) + "\\" + name;
    if (target.size() >= MAX_PATH) return false;
    if (ziparchive::ExtractCurrentEntryToFile(zip.get(), nullptr, target.c_str()) != UNZ_OK) return false;
    if (i + 1 < global.number_entry && unzGoToNextFile(zip.get()) != UNZ_OK) return false;
  }
  return true;
}

bool ExtractFirstEntry(const char* archive, const char* target) {
  const Archive zip(archive);
  if (zip.get() == nullptr) return ziparchive::IsEmptyArchive(archive);
  unz_global_info64 global;
  if (unzGetGlobalInfo64(zip.get(), &global) != UNZ_OK) return false;
  if (global.number_entry == 0) return true;
  return ziparchive::ExtractFirstEntryTo(zip.get(), nullptr, target) == UNZ_OK;
}

bool ExtractFirstEntryW(const wchar_t* archive, const wchar_t* target) {
  char narrowArchive[MAX_PATH];
  char narrowTarget[MAX_PATH];
  if (archive == nullptr || target == nullptr || !ziparchive::NarrowPath(archive, narrowArchive) ||
      !ziparchive::NarrowPath(target, narrowTarget)) {
    return false;
  }
  return ExtractFirstEntry(narrowArchive, narrowTarget);
}

int ExtractAllEntries(unzFile archive, int keepNoFolders, int overwriteAll, const char* password) {
  unz_global_info64 global;
  int code = unzGetGlobalInfo64(archive, &global);
  if (code != UNZ_OK) return code;
  if (global.number_entry > 0 && (code = unzGoToFirstFile(archive)) != UNZ_OK) return code;
  for (ZPOS64_T i = 0; i < global.number_entry; ++i) {
    if ((code = ziparchive::ExtractCurrentEntry(archive, &keepNoFolders, &overwriteAll, password)) != UNZ_OK) {
      return code;
    }
    if (i + 1 < global.number_entry && (code = unzGoToNextFile(archive)) != UNZ_OK) return code;
  }
  return UNZ_OK;
}

int ExtractNamedEntry(unzFile archive, const char* entryName, int keepNoFolders, int overwriteAll,
                      const char* password) {
  // Letter case is ignored in entry names, as on the system the archives are made for.
  constexpr int kIgnoreCase = 2;
  if (entryName == nullptr || unzLocateFile(archive, entryName, kIgnoreCase) != UNZ_OK) return 2;
  return ziparchive::ExtractCurrentEntry(archive, &keepNoFolders, &overwriteAll, password) == UNZ_OK ? 0 : 1;
}
