// Test support: the agent's log of this test process, in a system root of its own, read back as
// UTF-8 so that a test can look for the lines it expects.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/base/textconv.h"
#include "platform/testing/testkit.h"
#include "support/tracelog/tracelog.h"

class ReplyLogCapture {
 public:
  ReplyLogCapture() {
    plat::testing::WriteHostFile(root_.Host("c/Logs/reply.log"), "");
    EXPECT_TRUE(SetEventLoggerOptions(L"C:\\Logs\\reply.log", L"C:\\Logs\\reply.bak", 15, 64u << 20));
  }
  ~ReplyLogCapture() { ResetLogLevelAndLogSize(3); }

  // Everything logged so far.
  std::string Text() const {
    std::wstring wide;
    EXPECT_TRUE(plat::Utf16leToWide(plat::testing::ReadHostFile(root_.Host("c/Logs/reply.log")), wide));
    return plat::WideToUtf8Lossy(wide);
  }
  // What was logged since the last call.
  std::string Since() {
    const std::string all = Text();
    std::string fresh = all.substr(seen_ < all.size() ? seen_ : all.size());
    seen_ = all.size();
    return fresh;
  }

 private:
  plat::testing::TempSysroot root_;
  size_t seen_ = 0;
};

// True when `log` holds a line whose message is exactly `message`.
inline bool HasMessage(const std::string& log, const std::string& message) {
  return log.find("] " + message + " [") != std::string::npos;
}
