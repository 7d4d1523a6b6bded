// The archive made while its parts are cut, against the archive made whole and then cut by
// SplitFile: every byte of every part, their names, number and digests, at sizes around the
// deflate pieces and the parts' edges; and a failure on the way leaves no parts behind.
#include <fcntl.h>
#include <sys/time.h>

#include <cstring>
#include <mutex>
#include <set>

#include "comm/serverlink/piecedigest.h"
#include "comm/serverlink/splitfile.h"
#include "comm/serverlink/tests/parts_fixture.h"
#include "comm/serverlink/zipwrap.h"
#include "platform/base/hostfs.h"
#include "tools/mgmtpeer/peer.h"

namespace sltest {
namespace {

constexpr size_t kMiB = size_t(1) << 20;

// Runs of noise and of log-like text of changing lengths, so that the pieces deflate to sizes
// that are not round and the parts' edges fall anywhere in them.
std::string MixedBytes(size_t size, unsigned seed) {
  const std::string noise = NoiseBytes(size, seed);
  std::string bytes;
  bytes.reserve(size);
  for (size_t run = 0; bytes.size() < size; ++run) {
    const size_t length = std::min(size - bytes.size(), size_t(40000) + run * 7919 % 50000);
    if (run % 2 == 0) {
      bytes.append(noise, bytes.size(), length);
    } else {
      for (size_t line = 0; bytes.size() < size && length > 0; ++line) {
        bytes += "line " + std::to_string(line * run) + " of the report: all well\r\n";
        if (bytes.size() >= size || line * 40 > length) break;
      }
    }
  }
  bytes.resize(size);
  return bytes;
}

class ZipStreamTest : public PartsFixture {
 protected:
  // The archive VzZlibCompressSingleFileW makes of C:\work\<source>.
  std::string WholeArchive(const std::wstring& source) {
    EXPECT_TRUE(VzZlibCompressSingleFileW(WorkPath(source).c_str(), WorkPath(L"whole.zip").c_str()));
    return ReadWork("whole.zip");
  }
  // C:\work\report.dat packed in parts of `partSize`, the parts joined again in order; the parts
  // and the archive file are removed. Empty when packing or finishing failed. `count` gets the
  // number of parts.
  std::string PackedAndJoined(size_t partSize, uint32_t* count = nullptr) {
    WriteWork("pack/keep", "");
    std::remove(HostWork("pack/keep").c_str());
    wchar_t folder[MAX_PATH] = {};
    uint32_t made = 0;
    {
      PartWriter parts(L"C:\\work\\pack\\CMP1234.tmp", static_cast<int64_t>(partSize));
      if (!VzZlibCompressSingleFileInPartsW(WorkPath(L"report.dat").c_str(), L"C:\\work\\pack\\CMP1234.tmp", parts) ||
          !parts.Finish(folder, &made, nullptr)) {
        return "";
      }
    }
    std::string joined;
    const std::string folderName = PartsFolder();
    for (const std::string& name : List(HostWork("pack/" + folderName))) {
      joined += ReadWork("pack/" + folderName + "/" + name);
    }
    EXPECT_TRUE(RemovePartFolder(folder));
    std::remove(HostWork("pack/CMP1234.tmp").c_str());
    if (count != nullptr) *count = made;
    return joined;
  }
  // The one folder a PartWriter made in C:\work\pack, or "" when there is none.
  std::string PartsFolder() const {
    for (const std::string& name : List(HostWork("pack"))) {
      if (name.rfind("RPU", 0) == 0) return name;
    }
    return "";
  }
};

std::string Hex(const std::array<unsigned char, 16>& digest) { return Md5Hex(digest.data()); }

TEST_F(ZipStreamTest, PartsAreTheWholeArchiveCutBySplitFile) {
  struct Case {
    size_t sourceSize;
    bool manyParts;  // also parts of 4 KiB and 64 KiB + 7 (the edge far from any piece's)
  };
  // Just over one piece, whole pieces, one byte more and one less, and more pieces than are
  // deflated ahead at once.
  const std::vector<Case> cases = {
      {kMiB + 1, true}, {2 * kMiB, true}, {2 * kMiB + 1, false}, {3 * kMiB - 1, false}, {21 * kMiB + 3, false}};
  for (const Case& c : cases) {
    WriteWork("report.dat", MixedBytes(c.sourceSize, static_cast<unsigned>(c.sourceSize)));
    const std::string whole = WholeArchive(L"report.dat");
    ASSERT_GT(whole.size(), size_t{4096});
    // Around the whole archive (within a part or just over), halves, and an edge inside the
    // central directory.
    std::vector<size_t> partSizes = {whole.size() + 1, whole.size(),         whole.size() - 1,
                                     whole.size() / 2, whole.size() / 2 + 1, whole.size() - 40};
    if (c.manyParts) partSizes.insert(partSizes.end(), {4096, 65536 + 7});
    for (const size_t partSize : partSizes) {
      SCOPED_TRACE(std::to_string(c.sourceSize) + " bytes in parts of " + std::to_string(partSize));
      WriteWork("pack/keep", "");
      std::remove(HostWork("pack/keep").c_str());
      std::vector<std::array<unsigned char, 16>> digests;
      wchar_t folder[MAX_PATH] = {};
      uint32_t count = 0;
      {
        PartWriter parts(L"C:\\work\\pack\\CMP1234.tmp", static_cast<int64_t>(partSize));
        ASSERT_TRUE(
            VzZlibCompressSingleFileInPartsW(WorkPath(L"report.dat").c_str(), L"C:\\work\\pack\\CMP1234.tmp", parts));
        ASSERT_EQ(parts.holdsParts(), whole.size() > partSize);
        if (!parts.holdsParts()) {
          EXPECT_TRUE(ReadWork("pack/CMP1234.tmp") == whole);
          EXPECT_EQ(List(HostWork("pack")), std::vector<std::string>{"CMP1234.tmp"});
          std::remove(HostWork("pack/CMP1234.tmp").c_str());
          continue;
        }
        ASSERT_TRUE(parts.Finish(folder, &count, &digests));
      }
      // SplitFile on the archive made whole: the same number of parts, names, bytes and digests.
      std::vector<std::array<unsigned char, 16>> wholeDigests;
      wchar_t wholeFolder[MAX_PATH] = {};
      uint32_t wholeCount = 0;
      ASSERT_TRUE(SplitFile(WorkPath(L"whole.zip").c_str(), static_cast<int64_t>(partSize), wholeFolder, MAX_PATH,
                            &wholeCount, &wholeDigests));
      const size_t expected = (whole.size() + partSize - 1) / partSize;
      EXPECT_EQ(count, expected);
      EXPECT_EQ(wholeCount, expected);
      const std::string folderName = PartsFolder();
      ASSERT_FALSE(folderName.empty());
      const std::vector<std::string> names = List(HostWork("pack/" + folderName));
      ASSERT_EQ(names.size(), expected);
      ASSERT_EQ(digests.size(), expected);
      ASSERT_EQ(wholeDigests.size(), expected);
      for (size_t i = 0; i < expected; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "CMP1234.%03zu", i);
        EXPECT_EQ(names[i], name);
        const std::string part = ReadWork("pack/" + folderName + "/" + names[i]);
        EXPECT_TRUE(part == whole.substr(i * partSize, partSize)) << "part " << i;
        EXPECT_EQ(Hex(digests[i]), mgmtpeer::Md5Hex(part)) << "part " << i;
        EXPECT_EQ(Hex(digests[i]), Hex(wholeDigests[i])) << "part " << i;
      }
      EXPECT_TRUE(RemovePartFolder(folder));
      EXPECT_TRUE(RemovePartFolder(wholeFolder));
      std::remove(HostWork("pack/CMP1234.tmp").c_str());
    }
  }
}

// However many threads deflate (none, one with two pieces ahead, a few, the default), the parts
// are the same bytes.
TEST_F(ZipStreamTest, TheNumberOfWorkersChangesNoByte) {
  WriteWork("report.dat", MixedBytes(9 * kMiB + 3, 3));
  const std::string whole = WholeArchive(L"report.dat");
  const size_t partSize = 700001;
  for (const int workers : {0, 1, 2, 5, -1}) {
    SCOPED_TRACE(workers);
    serverlink::SetZipWorkersForTests(workers);
    uint32_t count = 0;
    EXPECT_TRUE(PackedAndJoined(partSize, &count) == whole);
    EXPECT_EQ(count, (whole.size() + partSize - 1) / partSize);
  }
  serverlink::SetZipWorkersForTests(-1);
}

// Files under 4 GiB are framed by the parted form itself, longer ones by minizip: both write the
// core writer's archive, also for a file time before 1980 (given as the first DOS day).
TEST_F(ZipStreamTest, OwnFramingAndMinizipWriteTheSameArchive) {
  struct Case {
    size_t size;
    time_t modified;
  };
  const std::vector<Case> cases = {{kMiB + 1, 1700000000}, {3 * kMiB + 17, 1700000000}, {2 * kMiB, 150000000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, time " + std::to_string(c.modified));
    WriteWork("report.dat", MixedBytes(c.size, 5));
    const timeval times[2] = {{c.modified, 0}, {c.modified, 0}};
    ASSERT_EQ(utimes(HostWork("report.dat").c_str(), times), 0);
    const std::string whole = WholeArchive(L"report.dat");
    for (const uint64_t ownBelow : {uint64_t{0xF0000000u}, uint64_t{0}}) {
      SCOPED_TRACE(ownBelow == 0 ? "minizip" : "own framing");
      serverlink::SetOwnFramingBelowForTests(ownBelow);
      EXPECT_TRUE(PackedAndJoined(300000) == whole);
    }
    serverlink::SetOwnFramingBelowForTests(0xF0000000u);
  }
}

// Fails one step of the host's files: opening a part for writing, writing into a part, or reading
// the source (whichever worker reads it), once `after` such calls went through.
class PackFault : public plat::HostFsWrapper {
 public:
  enum Step { kOpenPart, kWritePart, kReadSource, kReadPartBack };
  PackFault(Step step, int after) : HostFsWrapper(plat::DefaultHostFs()), step_(step), after_(after) {}
  int Open(const std::string& path, int flags, mode_t mode) override {
    const bool part = path.find("/RPU") != std::string::npos && (flags & O_ACCMODE) != O_RDONLY;
    const bool source = path.find("report.dat") != std::string::npos;
    const bool partRead = path.find("/RPU") != std::string::npos && (flags & O_ACCMODE) == O_RDONLY;
    if (part && step_ == kOpenPart && Due()) {
      errno = EACCES;
      return -1;
    }
    const int fd = target_.Open(path, flags, mode);
    std::lock_guard<std::mutex> lock(mutex_);
    if (fd >= 0 &&
        ((part && step_ == kWritePart) || (source && step_ == kReadSource) || (partRead && step_ == kReadPartBack))) {
      watched_.insert(fd);
    }
    return fd;
  }
  ssize_t Write(int fd, const void* buffer, size_t bytes) override {
    if (step_ == kWritePart && Watched(fd) && Due()) {
      errno = ENOSPC;
      return -1;
    }
    return target_.Write(fd, buffer, bytes);
  }
  ssize_t Read(int fd, void* buffer, size_t bytes) override {
    if ((step_ == kReadSource || step_ == kReadPartBack) && Watched(fd) && Due()) {
      errno = EIO;
      return -1;
    }
    return target_.Read(fd, buffer, bytes);
  }
  ssize_t PRead(int fd, void* buffer, size_t bytes, off_t offset) override {
    if ((step_ == kReadSource || step_ == kReadPartBack) && Watched(fd) && Due()) {
      errno = EIO;
      return -1;
    }
    return target_.PRead(fd, buffer, bytes, offset);
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      watched_.erase(fd);
    }
    return target_.Close(fd);
  }

 private:
  bool Watched(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    return watched_.count(fd) != 0;
  }
  bool Due() {
    std::lock_guard<std::mutex> lock(mutex_);
    return after_-- <= 0;
  }

  Step step_;
  int after_;
  std::mutex mutex_;
  std::set<int> watched_;
};

TEST_F(ZipStreamTest, AFailureOnTheWayLeavesNoParts) {
  struct Case {
    const char* name;
    PackFault::Step step;
    int after;
  };
  const std::vector<Case> cases = {
      {"the first part past the archive file cannot be made", PackFault::kOpenPart, 0},
      {"a later part cannot be made", PackFault::kOpenPart, 2},
      {"a part cannot be written", PackFault::kWritePart, 1},
      {"the source cannot be read on", PackFault::kReadSource, 3},
      // Found at the latest when the digests are gathered.
      {"a written part cannot be read back for its digest", PackFault::kReadPartBack, 1},
  };
  WriteWork("report.dat", MixedBytes(6 * kMiB + 5, 11));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteWork("pack/keep", "");
    std::remove(HostWork("pack/keep").c_str());
    PackFault fault(c.step, c.after);
    plat::SetHostFs(&fault);
    {
      PartWriter parts(L"C:\\work\\pack\\CMP1234.tmp", 256 * 1024);
      const bool packed =
          VzZlibCompressSingleFileInPartsW(WorkPath(L"report.dat").c_str(), L"C:\\work\\pack\\CMP1234.tmp", parts);
      if (c.step != PackFault::kReadPartBack) {
        EXPECT_FALSE(packed);
      }
      wchar_t folder[MAX_PATH] = {};
      uint32_t count = 0;
      EXPECT_FALSE(parts.Finish(folder, &count, nullptr));
    }
    plat::SetHostFs(nullptr);
    // The archive file is the caller's to delete; no parts folder is left.
    EXPECT_EQ(PartsFolder(), "");
    std::remove(HostWork("pack/CMP1234.tmp").c_str());
  }
}

}  // namespace
}  // namespace sltest
