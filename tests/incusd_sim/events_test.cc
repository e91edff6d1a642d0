// The /1.0/events websocket: handshake, framing, and incusd's filters by
// type and project.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <gtest/gtest.h>

#include "kyv_core/fd.h"
#include "support/sim.h"

namespace {

using kyv_core::fd::UniqueFd;
using kyv_test::Sim;
using Json = nlohmann::json;

// A bare-bones websocket client: handshake, then unmasked server frames.
class WsClient {
 public:
  // Connects, asks for the upgrade and keeps the answer's head for the tests to check. Only a
  // failed connect throws. A refused upgrade shows in head().
  WsClient(const std::filesystem::path& socket, const std::string& query) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket.c_str());
    if (::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string req = "GET /1.0/events?" + query +
                      " HTTP/1.1\r\nHost: incus\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    ::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL);
    // Reads one byte at a time so as to stop right after the blank line: next() reads straight
    // from the socket, and frame bytes taken here would be lost to it. A close or time-out ends
    // the loop with a partial head.
    while (head_.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (::recv(fd_.get(), &c, 1, 0) != 1) break;
      head_.push_back(c);
    }
  }
  const std::string& head() const { return head_; }

  // The next text message, or nothing when none comes within the wait.
  std::optional<std::string> next(int wait_ms) {
    // Splits milliseconds into seconds and microseconds: 5000 gives 5 and 0, 200 gives 0 and
    // 200000. The bound holds for each recv, not for the whole message.
    timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    unsigned char h[2];
    if (!exact(h, 2)) return std::nullopt;
    // The top bit is the mask flag, and the lower seven hold the length or one of the markers 126
    // and 127.
    std::uint64_t len = h[1] & 0x7f;
    if (len == 126) {
      unsigned char e[2];
      if (!exact(e, 2)) return std::nullopt;
      // Network byte order: the bytes 1 and 44 give 256 + 44 = 300.
      len = (e[0] << 8) | e[1];
    } else if (len == 127) {
      // Marker 127 puts the length in eight bytes, built up from the highest byte down.
      unsigned char e[8];
      if (!exact(e, 8)) return std::nullopt;
      len = 0;
      for (unsigned char c : e) len = (len << 8) | c;
    }
    std::string payload(len, '\0');
    // An empty message is returned as an empty string, which differs from nothing having come.
    if (len && !exact(payload.data(), len)) return std::nullopt;
    return payload;
  }

 private:
  bool exact(void* buf, std::size_t n) {
    auto* p = static_cast<char*>(buf);
    while (n) {
      // A stream socket may deliver fewer bytes than asked for, so this repeats until n bytes are
      // in. A close, an error or the time-out gives false.
      ssize_t r = ::recv(fd_.get(), p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  UniqueFd fd_;
  std::string head_;
};

// The next event whose lifecycle action is `action`, skipping others.
std::optional<Json> next_action(WsClient& ws, const std::string& action) {
  // Gives up after 20 messages, or sooner when one takes longer than 5 seconds to come. An event
  // without an action counts as having an empty one.
  for (int i = 0; i < 20; ++i) {
    auto m = ws.next(5000);
    if (!m) return std::nullopt;
    Json e = Json::parse(*m);
    if (e["metadata"].value("action", "") == action) return e;
  }
  return std::nullopt;
}

TEST(SimEvents, HandshakeAndLifecycleEvents) {
  Sim sim;
  // Listens before the instance is started, as the event must find an open stream.
  WsClient ws(sim.socket(), "type=lifecycle");
  EXPECT_TRUE(ws.head().starts_with("HTTP/1.1 101")) << ws.head();
  // The RFC 6455 example key and its answer.
  EXPECT_NE(ws.head().find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos);

  sim.add_instance("web");
  auto r = sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})");
  // Once the operation is done, next_action only has to pick the event out from any others before
  // it.
  sim.wait(r.json()["operation"]);
  auto e = next_action(ws, "instance-started");
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["type"], "lifecycle");
  EXPECT_EQ((*e)["project"], "default");
  EXPECT_EQ((*e)["metadata"]["source"], "/1.0/instances/web");
  EXPECT_TRUE((*e).contains("timestamp"));
}

