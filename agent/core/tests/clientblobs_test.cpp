// The core's records in the client database, through agentutil loaded from a simulated machine.
// What is stored is checked in the database file itself, read independently of the routines.
#include "agent/core/clientblobs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/tests/openssl_reference.h"
#include "support/agentutil/clientdb/cppsqlite3.h"
#include "support/agentutil/tests/agent_machine.h"

namespace {

using agentutil_test::AgentMachine;
using agentutil_test::WriteFile;
using Bytes = std::vector<unsigned char>;

// The simulated machine's Windows path of the database. Stored opens the file by this name but
// first looks for it through machine_.Agent("config/clntinfo.db"), so both spellings must go on
// naming the same file.
constexpr char kDatabase[] = "C:\\Program Files\\Vuzori\\Agent\\config\\clntinfo.db";

// Byte i is seed + 7 * i, cut to eight bits: Pattern(16, 1) starts 1, 8, 15. The values repeat
// only after 256 bytes and move with the seed, so a shifted, shortened or mixed-up record does not
// compare equal.
Bytes Pattern(size_t size, unsigned char seed) {
  Bytes bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed + i * 7);
  return bytes;
}

// GoogleTest builds a new fixture for each test, so each starts with its own machine and with no
// records from another test. Tests write through the core's routines and then compare with Stored,
// which would show a setter and getter that agree with each other but store the wrong bytes.
class ClientBlobs : public ::testing::Test {
 protected:
  // The binary record stored under `id`, read from the file; nothing when there is none.
  std::optional<Bytes> Stored(DWORD id) {
    // Looking for the file first keeps this check from depending on what Open does when there is
    // none. A missing file, table or row all come back as nullopt, which is distinct from a record
    // of zeros.
    if (!std::filesystem::exists(machine_.Agent("config/clntinfo.db"))) return std::nullopt;
    CppSQLite3DB db;
    db.Open(kDatabase);
    if (!db.TableExists("ClientInfo")) return std::nullopt;
    CppSQLite3Statement select = db.CompileStatement("select Type, Data from ClientInfo where ID = ?1;");
    select.Bind(1, static_cast<int>(id));
    CppSQLite3Query row = select.ExecQuery();
    if (row.Eof()) return std::nullopt;
    EXPECT_EQ(row.GetIntField(0), 3) << "every blob of the core is binary";
    DbBinaryField field;
    // The Data column holds the bytes in an encoded text form, so they must be decoded before they
    // are compared. The length comes from the decoded field, because a record may contain zero
    // bytes.
    field.SetEncoded(reinterpret_cast<const unsigned char*>(row.GetStringField(1)));
    const int length = field.GetBinaryLength();
    return Bytes(field.GetBinary(), field.GetBinary() + length);
  }
  // BuildAddressesBySlot calls this before each lookup. Its cases go from 1 to 0 within one test,
  // so the lookup has to take the status from the file again and not keep an earlier value.
  void SetPeerStatus(int status) {
    WriteFile(machine_.Conf(), "[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\nptpstatus=" + std::to_string(status) + "\r\n");
  }

  AgentMachine machine_;
};

