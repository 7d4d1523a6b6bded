// Test support: the client context on an installed agent (agentutil, prepsetup with a recording
// buildfetch.exe, peerhost, the message texts), the core's recording callback, and helpers to send
// set and get commands, write the settings and the tenant file, and read blobs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/reply/resclnt.h"
#include "agent/reply/tests/core_recorder.h"
#include "agent/reply/webserver.h"
#include "comm/messages/include/jsontext.h"
#include "platform/base/module.h"
#include "platform/base/textconv.h"
#include "support/tracelog/tracelog.h"
#include "platform/registry/registry.h"
#include "platform/testing/testkit.h"
#include "tools/agentkit/install.h"

// Gives each test a temporary system root with a newly installed agent. Set and Get send commands,
// each on a context of its own, so what one command leaves for the next is kept outside the
// context object. Logged, Blob, StoredRecord and FetcherArgs then show what a command left behind.
class ClientContextTest : public ::testing::Test {
 protected:
  // The agent's version for the upgrade commands (10.6 by default).
  virtual agentkit::VerCnfContent Version() const { return {}; }

  void SetUp() override {
    agent_ = agentkit::InstallAgent({.modules = {"agentutil.dll", "editioninfo.dll", "tracelog.dll", "prepsetup.dll",
                                                 "peerhost.dll", "agentres.dll"},
                                     .version = Version(),
                                     .settings = std::string("[ADMIN_CONSOLE_CLIENT_AGENT_SECTION]\r\n"),
                                     .advancedSettings = std::string("[WEB_SERVER_CONFIG_SECTION]\r\n"
                                                                     "websrvstartport=28620\r\n")});
    // The stub stands in for the build fetcher and leaves its arguments in buildfetch.exe.args
    // beside it. Without overwrite_existing the copy would fail if the installation had already
    // put a file of that name there.
    std::filesystem::copy_file(BUILDFETCH_STUB, agent_.Host("buildfetch.exe"),
                               std::filesystem::copy_options::overwrite_existing);
    plat::testing::WriteHostFile(agent_.Host("peerhost.ini"), "[PeerHost]\r\nFolder=C:\\Builds\r\n");
    // Loaded once the agent's files are in place and held until TearDown. If this fails, the
    // handle stays null and TearDown, which still runs, skips the release.
    agentutil_ = LoadLibraryW((agent_.folder + L"agentutil.dll").c_str());
    ASSERT_NE(agentutil_, nullptr);
    WriteTenant(R"({"tenantId":"T-1","csUrl":"cs.example","onPrem":false})");
    // The recorder is shared by the tests of a process, so events of an earlier test would
    // otherwise show up in Events.
    CoreRecorder::Get().Reset();
    // Emptied before the logger is pointed at it, so that seen_, which starts at 0, matches the
    // start of the log.
    plat::testing::WriteHostFile(root_.Host("c/Logs/reply.log"), "");
    ASSERT_TRUE(SetEventLoggerOptions(L"C:\\Logs\\reply.log", L"C:\\Logs\\reply.bak", 15, 64u << 20));
  }
  void TearDown() override {
    // A command may have started the web server, which would otherwise run on after the test.
    if (agentreply::IsWebServerStarted()) agentreply::UnloadWebServer();
    ResetLogLevelAndLogSize(3);
    if (agentutil_ != nullptr) FreeLibrary(agentutil_);
  }

  // What was logged since the last call.
  std::string Logged() {
    // The log file is UTF-16LE, while messages are compared as UTF-8. The whole file is converted
    // again on each call, and seen_ counts bytes of the converted text, not of the file.
    std::wstring wide;
    EXPECT_TRUE(plat::Utf16leToWide(plat::testing::ReadHostFile(root_.Host("c/Logs/reply.log")), wide));
    const std::string all = plat::WideToUtf8Lossy(wide);
    // The start is clamped to the end, because substr throws when it lies beyond it. If 500 bytes
    // were seen and the log now has 300, the result is empty and seen_ becomes 300.
    std::string fresh = all.substr(seen_ < all.size() ? seen_ : all.size());
    seen_ = all.size();
    return fresh;
  }
  // The brackets around the text force a full match: a message that merely begins with the given
  // words is not found.
  static bool HasMessage(const std::string& log, const std::string& message) {
    // Levels are padded to one width: "[INFO]  text [", "[ERROR] text [".
    return log.find("] " + message + " [") != std::string::npos ||
           log.find("]  " + message + " [") != std::string::npos;
  }

