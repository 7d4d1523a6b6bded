// Uploads and downloads in parts against the loopback peer: parts and their names on the wire, what
// the peer deciphers and reassembles, the proxy attempts, and every failure leaving nothing behind.
#include <fcntl.h>
#include <unzip.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <set>

#include "comm/serverlink/csclient.h"
#include "comm/serverlink/sllog.h"
#include "comm/serverlink/tempname.h"
#include "comm/serverlink/tests/agent_install.h"
#include "comm/serverlink/tests/parts_fixture.h"
#include "comm/serverlink/tests/peer_transport.h"
#include "comm/serverlink/zipwrap.h"
#include "platform/base/hostfs.h"
#include "platform/base/module.h"
#include "tools/httpproxy/connectproxy.h"
#include "tools/mgmtpeer/transfers.h"

namespace sltest {
namespace {

// What the alternate-proxy callback hands out (a plain function has no context of its own).
ALTERNATE_PROXY_SETTINGS g_alternate{};
// Counts the callback's calls since the last SetAlternate, so a test can tell whether the client
// asked for a proxy at all.
int g_alternateCalls = 0;
// Returns 1 on each call, whatever g_alternate holds. A client without an alternate proxy is
// tested by not registering the callback, not by another return value.
int AlternateProxy(ALTERNATE_PROXY_SETTINGS* settings) {
  ++g_alternateCalls;
  *settings = g_alternate;
  return 1;
}

// Prepares what the next AlternateProxy call returns and sets the call count back to zero. The
// structure is cleared first because wcsncpy writes no terminator when a text fills all 259
// characters, and because nothing of an earlier case may remain.
void SetAlternate(uint16_t port, const std::wstring& user, const std::wstring& password) {
  g_alternate = ALTERNATE_PROXY_SETTINGS{};
  std::wcscpy(g_alternate.server, L"127.0.0.1");
  g_alternate.port = port;
  std::wcsncpy(g_alternate.user, user.c_str(), 259);
  std::wcsncpy(g_alternate.password, password.c_str(), 259);
  g_alternateCalls = 0;
}

// The first entry of an archive held in memory, through a host file.
std::string Unpack(const std::string& hostArchive) {
  // Failures come back as text rather than as a test failure here: "(not an archive)" when the
  // file cannot be opened as a zip, and an empty string when its first entry cannot be. The
  // caller's comparison with the expected bytes then fails.
  std::string bytes;
  unzFile zip = unzOpen64(hostArchive.c_str());
  if (zip == nullptr) return "(not an archive)";
  if (unzGoToFirstFile(zip) == UNZ_OK && unzOpenCurrentFile(zip) == UNZ_OK) {
    char buffer[65536];
    // The read returns 0 at the end of the entry and a negative number on an error. Both end the
    // loop, so an entry that breaks off gives only the bytes read up to there.
    for (int n; (n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0;) bytes.append(buffer, static_cast<size_t>(n));
    unzCloseCurrentFile(zip);
  }
  unzClose(zip);
  return bytes;
}

// A client of the peer's general service, where transfers in parts travel.
CS_CONNECTION_OBJECT InitFor(const mgmtpeer::ManagementPeer& peer) {
  // The GUID and version set here are the ones the upload test expects to find again in each
  // deciphered request. The port is read from the peer, so the tests call this only after the peer
  // has started.
  CS_CONNECTION_OBJECT init{};
  std::strcpy(init.clientGuid, "CLIENT-GUID-0001");
  std::strcpy(init.clientVersion, "10.6");
  std::strcpy(init.info.csUrl, "localhost");
  std::strcpy(init.info.csAppNm, peer.config().app.c_str());
  std::strcpy(init.info.csSrvGn, peer.config().generalService.c_str());
  init.info.csPrtNo = peer.port();
  return init;
}

// Wires one client to one peer for each test: client_ sends through transport_, which trusts the
// peer's CA file, to peer_, whose transfer requests store_ answers and records. The helpers
// compare three views of a transfer: the part list the client returns, the parts and requests in
// store_, and the log in the work folder.
class TransfersTest : public PartsFixture {
 protected:
  void SetUp() override {
    PartsFixture::SetUp();
    // Writing a file and removing it again leaves the temp folder in place but empty, the state
    // that TearDown expects to find after the test.
    WriteWork("temp/keep", "");
    std::remove(HostWork("temp/keep").c_str());
    serverlink::SetTransferWorkFolderForTests(L"C:\\work\\temp");
    serverlink::SetLogPaths(L"C:\\work\\serverlink.log", L"C:\\work\\serverlink.bak");
    // The store is attached before the peer starts, so no request can arrive without it. The
    // client comes last, since its settings take the running peer's port.
    store_.Attach(peer_);
    std::string error;
    ASSERT_TRUE(peer_.Start(&error)) << error;
    transport_ = std::make_unique<PeerTransport>(peer_.caFile());
    scoped_ = std::make_unique<ScopedTransport>(*transport_);
    const CS_CONNECTION_OBJECT init = InitFor(peer_);
    ASSERT_TRUE(client_.InitCSClient(&init));
  }
  void TearDown() override {
    // Only the test of the transfer key loads this library, so the handle is null in the others.
    if (agentutil_ != nullptr) FreeLibrary(agentutil_);
    // The scoped transport refers to *transport_, so it has to go while that object still exists,
    // and it goes before the peer behind it stops.
    scoped_.reset();
    peer_.Stop();
    serverlink::ClearLogPaths();
    serverlink::SetTransferWorkFolderForTests(L"");
    // Every call cleans up its work files, whatever its outcome.
    EXPECT_TRUE(List(HostWork("temp")).empty());
  }
  // Reads the whole log anew at each call, so its size at one moment marks where the lines of the
  // next transfer begin.
  std::string Log() const { return ReadWork("serverlink.log"); }
  // A line of the log with this message, logged under this function.
  bool LoggedUnder(const std::string& message, const std::string& function) const {
    // Matches the message, then " [file.cpp function:line]" and the line end. Any source file
    // named in lower-case letters and underscores will do, and so will any line number. The
    // message is used as a pattern, so a full stop in it matches any character.
    return std::regex_search(Log(), std::regex(message + R"( \[[a-z_]+\.cpp )" + function + R"(:\d+\]\r\n)"));
  }

  // The lines of the transfer steps after `from` (a size of the log), in order.
  std::vector<std::string> Steps(size_t from) const {
    // The position must lie within the present log: substr throws when it is past the end, as it
    // would be if the log were removed after its size was taken.
    return LogSteps(Log().substr(from),
                    {"CCSClient::UploadData", "CCSClient::DownloadData", "SplitFile", "CCSClient::CompressFile",
                     "CCSClient::DeCompressFile", "CCSClient::MultipartRequestCommunication",
                     "CClientCommUtil::DoCloudCommunication"});
  }

  // Uploads C:\work\<name>; the part list on success.
  bool Upload(const std::string& name, FILE_PART_LIST& parts, int errors[5], const FILE_PART_LIST* existing = nullptr) {
    // Widens character by character, which is right for the plain ASCII names used here.
    std::wstring wide(name.begin(), name.end());
    FILE_PART_LIST* out = nullptr;
    const bool ok = client_.UploadData(WorkPath(wide).c_str(), existing, &out, errors);
    // A list must come back exactly when the upload succeeded: none on failure, and never a
    // success without one.
    EXPECT_EQ(ok, out != nullptr);
    // The list is copied before the client's own is freed, so the caller's copy stays valid. After
    // a failure the caller's list keeps what it held before, and FreeUploadResponse is given null.
    if (out != nullptr) parts = *out;
    client_.FreeUploadResponse(out);
    return ok;
  }
  // The archive the peer holds for the parts, joined in order.
  std::string Joined(const FILE_PART_LIST& parts) const {
    // Takes one snapshot of the store and follows the order of the list, since the store finds
    // parts by GUID and not by position. An absent part yields a marker text that cannot equal an
    // archive.
    const auto stored = store_.Parts();
    std::string joined;
    for (const auto& p : parts) {
      auto it = stored.find(p.dataGuid);
      if (it == stored.end()) return "(missing part)";
      joined += it->second;
    }
    return joined;
  }
  // Parts of a packed copy of `bytes` as the peer would hold them after an upload.
  FILE_PART_LIST Serve(const std::string& bytes, size_t partSize) {
    // Packs the bytes with the product's own packer, so that DownloadData can unpack what it
    // joins, then cuts the archive and puts the pieces straight into the store without any upload.
    WriteWork("source.bin", bytes);
    EXPECT_TRUE(VzZlibCompressSingleFileW(WorkPath(L"source.bin").c_str(), WorkPath(L"served.zip").c_str()));
    const std::string archive = ReadWork("served.zip");
    std::remove(HostWork("served.zip").c_str());
    FILE_PART_LIST parts;
    // The last part takes what is left, as substr stops at the end of the archive. With parts of
    // 100000 bytes, an archive a little over 300000 bytes gives three full parts and a short
    // fourth.
    for (size_t at = 0; at < archive.size(); at += partSize) {
      FILE_PART_DETAILS record{};
      const std::string guid = serverlink::NewGuidText();
      std::strcpy(record.dataGuid, guid.c_str());
      // Put returns the digest of the bytes it stored, which becomes the digest the download is
      // checked against. A test that later replaces the bytes under the same GUID therefore makes
      // a mismatch.
      std::strcpy(record.md5, store_.Put(guid, archive.substr(at, partSize)).c_str());
      parts.push_back(record);
    }
    return parts;
  }

  // Members are destroyed in reverse order, so the client goes first, then the scoped transport,
  // then the transport it refers to, and the store and the peer last.
  mgmtpeer::ManagementPeer peer_;
  mgmtpeer::TransferStore store_;
  std::unique_ptr<PeerTransport> transport_;
  std::unique_ptr<ScopedTransport> scoped_;
  CCSClient client_;
  // Held by the fixture so that TearDown frees the library even when an assertion ends the test
  // early.
  HMODULE agentutil_ = nullptr;
};

// Sends files that give one part, several small parts and several large ones, and checks each
// upload from both ends: the returned list against the stored bytes, and the deciphered requests
// against the list.
TEST_F(TransfersTest, UploadSendsEachPartWithItsEncipheredRequest) {
  struct Case {
    size_t fileSize;
    int limitKib;  // 0: the default 16 MiB
    size_t parts;
  };
  const std::vector<Case> cases = {
      {1000, 0, 1},       // an archive within the limit goes whole
      {4000, 1, 5},       // an archive a little over 4 KiB: parts of 1 KiB
      {40u << 20, 0, 3},  // 16, 16 and 8 MiB (and the archive's own bytes)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fileSize);
    // The limit stays set in client_ from one case to the next, so a case with 0 has to set the
    // default again: 16384 KiB is 16 MiB.
    if (c.limitKib != 0)
      client_.SetFilePartLimit(c.limitKib);
    else
      client_.SetFilePartLimit(16384);
    const std::string bytes = NoiseBytes(c.fileSize, static_cast<unsigned>(c.fileSize));
    WriteWork("report.dat", bytes);
    // The store keeps the requests of the earlier cases too, so those of this upload start at this
    // index.
    const size_t before = store_.UploadRequests().size();
    FILE_PART_LIST parts;
    // Filled with ones so that the zeros expected below show that a successful call clears all
    // five entries.
    int errors[5] = {1, 1, 1, 1, 1};
    ASSERT_TRUE(Upload("report.dat", parts, errors));
    EXPECT_EQ(std::vector<int>(errors, errors + 5), std::vector<int>(5, 0));
    ASSERT_EQ(parts.size(), c.parts);
    const std::string archive = Joined(parts);
    // The limit in bytes: 1 KiB is 1 << 10 = 1024, and the default is 16 << 20 = 16777216.
    const size_t limit = c.limitKib != 0 ? size_t(c.limitKib) << 10 : size_t(16) << 20;
    const auto stored = store_.Parts();
    // Every part but the last must be exactly as long as the limit; the last may be shorter.
    // Writing i + 1 < size avoids subtracting from an unsigned size.
    for (size_t i = 0; i + 1 < parts.size(); ++i) EXPECT_EQ(stored.at(parts[i].dataGuid).size(), limit);
    WriteWork("joined.zip", archive);
    // Compared with == inside EXPECT_TRUE, so a failure does not print up to 40 MiB of binary
    // data.
    EXPECT_TRUE(Unpack(HostWork("joined.zip")) == bytes);
    // What the peer deciphered: the older envelope with each part's GUID and digest.
    const auto requests = store_.UploadRequests();
    ASSERT_EQ(requests.size(), before + parts.size());
    for (size_t i = 0; i < parts.size(); ++i) {
      // Request and list entry are paired by position, which also checks that the list keeps the
      // order in which the parts were sent.
      const Json::Value& r = requests[before + i];
      EXPECT_EQ(r["action"].asString(), "uploadDataClient");
      EXPECT_EQ(r["clientGUID"].asString(), "CLIENT-GUID-0001");
      EXPECT_EQ(r["version"].asString(), "10.6");
      EXPECT_EQ(r["dataGUID"].asString(), parts[i].dataGuid);
      EXPECT_EQ(r["md5Hash"].asString(), parts[i].md5);
      EXPECT_EQ(std::strlen(parts[i].dataGuid), 36u);
      // The digest is computed again from the bytes the peer stored. Together with the md5Hash
      // check above, this ties list, request and content to each other.
      EXPECT_EQ(std::string(parts[i].md5), mgmtpeer::Md5Hex(stored.at(parts[i].dataGuid)));
    }
  }
  // Every upload went as a multipart form with the fixed boundary.
  for (const auto& request : peer_.Requests()) {
    EXPECT_EQ(request.Header("Content-Type"), "multipart/form-data; boundary=00xx00AaBbCcDdEeFfGgHhIiJjKkLl00xx00");
  }
}

TEST_F(TransfersTest, AnEarlierPartListLendsItsGuidsInOrder) {
  client_.SetFilePartLimit(1);
  // Noise hardly shrinks, so the archive is a little over 2500 bytes and goes as three parts: two
  // of 1024 bytes and a rest.
  WriteWork("report.dat", NoiseBytes(2500));
  // One GUID for three parts: the first part takes it, and the other two must each get a new one
  // that differs from it and from each other.
  FILE_PART_LIST earlier(1);
  std::strcpy(earlier[0].dataGuid, "0F0F0F0F-1111-2222-3333-444455556666");
  FILE_PART_LIST parts;
  int errors[5];
  ASSERT_TRUE(Upload("report.dat", parts, errors, &earlier));
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_STREQ(parts[0].dataGuid, earlier[0].dataGuid);
  EXPECT_STRNE(parts[1].dataGuid, earlier[0].dataGuid);
  EXPECT_STRNE(parts[1].dataGuid, parts[2].dataGuid);
}

TEST_F(TransfersTest, AFailedUploadRemovesTheUploadedPartsUnlessTheyWereGiven) {
  client_.SetFilePartLimit(1);
  WriteWork("report.dat", NoiseBytes(3000));
  // Upload requests are counted from 0 over the life of the store, so index 1 is the second part
  // of this upload. The first part is already stored when the refusal comes.
  store_.FailUploadAt(1, 30077);
  FILE_PART_LIST parts;
  int errors[5];
  EXPECT_FALSE(Upload("report.dat", parts, errors));
  EXPECT_EQ(errors[0], 30077);
  // Only the accepted first part is there to be deleted; the refused one was never stored.
  ASSERT_EQ(store_.Deleted().size(), 1u);
  EXPECT_EQ(store_.Deleted()[0], store_.UploadRequests()[0]["dataGUID"].asString());
  EXPECT_TRUE(store_.Parts().empty());

  // With the list of an earlier attempt the parts stay for the next one.
  FILE_PART_LIST earlier(1);
  std::strcpy(earlier[0].dataGuid, "0F0F0F0F-1111-2222-3333-444455556666");
  // The first attempt used request indexes 0 and 1, as it stopped at the refusal. This attempt
  // starts at 2, so index 3 is again its second part.
  store_.FailUploadAt(3, 30078);
  EXPECT_FALSE(Upload("report.dat", parts, errors, &earlier));
  EXPECT_EQ(errors[0], 30078);
  // The one deletion is still that of the first attempt, and the one stored part is the accepted
  // part of this second attempt.
  EXPECT_EQ(store_.Deleted().size(), 1u);
  EXPECT_EQ(store_.Parts().size(), 1u);
}

// A file longer than one deflate piece is packed while its parts are cut: the peer still gets the
// archive the whole-file packer makes, cut at the part limit, with the same steps in the log; a
// refused part ends the upload as before, the parts sent before it removed and no work file left.
TEST_F(TransfersTest, ALongFileGoesAsTheWholeArchiveCutInParts) {
  client_.SetFilePartLimit(256);
  // Noise that hardly shrinks, then a long run of one letter that shrinks to almost nothing, then
  // noise of an odd length. Packed output therefore grows unevenly against the input, and the end
  // of the file falls on no round boundary.
  const std::string bytes = NoiseBytes(2u << 20, 5) + std::string(1u << 20, 'a') + NoiseBytes(300001, 6);
  WriteWork("report.dat", bytes);
  // The whole-file packer makes the expected archive from the same source file; it is read into
  // memory and then removed.
  ASSERT_TRUE(VzZlibCompressSingleFileW(WorkPath(L"report.dat").c_str(), WorkPath(L"whole.zip").c_str()));
  const std::string whole = ReadWork("whole.zip");
  std::remove(HostWork("whole.zip").c_str());
  const size_t partSize = 256u << 10;
  // Rounds up, so a rest counts as a part: 262144 bytes give one part and 262145 give two.
  const size_t count = (whole.size() + partSize - 1) / partSize;
  ASSERT_GE(count, 4u);

  const size_t from = Log().size();
  FILE_PART_LIST parts;
  int errors[5] = {1, 1, 1, 1, 1};
  ASSERT_TRUE(Upload("report.dat", parts, errors));
  ASSERT_EQ(parts.size(), count);
  // Byte for byte the same archive, not merely one that unpacks to the same content.
  EXPECT_TRUE(Joined(parts) == whole);
  const auto stored = store_.Parts();
  for (const auto& part : parts) EXPECT_EQ(std::string(part.md5), mgmtpeer::Md5Hex(stored.at(part.dataGuid)));
  const std::vector<std::string> steps = Steps(from);
  const std::vector<std::string> packing = {
      "INFO CCSClient::UploadData: Entry. (uploadparts.cpp)",
      "INFO CCSClient::CompressFile: Entry. (uploadparts.cpp)",
      "INFO CCSClient::CompressFile: Exit. (uploadparts.cpp)",
      "INFO SplitFile: Entry. (splitfile.cpp)",
      "INFO SplitFile: Exit. (splitfile.cpp)",
      "INFO CCSClient::UploadData: No of file parts: " + std::to_string(count) + " (uploadparts.cpp)",
      "INFO CCSClient::UploadData: Generating new guid (uploadparts.cpp)",
  };
  // Guards the range below, which would run past the end if fewer steps were logged. Only the
  // opening steps are compared, as the later ones repeat for each part.
  ASSERT_GE(steps.size(), packing.size());
  EXPECT_EQ(std::vector<std::string>(steps.begin(), steps.begin() + packing.size()), packing);

  const size_t sent = store_.UploadRequests().size();
  // The first upload used the indexes below sent, so sent + 2 is the third part of the second
  // upload. Two parts are accepted, the third is refused and nothing follows, which makes sent + 3
  // requests in all.
  store_.FailUploadAt(sent + 2, 30077);
  EXPECT_FALSE(Upload("report.dat", parts, errors));
  EXPECT_EQ(errors[0], 30077);
  const auto requests = store_.UploadRequests();
  ASSERT_EQ(requests.size(), sent + 3);
  // The deletions name exactly the two accepted parts, in the order they were sent.
  EXPECT_EQ(store_.Deleted(), (std::vector<std::string>{requests[sent]["dataGUID"].asString(),
                                                        requests[sent + 1]["dataGUID"].asString()}));
  EXPECT_EQ(store_.Parts().size(), count);  // the first upload's parts only
  // Checked here as well as in TearDown, straight after the refused upload.
  EXPECT_TRUE(List(HostWork("temp")).empty());
}

TEST_F(TransfersTest, AnswersThatAreNotEncipheredOrNoServerFailTheUpload) {
  WriteWork("report.dat", NoiseBytes(100));
  struct Case {
    std::string answer;
    const char* logged;
    const char* notLogged;
  };
  // The system's base64 decoder reads any text but an empty one (which the transport already
  // refuses as no answer): a text that is not the cipher's fails at deciphering.
  const std::vector<Case> cases = {
      {"not enciphered", "Decryption failed.", "Dencoding failed."},
      {"bm90IGVuY2lwaGVyZWQgYXQgYWxs", "Decryption failed.", "Dencoding failed."},  // base64, not cipher
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    // The log is removed before each case, so that a message left by the case before can neither
    // satisfy nor spoil the checks below.
    std::remove(HostWork("serverlink.log").c_str());
    mgmtpeer::HttpReply plain;
    plain.body = c.answer;
    // The scripted answer stands in for the store's own, so the client receives a complete HTTP
    // reply whose body is not an enciphered text.
    peer_.Script(plain, peer_.ServicePath(peer_.config().generalService));
    FILE_PART_LIST parts;
    int errors[5];
    EXPECT_FALSE(Upload("report.dat", parts, errors));
    EXPECT_TRUE(LoggedUnder(c.logged, "CCSClient::UploadData")) << Log();
    EXPECT_EQ(Log().find(c.notLogged), std::string::npos) << Log();
  }
  FILE_PART_LIST parts;
  int errors[5];

  // A client that was never given a server has no transfer path.
  CCSClient unconfigured;
  // Starts as null and is shared by the three failing calls below, none of which may set it.
  FILE_PART_LIST* out = nullptr;
  EXPECT_FALSE(unconfigured.UploadData(WorkPath(L"report.dat").c_str(), nullptr, &out, errors));
  // The request is refused on the client's side, and the code appears in the last entry. In these
  // tests entry 0 carries the codes that come from the server.
  EXPECT_EQ(errors[4], SL_ERROR_INVALID_INPUT);
  EXPECT_FALSE(client_.UploadData(WorkPath(L"absent.dat").c_str(), nullptr, &out, errors));
  EXPECT_FALSE(client_.UploadData(nullptr, nullptr, &out, errors));
  EXPECT_EQ(out, nullptr);
}

// The proxy's credentials answer the proxy's challenge only, and never reach the server.
TEST_F(TransfersTest, ProxyAttemptsAfterAFailedDirectSend) {
  struct Case {
    std::string name;
    std::string proxyUser;   // what the proxy wants ("-": no proxy listening)
    std::wstring givenUser;  // what the callback hands out
    bool callback;
    size_t tunnels;                 // tunnels the proxy opened
    // An empty text stands for a tunnel request without credentials. With a proxy that wants them,
    // two requests are expected: a bare one, then one that answers the challenge.
    std::vector<std::string> sent;  // Proxy-Authorization of each tunnel request, in order
  };
  const std::vector<Case> cases = {
      {"open proxy", "", L"", true, 1, {""}},
      {"open proxy, credentials at hand", "", L"alice", true, 1, {""}},
      {"proxy with credentials", "alice", L"alice", true, 1, {"", "Basic YWxpY2U6czNjcmV0"}},
      {"wrong credentials: direct again", "alice", L"mallory", true, 0, {"", "Basic bWFsbG9yeTpzM2NyZXQ="}},
      {"proxy down: direct again", "-", L"", true, 0, {}},
      {"no callback: direct again", "", L"", false, 0, {}},
  };
  WriteWork("report.dat", NoiseBytes(2000));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests of the previous case, so that the header checks at the end look at this
    // case's requests only.
    peer_.ClearRequests();
    httpproxy::ConnectProxy proxy;
    // The value kept by the case whose proxy is never started, so that the connection to the proxy
    // fails.
    uint16_t proxyPort = 1;  // nothing listens on port 1
    if (c.proxyUser != "-") {
      ASSERT_TRUE(proxy.Start(c.proxyUser, "s3cret"));
      proxyPort = proxy.port();
    }
    SetAlternate(proxyPort, c.givenUser, L"s3cret");
    // A new client for each case, since a callback registered on a shared one would still be there
    // in the case that must have none.
    CCSClient client;
    const CS_CONNECTION_OBJECT init = InitFor(peer_);
    ASSERT_TRUE(client.InitCSClient(&init));
    if (c.callback) client.SetCallbackForProxy(&AlternateProxy);
    // The direct attempt finds its connection dropped.
    mgmtpeer::HttpReply drop;
    // Only the first attempt is scripted to fail. The next one, through the proxy or direct again,
    // is answered by the store, which is why the upload must succeed in every case.
    drop.fault = mgmtpeer::Fault::kDrop;
    peer_.Script(drop, peer_.ServicePath(peer_.config().generalService));
    FILE_PART_LIST* out = nullptr;
    int errors[5];
    EXPECT_TRUE(client.UploadData(WorkPath(L"report.dat").c_str(), nullptr, &out, errors));
    client.FreeUploadResponse(out);
    // The file goes as a single part under the default limit, so one failed direct send leads to
    // one call of the callback.
    EXPECT_EQ(g_alternateCalls, c.callback ? 1 : 0);
    // The proxy is stopped before its counters and records are read. In the "-" case it was never
    // started, and the same calls are still made on it.
    proxy.Stop();
    EXPECT_EQ(proxy.Tunnels(), c.tunnels);
    if (c.tunnels > 0) {
      // The 2000 bytes of noise do not shrink, so more than that must have gone up the tunnel if
      // the archive really took this way.
      EXPECT_GT(proxy.BytesUp(), 2000u);
    }
    const auto records = proxy.Records();
    ASSERT_EQ(records.size(), c.sent.size());
    for (size_t i = 0; i < records.size(); ++i) EXPECT_EQ(records[i].authorization, c.sent[i]) << i;
    // Without this check the loop below would pass with no request to look at.
    ASSERT_FALSE(peer_.Requests().empty());
    for (const auto& request : peer_.Requests()) {
      EXPECT_FALSE(request.HasHeader("Authorization"));
      EXPECT_FALSE(request.HasHeader("Proxy-Authorization"));
    }
  }
}

TEST_F(TransfersTest, DownloadReassemblesCheckedPartsAndUnpacksThem) {
  const std::string bytes = NoiseBytes(300000);
  const FILE_PART_LIST parts = Serve(bytes, 100000);
  // The archive is slightly longer than its 300000 bytes of noise, so cutting it at 100000 leaves
  // a short fourth part.
  ASSERT_EQ(parts.size(), 4u);
  int errors[5] = {1, 1, 1, 1, 1};
  ASSERT_TRUE(client_.DownloadData(&parts, WorkPath(L"out.bin").c_str(), errors));
  EXPECT_EQ(std::vector<int>(errors, errors + 5), std::vector<int>(5, 0));
  EXPECT_TRUE(ReadWork("out.bin") == bytes);
  // One GET per part, each naming its part.
  const auto requests = peer_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(requests[i].method, "GET");
    EXPECT_EQ(requests[i].Json()["action"].asString(), "downloadDataClient");
    EXPECT_EQ(requests[i].Json()["dataGUID"].asString(), parts[i].dataGuid);
  }
  // Digests written in capitals name the same parts.
  FILE_PART_LIST capitals = parts;
  for (FILE_PART_DETAILS& part : capitals) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char* c = part.md5; *c != '\0'; ++c) *c = static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  }
  // Makes sure that the digest holds at least one letter; one of digits alone would look the same
  // in capitals and test nothing.
  ASSERT_NE(std::string(capitals[0].md5), std::string(parts[0].md5));
  ASSERT_TRUE(client_.DownloadData(&capitals, WorkPath(L"capitals.bin").c_str(), errors));
  EXPECT_EQ(std::vector<int>(errors, errors + 5), std::vector<int>(5, 0));
  EXPECT_TRUE(ReadWork("capitals.bin") == bytes);
}

