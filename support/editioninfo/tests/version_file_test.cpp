// The version file through the exports that take a folder: reading, rewriting byte for byte,
// refusing damaged files, and bad arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/hostfs.h"
#include "platform/base/tests/writer_processes.h"
#include "platform/testing/testkit.h"
#include "support/editioninfo/editioninfo.h"
#include "tools/agentkit/vercnf.h"

namespace {

using namespace agentkit;
using plat::testing::ReadHostFile;
using plat::testing::TempSysroot;
using plat::testing::WriteHostFile;

// What an error out-parameter holds before a call that must leave it alone.
constexpr uint32_t kUntouched = 0xBADC0DE;

class EditionInfoVersionFile : public ::testing::Test {
 protected:
  void Write(const std::string& bytes, const std::string& name = "ver.cnf") {
    WriteHostFile(root_.Host("c/Agent/" + name), bytes);
  }
  std::string Read(const std::string& name = "ver.cnf") { return ReadHostFile(root_.Host("c/Agent/" + name)); }

  TempSysroot root_;
  const wchar_t* folderW_ = L"C:\\Agent";
  const char* folderA_ = "C:\\agent";  // names are matched without regard to case
};

TEST_F(EditionInfoVersionFile, ReadsVersionPatchAndProductVersionInBothForms) {
  Write(MakeVerCnf());
  Write(MakeVerCnf({.major = 9, .minor = 12, .patchMajor = 0, .patchMinor = 255}), "other.cnf");
  struct Case {
    const wchar_t* fileW;
    const char* fileA;
    BYTE version[4];
  } cases[] = {
      {nullptr, nullptr, {10, 6, 2, 1}},
      {L"VER.CNF", "ver.cnf", {10, 6, 2, 1}},
      {L"other.cnf", "other.cnf", {9, 12, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileA ? c.fileA : "(null)");
    BYTE w[4] = {};
    BYTE a[4] = {};
    DWORD errW = kUntouched;
    DWORD errA = kUntouched;
    ASSERT_TRUE(GetProductVersionW(w, folderW_, c.fileW, &errW));
    ASSERT_TRUE(GetProductVersionA(a, folderA_, c.fileA, &errA));
    EXPECT_EQ(errW, 0u);
    EXPECT_EQ(errA, 0u);
    EXPECT_EQ(std::string(w, w + 4), std::string(c.version, c.version + 4));
    EXPECT_EQ(std::string(a, a + 4), std::string(c.version, c.version + 4));

    BYTE pair[2] = {};
    ASSERT_TRUE(GetVersionNumericW(pair, folderW_, c.fileW, &errW));
    EXPECT_EQ(pair[0], c.version[0]);
    EXPECT_EQ(pair[1], c.version[1]);
    ASSERT_TRUE(GetVersionNumericA(pair, folderA_, c.fileA, &errA));
    EXPECT_EQ(pair[1], c.version[1]);
    ASSERT_TRUE(GetPatchVersionNumericW(pair, folderW_, c.fileW, &errW));
    EXPECT_EQ(pair[0], c.version[2]);
    EXPECT_EQ(pair[1], c.version[3]);
    ASSERT_TRUE(GetPatchVersionNumericA(pair, folderA_, c.fileA, &errA));
    EXPECT_EQ(pair[1], c.version[3]);
  }
}

// Each setter changes its own bytes of the record and the checksum, and nothing else: not the
// first header word, bytes 8 to 15, the reserved record bytes, nor the bytes after the record.
TEST_F(EditionInfoVersionFile, SettersChangeOnlyTheirBytesAndTheChecksum) {
  const BYTE pair[2] = {11, 7};
  struct Case {
    const char* name;
    std::function<BOOL(DWORD*)> set;
    std::string changed;  // file offsets expected to differ, besides the checksum
  } cases[] = {
      {"SetVersionW", [&](DWORD* e) { return SetVersionW(pair, folderW_, nullptr, e); },
       std::to_string(kVersionByte) + " " + std::to_string(kVersionByte + 1) + " "},
      {"SetVersionA", [&](DWORD* e) { return SetVersionA(pair, folderA_, "ver.cnf", e); },
       std::to_string(kVersionByte) + " " + std::to_string(kVersionByte + 1) + " "},
      {"SetPatchVersionW", [&](DWORD* e) { return SetPatchVersionW(pair, folderW_, L"ver.cnf", e); },
       std::to_string(kPatchByte) + " " + std::to_string(kPatchByte + 1) + " "},
      {"SetPatchVersionA", [&](DWORD* e) { return SetPatchVersionA(pair, folderA_, nullptr, e); },
       std::to_string(kPatchByte) + " " + std::to_string(kPatchByte + 1) + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = MakeVerCnf();
    Write(before);
    DWORD error = kUntouched;
    ASSERT_TRUE(c.set(&error));
    EXPECT_EQ(error, 0u);
    const std::string after = Read();
    ASSERT_TRUE(ChecksumMatches(after));
    std::string expected = before;
    for (size_t i = 0; i < 4; ++i) expected[4 + i] = after[4 + i];
    EXPECT_EQ(DiffOffsets(expected, after), c.changed);
  }
  // Only the changed half of the pair differs when the other half keeps its value.
  const std::string before = MakeVerCnf();
  Write(before);
  const BYTE next[2] = {10, 7};
  DWORD error = kUntouched;
  ASSERT_TRUE(SetVersionW(next, folderW_, nullptr, &error));
  std::string expected = before;
  const std::string after = Read();
  for (size_t i = 0; i < 4; ++i) expected[4 + i] = after[4 + i];
  EXPECT_EQ(DiffOffsets(expected, after), std::to_string(kVersionByte + 1) + " ");
  BYTE got[2] = {};
  ASSERT_TRUE(GetVersionNumericW(got, folderW_, nullptr, &error));
  EXPECT_EQ(got[0], 10);
  EXPECT_EQ(got[1], 7);
}

TEST_F(EditionInfoVersionFile, DamagedOrShortFilesAreRefusedAndNeverWritten) {
  const std::string good = MakeVerCnf();
  auto flipped = [&](size_t at) {
    std::string f = good;
    f[at] = static_cast<char>(f[at] ^ 0x01);
    return f;
  };
  std::string shortFile = good.substr(0, 1075);  // one byte short of the record, checksum correct
  FixChecksum(shortFile);
  std::string headerOnly = good.substr(0, 8);
  FixChecksum(headerOnly);
  struct Case {
    const char* name;
    std::string file;
    DWORD code;
  } cases[] = {
      {"checksum word", flipped(4), EDITIONINFO_ERROR_CHECKSUM},
      {"byte 8", flipped(8), EDITIONINFO_ERROR_CHECKSUM},
      {"byte 15", flipped(15), EDITIONINFO_ERROR_CHECKSUM},
      {"version byte", flipped(kVersionByte), EDITIONINFO_ERROR_CHECKSUM},
      {"text byte", flipped(kRecordAt + 10), EDITIONINFO_ERROR_CHECKSUM},
      {"last trailing byte", flipped(good.size() - 1), EDITIONINFO_ERROR_CHECKSUM},
      {"1075 bytes", shortFile, EDITIONINFO_ERROR_READ},
      {"header only", headerOnly, EDITIONINFO_ERROR_READ},
      {"5 bytes", good.substr(0, 5), EDITIONINFO_ERROR_READ},
      {"empty", "", EDITIONINFO_ERROR_READ},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.file);
    BYTE out[4] = {9, 9, 9, 9};
    DWORD error = kUntouched;
    EXPECT_FALSE(GetProductVersionW(out, folderW_, nullptr, &error));
    EXPECT_EQ(error, c.code);
    EXPECT_EQ(std::string(out, out + 4), std::string(4, '\0'));  // cleared first, left cleared
    error = kUntouched;
    EXPECT_FALSE(GetVersionNumericA(out, folderA_, nullptr, &error));
    EXPECT_EQ(error, c.code);
    error = kUntouched;
    EXPECT_FALSE(GetPatchVersionNumericW(out, folderW_, nullptr, &error));
    EXPECT_EQ(error, c.code);
    const BYTE pair[2] = {11, 0};
    error = kUntouched;
    EXPECT_FALSE(SetVersionW(pair, folderW_, nullptr, &error));
    EXPECT_EQ(error, c.code);
    EXPECT_EQ(Read(), c.file);
  }
}

TEST_F(EditionInfoVersionFile, MissingFilesAndOverlongPathsFailWithoutACode) {
  Write(MakeVerCnf());
  BYTE out[2] = {};
  DWORD error = kUntouched;
  EXPECT_FALSE(GetVersionNumericW(out, folderW_, L"absent.cnf", &error));
  EXPECT_FALSE(GetVersionNumericW(out, L"C:\\Nowhere", nullptr, &error));
  EXPECT_FALSE(SetVersionW(out, L"C:\\Nowhere", nullptr, &error));
  EXPECT_EQ(error, kUntouched);

  // A Windows path of exactly 259 characters is served; one of 260 is refused before any open,
  // and so is a folder of 260 characters whatever the file name.
  std::wstring folder = L"C:\\Agent";
  std::string hostFolder = "c/Agent";
  while (folder.size() + 1 + 7 < 259) {
    const size_t part = std::min<size_t>(100, 259 - folder.size() - 1 - 7 - 1);
    folder += L"\\" + std::wstring(part, L'd');
    hostFolder += "/" + std::string(part, 'd');
  }
  ASSERT_EQ(folder.size() + 1 + 7, 259u);
  WriteHostFile(root_.Host(hostFolder + "/ver.cnf"), MakeVerCnf());
  WriteHostFile(root_.Host(hostFolder + "/ver.cnfx"), MakeVerCnf());
  EXPECT_TRUE(GetVersionNumericW(out, folder.c_str(), nullptr, &error));
  EXPECT_EQ(error, 0u);
  const BYTE pair[2] = {12, 3};
  EXPECT_TRUE(SetVersionW(pair, folder.c_str(), nullptr, &error));  // its new content fits as well
  EXPECT_TRUE(GetVersionNumericW(out, folder.c_str(), nullptr, &error));
  EXPECT_EQ(out[0], 12);
  error = kUntouched;
  EXPECT_FALSE(GetVersionNumericW(out, folder.c_str(), L"ver.cnfx", &error));
  EXPECT_FALSE(GetVersionNumericW(out, (std::wstring(L"C:\\") + std::wstring(257, L'f')).c_str(), L"x", &error));
  EXPECT_EQ(error, kUntouched);
}

TEST_F(EditionInfoVersionFile, MissingArgumentsAndUnconvertibleTextFailAtOnce) {
  const std::string file = MakeVerCnf();
  Write(file);
  BYTE out[4] = {7, 7, 7, 7};
  DWORD error = kUntouched;
  EXPECT_FALSE(GetVersionNumericW(nullptr, folderW_, nullptr, &error));
  EXPECT_FALSE(GetProductVersionA(out, folderA_, nullptr, nullptr));
  EXPECT_EQ(std::string(out, out + 4), std::string(4, '\7'));  // nothing touched without an error pointer
  EXPECT_FALSE(SetVersionW(nullptr, folderW_, nullptr, &error));
  EXPECT_FALSE(SetPatchVersionA(out, folderA_, nullptr, nullptr));
  EXPECT_FALSE(GetVersionNumericA(out, "C:\\Ag\xFF", nullptr, &error));  // not valid UTF-8
  EXPECT_FALSE(SetVersionA(out, folderA_, "ver\xC0.cnf", &error));
  EXPECT_EQ(error, kUntouched);
  EXPECT_EQ(Read(), file);
}

// A host file system that fails the chosen operation on the new content of the file.
class FailingFs : public plat::HostFsWrapper {
 public:
  enum class Step { kWrite, kRename, kSync };
  FailingFs(Step step) : HostFsWrapper(plat::DefaultHostFs()), step_(step) {}
  ssize_t Write(int fd, const void* b, size_t n) override {
    if (step_ != Step::kWrite) return HostFsWrapper::Write(fd, b, n);
    if (++writes_ == 2) {  // after the first piece: a half-written file
      errno = ENOSPC;
      return -1;
    }
    return HostFsWrapper::Write(fd, b, n / 2 + 1);
  }
  int Rename(const std::string& a, const std::string& b) override {
    if (step_ == Step::kRename) {
      errno = EIO;
      return -1;
    }
    return HostFsWrapper::Rename(a, b);
  }
  int Sync(int fd) override {
    if (step_ == Step::kSync) {
      errno = EIO;
      return -1;
    }
    return HostFsWrapper::Sync(fd);
  }

 private:
  Step step_;
  int writes_ = 0;
};

TEST_F(EditionInfoVersionFile, AFailedWriteLeavesTheOldFileWhole) {
  const std::string before = MakeVerCnf({.trailing = std::string(5000, 'x')});  // several pieces
  for (auto step : {FailingFs::Step::kWrite, FailingFs::Step::kRename, FailingFs::Step::kSync}) {
    SCOPED_TRACE(static_cast<int>(step));
    Write(before);
    FailingFs fs(step);
    plat::SetHostFs(&fs);
    const BYTE pair[2] = {11, 0};
    DWORD error = kUntouched;
    const BOOL ok = SetVersionW(pair, folderW_, nullptr, &error);
    plat::SetHostFs(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, EDITIONINFO_ERROR_WRITE);
    EXPECT_EQ(Read(), before);
    size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_.Host("c/Agent"))) {
      (void)e;
      ++entries;
    }
    EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
    BYTE got[2] = {};
    EXPECT_TRUE(GetVersionNumericW(got, folderW_, nullptr, &error));
    EXPECT_EQ(got[0], 10);
  }
}

