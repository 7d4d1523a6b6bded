// netscan over a browse list of the test's machine: the live lists, the OS names, and the data
// file against an independent reference.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/clock.h"
#include "platform/base/files.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/kernel/sync.h"
#include "platform/testing/testkit.h"
#include "sysinfo/netscan/netscan.h"
#include "sysinfo/netscan/netscan_impl.h"

namespace {

using plat::testing::ReadHostFile;
using plat::testing::WriteHostFile;

// Serves two kinds of test: as it stands, the last line makes the enumeration fail, and
// BrowseSample cuts that line off to get a list that works. The LAB machine must stay last, since
// the cut runs to the end of the text.
constexpr const char* kBrowseList =
    "# the network of the tests\n"
    "domain CORP\n"
    "domain BROKEN fail 53\n"
    "domain LAB\n"
    "machine CORP WS-01 10.0 0x401003\n"  // workstation: Windows 10
    "machine CORP DC-01 10.0 0x40100b\n"  // domain controller: the server name
    "machine CORP ODD-01 6.4 0x401003\n"  // a version without a name: left out
    "machine CORP NAS-01 5.1 0x000003\n"  // announces no Windows type: left out
    "machine BROKEN LOST-01 6.1 0x401003\n"
    "machine LAB OLD-01 0x14.0 0x001003\n"  // not a version: the list is refused
    ;

// Gives each test its own system root and runs it inside C:\work there, because the library opens
// its data file by a relative name. DataFile() reads the same file through its host path, without
// going through the library.
class NetscanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousDir_ = plat::CurrentDirectory();
    ASSERT_TRUE(CreateDirectoryW(L"C:\\work", nullptr));
    ASSERT_TRUE(SetCurrentDirectoryW(L"C:\\work"));
  }
  // The current folder belongs to the whole process, so it is put back for later tests, and before
  // root_ is destroyed.
  void TearDown() override { plat::SetCurrentDirectoryPath(previousDir_); }

  void Browse(const std::string& list) { WriteHostFile(root_.Host("network/browse.txt"), list); }
  // A good list: the sample without its malformed last machine, plus LAB's one machine.
  void BrowseSample() {
    std::string list = kBrowseList;
    list.erase(list.find("machine LAB"));
    Browse(list + "machine LAB XP-01 5.1 0x401003\n");
  }
  std::string DataFile() { return ReadHostFile(root_.Host("c/work/acnetenm.dat")); }

  plat::testing::TempSysroot root_;
  std::wstring previousDir_;
};

// "domain\machine=system" for each node.
std::vector<std::wstring> Names(const SERVER_RECORD_NODE* list) {
  // Joining three fields into one text lets a single comparison check the names, the systems and
  // the order of the nodes.
  std::vector<std::wstring> names;
  for (; list != nullptr; list = list->pNext) {
    names.push_back(std::wstring(list->record.szDomainName) + L"\\" + list->record.szResName + L"=" +
                    list->record.szOSName);
  }
  return names;
}

TEST(NetscanOsNames, NamesByVersionAndType) {
  // Counts as a workstation: OsNameOf looks for SV_TYPE_SERVER_NT and the two domain controller
  // bits, and SV_TYPE_SERVER is none of them.
  const DWORD ws = SV_TYPE_WINDOWS | SV_TYPE_NT | SV_TYPE_SERVER;
  struct Case {
    DWORD major, minor, type;
    const char* name;  // null: left out
  };
  const std::vector<Case> cases = {
      {10, 0, ws, "Windows 10"},
      {10, 0, ws | SV_TYPE_DOMAIN_CTRL, "Windows Server 2016 Technical Preview"},
      {10, 0, ws | SV_TYPE_SERVER_NT, "Windows Server 2016 Technical Preview"},
      {6, 3, ws, "Windows 8.1"},
      {6, 3, ws | SV_TYPE_DOMAIN_BAKCTRL, "Windows Server 2012 R2"},
      {6, 2, ws, "Windows 8"},
      {6, 1, ws | SV_TYPE_SERVER_NT, "Windows Server 2008 R2"},
      {6, 0, ws, "Windows Vista"},
      {5, 2, ws, "Windows Server 2003"},
      {5, 1, ws | SV_TYPE_SERVER_NT, "Windows XP"},
      {5, 0, ws | SV_TYPE_SERVER_NT, "Windows 2000 server"},
      {5, 0, ws, "Windows 2000"},
      {4, 0, SV_TYPE_SERVER_NT, "Windows NT Server 4.0"},
      {4, 0, SV_TYPE_NT, "Windows NT 4.0"},
      {4, 0, SV_TYPE_WINDOWS, "Windows 95"},
      {3, 51, SV_TYPE_NT, "Windows NT 3.51"},
      {4, 10, SV_TYPE_WINDOWS, "Windows 98"},
      {4, 90, SV_TYPE_WINDOWS, "Windows ME"},
      {6, 4, ws, nullptr},
      {10, 1, ws | SV_TYPE_SERVER_NT, nullptr},
      {4, 0, SV_TYPE_SERVER, nullptr},
  };
  for (const auto& c : cases) {
    const char* name = netscan::OsNameOf(c.major, c.minor, c.type);
    // Names the failing case in the message, which the line number alone could not do inside a
    // loop.
    SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor) + " type " + std::to_string(c.type));
    if (c.name == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, c.name);
    }
  }
}