TEST_F(TransfersTest, AFailedDownloadLeavesNoTarget) {
  struct Case {
    std::string name;
    // Damages the freshly served list, the store or the peer's next answer before the download
    // starts.
    std::function<void(FILE_PART_LIST&)> spoil;
    // Which of the five error entries must hold the code: 0 for a code the server answered with, 4
    // for a failure found on the client's side.
    int entry;
    int code;
  };
  const std::vector<Case> cases = {
      {"corrupt part", [this](FILE_PART_LIST& p) { store_.Put(p[1].dataGuid, std::string(100000, 'x')); }, 4,
       SL_ERROR_MALFORMED_ANSWER},
      {"missing part", [](FILE_PART_LIST& p) { std::strcpy(p[2].dataGuid, "00000000-0000-0000-0000-000000000000"); }, 0,
       mgmtpeer::kPartUnknown},
      {"cut connection",
       [this](FILE_PART_LIST&) {
         // The connection ends after 5000 bytes, far short of the first part's 100000, so the
         // exchange itself fails and no digest is compared.
         mgmtpeer::HttpReply cut;
         cut.fault = mgmtpeer::Fault::kCutBody;
         cut.cutAfter = 5000;
         peer_.Script(cut, peer_.ServicePath(peer_.config().generalService));
       },
       4, SL_ERROR_EXCHANGE_FAILED},
      {"empty list", [](FILE_PART_LIST& p) { p.clear(); }, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Served anew for each case, because the case before may have changed its list or the bytes in
    // the store.
    FILE_PART_LIST parts = Serve(NoiseBytes(300000), 100000);
    c.spoil(parts);
    int errors[5];
    EXPECT_FALSE(client_.DownloadData(&parts, WorkPath(L"out.bin").c_str(), errors));
    EXPECT_EQ(errors[c.entry], c.code);
    // The stream is good only if the file can be opened, so this asks that no target exists, not
    // even a partial or empty one.
    EXPECT_FALSE(std::ifstream(HostWork("out.bin")).good());
  }
}

// Fails reading the downloaded part files back: their opening, or their reading.
class PartReadFault : public plat::HostFsWrapper {
 public:
  // Everything but the chosen fault is passed on to the default host files. With failOpen false,
  // the part files open normally and fail at the first read.
  explicit PartReadFault(bool failOpen) : HostFsWrapper(plat::DefaultHostFs()), failOpen_(failOpen) {}
  int Open(const std::string& path, int flags, mode_t mode) override {
    // The access mode is a field and not a single bit, so it must be masked out before it is
    // compared. Opening the same part files for writing passes through, which lets the download
    // save them first.
    const bool part = (flags & O_ACCMODE) == O_RDONLY && path.find("dataFilePart.") != std::string::npos;
    if (part && failOpen_) {
      errno = EACCES;
      return -1;
    }
    const int fd = target_.Open(path, flags, mode);
    // The lock covers only the set, not the open before it. A descriptor that failed to open is
    // not remembered.
    std::lock_guard<std::mutex> lock(mutex_);
    if (part && fd >= 0) readers_.insert(fd);
    return fd;
  }
  ssize_t Read(int fd, void* buffer, size_t bytes) override {
    {
      // The inner block releases the lock before the read is passed on, so slow reads of other
      // files do not wait for each other.
      std::lock_guard<std::mutex> lock(mutex_);
      if (readers_.count(fd) != 0) {
        errno = EIO;
        return -1;
      }
    }
    return target_.Read(fd, buffer, bytes);
  }
  int Close(int fd) override {
    {
      // The number is forgotten before the file is closed. Once closed, it may be given out again
      // at once to another thread's file, and a late erase could remove that file's entry, while
      // no erase at all would make its reads fail.
      std::lock_guard<std::mutex> lock(mutex_);
      readers_.erase(fd);
    }
    return target_.Close(fd);
  }

 private:
  bool failOpen_;
  std::mutex mutex_;
  // Descriptors of part files now open for reading, guarded by mutex_.
  std::set<int> readers_;
};

TEST_F(TransfersTest, DownloadFailuresAreLoggedUnderTheDownload) {
  struct Case {
    std::string message;
    bool corruptPart;  // the second part's bytes are not the part (and not an enciphered answer)
    int failOpen;      // -1: the part files read back normally; 1: they cannot be opened; 0: read
  };
  const std::vector<Case> cases = {
      {"Error opening file part", false, 1},
      {"Error in file part reading.", false, 0},
      {"Decryption failed.", true, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::remove(HostWork("serverlink.log").c_str());
    FILE_PART_LIST parts = Serve(NoiseBytes(300000), 100000);
    // The digest in the list is still that of the old bytes, so the part fails its check. Its
    // bytes are then tried as an enciphered error answer, and it is that attempt whose failure is
    // logged.
    if (c.corruptPart) store_.Put(parts[1].dataGuid, std::string(100000, 'x'));
    // Optional because the third case runs without a fault, and built in place because an object
    // holding a mutex cannot be copied or moved.
    std::optional<PartReadFault> fault;
    if (c.failOpen >= 0) fault.emplace(c.failOpen == 1);
    if (fault) plat::SetHostFs(&*fault);
    int errors[5];
    const bool ok = client_.DownloadData(&parts, WorkPath(L"out.bin").c_str(), errors);
    // Taken out again before the fault object ends with this round of the loop. No assertion
    // stands between, as an early return there would leave a pointer to a destroyed object.
    plat::SetHostFs(nullptr);
    EXPECT_FALSE(ok);
    EXPECT_TRUE(LoggedUnder(c.message, "CCSClient::DownloadData")) << Log();
    EXPECT_FALSE(std::ifstream(HostWork("out.bin")).good());
  }
}

// Each way through a transfer logs its steps in this order, each line under the function and in
// the source file that always held it.
TEST_F(TransfersTest, TransfersLogTheirStepsInOrder) {
  auto join = [](std::initializer_list<std::vector<std::string>> runs) {
    std::vector<std::string> all;
    for (const auto& run : runs) all.insert(all.end(), run.begin(), run.end());
    return all;
  };
  // CompressFile logs its Exit on failure too, so the same three lines also open the upload of an
  // absent file.
  const std::vector<std::string> uploadStart = {
      "INFO CCSClient::UploadData: Entry. (uploadparts.cpp)",
      "INFO CCSClient::CompressFile: Entry. (uploadparts.cpp)",
      "INFO CCSClient::CompressFile: Exit. (uploadparts.cpp)",
  };
  const std::vector<std::string> split = {
      "INFO SplitFile: Entry. (splitfile.cpp)",
      "INFO SplitFile: Exit. (splitfile.cpp)",
      "INFO CCSClient::UploadData: No of file parts: 3 (uploadparts.cpp)",
  };
  // These steps are the same for an accepted and a refused part: "success" here means that the
  // exchange worked. Only an accepted part goes on to the lines of partKept.
  const std::vector<std::string> partSent = {
      "INFO CCSClient::UploadData: Generating new guid (uploadparts.cpp)",
      "INFO CCSClient::UploadData: Request: ... (csclient.cpp)",
      "INFO CCSClient::MultipartRequestCommunication: Entry. (uploadparts.cpp)",
      "INFO CCSClient::MultipartRequestCommunication: Exit. (uploadparts.cpp)",
      "INFO CCSClient::UploadData: MultipartRequestCommunication() success. (uploadparts.cpp)",
  };
  const std::vector<std::string> partKept = {
      "INFO CCSClient::UploadData: File part uploaded. (uploadparts.cpp)",
      "INFO CCSClient::UploadData: After adding record to output vector. (uploadparts.cpp)",
  };
  const std::vector<std::string> uploadEnd = {
      "INFO CCSClient::UploadData: After loop. (uploadparts.cpp)",
      "INFO CCSClient::UploadData: Cleaning up. (uploadparts.cpp)",
      "INFO CCSClient::UploadData: Deleting compressed file. (uploadparts.cpp)",
  };
  // The one exchange that follows a refused upload and deletes the parts already sent.
  const std::vector<std::string> exchange = {
      "INFO CClientCommUtil::DoCloudCommunication: Entry. (commutil.cpp)",
      "INFO CClientCommUtil::DoCloudCommunication: Exit. (commutil.cpp)",
  };
  // Ends before the digest check, so that both a matching part and an unknown one can continue
  // from it.
  const std::vector<std::string> partFetched = {
      "INFO CCSClient::DownloadData: Data guid: ... (downloadparts.cpp)",
      "INFO CCSClient::DownloadData: Request: ... (csclient.cpp)",
      "INFO CCSClient::DownloadData: Calling communication function. (downloadparts.cpp)",
      "INFO CClientCommUtil::DoCloudCommunication: Entry. (commutil.cpp)",
      "INFO CClientCommUtil::DoCloudCommunication: Exit. (commutil.cpp)",
  };
  const std::vector<std::string> partAppended = {
      "INFO CCSClient::DownloadData: MD5 Hash matched. (downloadparts.cpp)",
      "INFO CCSClient::DownloadData: Appending file part to destination file. (downloadparts.cpp)",
      "INFO CCSClient::DownloadData: File part appended. (downloadparts.cpp)",
  };
  const std::vector<std::string> unpack = {
      "INFO CCSClient::DeCompressFile: Entry. (uploadparts.cpp)",
      "INFO CCSClient::DeCompressFile: Exit. (uploadparts.cpp)",
  };
  const std::vector<std::string> downloadEnd = {
      "INFO CCSClient::DownloadData: Deleting file parts. (downloadparts.cpp)",
      "INFO CCSClient::DownloadData: Exit. (downloadparts.cpp)",
  };

  // About 3000 bytes cut at 2000 give two parts, the count the download cases expect in the log.
  const FILE_PART_LIST served = Serve(NoiseBytes(3000), 2000);
  // Only the second part is made unknown, so the first is still fetched and appended before the
  // download fails.
  FILE_PART_LIST unknown = served;
  std::strcpy(unknown[1].dataGuid, "00000000-0000-0000-0000-000000000000");
  const FILE_PART_LIST none;
  // An upload in parts of 1 KiB; failAt >= 0 makes the server refuse that part.
  auto upload = [this](const wchar_t* name, int failAt) {
    // The index to refuse is worked out when the transfer runs, not when the table is built,
    // because earlier cases add to the store's requests. With failAt 1 and three requests already
    // made, index 4 is refused.
    return [this, name, failAt] {
      client_.SetFilePartLimit(1);
      if (failAt >= 0) store_.FailUploadAt(store_.UploadRequests().size() + failAt, 30077);
      FILE_PART_LIST* out = nullptr;
      int errors[5];
      const bool ok = client_.UploadData(WorkPath(name).c_str(), nullptr, &out, errors);
      client_.FreeUploadResponse(out);
      return ok;
    };
  };
  auto download = [this](const FILE_PART_LIST& parts) {
    // Holds a reference to the list, not a copy, so the list must outlive the case table. The
    // three lists used are locals of the test declared before it.
    return [this, &parts] {
      int errors[5];
      const bool ok = client_.DownloadData(&parts, WorkPath(L"out.bin").c_str(), errors);
      // Removes the target, so that the next download does not start with the file of the last
      // one.
      std::remove(HostWork("out.bin").c_str());
      return ok;
    };
  };
  struct Case {
    std::string name;
    std::function<bool()> transfer;
    bool ok;
    std::vector<std::string> steps;
  };
  const std::vector<Case> cases = {
      {"upload in parts", upload(L"report.dat", -1), true,
       join({uploadStart,
             split,
             partSent,
             partKept,
             partSent,
             partKept,
             partSent,
             partKept,
             uploadEnd,
             {"INFO CCSClient::UploadData: Exit. (uploadparts.cpp)"}})},
      {"upload refused at its second part", upload(L"report.dat", 1), false,
       join({uploadStart,
             split,
             partSent,
             partKept,
             partSent,
             uploadEnd,
             {"INFO CCSClient::UploadData: Deleting uploaded file parts. (uploadparts.cpp)"},
             exchange,
             {"INFO CCSClient::UploadData: Deleting file part details. (uploadparts.cpp)",
              "INFO CCSClient::UploadData: Exit. (uploadparts.cpp)"}})},
      {"upload of no file", upload(L"absent.dat", -1), false,
       join({uploadStart,
             {"ERROR CCSClient::UploadData: CompressFile failed. (uploadparts.cpp)",
              "INFO CCSClient::UploadData: Cleaning up. (uploadparts.cpp)",
              "INFO CCSClient::UploadData: No parts were uploaded. (uploadparts.cpp)",
              "INFO CCSClient::UploadData: Deleting file part details. (uploadparts.cpp)",
              "INFO CCSClient::UploadData: Exit. (uploadparts.cpp)"}})},
      {"download", download(served), true,
       join({{"INFO CCSClient::DownloadData: Entry. (downloadparts.cpp)",
              "INFO CCSClient::DownloadData: File part count: 2 (downloadparts.cpp)"},
             partFetched,
             partAppended,
             partFetched,
             partAppended,
             unpack,
             downloadEnd})},
      {"download of an unknown part", download(unknown), false,
       join({{"INFO CCSClient::DownloadData: Entry. (downloadparts.cpp)",
              "INFO CCSClient::DownloadData: File part count: 2 (downloadparts.cpp)"},
             partFetched,
             partAppended,
             partFetched,
             {"INFO CCSClient::DownloadData: MD5 Hash mismatched. Processing response. (downloadparts.cpp)"},
             downloadEnd})},
      {"download of no parts", download(none), false,
       join({{"INFO CCSClient::DownloadData: Entry. (downloadparts.cpp)",
              "INFO CCSClient::DownloadData: File part count: 0 (downloadparts.cpp)"},
             unpack,
             {"ERROR CCSClient::DownloadData: DeCompressFile failed (downloadparts.cpp)"},
             downloadEnd})},
  };
  // Written after the table is built but before a transfer runs. Its archive is a little over 2500
  // bytes, hence the three parts of 1 KiB in the expected steps.
  WriteWork("report.dat", NoiseBytes(2500));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log keeps growing through the cases, so each one is compared from the size the log had
    // before it.
    const size_t from = Log().size();
    EXPECT_EQ(c.ok, c.transfer());
    EXPECT_EQ(c.steps, Steps(from));
  }
}

// Follows the key through three states: without a setting, set on the client's side only, and set
// on both sides.
TEST_F(TransfersTest, TheTransferKeyIsASettingWithTheOldKeyAsItsDefault) {
  // The agent's settings are read through agentutil, as in the service.
  const agentkit::InstalledAgent agent = agentkit::InstallAgent(ServerLinkInstall());
  agentutil_ = LoadLibraryW((agent.folder + L"agentutil.dll").c_str());
  ASSERT_NE(agentutil_, nullptr);
  WriteWork("report.dat", NoiseBytes(5000));
  FILE_PART_LIST parts;
  int errors[5];
  ASSERT_TRUE(Upload("report.dat", parts, errors));  // no setting: the old key, as the peer has it

  // The client is not set up again, so the new key has to take effect at the next upload.
  WriteAdvancedSettings(agent, "transferkey=K3Y-OF-THIS-SITE\r\n");
  EXPECT_FALSE(Upload("report.dat", parts, errors));  // neither side reads the other's texts
  // Still the single request of the first upload: the store does not record one that it cannot
  // decipher.
  EXPECT_EQ(store_.UploadRequests().size(), 1u);

  // A server with the same key reads both directions.
  mgmtpeer::ManagementPeer other;
  mgmtpeer::TransferStore store("K3Y-OF-THIS-SITE");
  store.Attach(other);
  std::string error;
  ASSERT_TRUE(other.Start(&error)) << error;
  PeerTransport transport(other.caFile());
  // Declared after the transport it refers to, so it is destroyed first. The fixture's own scoped
  // transport stays alive meanwhile.
  ScopedTransport scoped(transport);
  CCSClient client;
  const CS_CONNECTION_OBJECT init = InitFor(other);
  ASSERT_TRUE(client.InitCSClient(&init));
  FILE_PART_LIST* out = nullptr;
  ASSERT_TRUE(client.UploadData(WorkPath(L"report.dat").c_str(), nullptr, &out, errors));
  ASSERT_NE(out, nullptr);
  // The list returned by the upload serves directly as the list to download, as it carries the
  // GUIDs and digests of the parts.
  EXPECT_TRUE(client.DownloadData(out, WorkPath(L"back.dat").c_str(), errors));
  EXPECT_EQ(ReadWork("back.dat"), ReadWork("report.dat"));
  // Copied before the client's list is freed, so that the copy can still be used for the failing
  // download.
  FILE_PART_LIST unknown = *out;
  std::strcpy(unknown[0].dataGuid, "00000000-0000-0000-0000-000000000000");
  client.FreeUploadResponse(out);
  EXPECT_FALSE(client.DownloadData(&unknown, WorkPath(L"none.dat").c_str(), errors));
  EXPECT_EQ(errors[0], mgmtpeer::kPartUnknown);  // the enciphered error answer was read
  other.Stop();
}

}  // namespace
}  // namespace sltest
