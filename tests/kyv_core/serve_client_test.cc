/*
 * Drives the client of the kyv serve daemon against sockets answered by the tests themselves,
 * checking the request bytes, how answers become values and how failures become typed errors.
 * FakeDaemon listens on a unix socket in its own temporary directory, records requests and replies
 * with fixed bytes, which http() and rpc_result() help to build; call_fails() turns the expected
 * exception into a value. exchange is tested over a socket pair and healthz over local TCP, while
 * the test of another user's socket forks a listener. Recorded requests sit behind a mutex because
 * handler and test may run on different threads.
 */
#include "kyv_core/serve_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace sc = kyv_core::serve_client;
using kyv_core::error::Error;
using kyv_core::error::Kind;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Content-Length is computed from the body, so these answers are always framed correctly; tests of
// bad framing write their bytes by hand. Text in extra goes in as it is, so each header line in it
// needs its own CRLF.
std::string http(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: application/json\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string rpc_result(const Json& result) {
  return http(200, Json{{"id", 1}, {"jsonrpc", "2.0"}, {"result", result}}.dump());
}

// A fake daemon on a unix socket that answers every request with fixed
// bytes and then closes.
class FakeDaemon {
 public:
  // With close set to false the handler takes the request and never answers, which is how a
  // deadline is made to expire; the answer text is then unused.
  explicit FakeDaemon(std::string answer, bool close = true)
      : socket_(dir_.path() / "serve.sock"),
        server_(socket_, [this, answer = std::move(answer), close](int fd) {
          std::string req = kyv_test::read_http_request(fd);
          {
            std::lock_guard lock(mu_);
            // Stored before the answer is written, so a client that has its answer can rely on the
            // request being in the list.
            requests_.push_back(req);
          }
          if (!close) {
            kyv_test::wait_for_close(fd);
            return;
          }
          kyv_test::write_all(fd, answer);
        }) {}

  const std::filesystem::path& socket() const { return socket_; }
  // Has to follow the wording the client uses for a call in its messages, since tests build their
  // expected texts from it.
  std::string description() const { return "tools/call on " + socket_.string(); }
  std::vector<std::string> requests() {
    // Returns a copy made under the lock, so the caller can read it while the handler adds more.
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  kyv_test::TempDir dir_;
  std::filesystem::path socket_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Declared last on purpose: the handler uses the mutex and the list, so they must exist before
  // the server starts and outlive it at destruction.
  kyv_test::LocalServer server_;
};

// Fails the test if the call succeeds, but still returns an Error so that the caller's checks can
// run. The default deadline is only an upper bound for daemons that answer at once.
Error call_fails(FakeDaemon& d, sc::Duration deadline = 5s) {
  try {
    sc::call_tool(d.socket(), "t", Json::object(), deadline);
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "call_tool succeeded";
  return Error::invalid("");
}

TEST(CallTool, WritesTheJsonRpcRequest) {
  FakeDaemon d(rpc_result({{"structuredContent", {{"result", 1}}}}));
  EXPECT_EQ(sc::call_tool(d.socket(), "sandbox_list", {{"org", "acme"}}, 5s), 1);
  // The keys are in alphabetical order because nlohmann::json keeps objects sorted, so the text
  // does not depend on the order in which the client sets them.
  std::string body =
      R"({"id":1,"jsonrpc":"2.0","method":"tools/call","params":{"arguments":{"org":"acme"},"name":"sandbox_list"}})";
  // Stops the test before the list is indexed below, should no request have arrived.
  ASSERT_EQ(d.requests().size(), 1u);
  // The whole request is compared byte for byte, including the version in User-Agent, so this text
  // has to change together with the header.
  EXPECT_EQ(d.requests()[0],
            "POST /mcp HTTP/1.1\r\nHost: localhost\r\nUser-Agent: kyv/1.8.0\r\nContent-Type: "
            "application/json\r\nAccept: application/json, text/event-stream\r\n"
            "MCP-Protocol-Version: 2025-11-25\r\nContent-Length: " +
                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

TEST(CallTool, Results) {
  struct Case {
    const char* name;
    // In braces, nlohmann::json takes a list of pairs that start with a string as an object and
    // other lists as arrays: {{"result", {1, 2}}} is an object holding an array.
    Json result;
    Json want;
  };
  // A structured object whose one member is "result" is unwrapped to that value; with a second
  // member it stays whole. Without a structured form the text counts, parsed as JSON where that
  // works and kept as a string otherwise. With neither, the value is null and not an error.
  const Case cases[] = {
      {"structured single result", {{"structuredContent", {{"result", {1, 2}}}}}, {1, 2}},
      {"structured with a second member",
       {{"structuredContent", {{"result", {1, 2}}, {"more", true}}}},
       {{"result", {1, 2}}, {"more", true}}},
      {"structured not an object", {{"structuredContent", "x"}}, "x"},
      {"structured wins over content",
       {{"structuredContent", {{"a", 1}}}, {"content", {{{"type", "text"}, {"text", "2"}}}}},
       {{"a", 1}}},
      {"text holding JSON", {{"content", {{{"type", "text"}, {"text", R"({"k":[true]})"}}}}},
       {{"k", {true}}}},
      {"text that is not JSON", {{"content", {{{"type", "text"}, {"text", "hello"}}}}}, "hello"},
      {"text not a string", {{"content", {{{"text", 5}}}}}, nullptr},
      {"neither", Json::object(), nullptr},
      {"result not an object", 42, nullptr},
      {"isError false", {{"isError", false}, {"structuredContent", {{"result", 3}}}}, 3},
  };
  for (const auto& c : cases) {
    // The answer is fixed at construction, so each case needs a daemon of its own.
    FakeDaemon d(rpc_result(c.result));
    EXPECT_EQ(sc::call_tool(d.socket(), "t", Json::object(), 5s), c.want) << c.name;
  }
}

TEST(CallTool, ToolErrorsAreRemoteErrors) {
  struct Case {
    const char* name;
    Json result;
    std::string code;
    std::string message;
    Json data;
  };
  // The code comes from the structured form, else it is "tool_error". The message comes from the
  // structured form, then from the text, and is "tool failed" when both lack one. Data that is not
  // given is null.
  const Case cases[] = {
      {"text only", {{"isError", true}, {"content", {{{"type", "text"}, {"text", "disk full"}}}}},
       "tool_error", "disk full", nullptr},
      {"structured code and message",
       {{"isError", true},
        {"structuredContent", {{"code", "not_found"}, {"message", "no sandbox web"}}},
        {"content", {{{"text", "ignored"}}}}},
       "not_found", "no sandbox web", nullptr},
      {"structured data",
       {{"isError", true}, {"structuredContent", {{"code", "quota"}, {"data", {{"max", 3}}}}},
        {"content", {{{"text", "too many"}}}}},
       "quota", "too many", {{"max", 3}}},
      {"nothing to say", {{"isError", true}}, "tool_error", "tool failed", nullptr},
  };
  for (const auto& c : cases) {
    FakeDaemon d(rpc_result(c.result));
    Error e = call_fails(d);
    ASSERT_EQ(e.kind(), Kind::Remote) << c.name;
    const auto* r = e.get<kyv_core::error::Remote>();
    EXPECT_EQ(r->code, c.code) << c.name;
    EXPECT_EQ(r->message, c.message) << c.name;
    EXPECT_EQ(r->data, c.data) << c.name;
    EXPECT_EQ(e.message(), c.message);
    // Whether the error counts as not found follows from the remote code alone, not from the
    // message.
    EXPECT_EQ(e.is_not_found(), c.code == "not_found") << c.name;
  }
}

// The daemon writes a result's structured form ahead of its text form;
// the text is then not read (a large result would cost as much again),
// unless a failure's message is there alone.
TEST(CallTool, TheTextAfterTheStructuredFormIsReadOnlyForAFailuresMessage) {
  // Splices the result in as raw text to keep its member order. Built as Json, the keys would be
  // sorted and "content" would come before "structuredContent", so the order under test would be
  // lost.
  const auto body = [](const std::string& result) {
    return http(200, R"({"id":1,"jsonrpc":"2.0","result":)" + result + "}");
  };
  {
    FakeDaemon d(body(R"({"isError":false,"structuredContent":{"a":[1]},)"
                      R"("content":[{"type":"text","text":"{\"a\":[1]}"}]})"));
    // The single member is called "a", not "result", so the object is not unwrapped.
    EXPECT_EQ(sc::call_tool(d.socket(), "t", Json::object(), 5s), (Json{{"a", {1}}}));
  }
  {
    // What follows the structured form is not looked at.
    FakeDaemon d(body(R"({"isError":false,"structuredContent":{"result":2},"content":[not read}})"));
    // "[not read}" is not valid JSON, so a client that parsed on to the end would fail instead of
    // returning 2.
    EXPECT_EQ(sc::call_tool(d.socket(), "t", Json::object(), 5s), 2);
  }
  struct Case {
    const char* name;
    std::string result;
    std::string code, message;
  };
  // In the first case the structured message wins over the text "x". In the second the structured
  // form has only a code, so the text has to be read after all.
  const Case cases[] = {
      {"message in the structured form",
       R"({"isError":true,"structuredContent":{"code":"not_found","message":"no web"},"content":[{"text":"x"}]})",
       "not_found", "no web"},
      {"message in the text alone",
       R"({"isError":true,"structuredContent":{"code":"quota"},"content":[{"text":"too many"}]})", "quota",
       "too many"},
  };
  for (const auto& c : cases) {
    FakeDaemon d(body(c.result));
    Error e = call_fails(d);
    ASSERT_EQ(e.kind(), Kind::Remote) << c.name;
    EXPECT_EQ(e.get<kyv_core::error::Remote>()->code, c.code) << c.name;
    EXPECT_EQ(e.message(), c.message) << c.name;
  }
}

TEST(CallTool, FailedAnswers) {
  struct Case {
    const char* name;
    std::string answer;
    Kind kind;
    std::string message;  // "{d}" stands for the description
  };
  // 6 + 300 + 7 = 313 bytes, longer than the 200 that the message quotes, so the expected text
  // also proves the cut.
  std::string html = "<html>" + std::string(300, 'h') + "</html>";
  // Code -32602 is JSON-RPC's invalid params and becomes Invalid with the bare message, even under
  // HTTP 400; other failures are Protocol errors that name the call. A code that is not an
  // integer, or is 9223372036854775808, one more than a signed 64-bit value holds, is reported as
  // 0.
  const Case cases[] = {
      {"invalid params", http(200, R"({"error":{"code":-32602,"message":"bad name"}})"),
       Kind::Invalid, "bad name"},
      {"invalid params whatever the status",
       http(400, R"({"error":{"code":-32602,"message":"bad name"}})"), Kind::Invalid, "bad name"},
      {"other code", http(200, R"({"error":{"code":-32601,"message":"Method not found"}})"),
       Kind::Protocol, "protocol: {d}: Method not found (-32601)"},
      {"error not an object", http(200, R"({"error":"boom"})"), Kind::Protocol,
       "protocol: {d}: error (0)"},
      {"code too large", http(200, R"({"error":{"code":9223372036854775808,"message":"m"}})"),
       Kind::Protocol, "protocol: {d}: m (0)"},
      {"code not an integer", http(200, R"({"error":{"code":1.5,"message":"m"}})"),
       Kind::Protocol, "protocol: {d}: m (0)"},
      {"http error without an error member", http(500, R"({"oops":1})"), Kind::Protocol,
       "protocol: {d}: HTTP 500"},
      {"no result", http(200, R"({"id":1})"), Kind::Protocol, "protocol: {d}: response has no result"},
      {"html", http(502, html), Kind::Protocol,
       "protocol: {d}: HTTP 502, undecodable body (syntax error while parsing value - invalid "
       "literal; last read: '<' at line 1 column 1): " +
           html.substr(0, 200)},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{\"a\"", Kind::Protocol,
       "protocol: {d}: truncated response"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le", Kind::Protocol,
       "protocol: {d}: truncated response"},
      {"nothing", "", Kind::Protocol, "protocol: {d}: truncated response"},
      {"bad head", "HTTP/1.1 2x0 OK\r\n\r\n", Kind::Protocol,
       "protocol: {d}: bad response: invalid response status"},
  };
  for (const auto& c : cases) {
    FakeDaemon d(c.answer);
    Error e = call_fails(d);
    std::string want = c.message;
    // The description contains the temporary socket path, which is known only once the daemon
    // exists, so it is filled in here.
    if (auto at = want.find("{d}"); at != std::string::npos) want.replace(at, 3, d.description());
    EXPECT_EQ(e.kind(), c.kind) << c.name;
    EXPECT_EQ(e.message(), want) << c.name;
  }
}

TEST(Exchange, ContentLengthFramesTheBody) {
  // The answer is already waiting and the peer gone, as after a close.
  auto run = [](const std::string& answer) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    // Written before anyone reads: the answers are short enough for the socket buffer, so the call
    // does not block.
    kyv_test::write_all(sv[1], answer);
    ::shutdown(sv[1], SHUT_WR);
    // The peer's end stays open until exchange returns. Only its sending side is shut down, so the
    // client sees the end of the answer but can still write its request; after a full close that
    // write would fail.
    kyv_core::fd::UniqueFd mine(sv[0]), theirs(sv[1]);
    return sc::exchange(mine.get(), "GET", "/x", "", 1s, "the test");
  };
  // Twelve bytes follow a length of 10, and the last two must be left out of the body.
  sc::Answer cut = run("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789AB");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "0123456789");
  // The header name matches in lower case, and "+0 " still counts as a length of zero, so "zz" is
  // ignored.
  EXPECT_EQ(run("HTTP/1.1 204 No Content\r\ncontent-length: +0 \r\n\r\nzz").body, "");
  // A length that is not a number is treated as absent, and the body runs to the end of the
  // stream.
  EXPECT_EQ(run("HTTP/1.1 200 OK\r\nContent-Length: ten\r\n\r\nall of it").body, "all of it");
  // Short of what the head announces, whether or not that fits the limit.
  for (std::string length : {"10", "99999999999"}) {
    try {
      run("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n0123");
      ADD_FAILURE() << "a short body was accepted: " << length;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "protocol: the test: truncated response") << length;
    }
  }

  // A body far larger than the first read, written while it is read.
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  kyv_core::fd::UniqueFd mine(sv[0]), theirs(sv[1]);
  std::string body;
  // Adds counting numbers up to at least 3 MiB, so a block that is lost, repeated or misplaced
  // changes the content and not just the length.
  for (int i = 0; body.size() < (3u << 20); ++i) body += std::to_string(i) + ',';
  // A body of this size does not fit in the socket buffer, so writing it on the test's own thread
  // would block before exchange began to read.
  std::thread writer([&] {
    kyv_test::write_all(theirs.get(), fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", body.size()));
    kyv_test::write_all(theirs.get(), body);
    ::shutdown(theirs.get(), SHUT_WR);
  });
  sc::Answer big = sc::exchange(mine.get(), "GET", "/x", "", 10s, "the test");
  writer.join();
  EXPECT_EQ(big.body.size(), body.size());
  // EXPECT_EQ would print both strings of several megabytes on a mismatch; this reports only that
  // they differ.
  EXPECT_TRUE(big.body == body);
}

TEST(CallTool, SilentDaemonFailsAtTheDeadline) {
  FakeDaemon d("", /*close=*/false);
  Error e = call_fails(d, 150ms);
  ASSERT_EQ(e.kind(), Kind::Io);
  // An expired deadline is an Io error of kind TimedOut, which callers can tell from a refused or
  // missing socket.
  EXPECT_EQ(e.get<kyv_core::error::Io>()->error.kind, kyv_core::error::IoKind::TimedOut);
  EXPECT_EQ(e.message(), "kyv serve did not answer " + d.description() + " within 150ms");
}

TEST(CallTool, ZeroDeadlineIsRefusedAtOnce) {
  FakeDaemon d(rpc_result(nullptr));
  // Zero does not mean waiting without limit: it is rejected as an argument, although this daemon
  // would answer.
  Error e = call_fails(d, 0s);
  ASSERT_EQ(e.kind(), Kind::Io);
  EXPECT_EQ(e.message(), "cannot set a 0 duration timeout");
}

TEST(CallTool, AnswerOver64MiBIsRefused) {
  // One byte over 64 MiB, that is 67108864 + 1. There is no Content-Length, so the limit has to be
  // applied while reading and not from the head.
  FakeDaemon d("HTTP/1.1 200 OK\r\n\r\n" + std::string((64u << 20) + 1, ' '));
  Error e = call_fails(d);
  EXPECT_EQ(e.message(), "protocol: " + d.description() + ": response too large");
}

TEST(CallTool, MissingSocketKeepsTheNotFoundKind) {
  kyv_test::TempDir dir;
  // The socket alone missing, and its directory not made yet either: both
  // name the socket that was looked for.
  for (const auto& path : {dir.path() / "absent.sock", dir.path() / "kyv" / "serve.sock"}) {
    try {
      sc::call_tool(path, "t", Json::object(), 1s);
      FAIL() << "call_tool succeeded";
    } catch (const Error& e) {
      ASSERT_EQ(e.kind(), Kind::Io) << e.message();
      // The kind survives the added text, so a caller can tell a daemon that is not running from
      // other failures without parsing the message.
      EXPECT_EQ(e.get<kyv_core::error::Io>()->error.kind, kyv_core::error::IoKind::NotFound);
      EXPECT_EQ(e.message(), "cannot connect to kyv serve at " + path.string() +
                                 ": No such file or directory (os error 2)");
    }
  }
}

TEST(CallTool, RefusesADaemonOfAnotherUser) {
  // Changing to another user id in the child needs root.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  kyv_test::TempDir dir;
  // The child gives up root before it binds, so the directory has to be writable for others.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  auto path = dir.path() / "serve.sock";
  // The child writes one byte once it is listening; without that signal the parent could try to
  // connect too early.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Another user's listener in a shared directory: it answers anything.
    ::close(ready[0]);
    // The group goes first: after setuid the process no longer has the right to change it. The
    // child leaves through _exit, so it does not run the parent's destructors or gtest's exit
    // handling.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path stays terminated.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 1) != 0) {
      ::_exit(1);
    }
    (void)!::write(ready[1], "x", 1);
    // The child accepts a single connection. The first call below must therefore be refused before
    // connecting, or it would use up the one the second call needs.
    int c = ::accept(s, nullptr, nullptr);
    char buf[4096];
    // Yields 0 when the client closes without sending, so the exit status tells the parent whether
    // any byte of the request arrived.
    ssize_t n = ::read(c, buf, sizeof buf);
    ::_exit(n > 0 ? 3 : 0);  // 3: it was sent something
  }
  ::close(ready[1]);
  char b;
  // The parent has closed its own writing end, so a child that exits early gives end of file and a
  // failed assertion instead of a hang.
  ASSERT_EQ(::read(ready[0], &b, 1), 1);
  ::close(ready[0]);
  // In the shared directory the client does not even connect ...
  EXPECT_EQ(kyv_test::message_of([&] { sc::call_tool(path, "secret_set", {{"value", "hunter2"}}, 1s); }),
            fmt::format("{} is writable by other users (mode 0777): they could replace kyv serve's socket there",
                        dir.path().string()));
  // ... and reached through a private directory, the other user's socket
  // is refused by its peer.
  kyv_test::TempDir safe;
  ASSERT_EQ(::chmod(safe.path().c_str(), 0700), 0);
  const auto linked = safe.path() / "serve.sock";
  // A hard link gives the same socket a second name in the private directory. The directory check
  // passes there, so the owner of the peer is what has to be refused.
  ASSERT_EQ(::link(path.c_str(), linked.c_str()), 0);
  path = linked;
  try {
    sc::call_tool(path, "secret_set", {{"value", "hunter2"}}, 1s);
    ADD_FAILURE() << "call_tool succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), Kind::Io);
    EXPECT_EQ(e.get<kyv_core::error::Io>()->error.kind,
              kyv_core::error::IoKind::PermissionDenied);
    EXPECT_EQ(e.message(), "cannot connect to kyv serve at " + path.string() +
                               ": the socket belongs to uid 65534, not to uid 0");
  }
  int status = 0;
  // Reaps the child and collects the status that says whether it was sent something.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the arguments reached the other user's listener";
}

