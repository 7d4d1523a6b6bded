// A one-file archive made while its parts are cut. The core's zip writer deflates a long file in
// 1 MiB pieces, a batch of them on several cores at a time, and writes the archive whole; the parts
// are then copied out of it. Here the pieces flow: each worker takes the next piece as soon as it
// is free, and the calling thread hands finished pieces on in order while later ones compress,
// straight to where their part lies. The pieces, their priming and their flushes are the core
// writer's, and the entry is framed as minizip frames it there, so the bytes are too.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <zlib.h>

#include "agent/core/ziparchive.h"
#include "comm/serverlink/splitfile.h"
#include "comm/serverlink/zipwrap.h"
#include "platform/base/files.h"

namespace serverlink {
namespace {

using ziparchive::kPiece;
using ziparchive::kWindow;
constexpr unsigned kMostWorkers = 16;
// Pieces deflated ahead of the one being written, per worker: bounds the memory held.
constexpr unsigned kAheadPerWorker = 2;
// The archive's first part must hold the entry's local header, which minizip rewrites at the end
// (its fixed fields, a name of up to MAX_PATH bytes and a 64-bit extra field).
constexpr int64_t kSmallestPart = 4096;

// Hands the bytes past the first part to the part writer on a thread of its own, so that their
// writing overlaps the next pieces' hand-over (the part writer digests finished parts on threads of
// its own). At most kFeedBytes wait at a time; with no thread to be had the writer is fed directly.
class PartFeeder {
 public:
  explicit PartFeeder(PartWriter& parts) : parts_(parts) {}
  ~PartFeeder() { Drain(); }
  PartFeeder(const PartFeeder&) = delete;
  PartFeeder& operator=(const PartFeeder&) = delete;

  int64_t partSize() const { return parts_.partSize(); }

  // False once the writer failed (the bytes are then dropped).
  bool Push(uint64_t offset, const unsigned char* data, size_t bytes) {
    if (!started_) Start();
    if (!thread_.joinable()) {
      if (!failed_ && !parts_.Append(offset, data, bytes)) failed_ = true;
      return !failed_;
    }
    return Queue(offset, std::vector<unsigned char>(data, data + bytes));
  }
  // The same for bytes handed over whole, which are queued without a copy.
  bool Push(uint64_t offset, std::vector<unsigned char>&& bytes) {
    if (!started_) Start();
    if (!thread_.joinable()) return Push(offset, bytes.data(), bytes.size());
    return Queue(offset, std::move(bytes));
  }
  // Waits until every byte pushed reached the writer: true when all of them were taken.
  bool Drain() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    return !failed_;
  }

 private:
  static constexpr size_t kFeedBytes = 4u << 20;
  struct Chunk {
    uint64_t offset;
    std::vector<unsigned char> bytes;
  };