TEST(SimEvents, FiltersByTypeAndProject) {
  Sim sim;
  sim.create_project("p1");
  // Four listeners see the same events through different filters. Without a project the filter
  // means default, not all projects.
  WsClient def(sim.socket(), "type=lifecycle");
  WsClient p1(sim.socket(), "type=lifecycle&project=p1");
  WsClient all(sim.socket(), "type=lifecycle&all-projects=true");
  WsClient ops(sim.socket(), "type=operation");

  // The p1 event goes out first, so when def reads a-def as its first message, a-p1 was kept from
  // it.
  sim.publish_event({{"type", "lifecycle"}, {"project", "p1"}, {"metadata", {{"action", "a-p1"}}}});
  sim.publish_event({{"type", "lifecycle"}, {"project", "default"}, {"metadata", {{"action", "a-def"}}}});

  auto action = [](const std::optional<std::string>& m) {
    // A missing message becomes a readable text in the failure output instead of an empty optional
    // being dereferenced.
    return m ? Json::parse(*m)["metadata"].value("action", "") : std::string("<none>");
  };
  EXPECT_EQ(action(def.next(5000)), "a-def");
  EXPECT_EQ(action(p1.next(5000)), "a-p1");
  EXPECT_EQ(action(all.next(5000)), "a-p1");
  EXPECT_EQ(action(all.next(5000)), "a-def");

  // Operations reach operation listeners, not lifecycle ones.
  sim.add_instance("web");
  auto r = sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})");
  std::string id = r.json()["metadata"]["id"];
  // This is the first message on ops, so the two lifecycle events published above did not reach
  // it.
  auto op = ops.next(5000);
  ASSERT_TRUE(op);
  EXPECT_EQ(Json::parse(*op)["type"], "operation");
  EXPECT_EQ(Json::parse(*op)["metadata"]["id"], id);
  sim.wait(r.json()["operation"]);
  // Had the operation's own events leaked to this listener, one of them would have been read here
  // instead.
  EXPECT_EQ(action(def.next(5000)), "instance-started");
  // Checks for silence, so the wait is short: a passing run spends the full 200 ms here.
  EXPECT_EQ(p1.next(200), std::nullopt);

  // Both websocket headers are present, so the 400 comes from the unknown type and not from a
  // missing upgrade.
  EXPECT_EQ(sim.request("GET", "/1.0/events?type=bogus", "", {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "x"}}).status, 400);
  EXPECT_EQ(sim.request("GET", "/1.0/events").status, 400);  // not a websocket
}

// Interoperability with a stock websocket client library.
TEST(SimEvents, StockClientReceivesALifecycleEvent) {
  Sim sim;
  std::string script = (kyv_test::source_dir() / "tests/incusd_sim/ws_events.py").string();
  std::string python;
  for (const std::string& cand : {kyv_test::python().string(), std::string("/usr/bin/python3")}) {
    // Takes the first interpreter that can import the module. The exit status decides, and the
    // import error is kept out of the test output.
    if (std::system((cand + " -c 'import websockets' 2>/dev/null").c_str()) == 0) {
      python = cand;
      break;
    }
  }
  if (python.empty()) GTEST_SKIP() << "python3 websockets module not installed";
  // popen runs this through a shell, hence the quotes around the query.
  std::string cmd = python + " " + script + " " + sim.socket().string() + " 'type=lifecycle' 1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[8192];
  // Waits for the script's ready line before starting the instance, so that the event is not sent
  // before the client listens.
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  EXPECT_STREQ(line, "ready\n");
  sim.add_instance("web");
  sim.wait(sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})").json()["operation"]);
  // Blocks until the script prints the event as one line of JSON, or fails when it ends without
  // one.
  ASSERT_NE(std::fgets(line, sizeof line, p), nullptr);
  Json e = Json::parse(line);
  EXPECT_EQ(e["metadata"]["action"], "instance-started");
  // pclose waits for the script and returns its wait status, which is 0 only for a normal exit
  // with code 0.
  EXPECT_EQ(::pclose(p), 0);
}

}  // namespace
