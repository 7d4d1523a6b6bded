// Packing files into a new zip archive.
#include <cstdlib>
#include <cstring>
#include <string>

#include <zlib.h>

#include "agent/core/ziparchive.h"
#include "platform/base/files.h"

namespace ziparchive {

bool ZipWriterOpen(ZIP_WRITER* writer, const char* archivePath) {
  if (writer == nullptr || archivePath == nullptr) return false;
  *writer = ZIP_WRITER{nullptr, kWriteBufferSize, nullptr, 0, Z_DEFAULT_COMPRESSION};
  writer->buffer = std::malloc(static_cast<size_t>(writer->bufferSize));
  if (writer->buffer == nullptr) return false;
  if (FileExists(archivePath)) writer->overwriteMode = 1;
  // Only appending would keep what the file held; the writer always starts the archive anew.
  writer->archive = CreateArchive(archivePath);
  if (writer->archive == nullptr) {
    std::free(writer->buffer);
    writer->buffer = nullptr;
    return false;
  }
  return true;
}

bool ZipWriterAddFile(ZIP_WRITER* writer, const char* filePath) {
  if (writer == nullptr || writer->archive == nullptr || filePath == nullptr) return false;
  zip_fileinfo info{};
  uint32_t dosTime = 0;
  GetFileDosTime(filePath, &dosTime);
  info.dosDate = dosTime;
  const int zip64 = IsLargeFile(filePath) ? 1 : 0;

  const char* slash = std::strrchr(filePath, '\\');
  if (slash == nullptr) return false;
  const char* entryName = slash + 1;

  const int method = writer->level != 0 ? Z_DEFLATED : 0;
  if (zipOpenNewFileInZip3_64(writer->archive, entryName, &info, nullptr, 0, nullptr, 0, nullptr, method, writer->level,
                              0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, zip64) != ZIP_OK) {
    return false;
  }
  FILE* file = OpenFile(filePath, L"rb");
  if (file == nullptr) {
    zipCloseFileInZip(writer->archive);
    return false;
  }
  bool ok = true;
  const size_t size = static_cast<size_t>(writer->bufferSize);
  for (;;) {
    const size_t got = std::fread(writer->buffer, 1, size, file);
    if (got < size && !std::feof(file)) {
      ok = false;
      break;
    }
    if (got > 0 && zipWriteInFileInZip(writer->archive, writer->buffer, static_cast<unsigned>(got)) != ZIP_OK) {
      ok = false;
      break;
    }
    if (got < size) break;
  }
  std::fclose(file);
  // Closing the entry writes its sizes and checksum: an entry that could not be finished is a
  // failure, not an archive that merely looks complete.
  if (zipCloseFileInZip(writer->archive) != ZIP_OK) ok = false;
  return ok;
}

bool ZipWriterClose(ZIP_WRITER* writer) {
  if (writer == nullptr) return false;
  bool ok = true;
  if (writer->archive != nullptr) {
    ok = zipClose(writer->archive, nullptr) == ZIP_OK;
    writer->archive = nullptr;
  }
  std::free(writer->buffer);
  writer->buffer = nullptr;
  return ok;
}

}  // namespace ziparchive

bool ZipFile(const char* file, const char* archive) {
  ziparchive::ZIP_WRITER writer;
  if (!ziparchive::ZipWriterOpen(&writer, archive)) return false;
  const bool added = ziparchive::ZipWriterAddFile(&writer, file);
  const bool closed = ziparchive::ZipWriterClose(&writer);
  return added && closed;
}

bool ZipFileW(const wchar_t* file, const wchar_t* archive) {
  char narrowFile[MAX_PATH];
  char narrowArchive[MAX_PATH];
  if (file == nullptr || archive == nullptr || !ziparchive::NarrowPath(file, narrowFile) ||
      !ziparchive::NarrowPath(archive, narrowArchive)) {
    return false;
  }
  return ZipFile(narrowFile, narrowArchive);
}

bool ZipFilesW(const wchar_t* const* files, unsigned count, const wchar_t* archive) {
  const unsigned wanted = count & 0xFFFFu;
  if (wanted == 0 || files == nullptr || files[0] == nullptr || archive == nullptr) return false;
  char narrowArchive[MAX_PATH];
  if (!ziparchive::NarrowPath(archive, narrowArchive)) return false;
  ziparchive::ZIP_WRITER writer;
  if (!ziparchive::ZipWriterOpen(&writer, narrowArchive)) return false;
  bool ok = true;
  for (unsigned i = 0; i < wanted && ok; ++i) {
    char narrowFile[MAX_PATH];
    ok = files[i] != nullptr && ziparchive::NarrowPath(files[i], narrowFile) &&
         ziparchive::ZipWriterAddFile(&writer, narrowFile);
  }
  if (!ziparchive::ZipWriterClose(&writer)) ok = false;
  if (!ok) DeleteFileA(narrowArchive);
  return ok;
}