// Each typed record: its id, its width, and a getter that clears the caller's buffer first.
TEST_F(ClientBlobs, TypedRecordsHaveTheirIdsAndWidths) {
  // `size` fills the caller's buffer and is also the length expected in the database, so a setter
  // that writes one byte more or less than its width fails the comparison with Stored.
  struct Case {
    const char* name;
    DWORD id;
    DWORD size;
    std::function<bool(const void*)> set;
    std::function<bool(void*)> get;
  };
  // The lambdas fit routines of other shapes to the same two signatures. The flag of the
  // registration status picks the record, 25 for false and 63 for true. Blocks 40 and 46 are read
  // back with GetClientBlobData, since GetBuildDownloadURLs gives single addresses and not the
  // whole block.
  const std::vector<Case> cases = {
      {"rp client status", 1, 2, RpClientStatusBlob::Set, RpClientStatusBlob::Get},
      {"rp cloud id", 2, 150, RpCloudIdInfoBlob::Set, RpCloudIdInfoBlob::Get},
      {"cloud connection", 3, 5206, CloudConnInfoBlob::Set, CloudConnInfoBlob::Get},
      {"blob 5", 5, 8, ClientBlob5::Set, ClientBlob5::Get},
      {"blob 6", 6, 8, ClientBlob6::Set, ClientBlob6::Get},
      {"blob 8", 8, 1, ClientBlob8::Set, ClientBlob8::Get},
      {"report mask", 9, 63, ClientReportMaskBlob::Set, ClientReportMaskBlob::Get},
      {"uninstall password", 72, 41, UninstallPasswordBlob::Set, UninstallPasswordBlob::Get},
      {"record of 3220", 4000, 3220, [](const void* d) { return SetClientRecord(4000, d); },
       [](void* o) { return GetClientRecord(4000, o); }},
      {"registration status", 25, 4,
       [](const void* d) { return SetClientRegStatus(static_cast<const int32_t*>(d), false); },
       [](void* o) { return GetClientRegStatus(static_cast<int32_t*>(o), false); }},
      {"relay registration status", 63, 4,
       [](const void* d) { return SetClientRegStatus(static_cast<const int32_t*>(d), true); },
       [](void* o) { return GetClientRegStatus(static_cast<int32_t*>(o), true); }},
      {"build addresses", 40, 8192,
       [](const void* d) { return UpdateBuildDownloadURLs(static_cast<const char*>(d), 40); },
       [](void* o) { return GetClientBlobData(40, o, 8192); }},
      {"minor build addresses", 46, 8192,
       [](const void* d) { return UpdateBuildDownloadURLs(static_cast<const char*>(d), 46); },
       [](void* o) { return GetClientBlobData(46, o, 8192); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fill other than zero is needed here: with zeros, a getter that never cleared the buffer
    // would look the same as one that did.
    Bytes out(c.size, 0xAB);
    EXPECT_FALSE(c.get(out.data())) << "nothing stored yet";
    // These two go through the generic getter, which takes no part in the clearing rule;
    // GenericAccessors shows it leaving bytes beyond the record as they were.
    if (c.id != 40 && c.id != 46) {
      EXPECT_EQ(out, Bytes(c.size, 0)) << "cleared first";
    }

    // Seeding with the id gives each record its own content, so data stored under another case's
    // id would show. Id 4000 is cut to 160 by the cast.
    const Bytes data = Pattern(c.size, static_cast<unsigned char>(c.id));
    ASSERT_TRUE(c.set(data.data()));
    EXPECT_EQ(Stored(c.id), data);
    out.assign(c.size, 0xAB);
    ASSERT_TRUE(c.get(out.data()));
    EXPECT_EQ(out, data);
  }
  // Null is refused for reading and writing alike. The last call succeeds only because the loop
  // above has left a record under id 25.
  int32_t status = 0;
  EXPECT_FALSE(GetClientRegStatus(nullptr, false));
  EXPECT_FALSE(SetClientRegStatus(nullptr, true));
  EXPECT_TRUE(GetClientRegStatus(&status, false));
}

TEST_F(ClientBlobs, GenericAccessors) {
  const unsigned char data[] = {0x00, 0x01, 0x27, 0xFF};
  // A zero length and a null source are both refused before anything is stored, so a failed set
  // leaves no empty record behind.
  EXPECT_FALSE(SetClientBlobData(30, data, 0));
  EXPECT_FALSE(SetClientBlobData(30, nullptr, 4));
  EXPECT_FALSE(Stored(30).has_value());
  ASSERT_TRUE(SetClientBlobData(30, data, sizeof(data)));
  EXPECT_EQ(Stored(30), Bytes(data, data + 4));

  unsigned char small[2];
  EXPECT_FALSE(GetClientBlobData(30, small, sizeof(small))) << "larger than the buffer";
  // The nines show how far the getter writes: the four stored bytes replace the first four, and
  // the rest of a larger buffer stays. The call reports no length, so the caller must know the
  // record's width.
  unsigned char big[8] = {9, 9, 9, 9, 9, 9, 9, 9};
  ASSERT_TRUE(GetClientBlobData(30, big, sizeof(big)));
  EXPECT_EQ(Bytes(big, big + 8), (Bytes{0x00, 0x01, 0x27, 0xFF, 9, 9, 9, 9}));
  EXPECT_FALSE(GetClientBlobData(30, nullptr, 4));

  EXPECT_FALSE(DeleteClientBlobData(0));
  EXPECT_TRUE(DeleteClientBlobData(30));
  EXPECT_FALSE(Stored(30).has_value());
  EXPECT_TRUE(DeleteClientBlobData(30)) << "deleting what is not there succeeds";
}

TEST_F(ClientBlobs, DigestPairsOverASequenceOfTexts) {
  const auto md5 = [](const std::string& text) {
    const std::string d = reference::Md5(text);
    return Bytes(d.begin(), d.end());
  };
  // Stands in for a second record that may not exist yet: after the first text, id 18 may be
  // absent or hold sixteen zeros, and the check below accepts both.
  const Bytes zeros(16, 0);
  struct Step {
    const char* what;
    std::function<bool(bool*)> call;
    bool result;
    bool changed;
    Bytes newest;
    Bytes before;
  };
  // Each step starts from what the one before left. Id 17 holds the newest digest and 18 the one
  // before: A then B gives (B, A). A reset copies 18 back over 17, giving (A, A), so sending B
  // again counts as a change and is not lost after a failed send.
  const std::vector<Step> steps = {
      {"first text", [](bool* c) { return CheckAndUpdateStatusMd5(17, "status A", c); }, true, true, md5("status A"),
       zeros},
      {"same text", [](bool* c) { return CheckAndUpdateStatusMd5(17, "status A", c); }, true, false, md5("status A"),
       zeros},
      {"new text", [](bool* c) { return CheckAndUpdateStatusMd5(17, "status B", c); }, true, true, md5("status B"),
       md5("status A")},
      {"send failed",
       [](bool* c) {
         *c = false;
         // The reset has no changed flag of its own; the lambda sets one so that the common check
         // below holds for this step too.
         return ResetNewOldMd5ById(17);
       },
       true, false, md5("status A"), md5("status A")},
      {"same text again", [](bool* c) { return CheckAndUpdateStatusMd5(17, "status B", c); }, true, true,
       md5("status B"), md5("status A")},
      {"no text", [](bool* c) { return CheckAndUpdateStatusMd5(17, nullptr, c); }, false, false, md5("status B"),
       md5("status A")},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Starts as the opposite of the expected value, so the call has to write the flag. Null text,
    // for instance, must turn true into false even though it fails.
    bool changed = !s.changed;
    EXPECT_EQ(s.call(&changed), s.result);
    EXPECT_EQ(changed, s.changed);
    EXPECT_EQ(Stored(17), s.newest);
    EXPECT_EQ(Stored(18).value_or(zeros), s.before);
  }

  const Bytes a = Pattern(16, 1), b = Pattern(16, 2);
  // Pair 42 and 43 can be written but not reset, so the two routines accept different sets of ids.
  // The update also takes null for its last argument.
  EXPECT_FALSE(ResetNewOldMd5ById(42)) << "not reset for command 114's pair";
  EXPECT_TRUE(UpdateStatusMd5Pair(42, a.data(), b.data(), nullptr));
  EXPECT_EQ(Stored(42), a);
  EXPECT_EQ(Stored(43), b);
  EXPECT_FALSE(UpdateStatusMd5Pair(18, a.data(), b.data(), nullptr)) << "the second id of a pair";
  EXPECT_FALSE(UpdateStatusMd5Pair(50 + 1, a.data(), b.data(), nullptr));

  // The second id of a pair is no pair of its own: the record after it (19, the operating-system
  // digest) stays as it was, and so does the id itself.
  ASSERT_TRUE(SetClientBlobData(19, a.data(), 16));
  bool changed = false;
  // A refused id returns false yet reports a change, whereas null text above returned false and
  // reported none. A caller that looks at the flag alone would treat these failures differently.
  EXPECT_FALSE(CheckAndUpdateStatusMd5(18, "other text", &changed));
  EXPECT_TRUE(changed);
  EXPECT_EQ(Stored(19), a);
  EXPECT_EQ(Stored(18), md5("status A"));
}

TEST_F(ClientBlobs, RetryCountersOverASequenceOfCalls) {
  struct Step {
    DWORD type;
    int mode;
    BYTE count;
    std::optional<BYTE> stored;  // the byte under the type's blob afterwards
  };
  // Mode 2 adds one and mode 1 sets the count to zero. For type 12 the third try returns 3 but
  // stores 0, so the next one starts at 1 again; type 25 goes on to 4 without starting over. Type
  // 99 has no counter: the call succeeds and returns 0.
  const std::vector<Step> steps = {
      {12, 2, 1, 1}, {12, 2, 2, 2},
      {12, 2, 3, 0}, {12, 2, 1, 1},
      {12, 1, 0, 0}, {12, 2, 1, 1},
      {25, 2, 1, 1}, {25, 2, 2, 2},
      {25, 2, 3, 3}, {25, 2, 4, 4},
      {12, 3, 1, 1},  // mode 3: nothing
      {24, 2, 1, 1}, {99, 2, 0, std::nullopt},
  };
  const auto blobOf = [](DWORD type) -> DWORD {
    switch (type) {
      case 12:
        return 30;
      case 24:
        return 35;
      case 25:
        return 38;
      default:
        return 0;
    }
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& s = steps[i];
    SCOPED_TRACE(i);
    // Starting at 1 makes the zeros expected for mode 1 and type 99 values that the call must
    // write.
    BYTE count = 1;
    EXPECT_TRUE(HandleRetry(s.type, &count, s.mode));
    if (s.mode != 3) {
      EXPECT_EQ(count, s.count);
    }
    if (blobOf(s.type) != 0) {
      EXPECT_EQ(Stored(blobOf(s.type)), (s.stored ? std::optional<Bytes>(Bytes{*s.stored}) : std::nullopt));
    }
  }
}

TEST_F(ClientBlobs, DownloadRetryCountLosesNoIncrement) {
  ASSERT_TRUE(UpdateRetryCountForAVDownload(64));
  ASSERT_TRUE(UpdateRetryCountForAVDownload(64));
  // The count is stored as four bytes, lowest first, and a missing record counts as zero. Four
  // threads of ten calls then add 40 to these 2, giving 42. Reading and writing the count must be
  // one step: if two calls read the same value, one increment would vanish.
  EXPECT_EQ(Stored(64), (Bytes{2, 0, 0, 0}));
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < 10; ++n) EXPECT_TRUE(UpdateRetryCountForAVDownload(64));
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Stored(64), (Bytes{42, 0, 0, 0}));
}

