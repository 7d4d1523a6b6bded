// Writes that fail halfway and writers in other processes: a reader never sees half a file, a
// failed write leaves the old file, and two writers never lose each other's keys.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "platform/base/hostfs.h"
#include "platform/base/tests/writer_processes.h"
#include "platform/profile/profile.h"
#include "platform/testing/testkit.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

constexpr const wchar_t* kPath = L"C:\\Agent\\config\\ovraconf.ini";

// Fails one kind of host call with an errno, as a full disk or a broken rename would.
class FaultyFs : public plat::HostFsWrapper {
 public:
  enum class Op { kWrite, kSync, kRename };
  FaultyFs(Op op, int err) : HostFsWrapper(plat::DefaultHostFs()), op_(op), err_(err) {}
  ssize_t Write(int fd, const void* b, size_t n) override {
    // Let part of the data through first, as a disk that fills up does.
    if (op_ == Op::kWrite) return Fail(n > 16 ? target_.Write(fd, b, 16) : -1);
    return target_.Write(fd, b, n);
  }
  int Sync(int fd) override { return op_ == Op::kSync ? Fail(-1) : target_.Sync(fd); }
  int Rename(const std::string& a, const std::string& b) override {
    return op_ == Op::kRename ? Fail(-1) : target_.Rename(a, b);
  }

 private:
  template <class T>
  T Fail(T partial) {
    if (partial > 0 && !failedOnce_) {
      failedOnce_ = true;
      return partial;
    }
    errno = err_;
    return -1;
  }
  Op op_;
  int err_;
  bool failedOnce_ = false;
};

class ScopedHostFs {
 public:
  explicit ScopedHostFs(plat::HostFs* fs) { plat::SetHostFs(fs); }
  ~ScopedHostFs() { plat::SetHostFs(nullptr); }
};

class ProfileConcurrency : public ::testing::Test {
 protected:
  std::string HostPath() const { return root_.Host("c/Agent/config/ovraconf.ini"); }
  size_t FolderSize() const {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(root_.Host("c/Agent/config"))) ++n;
    return n;
  }
  plat::testing::TempSysroot root_;
};

TEST_F(ProfileConcurrency, FailedWriteKeepsTheOldFile) {
  const std::string old = "[s]\r\nk=old\r\n";
  struct Case {
    FaultyFs::Op op;
    int err;
    DWORD error;
  } cases[] = {
      {FaultyFs::Op::kWrite, ENOSPC, ERROR_DISK_FULL},
      {FaultyFs::Op::kSync, EIO, ERROR_GEN_FAILURE},
      {FaultyFs::Op::kRename, EACCES, ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.op));
    WriteHostFile(HostPath(), old);
    {
      FaultyFs faulty(c.op, c.err);
      ScopedHostFs scoped(&faulty);
      EXPECT_FALSE(WritePrivateProfileStringW(L"s", L"k", std::wstring(200, L'n').c_str(), kPath));
      EXPECT_EQ(GetLastError(), c.error);
      // A new file that cannot be written leaves nothing behind either.
      EXPECT_FALSE(WritePrivateProfileStringW(L"s", L"k", L"v", L"C:\\Agent\\config\\new.ini"));
    }
    EXPECT_EQ(ReadHostFile(HostPath()), old);
    EXPECT_EQ(FolderSize(), 1u);  // no temporary file and no empty new file
    EXPECT_TRUE(WritePrivateProfileStringW(L"s", L"k", L"new", kPath));
  }
}

using Child = plat::testing::ForkedChild;

// A large file, so that a write done in place would be caught half-way.
std::string BigFile() {
  std::string s = "[head]\r\ngen=0\r\n[body]\r\n";
  for (int i = 0; i < 400; ++i) s += "key" + std::to_string(i) + "=" + std::string(40, 'v') + "\r\n";
  return s + "[tail]\r\nend=whole\r\n";
}

TEST_F(ProfileConcurrency, ReaderInAnotherProcessNeverSeesHalfAFile) {
  WriteHostFile(HostPath(), BigFile());
  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  Child writer([&] {
    close(stop[1]);
    for (int gen = 1;; ++gen) {
      if (!WritePrivateProfileStringW(L"head", L"gen", std::to_wstring(gen).c_str(), kPath)) return 1;
      pollfd p{stop[0], POLLIN, 0};
      if (poll(&p, 1, 0) > 0) return 0;  // the reader closed its end: stop
    }
  });
  close(stop[0]);
  // Read until the writer has replaced the file many times while this process was reading it.
  std::set<UINT> seen;
  UINT last = 0;
  while (seen.size() < 30 && writer.Running()) {
    WCHAR end[16];
    const UINT gen = GetPrivateProfileIntW(L"head", L"gen", 9999999, kPath);
    GetPrivateProfileStringW(L"tail", L"end", L"", end, 16, kPath);
    ASSERT_EQ(std::wstring(end), L"whole") << "generation " << gen;
    ASSERT_GE(gen, last);
    ASSERT_EQ(GetPrivateProfileIntW(L"body", L"key399", -1, kPath), 0u);
    last = gen;
    seen.insert(gen);
  }
  close(stop[1]);
  EXPECT_EQ(writer.Wait(), 0);
  EXPECT_EQ(seen.size(), 30u);
}

TEST_F(ProfileConcurrency, WritersInTwoProcessesLoseNothing) {
  std::filesystem::create_directories(root_.Host("c/Agent/config"));
  constexpr int kKeys = 60;
  // Both start together, so that their writes interleave.
  int go[2];
  ASSERT_EQ(pipe(go), 0);
  const auto writer = [&](const wchar_t* prefix) {
    return [&, prefix] {
      close(go[1]);
      char c;
      if (read(go[0], &c, 1) != 0) return 2;
      for (int i = 0; i < kKeys; ++i) {
        const std::wstring key = prefix + std::to_wstring(i);
        if (!WritePrivateProfileStringW(L"s", key.c_str(), L"1", kPath)) return 1;
      }
      return 0;
    };
  };
  Child a(writer(L"a"));
  Child b(writer(L"b"));
  close(go[0]);
  close(go[1]);  // both see end-of-file at once
  ASSERT_EQ(a.Wait(), 0);
  ASSERT_EQ(b.Wait(), 0);
  for (const wchar_t* prefix : {L"a", L"b"}) {
    for (int i = 0; i < kKeys; ++i) {
      const std::wstring key = prefix + std::to_wstring(i);
      EXPECT_EQ(GetPrivateProfileIntW(L"s", key.c_str(), 0, kPath), 1u) << "lost " << key.size();
    }
  }
  EXPECT_EQ(FolderSize(), 1u);
}

}  // namespace
