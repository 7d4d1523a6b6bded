// The file splitter: part sizes and names, its two writer threads, and what a failure leaves.
#include "comm/serverlink/splitfile.h"

#include <fcntl.h>

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include "comm/serverlink/piecedigest.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/tests/parts_fixture.h"
#include "tools/mgmtpeer/peer.h"
#include "platform/base/hostfs.h"
#include "platform/base/textconv.h"

namespace sltest {
namespace {

// Counts the part files open for writing at the same moment, and can fail the writes of one part.
class WriterWatch : public plat::HostFsWrapper {
 public:
  // Passes calls on to the default file system. With an empty suffix no write is made to fail and
  // the object only counts.
  explicit WriterWatch(std::string failSuffix = "") : HostFsWrapper(plat::DefaultHostFs()), fail_(failSuffix) {}
  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = target_.Open(path, flags, mode);
    // Only files created under a path containing "RPU", which begins the parts folder's name, are
    // counted; opening the source for reading is not.
    if (fd >= 0 && (flags & O_CREAT) != 0 && path.find("RPU") != std::string::npos) {
      std::lock_guard<std::mutex> lock(mutex_);
      writers_[fd] = !fail_.empty() && path.size() >= fail_.size() &&
                     path.compare(path.size() - fail_.size(), fail_.size(), fail_) == 0;
      most_ = std::max(most_, static_cast<int>(writers_.size()));
    }
    return fd;
  }
  ssize_t Write(int fd, const void* bytes, size_t n) override {
    {
      // The lock covers the lookup only and is released before the real write, so that this
      // wrapper does not itself make the writer threads take turns.
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = writers_.find(fd);
      if (it != writers_.end() && it->second) {
        // A failing write reports its cause through errno, as the system call does, so both are
        // set here.
        errno = EIO;
        return -1;
      }
    }
    return target_.Write(fd, bytes, n);
  }
  int Close(int fd) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The entry goes before the real close. Once the descriptor is closed, another thread's open
      // may be given the same number, and erasing afterwards could remove that new entry.
      writers_.erase(fd);
    }
    return target_.Close(fd);
  }
  int most() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return most_;
  }

 private:
  std::string fail_;
  mutable std::mutex mutex_;
  std::map<int, bool> writers_;
  int most_ = 0;
};

class ScopedFs {
 public:
  // The file system is held by pointer, so it must outlive this object; the tests declare it
  // outside the block that holds the guard.
  explicit ScopedFs(plat::HostFs& fs) { plat::SetHostFs(&fs); }
  ~ScopedFs() { plat::SetHostFs(nullptr); }
};

class SplitFileTest : public PartsFixture {
 protected:
  // Splits C:\work\<name> and returns the parts folder's host path (empty on failure).
  std::string Split(const std::string& name, int64_t partSize, uint32_t& count,
                    std::vector<std::array<unsigned char, 16>>* digests = nullptr) {
    wchar_t folder[MAX_PATH] = {};
    std::wstring wide;
    plat::Utf8ToWide(name, wide);
    if (!SplitFile(WorkPath(wide).c_str(), partSize, folder, MAX_PATH, &count, digests)) return "";
    std::string narrow;
    plat::WideToUtf8(folder, narrow);
    EXPECT_EQ(narrow.rfind("C:\\work\\RPU", 0), 0u) << narrow;
    // "C:\work\" is 8 characters long, so what remains is the folder's own name, which HostWork
    // turns into a host path.
    return HostWork(narrow.substr(8));
  }
};