TEST_F(ClientBlobs, BuildAddressesBySlot) {
  struct Case {
    const char* name;
    DWORD blob;
    std::vector<std::pair<int, std::string>> slots;
    int peerStatus;
    bool minor;
    bool alternate;
    std::string url;
    std::string url2;
  };
  // Tells an output left alone from one written as empty. With the peer off and slot 3 filled, for
  // example, the first address keeps this text while the second becomes "".
  const std::string keep = "<kept>";
  // With the peer on, slot 3 is the first address, and slot 4, or slot 1 if that is empty, the
  // second. Slot 0 is a server root that gets /update/build/ added, while slot 2 is used as it
  // stands. The alternate lookup reads block 69, or 46 for minor; there a filled slot 0 selects
  // slot 5 with the suffix, otherwise slot 7 is used unchanged, and slot 6 is the second address.
  const std::vector<Case> cases = {
      {"peer on, slot 3", 40, {{1, "s1"}, {3, "peer3"}}, 1, false, false, "peer3", "s1"},
      {"peer on, slots 3 and 4", 40, {{1, "s1"}, {3, "peer3"}, {4, "peer4"}}, 1, false, false, "peer3", "peer4"},
      {"only slot 0", 40, {{0, "https://srv"}}, 0, false, false, "https://srv/update/build/", ""},
      {"slot 2 without slot 0",
       40,
       {{2, "https://direct/x.exe"}, {1, "s1"}},
       1,
       false,
       false,
       "https://direct/x.exe",
       "s1"},
      {"peer off, peer slots filled", 40, {{0, "https://srv"}, {3, "peer3"}}, 0, false, false, keep, ""},
      {"minor: only the second address", 46, {{0, "https://srv"}, {1, "m1"}}, 1, true, false, keep, "m1"},
      {"alternate with slot 0",
       69,
       {{0, "x"}, {5, "https://ua"}, {6, "ua6"}},
       0,
       false,
       true,
       "https://ua/update/build/",
       "ua6"},
      {"alternate without slot 0", 69, {{7, "https://ua7"}, {6, "ua6"}}, 0, false, true, "https://ua7", "ua6"},
      {"alternate minor", 46, {{7, "m7"}}, 0, true, true, "m7", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The texts are copied without their terminators, so the zero fill ends each one. Each must
    // therefore be shorter than kBuildUrlSlotSize.
    Bytes block(kBuildUrlBlockSize, 0);
    for (const auto& [slot, text] : c.slots)
      std::memcpy(block.data() + slot * kBuildUrlSlotSize, text.data(), text.size());
    ASSERT_TRUE(SetClientBlobData(c.blob, block.data(), kBuildUrlBlockSize));
    SetPeerStatus(c.peerStatus);
    char url[64];
    char url2[64];
    std::strcpy(url, keep.c_str());
    std::strcpy(url2, keep.c_str());
    if (c.alternate) {
      GetAlternateBuildDownloadURLs(c.minor, url, sizeof(url), url2, sizeof(url2));
    } else {
      GetBuildDownloadURLs(c.minor, url, sizeof(url), url2, sizeof(url2));
    }
    EXPECT_EQ(std::string(url), c.url);
    EXPECT_EQ(std::string(url2), c.url2);
    // Removing the block keeps a later case that reads the wrong id from finding addresses left by
    // this one.
    DeleteClientBlobData(c.blob);
  }

  // Copies are cut to the caller's buffer; a missing block leaves both outputs alone.
  Bytes block(kBuildUrlBlockSize, 0);
  std::memcpy(block.data(), "https://srv", 11);
  ASSERT_TRUE(UpdateBuildDownloadURLs(reinterpret_cast<const char*>(block.data()), 40));
  char small[10];
  GetBuildDownloadURLs(false, small, sizeof(small), nullptr, 0);
  EXPECT_STREQ(small, "https://s");
  DeleteClientBlobData(40);
  char url[8] = "keep";
  GetBuildDownloadURLs(false, url, sizeof(url), nullptr, 0);
  EXPECT_STREQ(url, "keep");
}

TEST_F(ClientBlobs, PendingCommandsComeBackInOrderOnce) {
  EXPECT_FALSE(SetClientPendingCommands(14, "x", 0));
  EXPECT_FALSE(SetClientPendingCommands(14, nullptr, 1));
  // Two entries share id 14 and must both survive in their places, so queuing does not replace by
  // id. The embedded zero checks that the length, not a terminator, marks the end of the data.
  const std::vector<std::pair<DWORD, std::string>> queued = {
      {14, "ack one"}, {15, std::string("no\0tif", 6)}, {14, "ack two"}};
  for (const auto& [id, data] : queued)
    ASSERT_TRUE(SetClientPendingCommands(id, data.data(), static_cast<DWORD>(data.size())));

  PENDING_TASK_LIST* list = nullptr;
  // The caller gets a list that it must hand back to FreeClientPendingTasks, which also sets the
  // pointer to null.
  ASSERT_TRUE(GetClientPendingTasks(&list));
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), queued.size());
  size_t i = 0;
  for (const PENDING_TASK* task : *list) {
    EXPECT_EQ(static_cast<DWORD>(task->ID), queued[i].first);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(task->Data), static_cast<size_t>(task->DataLength)),
              queued[i].second);
    ++i;
  }
  EXPECT_TRUE(FreeClientPendingTasks(&list));
  EXPECT_EQ(list, nullptr);
  EXPECT_FALSE(FreeClientPendingTasks(nullptr));

  // An empty queue is a success with a null list, so callers must check the pointer before walking
  // it. Without a database the same call returns false, as NoDatabaseNoChange shows.
  ASSERT_TRUE(GetClientPendingTasks(&list));
  EXPECT_EQ(list, nullptr) << "the queue was emptied";
}

