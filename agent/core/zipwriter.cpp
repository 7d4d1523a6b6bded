// Packing files into a new zip archive.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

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

namespace {

// Fewer bytes are not worth the look: zlib deflates them as before.
constexpr size_t kLeastProbed = 64u << 10;
// Literals whose byte values are spread this evenly code to no less than this many bits each.
constexpr double kLeastBitsPerByte = 7.98;
// Repeats found on more than this share of the piece can pay for themselves.
constexpr size_t kMostRepeatedShare = 128;  // 1/128 of the piece
constexpr unsigned kProbeHashBits = 15;
// The farthest back zlib looks for a match: its window less its look-ahead.
constexpr size_t kFarthest = kWindow - 262;

uint32_t Load32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The dictionary and the piece as one run of bytes; positions below the dictionary's size are in it.
struct Joined {
  const unsigned char* dictionary;
  size_t dictionarySize;
  const unsigned char* in;
  unsigned char At(size_t k) const { return k < dictionarySize ? dictionary[k] : in[k - dictionarySize]; }
};

// How many bytes of the piece repeats of four bytes or more within zlib's reach cover, as one
// candidate per hash finds them (a lower bound of what deflate would find); the count stops once
// it passes `enough`. Each slot keeps the four bytes it was filled with, so a look-up reads the
// piece again only for a real repeat.
size_t RepeatedBytes(const Joined& joined, size_t size, size_t enough) {
  struct Seen {
    uint32_t word;
    uint32_t position;  // + 1; 0 for none
  };
  std::vector<Seen> last(size_t{1} << kProbeHashBits, Seen{0, 0});
  auto slot = [](uint32_t word) { return (word * 2654435761u) >> (32 - kProbeHashBits); };
  // The dictionary's positions first, those whose four bytes lie within it.
  for (size_t k = 0; k + 4 <= joined.dictionarySize; ++k) {
    const uint32_t word = Load32(joined.dictionary + k);
    last[slot(word)] = Seen{word, static_cast<uint32_t>(k + 1)};
  }
  const size_t end = joined.dictionarySize + size;
  size_t repeated = 0;
  for (size_t k = joined.dictionarySize; k + 4 <= end;) {
    const uint32_t word = Load32(joined.in + (k - joined.dictionarySize));
    Seen& entry = last[slot(word)];
    const Seen before = entry;
    entry = Seen{word, static_cast<uint32_t>(k + 1)};
    if (before.word != word || before.position == 0 || k - (before.position - 1) > kFarthest) {
      ++k;
      continue;
    }
    // A repeat; its bytes past the first four may run from the dictionary into the piece.
    const size_t from = before.position - 1;
    size_t length = 4;
    while (length < 258 && k + length < end && joined.At(from + length) == joined.At(k + length)) ++length;
    repeated += length;
    if (repeated > enough) break;
    k += length;
  }
  return repeated;
}

// Bits of information per byte in the byte values' spread (order-0 entropy), times the size.
double SpreadBits(const unsigned char* in, size_t size) {
  uint32_t counts[4][256] = {};
  size_t i = 0;
  for (; i + 4 <= size; i += 4) {
    ++counts[0][in[i]];
    ++counts[1][in[i + 1]];
    ++counts[2][in[i + 2]];
    ++counts[3][in[i + 3]];
  }
  for (; i < size; ++i) ++counts[0][in[i]];
  double bits = 0;
  for (int v = 0; v < 256; ++v) {
    const double count = static_cast<double>(counts[0][v]) + counts[1][v] + counts[2][v] + counts[3][v];
    if (count != 0) bits -= count * std::log2(count / static_cast<double>(size));
  }
  return bits;
}

}  // namespace

bool LooksIncompressible(const unsigned char* in, size_t size, const unsigned char* dictionary, size_t dictionarySize) {
  if (size < kLeastProbed || size > (size_t{1} << 30) || dictionarySize > kWindow) return false;
  // Repeats first: on text they pass the limit within the first few kilobytes.
  const size_t enough = size / kMostRepeatedShare;
  if (RepeatedBytes(Joined{dictionary, dictionarySize, in}, size, enough) > enough) return false;
  return SpreadBits(in, size) >= kLeastBitsPerByte * static_cast<double>(size);
}

bool DeflateStreamPiece(const unsigned char* in, size_t size, const unsigned char* dictionary, size_t dictionarySize,
                        int level, bool last, std::vector<unsigned char>& out) {
  // A piece deflate cannot shrink is stored: zlib would spend about 20 ns a byte looking for
  // matches only to store almost all of it anyway.
  if (level != 0 && LooksIncompressible(in, size, dictionary, dictionarySize)) level = 0;
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY) != Z_OK) return false;
  if (dictionarySize != 0 && deflateSetDictionary(&stream, dictionary, static_cast<uInt>(dictionarySize)) != Z_OK) {
    deflateEnd(&stream);
    return false;
  }
  out.resize(deflateBound(&stream, size) + 16);
  stream.next_in = const_cast<unsigned char*>(in);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, last ? Z_FINISH : Z_SYNC_FLUSH);
  // A sync flush is complete only when it left room unused.
  const bool ok = (last ? result == Z_STREAM_END : result == Z_OK && stream.avail_out != 0) && stream.avail_in == 0;
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return ok;
}