TEST(Healthz, AnyStatusIsAnAnswer) {
  struct Case {
    std::string answer;
    std::uint16_t status;
    Json body;
  };
  const Case cases[] = {
      {http(200, R"({"ok":true})"), 200, {{"ok", true}}},
      {"HTTP/1.1 503 Unavailable\r\n\r\nstarting up", 503, nullptr},
  };
  // A 503 with plain text is a result and not an error: the status is handed over, and a body that
  // is not JSON becomes null.
  for (const auto& c : cases) {
    std::string request;
    kyv_test::LocalServer server([&](int fd) {
      // Stored before the answer goes out, so it is filled in by the time healthz returns.
      request = kyv_test::read_http_request(fd);
      kyv_test::write_all(fd, c.answer);
    });
    std::string address = "127.0.0.1:" + std::to_string(server.port());
    sc::Health h = sc::healthz(address, 2s);
    EXPECT_EQ(h.status, c.status);
    EXPECT_EQ(h.body, c.body);
    EXPECT_TRUE(request.starts_with("GET /healthz HTTP/1.1\r\nHost: localhost\r\n")) << request;
  }
}

TEST(Healthz, Failures) {
  std::uint16_t dead_port;
  {
    // The server is gone at the end of the block. Its port was free to bind a moment ago and has
    // no listener now, so connecting to it is refused.
    kyv_test::LocalServer gone([](int) {});
    dead_port = gone.port();
  }
  try {
    sc::healthz("127.0.0.1:" + std::to_string(dead_port), 1s);
    ADD_FAILURE() << "healthz succeeded";
  } catch (const Error& e) {
    ASSERT_EQ(e.kind(), Kind::Io);
    EXPECT_EQ(e.get<kyv_core::error::Io>()->error.kind,
              kyv_core::error::IoKind::ConnectionRefused);
  }
  // Accepts the connection but never answers, so the deadline covers waiting for the answer and
  // not only connecting.
  kyv_test::LocalServer silent([](int fd) { kyv_test::wait_for_close(fd); });
  std::string address = "127.0.0.1:" + std::to_string(silent.port());
  try {
    sc::healthz(address, 100ms);
    ADD_FAILURE() << "healthz succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(),
              "kyv serve did not answer GET http://" + address + "/healthz within 100ms");
  }
}

}  // namespace
