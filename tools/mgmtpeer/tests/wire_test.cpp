// Reading a request as its bytes arrive: a form's file range is digested on the way, however the
// reads cut the bytes, and only where the form ends as a form whose last field is the file does.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "tools/mgmtpeer/http_wire.h"
#include "tools/mgmtpeer/peer.h"

namespace {

// What the peer reads at once; a packet socket would drop the rest of a longer message.
constexpr size_t kMostAtOnce = 64 * 1024;

// The bytes cut into reads: a new read starts at each cut, and after the most one read takes.
std::vector<std::string> Reads(const std::string& bytes, std::vector<size_t> cuts = {}) {
  std::vector<std::string> reads;
  size_t from = 0;
  cuts.push_back(bytes.size());
  for (const size_t cut : cuts) {
    for (; cut > from; from += reads.back().size())
      reads.push_back(bytes.substr(from, std::min(cut - from, kMostAtOnce)));
  }
  return reads;
}

// A cut every `step` bytes from `from` to `to`.
std::vector<size_t> Every(size_t step, size_t from, size_t to) {
  std::vector<size_t> cuts;
  for (size_t at = from; at < to; at += step) cuts.push_back(at);
  return cuts;
}

struct Received {
  bool read = false;
  mgmtpeer::HttpRequest request;
  std::string pending;
};

// A packet socket hands each message to one read whole, so the reader sees exactly these reads.
// The writer then closes its end: a request that wants more bytes ends there.
Received ReadThrough(const std::vector<std::string>& reads) {
  int fds[2];
  EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
  std::thread writer([&reads, fd = fds[1]] {
    for (const std::string& read : reads) {
      if (send(fd, read.data(), read.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(read.size())) break;
    }
    close(fd);
  });
  Received received;
  {
    mgmtpeer::Conn conn(fds[0], nullptr);
    received.read = mgmtpeer::ReadRequest(conn, received.pending, received.request);
  }
  writer.join();
  return received;
}

std::string Head(const std::string& contentType, size_t length) {
  return "POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string Hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

TEST(WireTest, FormFileRangeIsDigestedAsTheBodyArrives) {
  const std::string type = "multipart/form-data; boundary=BB";
  const std::string text = "--BB\r\nContent-Disposition: form-data; name=\"requestData\"\r\n\r\nabc\r\n";
  const std::string fileHead = "--BB\r\nContent-Disposition: form-data; name=\"G\"; filename=\"p.000\"\r\n\r\n";
  // Line ends and a near-delimiter inside the bytes; longer than one read.
  const std::string bytes = "part\r\n--BB\r\n\r\n" + std::string(200000, 'x') + "\r\n--B";
  const std::string closing = "\r\n--BB--\r\n";
  const std::string form = text + fileHead + bytes + closing;
  const size_t fileAt = text.size() + fileHead.size();
  const std::string trailing = "--BB\r\nContent-Disposition: form-data; name=\"after\"\r\n\r\nz";
  const std::string formWithTrailing = text + fileHead + bytes + "\r\n" + trailing + closing;
  const std::string bigText =
      "--BB\r\nContent-Disposition: form-data; name=\"requestData\"\r\n\r\n" + std::string(70000, 'a') + "\r\n";
  const std::string headOfForm = Head(type, form.size());
  const size_t headEndOnWire = headOfForm.size() + fileAt - 4;  // where the file header's "\r\n\r\n" lies

  struct Case {
    std::string name;
    std::vector<std::string> reads;
    bool read;
    bool taken;
    size_t offset;  // of the digested range in the body, when taken
    size_t length;
    std::string left = "";  // what stays for the next request
  };
  const std::vector<Case> cases = {
      {"head and body in the same reads", Reads(headOfForm + form), true, true, fileAt, bytes.size()},
      {"head end split across reads", Reads(headOfForm + form, {headEndOnWire + 2}), true, true, fileAt, bytes.size()},
      {"header naming the file a byte a read",
       Reads(headOfForm + form, Every(1, headOfForm.size(), headOfForm.size() + fileAt + 2)), true, true, fileAt,
       bytes.size()},
      {"small reads throughout", Reads(headOfForm + form, Every(4093, 0, headOfForm.size() + form.size())), true, true,
       fileAt, bytes.size()},
      {"body after the head in its own reads", Reads(headOfForm + form, {headOfForm.size(), headOfForm.size() + 9}),
       true, true, fileAt, bytes.size()},
      // The range runs to the closing line; the handler sees it is not the file field's.
      {"a field after the file", Reads(Head(type, formWithTrailing.size()) + formWithTrailing), true, true, fileAt,
       bytes.size() + 2 + trailing.size()},
      {"empty file", Reads(Head(type, (text + fileHead + closing).size()) + text + fileHead + closing), true, true,
       fileAt, 0},
      {"next request in the last read", Reads(headOfForm + form + "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"), true, true,
       fileAt, bytes.size(), "GET /next HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"file header past the first 64 KiB",
       Reads(Head(type, (bigText + fileHead + bytes + closing).size()) + bigText + fileHead + bytes + closing), true,
       false, 0, 0},
      {"no closing line", Reads(Head(type, (text + fileHead + bytes).size()) + text + fileHead + bytes), true, false, 0,
       0},
      {"another boundary", Reads(Head("multipart/form-data; boundary=CC", form.size()) + form), true, false, 0, 0},
      {"not a form", Reads(Head("application/octet-stream", form.size()) + form), true, false, 0, 0},
      {"chunked",
       Reads("POST /up HTTP/1.1\r\nHost: x\r\nContent-Type: " + type + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
             Hex(form.size()) + "\r\n" + form + "\r\n0\r\n\r\n"),
       true, false, 0, 0},
      // The connection ends half-way: no request, and the digest that followed it stops.
      {"cut short", Reads(headOfForm + form.substr(0, form.size() / 2)), false, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Received r = ReadThrough(c.reads);
    ASSERT_EQ(r.read, c.read);
    if (!c.read) continue;
    EXPECT_EQ(r.pending, c.left);
    const mgmtpeer::ArrivalDigest& digest = r.request.arrivalDigest;
    ASSERT_EQ(digest.taken, c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(digest.offset, c.offset);
    EXPECT_EQ(digest.length, c.length);
    EXPECT_EQ(digest.md5, mgmtpeer::Md5Hex(r.request.body.substr(c.offset, c.length)));
  }
}

}  // namespace