namespace {

struct Piece {
  std::vector<unsigned char> in;
  std::vector<unsigned char> out;
  bool ok = false;
};

void DeflatePiece(Piece& piece, const unsigned char* dictionary, size_t dictionarySize, int level, bool last) {
  piece.ok = DeflateStreamPiece(piece.in.data(), piece.in.size(), dictionary, dictionarySize, level, last, piece.out);
}

// Whether the file holds more than `size` bytes; it is read from the start afterwards.
bool IsLongerThan(FILE* file, size_t size) {
  if (fseeko(file, 0, SEEK_END) != 0) return false;
  const off_t length = ftello(file);
  return fseeko(file, 0, SEEK_SET) == 0 && length > static_cast<off_t>(size);
}

// Reads up to kPiece bytes; false on a read error.
bool ReadPiece(FILE* file, std::vector<unsigned char>& bytes) {
  bytes.resize(kPiece);
  const size_t got = std::fread(bytes.data(), 1, kPiece, file);
  bytes.resize(got);
  return got == kPiece || std::feof(file);
}

// The entry's data of a file longer than one piece, deflated on several cores and written raw, and
// the entry closed with the file's size and checksum; false when reading, compressing or writing
// failed.
bool WritePieces(zipFile archive, FILE* file, int level, uLong& crc, ZPOS64_T& total);

bool AddDeflatedInPieces(zipFile archive, FILE* file, int level) {
  uLong crc = crc32(0L, Z_NULL, 0);
  ZPOS64_T total = 0;
  const bool written = WritePieces(archive, file, level, crc, total);
  return zipCloseFileInZipRaw64(archive, total, crc) == ZIP_OK && written;
}

bool WritePieces(zipFile archive, FILE* file, int level, uLong& crc, ZPOS64_T& total) {
  const unsigned cores = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<Piece> batch(cores);
  std::vector<unsigned char> window;  // the last kWindow bytes before the batch
  std::vector<unsigned char> next;    // read ahead: tells whether a piece is the last one
  if (!ReadPiece(file, next)) return false;
  bool ok = true;
  bool finished = false;
  while (ok && !finished) {
    size_t count = 0;
    while (count < cores && !finished) {
      batch[count].in.swap(next);
      next.clear();
      if (!ReadPiece(file, next)) return false;
      finished = next.empty();
      ++count;
    }
    std::vector<std::thread> workers;
    for (size_t i = 0; i < count; ++i) {
      const std::vector<unsigned char>& before = i == 0 ? window : batch[i - 1].in;
      const size_t dictionary = std::min(before.size(), kWindow);
      const bool last = finished && i + 1 == count;
      const unsigned char* start = before.data() + before.size() - dictionary;
      bool started = false;
      if (i + 1 != count) {  // this thread takes the last one
        try {
          workers.emplace_back(DeflatePiece, std::ref(batch[i]), start, dictionary, level, last);
          started = true;
        } catch (...) {  // no thread to be had: the piece is done here
        }
      }
      if (!started) DeflatePiece(batch[i], start, dictionary, level, last);
    }
    for (auto& worker : workers) worker.join();
    for (size_t i = 0; i < count && ok; ++i) {
      Piece& piece = batch[i];
      crc = crc32(crc, piece.in.data(), static_cast<uInt>(piece.in.size()));
      total += piece.in.size();
      ok =
          piece.ok && zipWriteInFileInZip(archive, piece.out.data(), static_cast<unsigned>(piece.out.size())) == ZIP_OK;
    }
    const std::vector<unsigned char>& tail = batch[count - 1].in;
    const size_t keep = std::min(tail.size(), kWindow);
    window.assign(tail.end() - static_cast<std::ptrdiff_t>(keep), tail.end());
  }
  return ok;
}

}  // namespace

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
  if (method == Z_DEFLATED) {
    FILE* file = OpenFile(filePath, L"rb");
    if (file != nullptr && IsLongerThan(file, kPiece)) {
      // The entry is opened raw: its data arrive deflated, with their size and checksum at the end.
      bool ok = zipOpenNewFileInZip3_64(writer->archive, entryName, &info, nullptr, 0, nullptr, 0, nullptr, method,
                                        writer->level, 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                        zip64) == ZIP_OK;
      if (ok) ok = AddDeflatedInPieces(writer->archive, file, writer->level);
      std::fclose(file);
      return ok;
    }
    if (file != nullptr) std::fclose(file);
  }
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