TEST_F(ClientBlobs, IdsVersionAndPeerValues) {
  EXPECT_EQ(GetCommandGuidBlobId(123), 1123u);
  EXPECT_EQ(GetCommandGuidBlobId(0), 1000u);

  // The machine's ver.cnf holds version 10.6 with patch 2.1.
  char version[20];
  ASSERT_TRUE(GetClientVersion(version, sizeof(version), true));
  EXPECT_STREQ(version, "10.6.2.1");
  ASSERT_TRUE(GetClientVersion(version, sizeof(version), false));
  EXPECT_STREQ(version, "10.6");
  char small[5] = "keep";
  EXPECT_FALSE(GetClientVersion(small, sizeof(small), true));
  EXPECT_FALSE(GetClientVersion(nullptr, 20, true));

  // Every record starts non-zero, so a revert is visible. Only values that were present and not
  // empty in what was sent are reverted, and their records are overwritten with zeros at full
  // width, not deleted. Input that is no object reverts nothing and still succeeds.
  for (DWORD id : {58u, 59u, 60u, 62u}) ASSERT_TRUE(SetClientBlobData(id, Pattern(260, 1).data(), 260));
  ASSERT_TRUE(SetClientBlobData(61, "\x50\x1F", 2));
  Json::Value sent;
  sent["sbnet"] = "10.0.0.0/24";
  sent["osv"] = "";
  sent["srvurls"]["srvipurl"] = "http://10.0.0.5:8080";
  EXPECT_TRUE(RevertP2PDataAfterSendingFailed(sent));
  EXPECT_EQ(Stored(60), Bytes(260, 0));
  EXPECT_EQ(Stored(58), Bytes(260, 0));
  EXPECT_EQ(Stored(61), Bytes(2, 0));
  EXPECT_EQ(Stored(62), Pattern(260, 1)) << "osv was empty";
  EXPECT_EQ(Stored(59), Pattern(260, 1)) << "srvhosturl was not sent";
  EXPECT_TRUE(RevertP2PDataAfterSendingFailed(Json::Value("not an object")));
}

