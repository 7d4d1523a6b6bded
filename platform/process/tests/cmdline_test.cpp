// The system's quoting rules, checked by the splitter alone and by what a started program receives.
#include <gtest/gtest.h>

#include "platform/process/cmdline.h"
#include "platform/process/tests/proc_fixture.h"

namespace {

struct QuotingCase {
  const wchar_t* arguments;            // what follows the program on the command line
  std::vector<std::wstring> expected;  // the arguments the program receives
};

const std::vector<QuotingCase> kQuoting = {
    {L"a b  c", {L"a", L"b", L"c"}},
    {L"\t a \t", {L"a"}},
    {L"\"a b\" c", {L"a b", L"c"}},
    {L"a\"b c\"d", {L"ab cd"}},
    {L"a\\\"b", {L"a\"b"}},                // one backslash: a literal quote
    {L"a\\\\\\\"b", {L"a\\\"b"}},          // three: one backslash and a literal quote
    {L"\"a\\\\\" b", {L"a\\", L"b"}},      // two before a quote: one backslash, the quote closes
    {L"a\\\\b c\\", {L"a\\\\b", L"c\\"}},  // backslashes before anything else stay as they are
    {L"\"C:\\Program Files\\x\\\\\" y", {L"C:\\Program Files\\x\\", L"y"}},
    {L"\"a\"\"b\"", {L"a\"b"}},  // two quotes inside quotes: one literal quote
    {L"\"\" x", {L"", L"x"}},    // an empty quoted argument is still an argument
    {L"\"unterminated arg", {L"unterminated arg"}},
};

std::vector<std::wstring> Tail(const std::vector<std::wstring>& v, size_t from) {
  return from <= v.size() ? std::vector<std::wstring>(v.begin() + static_cast<long>(from), v.end())
                          : std::vector<std::wstring>{};
}

TEST(CommandLine, ArgumentsFollowTheQuotingRules) {
  for (const auto& c : kQuoting) {
    const auto args = plat::SplitCommandLine(std::wstring(L"prog ") + c.arguments);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args[0], L"prog");
    EXPECT_EQ(Tail(args, 1), c.expected) << plat::WideToUtf8Lossy(c.arguments);
  }
}

TEST(CommandLine, ProgramNameKeepsBackslashesAndEndsAtItsQuote) {
  struct Case {
    const wchar_t* line;
    std::vector<std::wstring> expected;
  };
  const std::vector<Case> cases = {
      {L"\"C:\\Program Files\\App\\app.exe\" -x", {L"C:\\Program Files\\App\\app.exe", L"-x"}},
      {L"\"C:\\dir\\\" x", {L"C:\\dir\\", L"x"}},
      {L"C:\\a\\\"b c", {L"C:\\a\\\"b", L"c"}},
      {L"app.exe", {L"app.exe"}},
      {L"", {L""}},
  };
  for (const auto& c : cases) EXPECT_EQ(plat::SplitCommandLine(c.line), c.expected) << plat::WideToUtf8Lossy(c.line);
}

class QuotingThroughProcess : public proctest::ProcessFixture {};

TEST_F(QuotingThroughProcess, StartedProgramReceivesTheSplitArguments) {
  for (const auto& c : kQuoting) {
    ASSERT_TRUE(Start(Quoted(Child()) + ReportArgs() + L" " + c.arguments)) << GetLastError();
    ASSERT_EQ(Finish(), 0u);
    const auto report = ReadReport();
    std::vector<std::wstring> received;
    for (const auto& a : report.argv) received.push_back(plat::Utf8ToWideLossy(a));
    ASSERT_GE(received.size(), 3u);
    EXPECT_EQ(received[0], Child());
    EXPECT_EQ(Tail(received, 3), c.expected) << plat::WideToUtf8Lossy(c.arguments);
  }
}

TEST_F(QuotingThroughProcess, NarrowFormTakesUtf8) {
  std::string line = plat::WideToUtf8Lossy(Quoted(Child()));
  line += " report " + ReportFile() + " \"gr\xC3\xBC\xC3\x9F dich\"";
  STARTUPINFOA si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
  pi_ = pi;
  ASSERT_EQ(Finish(), 0u);
  const auto report = ReadReport();
  ASSERT_EQ(report.argv.size(), 4u);
  EXPECT_EQ(report.argv[3], "gr\xC3\xBC\xC3\x9F dich");
}

}  // namespace