TEST_F(SplitFileTest, PartsHaveTheSizeAndNumberedNamesOfTheSource) {
  struct Case {
    size_t size;
    int64_t partSize;
    std::vector<size_t> parts;
  };
  // A source that divides evenly gets no empty part at the end, and an empty source gives a folder
  // without parts. For the last row 12 * 8192 = 98304, which leaves a thirteenth part of 1696
  // bytes, added below.
  const std::vector<Case> cases = {
      {10, 4, {4, 4, 2}}, {8, 4, {4, 4}}, {3, 4, {3}}, {0, 4, {}}, {100000, 8192, std::vector<size_t>(12, 8192)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string bytes = NoiseBytes(c.size, static_cast<unsigned>(c.size));
    WriteWork("archive.zip", bytes);
    std::vector<size_t> expected = c.parts;
    if (c.size == 100000) expected.push_back(100000 - 12 * 8192);
    WriterWatch watch;
    // Starts at a value no case expects, so the empty source shows that the count is really
    // written as 0.
    uint32_t count = 99;
    std::string folder;
    std::vector<std::array<unsigned char, 16>> digests;
    {
      ScopedFs scoped(watch);
      folder = Split("archive.zip", c.partSize, count, &digests);
    }
    ASSERT_FALSE(folder.empty());
    ASSERT_EQ(count, expected.size());
    ASSERT_EQ(digests.size(), expected.size());
    const std::vector<std::string> names = List(folder);
    ASSERT_EQ(names.size(), expected.size());
    std::string joined;
    for (size_t i = 0; i < names.size(); ++i) {
      char want[32];
      // The number has three digits with leading zeros, so for these counts the order of names is
      // the order of parts, which the joining below depends on.
      std::snprintf(want, sizeof want, "archive.%03zu", i);
      EXPECT_EQ(names[i], want);
      const std::string part = plat::testing::ReadHostFile(folder + "/" + names[i]);
      EXPECT_EQ(part.size(), expected[i]);
      // The digest taken while the part was written is the digest of the part file.
      EXPECT_EQ(Md5Hex(digests[i].data()), mgmtpeer::Md5Hex(part));
      joined += part;
    }
    EXPECT_EQ(joined, bytes);
    // The splitter has two writer threads, so more than two part files open at once would mean
    // that one is held open longer than its writing needs.
    EXPECT_LE(watch.most(), 2);
  }
}

TEST_F(SplitFileTest, FailuresLeaveNoPartsFolder) {
  uint32_t count = 7;
  EXPECT_TRUE(Split("missing.zip", 4, count).empty());
  // When the source cannot be opened, the caller's count is left as it was.
  EXPECT_EQ(count, 7u);

  // This source exists and can be read; it is refused because its name has no extension.
  WriteWork("noext", "0123456789");
  EXPECT_TRUE(Split("noext", 4, count).empty());

  WriteWork("archive.zip", NoiseBytes(40));
  // 40 bytes in parts of 4 give ten parts, and the writes of the second one fail, so the split
  // breaks off with other parts already under way or still to come.
  WriterWatch failing(".001");
  std::vector<std::array<unsigned char, 16>> digests;
  {
    ScopedFs scoped(failing);
    EXPECT_TRUE(Split("archive.zip", 4, count, &digests).empty());
  }
  // No digests are handed over after a failure, not even for parts that were written.
  EXPECT_TRUE(digests.empty());
  std::vector<std::string> left = List(HostWork(""));
  // No folder starting with RPU is in the list, so the parts made before the failure were removed
  // with it.
  EXPECT_EQ(left, (std::vector<std::string>{"archive.zip", "keep", "noext"}));

  wchar_t folder[MAX_PATH];
  // The three calls leave out one requirement each: a source path, a part size above zero, and a
  // buffer for the folder name.
  EXPECT_FALSE(SplitFile(nullptr, 4, folder, MAX_PATH, &count));
  EXPECT_FALSE(SplitFile(L"C:\\work\\archive.zip", 0, folder, MAX_PATH, &count));
  EXPECT_FALSE(SplitFile(L"C:\\work\\archive.zip", 4, nullptr, MAX_PATH, &count));
}

// The split logs its entry, a source it cannot open and its exit on success, under its own name.
TEST_F(SplitFileTest, SplitLogsItsStepsUnderItsName) {
  serverlink::SetLogPaths(L"C:\\work\\serverlink.log", L"C:\\work\\serverlink.bak");
  WriteWork("archive.zip", NoiseBytes(10));
  WriteWork("noext", "0123456789");
  struct Case {
    const char* source;
    std::vector<std::string> steps;
  };
  const std::string entry = "INFO SplitFile: Entry. (splitfile.cpp)";
  // A missing source logs error 2, file not found. The source without an extension logs its entry
  // and nothing more, so that failure can be told only from the result.
  const std::vector<Case> cases = {
      {"archive.zip", {entry, "INFO SplitFile: Exit. (splitfile.cpp)"}},
      {"missing.zip", {entry, "ERROR SplitFile: File open failed (Err = 2). (splitfile.cpp)"}},
      {"noext", {entry}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    // The log keeps growing from case to case, so its length before the call marks where this
    // case's lines begin.
    const size_t from = ReadWork("serverlink.log").size();
    uint32_t count = 0;
    Split(c.source, 4, count);
    EXPECT_EQ(c.steps, LogSteps(ReadWork("serverlink.log").substr(from), {"SplitFile"}));
  }
  serverlink::ClearLogPaths();
}

}  // namespace
}  // namespace sltest