  // ---- the commands ----
  BOOL Set(DWORD id, const char* payload, PFN_NOTIFY_CLIENT_CORE notify = &CoreRecorder::Notify) {
    // The context lives for this one command and SetCommand is called without a prior Init.
    CCSPResponseDetailsForClient context(notify);
    return context.SetCommand(id, payload);
  }
  // The answer is released with free, which accepts null. A null answer and an empty one both come
  // back as an empty text, so this helper cannot tell them apart.
  BOOL Get(DWORD id, std::string& text) {
    CCSPResponseDetailsForClient context(&CoreRecorder::Notify);
    char* out = nullptr;
    const BOOL ok = context.GetResponse(id, &out);
    text = out != nullptr ? out : "";
    std::free(out);
    return ok;
  }
  std::vector<DWORD> Events() { return CoreRecorder::Get().Events(); }

  // ---- the machine ----
  void WriteTenant(const std::string& json) {
    // The tenant file holds encoded text, so the JSON is converted first. A failed ASSERT leaves
    // only this helper: the test goes on with the previous tenant file.
    char text[kTenantFileBufferSize];
    ASSERT_TRUE(EncryptEncodeTenantInfo(json.c_str(), text, sizeof text));
    plat::testing::WriteHostFile(agent_.Tenant(), text);
  }
  // Reads through the agent's own decoder, so tests can compare plain JSON. The word returned on
  // failure is not valid JSON and cannot be mistaken for content.
  std::string ReadTenant() {
    char json[kTenantFileBufferSize] = {};
    std::wstring path = agent_.folder + L"clagnt.dat";
    if (!ReadTenantClientInfo(path.c_str(), json, sizeof json)) return "unreadable";
    return json;
  }
  // Replaces the whole file, including the section SetUp wrote, so a test that relies on that
  // section has to supply it again.
  void WriteSettings(const std::string& text) { plat::testing::WriteHostFile(agent_.Settings(), text); }
  void WriteAdvanced(const std::string& text) { plat::testing::WriteHostFile(agent_.AdvancedSettings(), text); }
  std::string ReadSettings() { return plat::testing::ReadHostFile(agent_.Settings()); }
  std::string ReadAdvanced() { return plat::testing::ReadHostFile(agent_.AdvancedSettings()); }

  void SetRegistry(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    HKEY handle = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the terminating zero: a one-character value takes two
    // wchar_t.
    ASSERT_EQ(RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(handle);
  }
  // The protection product as this agent version installs it, for prepsetup's installed check.
  void InstallProduct() {
    SetRegistry(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\Scanner.exe", L"Path",
                L"C:\\Program Files\\Norvale\\Kestrix");
    SetRegistry(L"SOFTWARE\\Norvale Technologies\\Kestrix", L"CType", L"4");
    SetRegistry(L"SOFTWARE\\Norvale Technologies\\Kestrix", L"AdminConsoleVersion", L"10.6");
  }

  // ---- blobs ----
  template <typename T>
  std::optional<T> Blob(DWORD id) {
    // T sets the size asked for, such as two bytes for a version or four for a flag. A failed read
    // gives nullopt instead of a zero value, so a cleared flag and a missing one stay distinct.
    T value{};
    if (!GetClientBlobData(id, &value, sizeof value)) return std::nullopt;
    return value;
  }
  // Returns the full fixed-size block with its zero bytes, so a comparison covers the unused slots
  // as well.
  std::optional<std::string> StoredRecord(DWORD id) {
    std::string block(kBuildUrlBlockSize, '\0');
    if (!GetClientBlobData(id, block.data(), kBuildUrlBlockSize)) return std::nullopt;
    return block;
  }

  // ---- the recording build fetcher ----
  std::string FetcherRecord() const { return root_.Host("buildfetch.exe.args"); }
  // Looks once without waiting, so a fetcher that is still starting is not seen yet.
  bool FetcherStarted() const { return std::filesystem::exists(FetcherRecord()); }
  // Its arguments once it has written them (none within `wait`: empty).
  std::vector<std::string> FetcherArgs(std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    // Polls every 5 ms against a steady clock, which changes of the system time do not affect. The
    // file is looked for before the deadline is checked, so a record that is already there is
    // returned even with a wait of zero.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (!FetcherStarted()) {
      if (std::chrono::steady_clock::now() > deadline) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<std::string> args;
    std::istringstream lines(plat::testing::ReadHostFile(FetcherRecord()));
    for (std::string line; std::getline(lines, line);) args.push_back(line);
    // Without the removal the next call would return these arguments again instead of waiting for
    // a new start.
    std::filesystem::remove(FetcherRecord());
    return args;
  }

  // Declared before agent_ and therefore destroyed after it.
  plat::testing::TempSysroot root_;
  agentkit::InstalledAgent agent_;
  HMODULE agentutil_ = nullptr;
  size_t seen_ = 0;
};