TEST_F(NetscanTest, LiveListNamesMachinesAndSkipsWhatItCannotName) {
  BrowseSample();
  SERVER_RECORD_NODE* list = GetEnumeratedEndpoints();
  // Three of the six machines remain, in domain order and, within CORP, in list order. ODD-01 and
  // NAS-01 get no system name, and LOST-01 is lost with its domain's server list.
  const std::vector<std::wstring> expected = {
      L"CORP\\WS-01=Windows 10",
      L"CORP\\DC-01=Windows Server 2016 Technical Preview",
      L"LAB\\XP-01=Windows XP",
  };
  EXPECT_EQ(Names(list), expected);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->record.wKind, SERVER_RECORD_MACHINE);
  EXPECT_EQ(list->record.dwMajorVersion, 10u);
  EXPECT_TRUE(FreeNetResourcesList(list));

  DWORD domains = 0, servers = 0;
  EXPECT_TRUE(EnumDomains(&domains));
  // BROKEN is still counted as a domain although its machines cannot be had. The servers below are
  // 2 from CORP, 0 from BROKEN and 1 from LAB.
  EXPECT_EQ(domains, 3u);
  EXPECT_TRUE(EnumServers(&servers));
  EXPECT_EQ(servers, 3u);
}

TEST_F(NetscanTest, WithoutABrowseListThereAreNoDomains) {
  EXPECT_EQ(GetEnumeratedEndpoints(), nullptr);
  // Starting at 7 shows that the zeros below are written by the calls.
  DWORD domains = 7, count = 7;
  EXPECT_TRUE(EnumDomains(&domains));
  EXPECT_EQ(domains, 0u);
  EXPECT_TRUE(EnumAllMachines(nullptr, &count));
  EXPECT_EQ(count, 0u);
  // No records still make a file: the 29 header bytes alone.
  EXPECT_EQ(DataFile().size(), netscan::kHeaderBytes);
}

TEST_F(NetscanTest, UnreadableBrowseListFailsTheEnumeration) {
  Browse(kBrowseList);  // its last machine's version is not a number
  DWORD count = 7;
  EXPECT_EQ(GetEnumeratedEndpoints(), nullptr);
  // The bad machine line spoils the domains too. This call leaves `count` at 7; the zero checked
  // below comes from EnumAllMachines, which clears it before it starts.
  EXPECT_FALSE(EnumDomains(&count));
  EXPECT_FALSE(EnumAllMachines(nullptr, &count));
  EXPECT_EQ(count, 0u);
}

