// The process's connected state: offline, a send fails with ERROR_FILE_NOT_FOUND (there is no
// cache to answer from) and reaches no server; back online, the same request sends.
#include <gtest/gtest.h>

#include "platform/http/tests/inet_testkit.h"

namespace {

using inettest::Inet;
using inettest::PeerTest;

// The state belongs to the process, hence the null handle. It reads back as a plain DWORD although
// SetState writes a struct.
DWORD QueryState() {
  DWORD state = 0, size = sizeof state;
  EXPECT_TRUE(InternetQueryOptionW(nullptr, INTERNET_OPTION_CONNECTED_STATE, &state, &size));
  EXPECT_EQ(size, sizeof state);
  return state;
}

bool SetState(DWORD state) {
  INTERNET_CONNECTED_INFO info{state, state == INTERNET_STATE_CONNECTED ? 0u : ISO_FORCE_DISCONNECTED};
  return InternetSetOptionW(nullptr, INTERNET_OPTION_CONNECTED_STATE, &info, sizeof info) != FALSE;
}

class InetStateTest : public PeerTest {
 protected:
  // The offline state would outlast the test that set it, so it is undone here, which also happens
  // when an ASSERT has ended the test early.
  void TearDown() override { SetState(INTERNET_STATE_CONNECTED); }
};

TEST_F(InetStateTest, OfflineSendFailsUntilConnectedAgain) {
  EXPECT_EQ(QueryState(), INTERNET_STATE_CONNECTED);
  Inet session(OpenSession());
  Inet connection(
      InternetConnectA(session.get(), "localhost", peer_.port(), nullptr, nullptr, INTERNET_SERVICE_HTTP, 0, 0));
  Inet request(HttpOpenRequestA(connection.get(), "GET", "/", nullptr, nullptr, nullptr, INTERNET_FLAG_SECURE, 0));
  ASSERT_TRUE(request);

  ASSERT_TRUE(SetState(INTERNET_STATE_DISCONNECTED_BY_USER));
  // The state is a set of bits, so the offline bit is picked out and compared alone.
  EXPECT_EQ(QueryState() & INTERNET_STATE_DISCONNECTED_BY_USER, INTERNET_STATE_DISCONNECTED_BY_USER);
  EXPECT_FALSE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  // The failed send left no answer on the request, so there is no status to query.
  DWORD status = 0, size = sizeof status;
  EXPECT_FALSE(HttpQueryInfoA(request.get(), HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &size, nullptr));

  ASSERT_TRUE(SetState(INTERNET_STATE_CONNECTED));
  EXPECT_EQ(QueryState(), INTERNET_STATE_CONNECTED);
  ASSERT_TRUE(HttpSendRequestA(request.get(), nullptr, 0, nullptr, 0)) << GetLastError();
  // StatusOf gives 0 when no status can be read, so any other value shows that this second send on
  // the same handle was answered.
  EXPECT_NE(inettest::StatusOf(request.get()), 0u);
}

TEST_F(InetStateTest, OptionArguments) {
  // Two bytes cannot hold a DWORD: the call must fail and raise small from 2 to the 4 bytes
  // needed.
  DWORD state = 0, small = 2;
  EXPECT_FALSE(InternetQueryOptionA(nullptr, INTERNET_OPTION_CONNECTED_STATE, &state, &small));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_EQ(small, sizeof(DWORD));
  EXPECT_FALSE(SetState(INTERNET_STATE_DISCONNECTED));  // only the user's offline switch is offered
  EXPECT_EQ(QueryState(), INTERNET_STATE_CONNECTED);

  Inet session(OpenSession());
  DWORD timeout = 10000, read = 0, size = sizeof read;
  ASSERT_TRUE(InternetSetOptionW(session.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &timeout, sizeof timeout));
  // read starts at 0, so finding 10000 in it shows that the query delivered the value set above.
  ASSERT_TRUE(InternetQueryOptionW(session.get(), INTERNET_OPTION_CONNECT_TIMEOUT, &read, &size));
  EXPECT_EQ(read, 10000u);
  EXPECT_FALSE(InternetQueryOptionW(session.get(), INTERNET_OPTION_USERNAME, &read, &size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INTERNET_INVALID_OPTION));
}

}  // namespace