// Setters racing each other and readers: the file is replaced whole, so every reader sees either
// the old or the new file, never one whose checksum does not match, and the last setter wins.
TEST_F(EditionInfoVersionFile, ReadersNeverSeeAHalfWrittenFile) {
  Write(MakeVerCnf());
  std::vector<std::thread> threads;
  std::vector<int> failures(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        DWORD error = kUntouched;
        BYTE pair[2] = {static_cast<BYTE>(t), static_cast<BYTE>(i)};
        const BOOL ok = t % 2 == 0 ? SetVersionW(pair, folderW_, nullptr, &error)
                                   : GetVersionNumericW(pair, folderW_, nullptr, &error);
        if (!ok || error != 0) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(6, 0));
  EXPECT_TRUE(ChecksumMatches(Read()));
  EXPECT_EQ(Read().size(), MakeVerCnf().size());
}

// Two writers of different fields at once, one in another process and one in a thread of this
// one: each reads the file, changes its pair and writes the file back. Under the writers' lock the
// second reads what the first wrote, so neither change is lost.
TEST_F(EditionInfoVersionFile, WritersOfDifferentFieldsInProcessesAndThreadsLoseNothing) {
  Write(MakeVerCnf());
  const auto set = [&](BOOL (*setter)(const BYTE*, LPCWSTR, LPCWSTR, DWORD*), BYTE second) {
    return [=, this](int round) {
      const BYTE pair[2] = {static_cast<BYTE>(round), second};
      DWORD error = kUntouched;
      return setter(pair, folderW_, nullptr, &error) && error == 0;
    };
  };
  const auto bothKept = [&](int round) {
    BYTE version[4] = {};
    DWORD error = kUntouched;
    return GetProductVersionW(version, folderW_, nullptr, &error) && version[0] == static_cast<BYTE>(round) &&
           version[1] == 1 && version[2] == static_cast<BYTE>(round) && version[3] == 2;
  };
  EXPECT_EQ(plat::testing::RoundsGoneWrong(150, {set(SetVersionW, 1), set(SetPatchVersionW, 2)}, bothKept), 0);
  EXPECT_TRUE(ChecksumMatches(Read()));
  EXPECT_EQ(Read().size(), MakeVerCnf().size());
}

// A writer killed before its rename leaves its temporary file; the next write removes it.
TEST_F(EditionInfoVersionFile, TemporaryFileOfAKilledWriterIsRemovedByTheNextWrite) {
  Write(MakeVerCnf());
  const BYTE pair[2] = {11, 0};
  ASSERT_TRUE(plat::testing::WriterKilledHalfWay([&] {
    DWORD error = 0;
    SetVersionW(pair, folderW_, nullptr, &error);
  }));
  EXPECT_EQ(plat::testing::TempFilesIn(root_.Host("c/Agent")).size(), 1u);
  EXPECT_EQ(Read(), MakeVerCnf());
  DWORD error = kUntouched;
  ASSERT_TRUE(SetVersionW(pair, folderW_, nullptr, &error));
  EXPECT_TRUE(plat::testing::TempFilesIn(root_.Host("c/Agent")).empty());
}

}  // namespace
