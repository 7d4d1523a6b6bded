/*
 * Runs the agent's core against a management server inside the test process and keeps a record of
 * what the core sends. SetUp starts that peer, installs the agent's files, puts in a manual clock
 * and loads the engine library; a test then writes the tenant file, starts the core and waits for
 * requests. The peer's handler appends to `seen_` under `mutex_`, and Seen, WaitFor and Acks read
 * it under the same lock. Agent time moves only when the clock is advanced, by the test or by the
 * pump thread, while the waits of the tests use real time.
 */
#include "agent/engine/tests/core_fixture.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include "agent/core/clientblobs.h"
#include "agent/core/tenantinfo.h"
#include "agent/engine/agentengine.h"
#include "comm/messages/include/jsontext.h"
#include "comm/messages/include/responsegen.h"
#include "platform/base/module.h"
#include "platform/base/paths.h"
#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"
#include "support/tracelog/tracelog.h"

namespace coretest {
namespace {

using StartFn = decltype(&ClientAgentCoreStartUp);
using CleanFn = decltype(&ClientAgentCoreCleanUp);

const std::vector<std::string> kModules = {"agentengine.dll", "devmark.dll",   "serverlink.dll", "agentreply.dll",
                                           "msgreader.dll",   "msgwriter.dll", "agentutil.dll",  "editioninfo.dll",
                                           "tracelog.dll",    "registry.dll",  "agentres.dll",   "sysprobe.dll"};

// The system time of the manual clock at its start: now, so that certificates of the run are valid.
int64_t NowAs100ns() {
  // Windows counts time in steps of 100 ns from 1601, so one microsecond is 10 steps, and the
  // constant is the distance from 1601 to 1970. One second after the start of 1970 gives 10000000
  // plus the constant.
  const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::microseconds>(since1970).count() * 10 + 116444736000000000ll;
}

}  // namespace

// Looks at the first element of `resp` only. 0 means that there is no such element or that it has
// no id.
unsigned SeenRequest::DataId() const {
  const Json::Value& resp = body["resp"];
  if (!resp.isArray() || resp.empty() || !resp[0].isObject()) return 0;
  return resp[0].get("dataId", 0).asUInt();
}

// Builds one command in the form the peer hands out. Null data becomes an empty object, so the
// `data` field is present in either case.
Json::Value Command(const std::string& guid, unsigned id, unsigned context, unsigned type, const Json::Value& data) {
  Json::Value cmd(Json::objectValue);
  cmd["id"] = id;
  cmd["context"] = context;
  cmd["type"] = type;
  cmd["data"] = data.isNull() ? Json::Value(Json::objectValue) : data;
  Json::Value element(Json::objectValue);
  element["cmdLogActn"] = 1;
  element["cmdGuid"] = guid;
  element["cmdPayload"]["cmd"] = cmd;
  return element;
}

void CoreOnPeer::SetUp() {
  std::string error;
  ASSERT_TRUE(peer_.Start(&error)) << error;
  // Runs while the peer serves a request and reads `clock_`, which is made further down. Nothing
  // may contact the peer before that, and nothing does, as the core is started later.
  peer_.AddHandler([this](const mgmtpeer::HttpRequest& request, mgmtpeer::HttpReply& reply) {
    SeenRequest seen;
    mgmtpeer::ParseJsonText(request.body, seen.body);
    seen.type = seen.body.isObject() ? seen.body.get("type", "").asString() : std::string();
    seen.atMs = clock_->MonotonicMs();
    // Comes before the record is written: a request made while the server is down does not show up
    // in Seen().
    if (down_) {
      reply.fault = mgmtpeer::Fault::kDrop;
      return true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Requests of a dropped type are recorded first, so a test can still count the attempts that
      // got no answer.
      seen_.push_back(seen);
      if (dropTypes_.count(seen.type) != 0) {
        reply.fault = mgmtpeer::Fault::kDrop;
        return true;
      }
    }
    if (seen.type == "regClient" && failRegistrations_ > 0) {
      // Counts down once per refusal. With 2 set, the first two registrations are refused, and the
      // third is left to the peer.
      --failRegistrations_;
      Json::Value answer(Json::objectValue);
      answer["actionStatus"] = false;
      answer["allErrorCodes"].append(5);
      reply = mgmtpeer::JsonReply(answer);
      return true;
    }
    // Without a reply of its own the handler passes the request on to the peer's normal handling.
    return false;
  });
  agentkit::AgentInstall install{.modules = kModules};
  install.advancedSettings = "[ADMIN_CONSOLE_CLIENT_AGENT_ADV_SECTION]\r\nservercafile=" +
                             plat::WideToUtf8Lossy(plat::HostToWindowsPath(peer_.caFile())) + "\r\n";
  agent_ = agentkit::InstallAgent(install);
  // The machine's one adapter carries the default route, so the agent's address towards the server is
  // that adapter's.
  plat::testing::WriteHostFile(root_.Host("network/adapters.txt"),
                               "eth0 02-00-00-00-00-01 10.0.0.2/8 10.0.0.1 Uplink\n");
  clock_ = std::make_unique<plat::ManualClock>(NowAs100ns());
  // The clock is in place before the engine library is loaded, so the library never sees any other
  // time during a test.
  plat::SetClock(clock_.get());
  engine_ = LoadLibraryW((agent_.folder + L"agentengine.dll").c_str());
  ASSERT_NE(engine_, nullptr);
  // The agent's log, as the service would set it up, so that a failure shows the core's account.
  plat::testing::WriteHostFile(root_.Host("c/Logs/core.log"), "");
  tracelog_ = LoadLibraryW((agent_.folder + L"tracelog.dll").c_str());
  // A library that did not load gives a null function pointer, which the assertion below catches
  // before the call.
  auto setLog = reinterpret_cast<decltype(&SetEventLoggerOptions)>(
      tracelog_ != nullptr ? GetProcAddress(tracelog_, "SetEventLoggerOptions") : nullptr);
  ASSERT_NE(setLog, nullptr);
  EXPECT_TRUE(setLog(L"C:\\Logs\\core.log", L"C:\\Logs\\core.bak", 15, 64u << 20));
}

void CoreOnPeer::TearDown() {
  // The core is cleaned up first, while the clock can still be pumped and the peer still answers,
  // so its last requests and waits can finish. Only then are the pump and the peer stopped and the
  // libraries unloaded.
  if (started_) CleanUpCore();
  StopPump();
  peer_.Stop();
  if (engine_ != nullptr) FreeLibrary(engine_);
  engine_ = nullptr;
  if (tracelog_ != nullptr) FreeLibrary(tracelog_);
  tracelog_ = nullptr;
  // Comes after the pump has stopped and the engine is unloaded, since both use the clock.
  plat::SetClock(nullptr);
  if (HasFailure()) {
    // The agent's own account of what went wrong: the end of each log it wrote.
    std::error_code error;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_.Host("c"), error)) {
      if (entry.path().extension() != ".log") continue;
      std::wstring text;
      const std::string bytes = plat::testing::ReadHostFile(entry.path().string());
      // A log may be in either encoding: UTF-16 is tried first, and bytes that do not fit it are
      // read as UTF-8.
      if (!plat::Utf16leToWide(bytes, text)) text = plat::Utf8ToWideLossy(bytes);
      const std::string utf8 = plat::WideToUtf8Lossy(text);
      // Every error line of the run, then the end of the log as it stands.
      std::cerr << "--- errors in " << entry.path().string() << "\n";
      size_t start = 0;
      while (start < utf8.size()) {
        size_t end = utf8.find('\n', start);
        if (end == std::string::npos) end = utf8.size();
        // A line is printed if the mark begins before the line's end. The search itself runs on
        // into later lines, hence the comparison with `end`.
        if (utf8.compare(start, end - start, "[ERROR]") != 0 && utf8.find("[ERROR]", start) < end)
          std::cerr << utf8.substr(start, end - start + 1);
        start = end + 1;
      }
      std::cerr << "--- end of " << entry.path().string() << "\n"
                << utf8.substr(utf8.size() > 6000 ? utf8.size() - 6000 : 0);
    }
  }
}

