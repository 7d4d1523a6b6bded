// The bytes of a line: prefix, message and tail, the level tags, and the two write forms.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/tracelog/tests/log_test_support.h"
#include "support/tracelog/tracelog.h"

namespace tracelog_test {
namespace {

using LineTest = LogTest;

// All cases append to one log that is read once at the end, so the comparison also shows that
// nothing stands between one line and the next.
TEST_F(LineTest, LinesMatchTheirFixturesByteForByte) {
  UseLog();
  struct Case {
    const char* name;
    std::function<BOOL()> write;
    std::wstring expected;  // the line after the time stamp and thread id
  };
  // A module is padded to twelve characters after one separating blank: ten characters get 1 + 2 =
  // 3 blanks, and an empty one 1 + 12 plus the blank before the tag, 14 in all. The tag is seven
  // wide with its own blank after it, so [INFO] is followed by two blanks and [ERROR] by one.
  const std::vector<Case> cases = {
      {"ten-character module gets two blanks, .\\dbfunc is dbfunc",
       [] { return WriteToLogExW(2, "engine.dll", "Open", ".\\dbfunc", 42, L"opened %d files", 3); },
       L"   engine.dll [INFO]  opened 3 files [dbfunc Open:42]\r\n"},
      {"only the part after the last backslash",
       [] { return WriteToLogExW(1, "engine.dll", "Beat", "C:\\src\\core\\heart.cpp", 7, L"%s", L"x"); },
       L"   engine.dll [ERROR] x [heart.cpp Beat:7]\r\n"},
      {"forward slashes are not separators",
       [] { return WriteToLogExW(4, "engine.dll", "Beat", "agent/core/heart.cpp", 8, L"y"); },
       L"   engine.dll [WARN]  y [agent/core/heart.cpp Beat:8]\r\n"},
      {"a module longer than twelve is written whole",
       [] { return WriteToLogExW(8, "agentengine.dll", "Run", "x.cpp", 4294967295u, L"z"); },
       L" agentengine.dll [DEBUG] z [x.cpp Run:4294967295]\r\n"},
      {"twelve characters exactly", [] { return WriteToLogExW(2, "abcdefgh.dll", "F", "f", 0, L"m"); },
       L" abcdefgh.dll [INFO]  m [f F:0]\r\n"},
      {"empty message, module and function are empty fields",
       [] { return WriteToLogExW(2, "", "", ".\\dbfunc", 9, L""); }, L"              [INFO]   [dbfunc :9]\r\n"},
      {"names and message beyond ASCII",
       [] {
         // Padding counts wide characters, not bytes: the module is 9 bytes but 8 characters,
         // hence 1 + 4 = 5 blanks. In a narrow format %S takes wide text, and its one character
         // past U+FFFF must come out as a surrogate pair.
         return WriteToLogExA(2, "mod\xc3\xa9.dll", "F\xc3\xbcn", "\xc3\xa4.cpp", 1, "caf\xc3\xa9 %S", L"\U0001F600");
       },
       L"     mod\u00e9.dll [INFO]  caf\u00e9 \U0001F600 [\u00e4.cpp F\u00fcn:1]\r\n"},
      {"the message is not cut",
       [] { return WriteToLogExW(2, "engine.dll", "F", "f", 1, L"%s", std::wstring(3000, L'q').c_str()); },
       L"   engine.dll [INFO]  " + std::wstring(3000, L'q') + L" [f F:1]\r\n"},
  };
  std::string expected;
  for (const auto& c : cases) {
    EXPECT_EQ(c.write(), TRUE) << c.name;
    // Stamp() may be computed after the write because the clock stands still and this same thread
    // wrote the line.
    expected += Utf16(Stamp() + c.expected);
  }
  EXPECT_EQ(Read(kLogHost), expected);
}

TEST_F(LineTest, LevelsAgainstTheMask) {
  struct Case {
    DWORD mask;
    INT level;
    const wchar_t* tag;  // null: nothing is written
  };
  // A line is written when level and mask share a bit, but the tag comes from the level alone.
  // Level 3 under mask 1 passes through bit 1 and is still tagged [INFO], because bit 2 is tested
  // before bit 1. Level 16 has none of the bits 8, 2 and 1, so it falls through to [WARN].
  const std::vector<Case> cases = {
      {3, 0, nullptr},   {3, 1, L"[ERROR]"},     {3, 2, L"[INFO] "},    {3, 3, L"[INFO] "},  {1, 3, L"[INFO] "},
      {3, 4, nullptr},   {4, 4, L"[WARN] "},     {3, 8, nullptr},       {15, 8, L"[DEBUG]"}, {15, 9, L"[DEBUG]"},
      {15, 16, nullptr}, {0xFF, 16, L"[WARN] "}, {0xFF, 5, L"[ERROR]"}, {0, 15, nullptr},    {~0u, -1, L"[DEBUG]"},
  };
  for (const auto& c : cases) {
    UseLog(c.mask);
    // Each round reopens the same log in append mode, so only the bytes past the earlier length
    // belong to this case.
    const std::string before = Read(kLogHost);
    EXPECT_EQ(WriteToLogExW(c.level, "engine.dll", "F", "f", 1, L"level %d", c.level), TRUE);
    EXPECT_EQ(WriteToLogExA(c.level, "engine.dll", "F", "f", 1, "level %d", c.level), TRUE);
    const std::string added = Read(kLogHost).substr(before.size());
    if (c.tag == nullptr) {
      EXPECT_EQ(added, "") << "mask " << c.mask << " level " << c.level;
    } else {
      const std::wstring line =
          Stamp() + L"   engine.dll " + c.tag + L" level " + std::to_wstring(c.level) + L" [f F:1]\r\n";
      // Two equal lines are expected, one from the wide call and one from the narrow call.
      EXPECT_EQ(added, Utf16(line) + Utf16(line)) << "mask " << c.mask << " level " << c.level;
    }
  }
}

TEST_F(LineTest, NarrowAndWideFormsGiveTheSameBytes) {
  UseLog();
  struct Case {
    const char* name;
    std::function<void()> narrow;
    std::function<void()> wide;
  };
  // %S means text of the other width than the format's, while %hs is narrow and %ls wide in both
  // forms, so each pair passes its arguments in swapped widths. In the sizes case 1 << 40 does not
  // fit 32 bits, so reading %I64u too narrowly would change the output.
  const std::vector<Case> cases = {
      {"text and numbers", [] { WriteToLogExA(2, "m", "f", "s", 1, "%s=%d (%u)", "key", -3, 7u); },
       [] { WriteToLogExW(2, "m", "f", "s", 1, L"%s=%d (%u)", L"key", -3, 7u); }},
      {"the other kind of text", [] { WriteToLogExA(2, "m", "f", "s", 1, "%S|%hs", L"w\u00e9", "n"); },
       [] { WriteToLogExW(2, "m", "f", "s", 1, L"%S|%ls", "w\xc3\xa9", L"n"); }},
      {"sizes",
       [] { WriteToLogExA(1, "m", "f", "s", 1, "%I64u %lu %08lX", ULONGLONG{1} << 40, DWORD{9}, DWORD{0xAB}); },
       [] { WriteToLogExW(1, "m", "f", "s", 1, L"%I64u %lu %08lX", ULONGLONG{1} << 40, DWORD{9}, DWORD{0xAB}); }},
      {"empty", [] { WriteToLogExA(4, "m", "f", "s", 1, ""); }, [] { WriteToLogExW(4, "m", "f", "s", 1, L""); }},
      {"long", [] { WriteToLogExA(2, "m", "f", "s", 1, "%s", std::string(2000, 'L').c_str()); },
       [] { WriteToLogExW(2, "m", "f", "s", 1, L"%s", std::wstring(2000, L'L').c_str()); }},
  };
  for (const auto& c : cases) {
    const size_t start = Read(kLogHost).size();
    c.narrow();
    const size_t middle = Read(kLogHost).size();
    c.wide();
    const std::string all = Read(kLogHost);
    // Without this check, two calls that both wrote nothing would compare as equal.
    ASSERT_GT(middle, start) << c.name;
    EXPECT_EQ(all.substr(start, middle - start), all.substr(middle)) << c.name;
  }
}

TEST_F(LineTest, NullArgumentsFailAndWriteNothing) {
  UseLog();
  struct Case {
    const char* module;
    const char* function;
    const char* file;
    bool nullFormat;
  };
  // Each case has exactly one null pointer, so a missing check for one argument cannot hide behind
  // another.
  const std::vector<Case> cases = {
      {nullptr, "f", "s", false},
      {"m", nullptr, "s", false},
      {"m", "f", nullptr, false},
      {"m", "f", "s", true},
  };
  for (const auto& c : cases) {
    // A null argument fails even for a level that the mask would drop.
    for (INT level : {2, 0}) {
      EXPECT_EQ(WriteToLogExA(level, c.module, c.function, c.file, 1, c.nullFormat ? nullptr : "x"), FALSE);
      EXPECT_EQ(WriteToLogExW(level, c.module, c.function, c.file, 1, c.nullFormat ? nullptr : L"x"), FALSE);
    }
  }
  EXPECT_EQ(Read(kLogHost), "");
}

TEST_F(LineTest, MalformedFormatDropsOnlyThatLine) {
  UseLog();
  // Each entry is a conversion the formatter must refuse, such as a percent sign with nothing
  // after it. The formats are plain ASCII, so the loop below can narrow them one character at a
  // time.
  const std::vector<const wchar_t*> formats = {L"%n", L"100%", L"%y", L"%1$d", L"%I6d"};
  for (const wchar_t* format : formats) {
    std::string narrow;
    for (const wchar_t* p = format; *p; ++p) narrow.push_back(static_cast<char>(*p));
    EXPECT_EQ(WriteToLogExW(2, "m", "f", "s", 1, format), TRUE);
    EXPECT_EQ(WriteToLogExA(2, "m", "f", "s", 1, narrow.c_str()), TRUE);
  }
  // Text that cannot be converted drops the line the same way.
  EXPECT_EQ(WriteToLogExW(2, "m", "f", "s", 1, L"%S", "bad\xff"), TRUE);
  EXPECT_EQ(Read(kLogHost), "");
  // Neither a dropped nor a written line touches the caller's last error.
  SetLastError(ERROR_ACCESS_DENIED);
  EXPECT_EQ(WriteToLogExW(2, "m", "f", "s", 1, L"%y"), TRUE);
  EXPECT_EQ(WriteToLogExW(2, "m", "f", "s", 1, L"fine"), TRUE);
  // The last error is checked before the log is read, so only the two writes lie between setting
  // and checking it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(Read(kLogHost), Utf16(Stamp() + L"            m [INFO]  fine [s f:1]\r\n"));
}

TEST_F(LineTest, MacroSuppliesFunctionFileAndLine) {
  UseLog();
  // The three macro calls must stay on the lines directly below, in this order: the expected
  // numbers are first, first + 1 and first + 2.
  const int first = __LINE__ + 1;
  TRACE_LOG(LOG_LEVEL_INFO, "engine.dll", L"%s %d", L"wide", 1);
  TRACE_LOGA(LOG_LEVEL_WARN, "engine.dll", "narrow");
  TRACE_LOG(LOG_LEVEL_ERROR, "engine.dll", L"no arguments");
  // GoogleTest compiles the body of a test into a method called TestBody, which is the function
  // name the macro picks up. The library cuts file names only at backslashes, so the name it
  // receives here must already be free of folders.
  const std::wstring tail = L" [line_test.cpp TestBody:";
  EXPECT_EQ(Read(kLogHost),
            Utf16(Stamp() + L"   engine.dll [INFO]  wide 1" + tail + std::to_wstring(first) + L"]\r\n" + Stamp() +
                  L"   engine.dll [WARN]  narrow" + tail + std::to_wstring(first + 1) + L"]\r\n" + Stamp() +
                  L"   engine.dll [ERROR] no arguments" + tail + std::to_wstring(first + 2) + L"]\r\n"));
}

TEST_F(LineTest, MacroChecksTheLevelInTheCallerAsTheLibraryWould) {
  UseLog(LOG_LEVEL_ERROR);
  int evaluated = 0;
  const wchar_t* noFormat = nullptr;
  const char* noModule = nullptr;
  // A masked-out line still evaluates its arguments and answers as the library does: true, or
  // false for a null text.
  EXPECT_EQ(TRACE_LOG(LOG_LEVEL_DEBUG, "engine.dll", L"%d", ++evaluated), TRUE);
  EXPECT_EQ(TRACE_LOGA(LOG_LEVEL_INFO, "engine.dll", "%d", ++evaluated), TRUE);
  // Exactly 2 means that each macro evaluated its argument once, neither skipping nor repeating
  // it; the line written further down therefore says 3.
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(TRACE_LOG(LOG_LEVEL_DEBUG, "engine.dll", noFormat), FALSE);
  EXPECT_EQ(TRACE_LOGA(LOG_LEVEL_DEBUG, noModule, "x"), FALSE);
  EXPECT_EQ(Read(kLogHost), "");
  // A change of the mask shows at the next line, whichever call made it.
  ASSERT_EQ(ResetLogLevelAndLogSize(LOG_LEVEL_DEBUG), TRUE);
  const int line = __LINE__ + 1;
  EXPECT_EQ(TRACE_LOG(LOG_LEVEL_DEBUG, "engine.dll", L"now %d", ++evaluated), TRUE);
  // The mask is a set of bits and not a threshold: with only the DEBUG bit set, even an ERROR line
  // is dropped.
  EXPECT_EQ(TRACE_LOG(LOG_LEVEL_ERROR, "engine.dll", L"not now"), TRUE);
  // Setting the options again reopens the log for appending, so the line written above is still
  // there for the final comparison.
  UseLog(LOG_LEVEL_ERROR);
  EXPECT_EQ(TRACE_LOG(LOG_LEVEL_DEBUG, "engine.dll", L"not now"), TRUE);
  EXPECT_EQ(Read(kLogHost), Utf16(Stamp() + L"   engine.dll [DEBUG] now 3 [line_test.cpp TestBody:" +
                                  std::to_wstring(line) + L"]\r\n"));
}

TEST_F(LineTest, LinesOfThreadsNeverInterleave) {
  // A line has at most 81 UTF-16 units, or 162 bytes, so all 800 take at most 129600 bytes. That
  // is below the default limit of 1048576, and no rotation moves lines out of the file read here.
  UseLog();
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) WriteToLogExW(2, "engine.dll", "Worker", "w", 1, L"thread %d line %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  const std::string bytes = Read(kLogHost);
  // Every line is the fixed prefix, one message and the tail; split on CR LF and check each one.
  std::wstring text;
  // Joins each pair of bytes, low byte first: 0x69 0x00 becomes 0x0069. The casts to unsigned char
  // keep a byte of 0x80 or more from being sign-extended.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    text.push_back(
        static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  }
  std::vector<int> perThread(kThreads, 0);
  size_t lines = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find(L"\r\n", start);
    ASSERT_NE(end, std::wstring::npos);
    const std::wstring line = text.substr(start, end - start);
    int t = -1, i = -1;
    wchar_t hex[9] = {};
    // The thread id differs per worker, so it is scanned into eight digits plus a terminator
    // rather than compared. The result 3 counts conversions only and says nothing about text after
    // the last one, which is why the tail is checked separately below.
    ASSERT_EQ(std::swscanf(line.c_str(), L"05-11 14:03:07.042:%8ls   engine.dll [INFO]  thread %d line %d [w Worker:1]",
                           hex, &t, &i),
              3)
        << std::string(line.begin(), line.end());
    ASSERT_TRUE(line.ends_with(L" [w Worker:1]"));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    // The counter holds the number expected next from this thread, so a lost, repeated or
    // reordered line shows up as a mismatch.
    EXPECT_EQ(i, perThread[t]++);  // one thread's lines stay in its order
    ++lines;
    start = end + 2;
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tracelog_test
