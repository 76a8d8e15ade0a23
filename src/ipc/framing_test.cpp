#include "ipc/framing.h"

#include <gtest/gtest.h>

#include "testing/pipe/memory_conn.h"

namespace kestrom::ipc {
namespace {

using testing::MemoryConn;

TEST(FramingTest, LineReaderSplitsAndJoins) {
  // One message in three reads, then two messages in one read, then a final
  // fragment without its line feed.
  MemoryConn conn({"{\"comm", "and\":\"st", "atus\"}\n", "a\nb\n", "tail"});
  LineReader r(conn, base::Context());
  std::vector<std::string> got;
  for (;;) {
    base::Result<std::string> line = r.ReadLine();
    if (!line.ok()) {
      EXPECT_EQ(line.error().message(), "end of stream inside a message");
      break;
    }
    got.push_back(*line);
  }
  EXPECT_EQ(got, (std::vector<std::string>{R"({"command":"status"})", "a", "b"}));

  MemoryConn empty;
  LineReader r2(empty, base::Context());
  EXPECT_EQ(r2.ReadLine().error().message(), "end of stream");
}

TEST(FramingTest, MessageLengthLimit) {
  struct Case {
    const char* name;
    size_t length;  // bytes before the line feed
    bool ok;
  } cases[] = {
      {"exactly 1 MiB", kMaxMessage, true},
      {"1 MiB + 1", kMaxMessage + 1, false},
  };
  for (const Case& c : cases) {
    std::string text(c.length, ' ');
    // Sent in 64 KiB pieces, as a pipe would deliver it.
    std::vector<std::string> chunks;
    for (size_t i = 0; i < text.size(); i += 65536) chunks.push_back(text.substr(i, 65536));
    chunks.push_back("\nnext\n");
    MemoryConn conn(chunks);
    LineReader r(conn, base::Context());
    base::Result<std::string> line = r.ReadLine();
    EXPECT_EQ(line.ok(), c.ok) << c.name;
    if (line.ok()) {
      EXPECT_EQ(line->size(), c.length);
      EXPECT_EQ(r.ReadLine().value_or("?"), "next") << c.name;
    } else {
      EXPECT_EQ(line.error().message(), "message too long");
      // Refused as soon as the limit is passed, without draining the rest.
      EXPECT_LE(conn.bytes_read(), kMaxMessage + kReadBuffer) << c.name;
    }
  }
  // Without any line feed at all the reader stops at the limit too.
  MemoryConn endless(std::vector<std::string>(40, std::string(65536, 'a')));
  LineReader r(endless, base::Context());
  EXPECT_EQ(r.ReadLine().error().message(), "message too long");
  EXPECT_LE(endless.bytes_read(), kMaxMessage + kReadBuffer);
}

TEST(FramingTest, DecodeRequestTable) {
  struct Case {
    const char* line;
    bool ok;
    const char* command;
    const char* args;  // compact JSON, or nullptr when absent
  } cases[] = {
      {R"({"command":"status"})", true, "status", nullptr},
      {"  \t{\"command\":\"status\"}\r ", true, "status", nullptr},
      {R"({"command":" pause ","args":{"minutes":5}})", true, " pause ", R"({"minutes":5})"},
      {R"({"Command":"resume"})", true, "resume", nullptr},
      {R"({"command":"status","args":5,"unknown":[1]})", true, "status", "5"},
      {R"({})", true, "", nullptr},
      {R"({"command":null})", true, "", nullptr},
      {"not json", false, "", nullptr},
      {"", false, "", nullptr},
      {"   ", false, "", nullptr},
      {"[1,2]", false, "", nullptr},
      {"null", false, "", nullptr},
      {"\"status\"", false, "", nullptr},
      {"42", false, "", nullptr},
      {R"({"command":5})", false, "", nullptr},
      {R"({"command":["status"]})", false, "", nullptr},
      {R"({"command":"status"} {"command":"status"})", false, "", nullptr},
      {R"({"command":"status")", false, "", nullptr},
      {"{\"command\":\"st\xff\"}", false, "", nullptr},
  };
  for (const Case& c : cases) {
    base::Result<Request> r = DecodeRequest(c.line);
    ASSERT_EQ(r.ok(), c.ok) << c.line;
    if (!r.ok()) continue;
    EXPECT_EQ(r->command, c.command) << c.line;
    if (c.args == nullptr) {
      EXPECT_FALSE(r->args.has_value()) << c.line;
    } else {
      ASSERT_TRUE(r->args.has_value()) << c.line;
      EXPECT_EQ(base::DumpCompact(*r->args), c.args) << c.line;
    }
  }
}

TEST(FramingTest, WriteMessageIsOneWriteWithOneLineFeed) {
  MemoryConn conn;
  ASSERT_TRUE(WriteMessage(conn, base::Context(), Json::object({{"a", "<x>&"}})).ok());
  EXPECT_EQ(conn.writes(), 1);
  EXPECT_EQ(conn.written(), "{\"a\":\"\\u003cx\\u003e\\u0026\"}\n");
}

TEST(FramingTest, RoundtripWritesTheRequestAndDecodesTheAnswer) {
  MemoryConn conn({"  {\"ok\":false,\"error\":\"minutes out of range\",\"extra\":1}  \n"});
  base::Result<Response> r = Roundtrip(conn, base::Context(), "pause", ToJson(PauseArgs{-1}));
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(conn.written(), "{\"command\":\"pause\",\"args\":{\"minutes\":-1}}\n");
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->error, "minutes out of range");
  EXPECT_FALSE(r->data.has_value());

  struct Case {
    std::vector<std::string> chunks;
    bool ok;
  } cases[] = {
      {{"{\"ok\":true,\"data\":{\"x\":1}}\n"}, true},
      {{}, false},                        // service went away
      {{"{\"ok\":true}"}, false},         // no line feed
      {{"garbage\n"}, false},             // not JSON
      {{"[true]\n"}, false},              // not an object
      {{"{\"ok\":\"yes\"}\n"}, false},    // wrong type
  };
  for (const Case& c : cases) {
    MemoryConn m(c.chunks);
    EXPECT_EQ(Roundtrip(m, base::Context(), "status", std::nullopt).ok(), c.ok)
        << (c.chunks.empty() ? "<eof>" : c.chunks[0]);
  }
  MemoryConn failing({"{\"ok\":true}\n"});
  failing.FailWrites();
  EXPECT_FALSE(Roundtrip(failing, base::Context(), "status", std::nullopt).ok());
  EXPECT_EQ(failing.reads(), 0) << "nothing is read after a failed write";
}

}  // namespace
}  // namespace kestrom::ipc
