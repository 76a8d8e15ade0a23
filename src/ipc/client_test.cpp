// The client against a server that answers with hand-written bytes: what a
// typed read returns for answers that decode wholly, in part or not at all.
#include "ipc/client.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "base/util.h"
#include "ipc/framing.h"
#include "platform/pipe/pipe.h"
#include "testing/pipe/silent_service.h"

namespace kestrom::ipc {
namespace {

std::string PipeName() {
  std::string id = base::RandomID();
  if (std::string(platform::kDefaultPipeName).rfind("\\\\.\\pipe\\", 0) == 0) {
    return "\\\\.\\pipe\\kestrom-client-test-" + id;
  }
  return "/tmp/kestrom-client-test-" + id + ".sock";
}

// Answers the next request on `listener` with `answer` (a line feed is
// added) and closes the connection.
std::jthread AnswerOnce(platform::PipeListener& listener, std::string answer) {
  return std::jthread([&listener, answer = std::move(answer)] {
    auto conn = listener.Accept(base::Context());
    if (!conn.ok()) {
      ADD_FAILURE() << conn.error().message();
      return;
    }
    LineReader r(**conn, base::Context());
    base::Result<std::string> request = r.ReadLine();
    EXPECT_TRUE(request.ok()) << request.error().message();
    EXPECT_TRUE((*conn)->Write(base::Context(), answer + "\n").ok());
  });
}

TEST(ClientTest, StatusDecodedInPartComesWithItsError) {
  const std::string name = PipeName();
  auto listener = platform::ListenPipe({.name = name});
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // The test answers as this process, not as the service.
  Client client(name, platform::ProcessIdentity().value_or(""));

  struct Case {
    std::string answer;
    bool ok;
    bool decode_error;     // the service answered, the data only in part
    std::string error;     // exact text when not ok and not a decode error
    std::string state;     // decoded "state"
    int64_t banned_total;  // decoded "banned_total"
    bool paused;           // decoded "paused"
  };
  const Case cases[] = {
      {R"({"ok":true,"data":{"state":"paused","banned_total":7,"paused":true}})", true, false, "",
       "paused", 7, true},
      {R"({"ok":true})", true, false, "", "", 0, false},
      // One mistyped field: everything else still arrives.
      {R"({"ok":true,"data":{"state":"protected","banned_total":"many","paused":true}})", false,
       true, "", "protected", 0, true},
      {R"({"ok":true,"data":{"recent":[{"cidr":5}],"state":"offline","banned_total":3}})", false,
       true, "", "offline", 3, false},
      {R"({"ok":true,"data":{"rdp_port":"3389","state":"protected","hourly":[1,"x"]}})", false,
       true, "", "protected", 0, false},
      {R"({"ok":true,"data":[1,2,3]})", false, true, "", "", 0, false},
      // Refusals and broken answers carry nothing.
      {R"({"ok":false,"error":"access denied"})", false, false, "access denied", "", 0, false},
      {R"({"ok":false,"error":"access denied","data":{"state":"paused"}})", false, false,
       "access denied", "", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::jthread server = AnswerOnce(**listener, c.answer);
    Answer<Status> got = client.GetStatus();
    server.join();
    EXPECT_EQ(got.ok(), c.ok) << got.error().message();
    EXPECT_EQ(IsDecodeError(got.error()), c.decode_error) << got.error().message();
    if (!c.ok && !c.decode_error) {
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(got->state, c.state);
    EXPECT_EQ(got->banned_total, c.banned_total);
    EXPECT_EQ(got->paused, c.paused);
    // The strict view keeps only a clean answer.
    base::Result<Status> strict = got;
    EXPECT_EQ(strict.ok(), c.ok);
  }

  // An answer that is no response at all is not a decoding error of data.
  for (const std::string bad : {"not json", "[1]", R"({"ok":"yes"})"}) {
    SCOPED_TRACE(bad);
    std::jthread server = AnswerOnce(**listener, bad);
    Answer<Status> got = client.GetStatus();
    server.join();
    EXPECT_FALSE(got.ok());
    EXPECT_FALSE(IsDecodeError(got.error())) << got.error().message();
  }
}

TEST(ClientTest, OtherTypedReadsKeepWhatDecoded) {
  const std::string name = PipeName();
  auto listener = platform::ListenPipe({.name = name});
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  // The test answers as this process, not as the service.
  Client client(name, platform::ProcessIdentity().value_or(""));
  {
    std::jthread server =
        AnswerOnce(**listener, R"({"ok":true,"data":{"language":"ja","log_path":5}})");
    Answer<Settings> got = client.GetSettings();
    server.join();
    EXPECT_TRUE(IsDecodeError(got.error())) << got.error().message();
    EXPECT_EQ(got->language, "ja");
  }
  {
    std::jthread server =
        AnswerOnce(**listener, R"({"ok":true,"data":{"agent_id":"agent-7","hostname":5}})");
    Answer<EnrollResult> got = client.Enroll("token", "");
    server.join();
    EXPECT_TRUE(IsDecodeError(got.error())) << got.error().message();
    EXPECT_EQ(got->agent_id, "agent-7");
  }
}

// A service that accepts and never answers: every call ends on its
// deadline (here the caller's shorter one) or when the caller cancels,
// instead of waiting for ever.
TEST(ClientTest, HungServiceCannotHoldTheCaller) {
  const std::string name = PipeName();
  testing::SilentService hung(name);
  ASSERT_TRUE(hung.Start());
  const std::string me = platform::ProcessIdentity().value_or("");

  {
    auto [ctx, cancel] = base::WithTimeout(base::Context(), std::chrono::milliseconds(300));
    Client client(name, me, ctx);
    Answer<Status> st = client.GetStatus();
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(st.answered());
    EXPECT_TRUE(hung.WaitRequests(1));
    cancel();
  }
  {
    // Cancelled while the call waits for the answer.
    auto [ctx, cancel] = base::WithCancel(base::Context());
    Client client(name, me, ctx);
    base::Error err;
    std::thread call([&] { err = client.Pause(15); });
    ASSERT_TRUE(hung.WaitRequests(2));
    cancel();
    call.join();
    EXPECT_FALSE(err.ok());
  }
}

// Each command's limit stays below the page's limit for the same binding,
// and every command has one.
TEST(ClientTest, EveryCallHasADeadline) {
  using std::chrono::seconds;
  const std::pair<const char*, base::Duration> cases[] = {
      {"status", seconds(10)},       {"get_settings", seconds(10)}, {"get_policy", seconds(10)},
      {"enroll", seconds(170)},      {"apply_update", seconds(110)}, {"pause", seconds(30)},
      {"resume", seconds(30)},       {"protect_my_ip", seconds(30)}, {"set_setting", seconds(30)},
      {"set_policy", seconds(30)},   {"disconnect", seconds(30)},   {"anything-else", seconds(30)},
  };
  for (const auto& [command, want] : cases) EXPECT_EQ(ResponseDeadline(command), want) << command;
}

}  // namespace
}  // namespace kestrom::ipc
