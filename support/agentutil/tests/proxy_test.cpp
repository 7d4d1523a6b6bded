// The proxy file: the 1551-byte record, protected for the machine, written whole or not at all.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "platform/base/hostfs.h"
#include "support/agentutil/agentutil.h"
#include "support/agentutil/tests/agent_machine.h"

namespace {

using namespace agentutil_test;

// copy() adds no terminator, so the texts end properly only because the record was zeroed first.
// Each text must be shorter than its array; nothing here checks that.
CLIENT_PROXY_SETTINGS Record(BYTE inUse, const std::wstring& server, INT port, const std::wstring& user,
                             const std::wstring& password) {
  CLIENT_PROXY_SETTINGS r;
  std::memset(&r, 0, sizeof(r));
  r.bProxyInUse = inUse;
  server.copy(r.szProxyServer, server.size());
  r.nProxyPort = port;
  user.copy(r.szProxyUser, user.size());
  password.copy(r.szProxyPassword, password.size());
  return r;
}

// Compares field by field, so any padding between the fields doesn't count. The text arrays are
// compared at full size, which means that the cells behind a terminator must come back as well.
bool Same(const CLIENT_PROXY_SETTINGS& a, const CLIENT_PROXY_SETTINGS& b) {
  return a.bProxyInUse == b.bProxyInUse && a.bReserved1 == b.bReserved1 && a.nProxyPort == b.nProxyPort &&
         a.bReserved2 == b.bReserved2 && std::memcmp(a.szProxyServer, b.szProxyServer, sizeof(a.szProxyServer)) == 0 &&
         std::memcmp(a.szProxyUser, b.szProxyUser, sizeof(a.szProxyUser)) == 0 &&
         std::memcmp(a.szProxyPassword, b.szProxyPassword, sizeof(a.szProxyPassword)) == 0;
}

// Gives the raw bytes of the text, to place in a file image or to search for in one.
std::string Utf16(const std::u16string& text) {
  return std::string(reinterpret_cast<const char*>(text.data()), 2 * text.size());
}

// The record in the older stored form, written out byte by byte at the record's offsets.
std::string LegacyFile(BYTE inUse, const std::u16string& server, uint32_t port, const std::u16string& user,
                       const std::u16string& password) {
  // Every replace below swaps a range for one of the same length, so the image keeps its size and
  // the later offsets stay right. What isn't filled remains zero and terminates the texts.
  std::string image(CLIENT_PROXY_RECORD_SIZE, '\0');
  image[0] = static_cast<char>(inUse);
  image.replace(CLIENT_PROXY_OFFSET_SERVER, 2 * server.size(), Utf16(server));
  // The port is stored lowest byte first: 3128 is 0x0C38 and becomes 38 0C 00 00.
  for (int i = 0; i < 4; ++i) image[CLIENT_PROXY_OFFSET_PORT + i] = static_cast<char>(port >> (8 * i));
  image.replace(CLIENT_PROXY_OFFSET_USER, 2 * user.size(), Utf16(user));
  image.replace(CLIENT_PROXY_OFFSET_PASSWORD, 2 * password.size(), Utf16(password));
  // Exchanges the two halves of each byte, so 0x01 becomes 0x10 and zero stays zero. Doing it
  // twice gives the original byte back.
  for (char& c : image)
    c = static_cast<char>((static_cast<unsigned char>(c) << 4) | (static_cast<unsigned char>(c) >> 4));
  return image;
}

class ProxyFile : public ::testing::Test {
 protected:
  std::string File() { return machine_.Agent("acclpxst.dat"); }
  // Lists the names in the agent's folder, so that a test can tell whether a write left an extra
  // file there.
  std::set<std::string> AgentFolder() {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(machine_.Agent(""))) names.insert(e.path().filename());
    return names;
  }

  AgentMachine machine_;
};