// Needs the running peer, as its port and configuration go into the document. The text is
// encrypted and encoded just as the agent expects to find it.
void CoreOnPeer::WriteTenant(int heartbeatMinutes) {
  const Json::Value tenant = mgmtpeer::TenantDocument(peer_.config(), peer_.port(), kTenantId, heartbeatMinutes);
  char text[kTenantFileBufferSize];
  ASSERT_TRUE(EncryptEncodeTenantInfo(FastJsonText(tenant).c_str(), text, sizeof text));
  plat::testing::WriteHostFile(agent_.Tenant(), text);
}

void CoreOnPeer::MarkRegistered() {
  const int32_t registered = 3;
  ASSERT_TRUE(SetClientRegStatus(&registered, false));
}

// Starts the core through the library's exported function. The result is kept in `started_`, so
// that TearDown cleans up only a core that did start.
bool CoreOnPeer::StartCore() {
  auto start = reinterpret_cast<StartFn>(GetProcAddress(engine_, "ClientAgentCoreStartUp"));
  if (start == nullptr) return false;
  started_ =
      start(L"", L"", L"localhost", peer_.config().address.c_str(), peer_.port(), 0, 0, 0, 0, 30, 30, 0, 0, 1, 0);
  return started_;
}

bool CoreOnPeer::CleanUpCore() {
  auto clean = reinterpret_cast<CleanFn>(GetProcAddress(engine_, "ClientAgentCoreCleanUp"));
  if (clean == nullptr) return false;
  // Cleared before the call, so TearDown does not clean up a second time, even if this clean-up
  // reports a failure.
  started_ = false;
  return clean(L"", L"", L"localhost", peer_.config().address.c_str(), peer_.port(), 0, 30, 30, 0, 1);
}