  bool Queue(uint64_t offset, std::vector<unsigned char>&& bytes) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return failed_ || queuedBytes_ < kFeedBytes; });
    if (failed_) return false;
    queuedBytes_ += bytes.size();
    queue_.push_back(Chunk{offset, std::move(bytes)});
    changed_.notify_all();
    return true;
  }

  void Start() {
    started_ = true;
    try {
      thread_ = std::thread([this] { Feed(); });
    } catch (...) {  // fed directly then
    }
  }
  void Feed() {
    std::unique_lock<std::mutex> lock(mutex_);
    bool ok = true;
    for (;;) {
      changed_.wait(lock, [this] { return closing_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Chunk chunk = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      ok = ok && parts_.Append(chunk.offset, chunk.bytes.data(), chunk.bytes.size());
      lock.lock();
      queuedBytes_ -= chunk.bytes.size();
      if (!ok) failed_ = true;
      changed_.notify_all();
    }
  }

  PartWriter& parts_;
  bool started_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Chunk> queue_;
  size_t queuedBytes_ = 0;
  bool closing_ = false;
  bool failed_ = false;  // guarded by mutex_ once the thread runs
};

// Where minizip's bytes go: offsets below the part size into the archive file, the rest to the
// part writer in order. Only the local header is ever written twice, and it lies in the first part.
class PartedSink {
 public:
  PartedSink(FILE* archive, PartFeeder& parts) : archive_(archive), parts_(parts) {}

  uLong Write(const void* data, uLong size) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    const auto firstPart = static_cast<uint64_t>(parts_.partSize());
    uLong done = 0;
    if (at_ < firstPart) {
      const auto chunk = static_cast<uLong>(std::min<uint64_t>(size, firstPart - at_));
      if (fileAt_ != at_ && fseeko(archive_, static_cast<off_t>(at_), SEEK_SET) != 0) return Fail();
      if (std::fwrite(bytes, 1, chunk, archive_) != chunk) return Fail();
      fileAt_ = at_ + chunk;
      done = chunk;
    }
    if (done < size && !parts_.Push(at_ + done, bytes + done, size - done)) return Fail();
    at_ += size;
    end_ = std::max(end_, at_);
    return size;
  }
  // The same for bytes handed over whole: what lies past the first part goes on without a copy.
  bool WriteOwned(std::vector<unsigned char>&& bytes) {
    const auto firstPart = static_cast<uint64_t>(parts_.partSize());
    if (at_ < firstPart) return Write(bytes.data(), static_cast<uLong>(bytes.size())) == bytes.size();
    const uint64_t size = bytes.size();
    if (!parts_.Push(at_, std::move(bytes))) {
      Fail();
      return false;
    }
    at_ += size;
    end_ = std::max(end_, at_);
    return true;
  }
  long Seek(ZPOS64_T offset, int origin) {
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) offset += at_;
    if (origin == ZLIB_FILEFUNC_SEEK_END) offset += end_;
    at_ = offset;
    return 0;
  }
  ZPOS64_T Tell() const { return at_; }
  int Error() const { return failed_ ? 1 : 0; }

 private:
  uLong Fail() {
    failed_ = true;
    return 0;
  }

  FILE* archive_;
  PartFeeder& parts_;
  uint64_t at_ = 0;
  uint64_t end_ = 0;
  uint64_t fileAt_ = 0;
  bool failed_ = false;
};

PartedSink* SinkOf(voidpf opaque) { return static_cast<PartedSink*>(opaque); }

zlib_filefunc64_def SinkFiles(PartedSink& sink) {
  zlib_filefunc64_def def{};
  def.zopen64_file = [](voidpf opaque, const void*, int) -> voidpf { return opaque; };
  def.zread_file = [](voidpf, voidpf, void*, uLong) -> uLong { return 0; };
  def.zwrite_file = [](voidpf opaque, voidpf, const void* data, uLong size) {
    return SinkOf(opaque)->Write(data, size);
  };
  def.ztell64_file = [](voidpf opaque, voidpf) { return SinkOf(opaque)->Tell(); };
  def.zseek64_file = [](voidpf opaque, voidpf, ZPOS64_T offset, int origin) {
    return SinkOf(opaque)->Seek(offset, origin);
  };
  def.zclose_file = [](voidpf, voidpf) { return 0; };
  def.zerror_file = [](voidpf opaque, voidpf) { return SinkOf(opaque)->Error(); };
  def.opaque = &sink;
  return def;
}

// 0: as many workers as cores, up to kMostWorkers; else one more than the number a test asked for.
std::atomic<unsigned> g_workersForTests{0};

// How many workers deflate; none means the calling thread does.
unsigned Workers() {
  const unsigned asked = g_workersForTests.load();
  if (asked != 0) return asked - 1;
  return std::max(1u, std::min(kMostWorkers, std::thread::hardware_concurrency()));
}

// One piece as a worker leaves it for the writer.
struct Deflated {
  std::vector<unsigned char> out;
  uLong crc = 0;
  size_t size = 0;  // input bytes
  bool done = false;
  bool ok = false;
};