// Runs the reference script on a JSON description and answers the bytes it prints.
std::string Reference(const std::string& json) {
  // The JSON stands in single quotes for the shell, so it must not contain one itself.
  const std::string command = std::string("python3 '") + NETSCAN_REFERENCE_SCRIPT + "' '" + json + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string hex;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) hex.append(buffer, n);
  // A script that fails gives an empty text, which the caller's size check then catches.
  if (pclose(pipe) != 0) return {};
  std::string bytes;
  // Two hex digits make one byte, so "1f" becomes 0x1f. The loop ends at the line break, and a
  // lone last digit is dropped.
  for (size_t i = 0; i + 1 < hex.size() && hex[i] != '\n'; i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

TEST_F(NetscanTest, DataFileEqualsTheReferenceAtAFixedClock) {
  // 2024-03-05 14:07:09.123 UTC, a Tuesday; 09:07:09.123 in a zone five hours behind.
  plat::ManualClock clock(133541212291230000);
  plat::SetClock(&clock);
  plat::testing::ScopedTimeZone zone("EST5");
  BrowseSample();
  DWORD count = 0;
  const BOOL ok = EnumAllMachines(nullptr, &count);
  // Cleared before the first ASSERT: a failing one leaves the test at once, and the pointer to the
  // local clock would outlive it.
  plat::SetClock(nullptr);
  ASSERT_TRUE(ok);
  EXPECT_EQ(count, 3u);
  // The time follows SYSTEMTIME's order, with the weekday third: 2 is Tuesday, then day 5. The
  // hour is local, 14 - 5 = 9. A record is kind, machine, domain, major, minor and system name.
  const std::string expected = Reference(R"({"time":[2024,3,2,5,9,7,9,123],"records":[)"
                                         R"([3,"WS-01","CORP",10,0,"Windows 10"],)"
                                         R"([3,"DC-01","CORP",10,0,"Windows Server 2016 Technical Preview"],)"
                                         R"([3,"XP-01","LAB",5,1,"Windows XP"]]})");
  // 29 + 3 * 1570 = 4739 bytes. Checked first, so an empty reference ends the test here.
  ASSERT_EQ(expected.size(), netscan::kHeaderBytes + 3 * netscan::kRecordBytes);
  // Compared inside EXPECT_TRUE, so a mismatch does not print thousands of binary bytes.
  EXPECT_TRUE(DataFile() == expected);
  EXPECT_EQ(GetFileAttributesW(L"acnetenm.tmp"), INVALID_FILE_ATTRIBUTES);

  DWORD headerCount = 0;
  EXPECT_TRUE(GetNetEnumMachineInfoRecordCount(&headerCount));
  EXPECT_EQ(headerCount, 3u);
  SERVER_RECORD_NODE* list = nullptr;
  ASSERT_TRUE(ReadNetEnumMachineInfo(&list, &count));
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(Names(list),
            (std::vector<std::wstring>{L"CORP\\WS-01=Windows 10", L"CORP\\DC-01=Windows Server 2016 Technical Preview",
                                       L"LAB\\XP-01=Windows XP"}));
  EXPECT_TRUE(FreeServerRecordLinkList(list));
  UNPROTECTED_MACHINES unprotected{};
  // Set to 9 so that the zero below has to come from the call.
  unprotected.dwCount = 9;
  ASSERT_TRUE(GetUnprotectedMachines(&unprotected));
  EXPECT_EQ(unprotected.stTime.wHour, 9);
  EXPECT_EQ(unprotected.stTime.wMilliseconds, 123);
  EXPECT_EQ(unprotected.dwCount, 0u);
  EXPECT_EQ(unprotected.pList, nullptr);
}

TEST_F(NetscanTest, StopEventKeepsTheOldFile) {
  BrowseSample();
  WriteHostFile(root_.Host("c/work/acnetenm.dat"), "old contents");
  WriteHostFile(root_.Host("c/work/acnetenm.tmp"), "left from before");
  // Manual-reset and signalled from the start, so waiting does not clear it and the first check in
  // EnumAllMachines already stops the call.
  HANDLE stop = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  ASSERT_NE(stop, nullptr);
  DWORD count = 5;
  EXPECT_FALSE(EnumAllMachines(stop, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(DataFile(), "old contents");
  // The leftover goes even though the call was stopped, because it is deleted before the event is
  // first checked.
  EXPECT_EQ(GetFileAttributesW(L"acnetenm.tmp"), INVALID_FILE_ATTRIBUTES);
  CloseHandle(stop);
}

TEST_F(NetscanTest, ShortOrMissingDataFileGivesNoList) {
  BrowseSample();
  DWORD count = 0;
  SERVER_RECORD_NODE* list = nullptr;
  EXPECT_FALSE(ReadNetEnumMachineInfo(&list, &count));  // no file yet
  ASSERT_TRUE(EnumAllMachines(nullptr, &count));
  // The header says 3 records; only two follow.
  std::string bytes = DataFile();
  // Keeps 29 + 2 * 1570 = 3169 bytes; the header's count stays 3.
  bytes.resize(netscan::kHeaderBytes + 2 * netscan::kRecordBytes);
  WriteHostFile(root_.Host("c/work/acnetenm.dat"), bytes);
  // A made-up pointer, not to be followed: the failing call has to replace it with null.
  list = reinterpret_cast<SERVER_RECORD_NODE*>(1);
  EXPECT_FALSE(ReadNetEnumMachineInfo(&list, &count));
  EXPECT_EQ(list, nullptr);
  UNPROTECTED_MACHINES unprotected{};
  // Fails for want of the third record, while the record count below needs the header alone and
  // still succeeds.
  EXPECT_FALSE(GetUnprotectedMachines(&unprotected));
  DWORD headerCount = 0;
  EXPECT_TRUE(GetNetEnumMachineInfoRecordCount(&headerCount));
  EXPECT_EQ(headerCount, 3u);
  // 20 bytes are fewer than the 29 of a header, so now the count cannot be read either.
  WriteHostFile(root_.Host("c/work/acnetenm.dat"), bytes.substr(0, 20));
  EXPECT_FALSE(GetNetEnumMachineInfoRecordCount(&headerCount));
}

TEST_F(NetscanTest, StoredTextsEndWithinTheirField) {
  // A record whose texts fill their fields with no terminator: each reads as 259 characters.
  std::string bytes = netscan::SerializeHeader(SYSTEMTIME{}, 1);
  std::string record(netscan::kRecordBytes, '\0');
  // Where the three texts start: the kind takes 2 bytes, the first text 520, so the second begins
  // at 522. It ends at 1042, the two version numbers take 8, and the last text runs from 1050 to
  // 1570.
  for (size_t field : {2u, 522u, 1050u}) {
    // Sets the low byte of each UTF-16LE character and leaves the high byte zero, giving 260 times
    // 'A' and no terminator.
    for (size_t i = 0; i < netscan::kTextBytes; i += 2) record[field + i] = 'A';
  }
  WriteHostFile(root_.Host("c/work/acnetenm.dat"), bytes + record);
  SERVER_RECORD_NODE* list = nullptr;
  DWORD count = 0;
  ASSERT_TRUE(ReadNetEnumMachineInfo(&list, &count));
  ASSERT_NE(list, nullptr);
  // One less than the 260 stored: the field's last place is needed for the terminator.
  EXPECT_EQ(std::wstring(list->record.szResName), std::wstring(259, L'A'));
  EXPECT_EQ(std::wstring(list->record.szDomainName), std::wstring(259, L'A'));
  EXPECT_EQ(std::wstring(list->record.szOSName), std::wstring(259, L'A'));
  EXPECT_TRUE(FreeServerRecordLinkList(list));
}

TEST_F(NetscanTest, ConcurrentEnumerationsEachWriteAWholeFile) {
  BrowseSample();
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // One slot per thread, so no lock is needed; the slots are read only after the joins. With
  // std::vector<bool>, neighbouring slots could share a byte and the threads would collide.
  std::vector<int> results(kThreads, 0);
  std::vector<DWORD> counts(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // 8 threads with 10 rounds each replace the same file 80 times.
      for (int round = 0; round < 10; ++round) {
        DWORD count = 0;
        results[t] += EnumAllMachines(nullptr, &count) ? 1 : 0;
        counts[t] = count;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], 10);
    EXPECT_EQ(counts[t], 3u);
  }
  // Whichever call came last, the size has to be that of one complete file, neither cut short nor
  // two mixed together.
  EXPECT_EQ(DataFile().size(), netscan::kHeaderBytes + 3 * netscan::kRecordBytes);
  // Nothing but the data file is left in the folder.
  WIN32_FIND_DATAW found{};
  HANDLE search = FindFirstFileW(L"C:\\work\\*", &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  std::vector<std::wstring> names;
  // FindFirstFileW has already filled `found` with the first entry, so it is stored before the
  // next one is asked for.
  do {
    names.push_back(found.cFileName);
  } while (FindNextFileW(search, &found));
  FindClose(search);
  EXPECT_EQ(names, (std::vector<std::wstring>{L".", L"..", L"acnetenm.dat"}));
}

TEST_F(NetscanTest, NullArgumentsAndLists) {
  EXPECT_FALSE(EnumAllMachines(nullptr, nullptr));
  EXPECT_FALSE(EnumDomains(nullptr));
  EXPECT_FALSE(EnumServers(nullptr));
  EXPECT_FALSE(GetNetEnumMachineInfoRecordCount(nullptr));
  EXPECT_FALSE(GetUnprotectedMachines(nullptr));
  DWORD count = 0;
  SERVER_RECORD_NODE* list = nullptr;
  // Either pointer being null is enough to refuse the call.
  EXPECT_FALSE(ReadNetEnumMachineInfo(nullptr, &count));
  EXPECT_FALSE(ReadNetEnumMachineInfo(&list, nullptr));
  // The two release functions differ on null: this one answers FALSE, the other TRUE.
  EXPECT_FALSE(FreeServerRecordLinkList(nullptr));
  EXPECT_TRUE(FreeNetResourcesList(nullptr));
}

}  // namespace