// Without the configuration folder there is no database: everything fails and nothing is written.
TEST_F(ClientBlobs, NoDatabaseNoChange) {
  // With the whole folder gone, the last check also proves that none of the calls creates it
  // again.
  std::filesystem::remove_all(machine_.Agent("config"));
  const unsigned char data[4] = {1, 2, 3, 4};
  unsigned char out[4] = {};
  bool changed = false;
  BYTE count = 0;
  EXPECT_FALSE(SetClientBlobData(30, data, 4));
  EXPECT_FALSE(GetClientBlobData(30, out, 4));
  EXPECT_FALSE(CheckAndUpdateStatusMd5(17, "text", &changed));
  EXPECT_TRUE(changed) << "a failed comparison counts as a change";
  EXPECT_FALSE(HandleRetry(12, &count, 2));
  EXPECT_FALSE(UpdateRetryCountForAVDownload(64));
  EXPECT_FALSE(SetClientPendingCommands(14, "x", 1));
  PENDING_TASK_LIST* list = nullptr;
  EXPECT_FALSE(GetClientPendingTasks(&list));
  EXPECT_FALSE(std::filesystem::exists(machine_.Agent("config")));
}

// The routines bind to the agentutil the process has loaded at the time of the call: once the copy
// they used is unloaded, a copy loaded meanwhile serves (never a pointer into the unloaded one),
// and with none loaded every routine fails.
TEST_F(ClientBlobs, RoutinesFollowTheLoadedCopyOfAgentutil) {
  ASSERT_TRUE(SetClientBlobData(4000, "first", 5)) << "the fixture's copy";
  // Another file, so the loader maps it apart from the first copy; its neighbours are the loaded ones.
  std::filesystem::create_directories(machine_.Root("c/Copy"));
  std::filesystem::copy_file(AgentMachine::ModuleFolder() + "/agentutil.dll", machine_.Root("c/Copy/agentutil.dll"));
  // The second copy has to be loaded before the fixture's is unloaded, so that there is a module
  // to turn to at the next call. The record written earlier is still found because both copies use
  // the same database.
  const HMODULE copy = LoadLibraryW(L"C:\\Copy\\agentutil.dll");
  ASSERT_NE(copy, nullptr);
  machine_.Unload();
  char out[5] = {};
  EXPECT_TRUE(GetClientBlobData(4000, out, sizeof(out)));
  EXPECT_EQ(std::string(out, sizeof(out)), "first");
  EXPECT_TRUE(SetClientBlobData(4000, "again", 5));
  EXPECT_EQ(Stored(4000), Bytes({'a', 'g', 'a', 'i', 'n'}));

  FreeLibrary(copy);
  EXPECT_FALSE(GetClientBlobData(4000, out, sizeof(out)));
  EXPECT_FALSE(SetClientBlobData(4000, "later", 5));
  PENDING_TASK_LIST* list = nullptr;
  EXPECT_FALSE(FreeClientPendingTasks(&list));
  machine_.Load();
  EXPECT_EQ(Stored(4000), Bytes({'a', 'g', 'a', 'i', 'n'})) << "nothing written without agentutil";
}

}  // namespace