// Deflates `size` bytes at `in`, primed with the `dictionary` bytes before them, as the core writer
// deflates a piece: a sync flush ends every piece on a byte boundary, the last one finishes.
void DeflatePiece(const unsigned char* in, size_t dictionary, size_t size, int level, bool last, Deflated& piece) {
  piece.ok = ziparchive::DeflateStreamPiece(in + dictionary, size, in, dictionary, level, last, piece.out);
  piece.crc = crc32(0L, in + dictionary, static_cast<uInt>(size));
  piece.size = size;
}

// The pieces of a file of `length` bytes deflated by workers, each reading its own piece and the
// window before it, and handed to `take` in order by the calling thread. At most
// kAheadPerWorker pieces per worker are held; the first failure stops every worker.
class PieceFlow {
 public:
  PieceFlow(const char* path, uint64_t length, int level) : path_(path), length_(length), level_(level) {
    count_ = (length + kPiece - 1) / kPiece;
  }

  template <class Take>
  bool Run(Take take) {
    const unsigned workers = Workers();
    slots_.resize(std::max(1u, workers) * size_t{kAheadPerWorker});
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < workers; ++i) {
      try {
        threads.emplace_back([this] { Work(); });
      } catch (...) {  // fewer threads to be had: the ones started do the work
        break;
      }
    }
    if (threads.empty()) return RunHere(take);
    bool ok = true;
    for (uint64_t j = 0; ok && j < count_; ++j) {
      Deflated& piece = slots_[j % slots_.size()];
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&piece] { return piece.done; });
      }
      ok = piece.ok && take(piece);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        piece.done = false;
        ++written_;
        if (!ok) stop_ = true;
      }
      changed_.notify_all();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    for (auto& thread : threads) thread.join();
    return ok;
  }

 private:
  void Work() {
    FILE* file = ziparchive::OpenFile(path_, L"rb");
    std::vector<unsigned char> in(kWindow + kPiece);
    for (;;) {
      uint64_t j = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || next_ >= count_ || next_ < written_ + slots_.size(); });
        if (stop_ || next_ >= count_) break;
        j = next_++;
      }
      // Piece j's slot was last used by piece j - slots, which has been written: it is this worker's.
      Deflated& piece = slots_[j % slots_.size()];
      Make(j, file, in, piece);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        piece.done = true;
      }
      changed_.notify_all();
    }
    if (file != nullptr) std::fclose(file);
  }

  // Reads piece j with the window before it and deflates it; piece.ok tells whether both worked.
  void Make(uint64_t j, FILE* file, std::vector<unsigned char>& in, Deflated& piece) const {
    const uint64_t start = j * kPiece;
    const size_t dictionary = j == 0 ? 0 : kWindow;  // every piece before the last is whole
    const size_t size = static_cast<size_t>(std::min<uint64_t>(kPiece, length_ - start));
    const size_t want = dictionary + size;
    piece.ok = false;
    if (file != nullptr && fseeko(file, static_cast<off_t>(start - dictionary), SEEK_SET) == 0 &&
        std::fread(in.data(), 1, want, file) == want) {
      DeflatePiece(in.data(), dictionary, size, level_, j + 1 == count_, piece);
    }
  }

  // Every piece in turn on the calling thread, when no worker could start.
  template <class Take>
  bool RunHere(Take& take) {
    FILE* file = ziparchive::OpenFile(path_, L"rb");
    std::vector<unsigned char> in(kWindow + kPiece);
    Deflated piece;
    bool ok = true;
    for (uint64_t j = 0; ok && j < count_; ++j) {
      Make(j, file, in, piece);
      ok = piece.ok && take(piece);
    }
    if (file != nullptr) std::fclose(file);
    return ok;
  }

  const char* path_;
  uint64_t length_;
  int level_;
  uint64_t count_ = 0;
  std::vector<Deflated> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t next_ = 0;     // the next piece a worker takes
  uint64_t written_ = 0;  // pieces handed on
  bool stop_ = false;
};