// The cases cover the limits: texts that fill their arrays up to the terminator, a negative port,
// an in-use byte other than 0 or 1, and both reserved bytes, which must be carried through
// unchanged.
TEST_F(ProxyFile, RecordsRoundTripWhole) {
  CLIENT_PROXY_SETTINGS full =
      Record(1, std::wstring(259, L's'), -2, std::wstring(254, L'u') + L"\u00FC", std::wstring(255, L'p'));
  full.bReserved1 = 0x5A;
  full.bReserved2 = 0xA5;
  const CLIENT_PROXY_SETTINGS cases[] = {
      Record(1, L"proxy.lab.example", 8080, L"agent", L"S3cr\u00E9t \U0001F511"),
      Record(0, L"", 0, L"", L""),  // written empty when the tenant has no proxy
      Record(7, L"10.0.0.1", 65535, L"", L"only-a-password"),
      full,
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(AU(WriteProxySettings)(&c));
    CLIENT_PROXY_SETTINGS back;
    // Filled with a value that no case holds, so a field the call didn't write makes the
    // comparison fail.
    std::memset(&back, 0xEE, sizeof(back));
    ASSERT_TRUE(AU(ReadProxySettings)(&back));
    EXPECT_TRUE(Same(back, c));
    const std::string file = ReadFile(File());
    // The older form is exactly CLIENT_PROXY_RECORD_SIZE bytes long, so any other length rules it
    // out.
    EXPECT_NE(file.size(), CLIENT_PROXY_RECORD_SIZE) << "never the older, readable form";
    const std::u16string password(c.szProxyPassword, c.szProxyPassword + std::wcslen(c.szProxyPassword));
    // An empty text is found in every file, and a very short one could turn up among the protected
    // bytes by chance, so only longer passwords are searched for.
    if (password.size() > 3) {
      EXPECT_EQ(file.find(Utf16(password)), std::string::npos) << "no readable password";
    }
  }
  EXPECT_EQ(AgentFolder().count("acclpxst.dat"), 1u);
}

// Reading has a side effect here: the call that accepts the older form also replaces the file with
// the protected one. The second read therefore goes through the other form and must give the same
// record.
TEST_F(ProxyFile, OlderFormIsReadAndStoredProtected) {
  WriteFile(File(), LegacyFile(1, u"proxy.old", 3128, u"olduser", u"oldpassword"));
  ASSERT_EQ(static_cast<unsigned char>(ReadFile(File())[0]), 0x10) << "1 with its halves exchanged";
  CLIENT_PROXY_SETTINGS r;
  ASSERT_TRUE(AU(ReadProxySettings)(&r));
  EXPECT_TRUE(Same(r, Record(1, L"proxy.old", 3128, L"olduser", L"oldpassword")));
  const std::string rewritten = ReadFile(File());
  EXPECT_NE(rewritten.size(), CLIENT_PROXY_RECORD_SIZE);
  EXPECT_EQ(rewritten.find(Utf16(u"oldpassword")), std::string::npos);
  CLIENT_PROXY_SETTINGS again;
  ASSERT_TRUE(AU(ReadProxySettings)(&again));
  EXPECT_TRUE(Same(again, r));
}

TEST_F(ProxyFile, FilesThatAreNoRecord) {
  const CLIENT_PROXY_SETTINGS before = Record(1, L"keep", 1, L"keep", L"keep");
  struct Case {
    const char* why;
    std::string content;  // "<none>": no file
  } cases[] = {
      {"no file", "<none>"},
      {"1000 bytes that are not protected", std::string(1000, 'x')},
      {"empty", ""},
      {"one byte short of the older form", std::string(CLIENT_PROXY_RECORD_SIZE - 1, '\0')},
      {"older form with a broken text", LegacyFile(1, std::u16string(1, u'\xD800'), 1, u"", u"")},
      {"very large", std::string(1 << 20, '\0')},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(File());
    if (c.content != "<none>") WriteFile(File(), c.content);
    // The record starts with known content, which must survive the failed call. A caller can thus
    // keep its earlier settings when the file can't be read.
    CLIENT_PROXY_SETTINGS r = before;
    EXPECT_FALSE(AU(ReadProxySettings)(&r)) << c.why;
    EXPECT_TRUE(Same(r, before)) << c.why << ": the caller's record is unchanged";
  }
  // A protected record that was changed does not open.
  ASSERT_TRUE(AU(WriteProxySettings)(&before));
  std::string sealed = ReadFile(File());
  // Flipping a single bit in the middle is enough: the protected form is checked as a whole, and a
  // changed record is refused rather than returned with wrong content.
  sealed[sealed.size() / 2] ^= 0x20;
  WriteFile(File(), sealed);
  CLIENT_PROXY_SETTINGS r{};
  EXPECT_FALSE(AU(ReadProxySettings)(&r));
  EXPECT_FALSE(AU(ReadProxySettings)(nullptr));
  EXPECT_FALSE(AU(WriteProxySettings)(nullptr));
}