void CoreOnPeer::CopyBuiltFile(const std::string& built, const std::string& name) {
  char self[4096] = {};
  // readlink writes no terminating zero, so the path is built from the returned length. Cutting at
  // the last slash turns /build/tests/core into /build/tests, where the built files are looked
  // for.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  std::string tests(self, static_cast<size_t>(length));
  tests.resize(tests.rfind('/'));
  plat::testing::WriteHostFile(agent_.Host(name), plat::testing::ReadHostFile(tests + "/" + built));
}

// Moves the manual clock on by `stepMs` about once per real millisecond: a step of 1000 lets an
// agent minute pass in some 60 rounds. A pump already running is stopped first, because assigning
// to a joinable std::thread ends the program.
void CoreOnPeer::StartPump(uint64_t stepMs) {
  StopPump();
  pumping_ = true;
  pump_ = std::thread([this, stepMs] {
    while (pumping_) {
      clock_->Advance(stepMs);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

// Can be called again, or with no pump running, because only a joinable thread is joined.
void CoreOnPeer::StopPump() {
  pumping_ = false;
  if (pump_.joinable()) pump_.join();
}

// Returns a copy, so a test can go through it without the lock while more requests arrive.
std::vector<SeenRequest> CoreOnPeer::Seen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

// Counts the matches from the beginning in each round, so requests that came before the call count
// too. `match` runs with `mutex_` held and must not call Seen() or Acks(), which would lock it
// again. The count comes before the time check, so even a timeout of 0 looks once.
bool CoreOnPeer::WaitFor(const std::function<bool(const SeenRequest&)>& match, size_t count, int timeoutMs) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    size_t n = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const SeenRequest& r : seen_) n += match(r) ? 1 : 0;
    }
    if (n >= count) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Gives the acknowledgements in the order they arrived, taken from the first `resp` element of
// each. Fields that are absent read as an empty guid and status 0.
std::vector<CoreOnPeer::Ack> CoreOnPeer::Acks() const {
  std::vector<Ack> acks;
  for (const SeenRequest& r : Seen()) {
    if (!IsAck(r)) continue;
    const Json::Value& payload = r.body["resp"][0]["payload"];
    acks.push_back({r.DataId(), payload.get("cmdGuid", "").asString(), payload.get("cmdStus", 0).asUInt()});
  }
  return acks;
}

// Asks the agent's own reply library for the document of one request, so a test can compare it
// with what the core sent. Any failure gives an empty array.
Json::Value CoreOnPeer::LibraryDocument(unsigned requestId) {
  HMODULE reply = LoadLibraryW((agent_.folder + L"agentreply.dll").c_str());
  auto create =
      reinterpret_cast<decltype(&CreateCAResponseGenObjNew)>(GetProcAddress(reply, "CreateCAResponseGenObjNew"));
  auto destroy = reinterpret_cast<decltype(&DeleteCAResponseGenObj)>(GetProcAddress(reply, "DeleteCAResponseGenObj"));
  Json::Value document(Json::arrayValue);
  IResponseGen* generator = nullptr;
  if (create != nullptr && destroy != nullptr && create(&generator, nullptr) && generator != nullptr) {
    generator->Init();
    // A batch of one request: the last field is null, so no second one follows.
    REQUEST_DETAILS request{requestId, CSP_CONTEXT_CLIENT, CSP_CMD_TYPE_GET, nullptr, nullptr};
    REQUEST_MSG batch{&request};
    RESPONSE_MSG response{0, nullptr};
    if (generator->CreateResponse(&batch, &response)) {
      for (RESPONSE_DETAILS* node = response.pResponseDetailsList; node != nullptr; node = node->pNext) {
        Json::Value element(Json::objectValue);
        element["dataId"] = static_cast<Json::Int>(node->dwCommandId);
        // A record without a document makes the whole answer unwritable: the core sends none.
        if (node->pszResponse == nullptr || !ReadJsonText(node->pszResponse, element["payload"])) {
          document = Json::Value(Json::arrayValue);
          break;
        }
        document.append(element);
      }
      // Must wait until the loop is done, as the nodes and their texts belong to the response. The
      // document holds parsed copies and stays valid.
      generator->FreeResponse(&response);
    }
    generator->Deinit();
    destroy(generator);
  }
  // Comes last, because the generator's code, its destroy function included, lives in this
  // library.
  FreeLibrary(reply);
  return document;
}

}  // namespace coretest