// The file's length when it is longer than one piece (the core writer deflates it in pieces then);
// 0 otherwise or when it cannot be read.
uint64_t PiecedLength(const char* path) {
  FILE* file = ziparchive::OpenFile(path, L"rb");
  if (file == nullptr) return 0;
  const bool atEnd = fseeko(file, 0, SEEK_END) == 0;
  const off_t length = atEnd ? ftello(file) : -1;
  std::fclose(file);
  return length > static_cast<off_t>(kPiece) ? static_cast<uint64_t>(length) : 0;
}

}  // namespace

void SetZipWorkersForTests(int workers) { g_workersForTests = workers < 0 ? 0u : static_cast<unsigned>(workers) + 1; }

bool FitsParts(const char* source, const PartWriter& parts) {
  return source != nullptr && parts.partSize() >= kSmallestPart && std::strrchr(source, '\\') != nullptr &&
         PiecedLength(source) != 0;
}

namespace {

// An entry of a file under 4 GiB as minizip frames it at the core writer's settings: version 2.0
// needed, no flags, deflated, the file's DOS time, no extra field and no comments; one entry at
// offset 0. The data goes out without passing through minizip, which would copy every byte and
// take a checksum of the deflated bytes only to discard it.
class EntryFraming {
 public:
  EntryFraming(const char* name, uint32_t dosDate)
      // A time that could not be read is minizip's zeroed date: 1980, month 1, day 0.
      : name_(name), dosDate_(dosDate != 0 ? dosDate : 0x00200000u) {}

  std::string LocalHeader(uint32_t crc, uint32_t compressed, uint32_t size) const {
    std::string out;
    Put32(out, 0x04034b50);
    PutEntry(out, crc, compressed, size);
    return out + name_;
  }
  // The central directory and its end, following the entry's data.
  std::string Directory(uint32_t crc, uint32_t compressed, uint32_t size) const {
    std::string out;
    Put32(out, 0x02014b50);
    Put16(out, 0);  // made by
    PutEntry(out, crc, compressed, size);
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, 0);  // external attributes
    Put32(out, 0);  // the local header's offset
    out += name_;
    const auto directorySize = static_cast<uint32_t>(out.size());
    Put32(out, 0x06054b50);
    Put16(out, 0);  // this disk
    Put16(out, 0);  // the directory's disk
    Put16(out, 1);  // entries here
    Put16(out, 1);  // entries in all
    Put32(out, directorySize);
    Put32(out, static_cast<uint32_t>(LocalHeaderSize() + compressed));
    Put16(out, 0);  // comment
    return out;
  }
  size_t LocalHeaderSize() const { return 30 + name_.size(); }

 private:
  static void Put16(std::string& out, uint32_t v) {
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
  }
  static void Put32(std::string& out, uint32_t v) {
    Put16(out, v & 0xFFFF);
    Put16(out, v >> 16);
  }
  // The fields both headers share, from the version needed to the extra field's length.
  void PutEntry(std::string& out, uint32_t crc, uint32_t compressed, uint32_t size) const {
    Put16(out, 20);  // version needed
    Put16(out, 0);   // flags
    Put16(out, Z_DEFLATED);
    Put32(out, dosDate_);
    Put32(out, crc);
    Put32(out, compressed);
    Put32(out, size);
    Put16(out, static_cast<uint32_t>(name_.size()));
    Put16(out, 0);  // extra field
  }

  std::string name_;
  uint32_t dosDate_;
};

// Below this size neither the file, nor its deflated data, nor the directory's offset can reach
// 4 GiB, where minizip would add 64-bit fields: such files are framed here.
std::atomic<uint64_t> g_ownFramingBelow{0xF0000000u};

bool WriteBytes(PartedSink& sink, const std::string& bytes) {
  return sink.Write(bytes.data(), static_cast<uLong>(bytes.size())) == bytes.size();
}