TEST_F(ProxyFile, RecordsThatCannotBeStoredLeaveTheFile) {
  const CLIENT_PROXY_SETTINGS old = Record(1, L"old", 1, L"old", L"old");
  ASSERT_TRUE(AU(WriteProxySettings)(&old));
  const std::string before = ReadFile(File());
  CLIENT_PROXY_SETTINGS unterminated = Record(1, L"x", 1, L"", L"");
  // Fills the array to its last cell, so no terminator is left and the text has no defined end.
  std::fill(std::begin(unterminated.szProxyUser), std::end(unterminated.szProxyUser), L'u');
  EXPECT_FALSE(AU(WriteProxySettings)(&unterminated));
  // As an array of characters this fits, like the 259 letters of the round-trip test. In the file
  // it would take 518 UTF-16 units, so the length has to be checked after the conversion.
  CLIENT_PROXY_SETTINGS tooWide = Record(1, std::wstring(259, L'\U0001F511'), 1, L"", L"");
  EXPECT_FALSE(AU(WriteProxySettings)(&tooWide)) << "259 characters of two UTF-16 units each";
  EXPECT_EQ(ReadFile(File()), before);
}

// Fails every write or the rename of the proxy file's temporary copy.
class FailingFs : public plat::HostFsWrapper {
 public:
  // The two faults hit different moments: the first while the new content is being written, the
  // second when it is complete and about to take the place of the old file.
  enum class Fault { kDiskFullHalfway, kRename };
  explicit FailingFs(Fault fault) : plat::HostFsWrapper(plat::DefaultHostFs()), fault_(fault) {}
  int Open(const std::string& path, int flags, mode_t mode) override {
    const int fd = target_.Open(path, flags, mode);
    // The dot at the end of the name matters: it matches the temporary copy, whose name goes on
    // after it, but not acclpxst.dat itself. Only these descriptors get the write fault.
    if (fd >= 0 && path.find("acclpxst.dat.") != std::string::npos) temp_.insert(fd);
    return fd;
  }
  int Close(int fd) override {
    // The system hands out descriptor numbers again, so a closed one must be forgotten or a later,
    // unrelated file would fail too.
    temp_.erase(fd);
    return target_.Close(fd);
  }
  ssize_t Write(int fd, const void* buffer, size_t bytes) override {
    if (fault_ != Fault::kDiskFullHalfway || temp_.count(fd) == 0) return target_.Write(fd, buffer, bytes);
    // Half of the first write reaches the disk; then the disk is full.
    if (written_ == 0 && bytes > 1) return written_ = target_.Write(fd, buffer, bytes / 2);
    // Reached once written_ is no longer 0. A 1600-byte write first reports 800, and the attempt
    // to write the rest ends here, so the writer meets both a short write and an error.
    errno = ENOSPC;
    return -1;
  }
  int Rename(const std::string& from, const std::string& to) override {
    if (fault_ == Fault::kRename && from.find("acclpxst.dat.") != std::string::npos) {
      // The target is not called, so the old file stays in place and the temporary copy still
      // exists; removing it is left to the code that asked for the rename.
      errno = EIO;
      return -1;
    }
    return target_.Rename(from, to);
  }

 private:
  Fault fault_;
  std::set<int> temp_;
  ssize_t written_ = 0;
};

TEST_F(ProxyFile, FailedWriteLeavesTheOldFileWhole) {
  const CLIENT_PROXY_SETTINGS old = Record(1, L"old.proxy", 3128, L"old", L"old-password");
  ASSERT_TRUE(AU(WriteProxySettings)(&old));
  const std::string before = ReadFile(File());
  // Taken after a good write and before the faults, so any name added later must come from a
  // failed write.
  const std::set<std::string> folder = AgentFolder();
  for (auto fault : {FailingFs::Fault::kDiskFullHalfway, FailingFs::Fault::kRename}) {
    FailingFs fs(fault);
    plat::SetHostFs(&fs);
    const CLIENT_PROXY_SETTINGS replacement = Record(1, L"new.proxy", 8080, L"new", L"new-password");
    // The result is only stored here and checked after the default file system is back, so that
    // the checks below don't run into the fault. fs is local to the loop and must not stay
    // installed after it.
    const bool written = AU(WriteProxySettings)(&replacement);
    plat::SetHostFs(nullptr);
    EXPECT_FALSE(written);
    EXPECT_EQ(ReadFile(File()), before);
    EXPECT_EQ(AgentFolder(), folder) << "no temporary file is left behind";
    CLIENT_PROXY_SETTINGS r;
    ASSERT_TRUE(AU(ReadProxySettings)(&r));
    EXPECT_TRUE(Same(r, old));
  }
}

TEST_F(ProxyFile, UnknownRootFolder) {
  machine_.SetAppPath(nullptr);
  machine_.Load();
  const CLIENT_PROXY_SETTINGS r = Record(1, L"p", 1, L"u", L"p");
  EXPECT_FALSE(AU(WriteProxySettings)(&r));
  CLIENT_PROXY_SETTINGS out{};
  EXPECT_FALSE(AU(ReadProxySettings)(&out));
}

}  // namespace