// The archive of one long file through the sink, framed here (see EntryFraming).
bool FrameEntry(PartedSink& sink, const char* source, const char* name, uint32_t dosDate, uint64_t length, int level) {
  const EntryFraming framing(name, dosDate);
  // The local header's checksum and sizes are known at the end: it is written again then.
  if (!WriteBytes(sink, framing.LocalHeader(0, 0, 0))) return false;
  uLong crc = crc32(0L, Z_NULL, 0);
  uint64_t total = 0;
  uint64_t compressed = 0;
  PieceFlow flow(source, length, level);
  // Each piece's bytes are handed on whole (its worker deflates the next one into new room).
  const bool written = flow.Run([&](Deflated& piece) {
    crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.size));
    total += piece.size;
    compressed += piece.out.size();
    return sink.WriteOwned(std::move(piece.out));
  });
  // Every offset and size must fit the 32-bit fields (deflate adds at most a few bytes a piece).
  if (!written || total != length || compressed + framing.LocalHeaderSize() + (uint64_t{1} << 20) > 0xFFFFFFFFu) {
    return false;
  }
  const auto small = [](uint64_t v) { return static_cast<uint32_t>(v); };
  return WriteBytes(sink, framing.Directory(small(crc), small(compressed), small(total))) &&
         sink.Seek(0, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
         WriteBytes(sink, framing.LocalHeader(small(crc), small(compressed), small(total)));
}

// The archive of one long file through the sink by minizip (files of 4 GiB and more).
bool ZipEntry(PartedSink& sink, const char* archive, const char* source, const char* name, uint32_t dosDate,
              uint64_t length, int level) {
  zip_fileinfo info{};
  info.dosDate = dosDate;
  const int zip64 = ziparchive::IsLargeFile(source) ? 1 : 0;
  zlib_filefunc64_def files = SinkFiles(sink);
  zipFile zip = zipOpen2_64(archive, APPEND_STATUS_CREATE, nullptr, &files);
  if (zip == nullptr) return false;
  bool ok = zipOpenNewFileInZip3_64(zip, name, &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, level, 1, -MAX_WBITS,
                                    DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, zip64) == ZIP_OK;
  if (ok) {
    uLong crc = crc32(0L, Z_NULL, 0);
    ZPOS64_T total = 0;
    PieceFlow flow(source, length, level);
    const bool written = flow.Run([&](const Deflated& piece) {
      crc = crc32_combine(crc, piece.crc, static_cast<z_off_t>(piece.size));
      total += piece.size;
      return zipWriteInFileInZip(zip, piece.out.data(), static_cast<unsigned>(piece.out.size())) == ZIP_OK;
    });
    ok = zipCloseFileInZipRaw64(zip, total, crc) == ZIP_OK && written;
  }
  if (zipClose(zip, nullptr) != ZIP_OK) ok = false;
  return ok;
}

}  // namespace

void SetOwnFramingBelowForTests(uint64_t bytes) { g_ownFramingBelow = bytes; }

bool ZipIntoParts(const char* source, const char* archive, PartWriter& parts) {
  if (source == nullptr || archive == nullptr || parts.partSize() < kSmallestPart) return false;
  const char* slash = std::strrchr(source, '\\');
  const uint64_t length = slash != nullptr ? PiecedLength(source) : 0;
  if (length == 0) return false;

  // The core writer's entry: its time, its name, raw deflated data at the default level.
  const int level = Z_DEFAULT_COMPRESSION;
  uint32_t dosTime = 0;
  ziparchive::GetFileDosTime(source, &dosTime);

  FILE* file = ziparchive::OpenFile(archive, L"wb");
  if (file == nullptr) return false;
  PartFeeder feeder(parts);
  PartedSink sink(file, feeder);
  bool ok = length < g_ownFramingBelow.load() ? FrameEntry(sink, source, slash + 1, dosTime, length, level)
                                              : ZipEntry(sink, archive, source, slash + 1, dosTime, length, level);
  if (sink.Error() != 0) ok = false;
  if (std::fclose(file) != 0) ok = false;
  if (!feeder.Drain()) ok = false;
  return parts.Close() && ok;
}

}  // namespace serverlink
