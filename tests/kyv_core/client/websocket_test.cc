// The websocket client against an independent peer (python's websockets),
// and the raw protocol upgrade against scripted servers.
#include "kyv_core/client/websocket.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "support/fixture_server.h"
#include "support/errors.h"

// Tests a websocket client and the raw protocol upgrade from three kinds of far end. Tests on the
// WebSocketPeer fixture talk to a python process over a unix socket and are skipped where it
// cannot run. Others start a FixtureServer whose script sends chosen bytes, often through
// websocket_script, which answers the handshake first. The rest replace the socket with
// ScriptedConn, so that the exact split between reads is known. Short receive limits on the socket
// force reads to stop midway, and the tests then check that a later read continues from there.
extern char** environ;

namespace kyv_core::client {
namespace {

using namespace std::chrono_literals;
using kyv_test::FixtureConnection;
using kyv_test::FixtureServer;
using websocket::MessageType;
using websocket::WebSocket;

// A python with the websockets package: the configured one, else the
// system's.
std::optional<std::string> websocket_python() {
  // The candidates are tried in order and the first that can import the package wins, so the
  // configured python is preferred even when both would do.
  for (std::string py : {kyv_test::python().string(), std::string("/usr/bin/python3")}) {
    std::string cmd = py + " -c 'import websockets' >/dev/null 2>&1";
    // The status is 0 only when the shell found the interpreter and the import succeeded, so a
    // missing python and a missing package both move on to the next candidate.
    if (std::system(cmd.c_str()) == 0) return py;
  }
  return std::nullopt;
}

// The python peer, running while the object lives.
class PythonPeer {
 public:
  // Starts the script with its stdout on a pipe and returns only once it has printed "ready", so a
  // test can connect to the socket straight after construction. posix_spawn does not search PATH,
  // so `python` has to be a path.
  PythonPeer(const std::string& python, const std::filesystem::path& socket) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The copy made by dup2 does not inherit close-on-exec, so the child keeps descriptor 1 while
    // both original pipe ends vanish at its exec.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script = (kyv_test::source_dir() / "tests/support/ws_peer.py").string();
    std::string sock = socket.string();
    char* argv[] = {const_cast<char*>(python.c_str()), const_cast<char*>(script.c_str()),
                    const_cast<char*>(sock.c_str()), nullptr};
    int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The parent's write end is closed by now. If it stayed open, the read loop below would not
    // see the end of the stream when the child exits early.
    if (rc != 0) throw std::runtime_error("spawn python");
    // Wait for "ready" (bounded, so a broken peer fails the test quickly).
    std::string got;
    pollfd p{out[0], POLLIN, 0};
    // Output may arrive in pieces, so it is gathered until the whole word and its newline are
    // there. The 10000 ms apply to each wait, not to the loop as a whole.
    while (got.find("ready\n") == std::string::npos && ::poll(&p, 1, 10000) > 0) {
      char buf[64];
      ssize_t n = ::read(out[0], buf, sizeof buf);
      // Zero means the child closed its stdout, usually by exiting; the check after the loop turns
      // that into an exception.
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (got.find("ready\n") == std::string::npos) throw std::runtime_error("peer did not start");
  }
  // The wait after the signal reaps the child, so no zombie stays behind and the peer is gone
  // before the fixture's later cleanup. It blocks until the process has ended.
  ~PythonPeer() {
    ::kill(pid_, SIGTERM);
    int status;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
};

class WebSocketPeer : public ::testing::Test {
 protected:
  // The skip returns from SetUp and gtest then leaves out the test body, so the bodies can count
  // on a running peer and a client pointed at its socket.
  void SetUp() override {
    auto py = websocket_python();
    if (!py) GTEST_SKIP() << "no python with the websockets package";
    peer_ = std::make_unique<PythonPeer>(*py, dir_.path() / "ws.sock");
    client_.socket = dir_.path() / "ws.sock";
  }
  // Members are destroyed in reverse order, so the directory has to come before the peer: the
  // process is stopped before the directory holding its socket goes.
  kyv_test::TempDir dir_;
  std::unique_ptr<PythonPeer> peer_;
  Client client_;
};

// The peer's first message is the request target it saw, which lets the test check the URL as it
// went over the wire. After that the peer returns each message as it came.
TEST_F(WebSocketPeer, EchoesTextAndBinaryAndClosesCleanly) {
  // The secret holds '+' and '/', which must be percent-encoded in a query: "a+b/c" is expected as
  // "a%2Bb%2Fc".
  WebSocket ws = client_.in_project("p").websocket("/1.0/operations/abc", "a+b/c");
  auto first = ws.read_message();
  EXPECT_EQ(first.type, MessageType::Text);
  EXPECT_EQ(first.data, "/1.0/operations/abc/websocket?secret=a%2Bb%2Fc&project=p");

  ws.send_text("héllo");
  auto t = ws.read_message();
  EXPECT_EQ(t.type, MessageType::Text);
  EXPECT_EQ(t.data, "héllo");

  // 200000 bytes exceed 65535, so this frame needs the 64-bit length form. Multiplying by 7, an
  // odd number, runs through all 256 byte values, NUL and bytes that are not UTF-8 included.
  std::string big(200000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ws.send_binary(big);
  auto b = ws.read_message();
  EXPECT_EQ(b.type, MessageType::Binary);
  EXPECT_TRUE(b.data == big);
  ws.send_binary(std::string(300, 'x'));  // a 16-bit length
  EXPECT_EQ(ws.read_message().data.size(), 300u);

  // Frames sent in one write come back one message each, in order.
  const std::string pieces[] = {std::string(70000, 'a'), "", "b", big};
  // The views point into `pieces`, which must stay alive and unchanged until send_binaries
  // returns. The empty piece must still produce a message of its own.
  const std::string_view views[] = {pieces[0], pieces[1], pieces[2], pieces[3]};
  ws.send_binaries(views);
  for (const auto& piece : pieces) {
    auto got = ws.read_message();
    EXPECT_EQ(got.type, MessageType::Binary);
    EXPECT_TRUE(got.data == piece) << got.data.size();
  }

  ws.close();
  // Once this side has closed, a further read has to throw instead of returning another message.
  EXPECT_EQ(kyv_test::error_of([&] { ws.read_message(); }).kind(), error::Kind::WebSocket);
}

TEST_F(WebSocketPeer, ReassemblesFragmentedMessages) {
  WebSocket ws = client_.websocket("/1.0/operations/fragment", "s");
  auto t = ws.read_message();
  EXPECT_EQ(t.type, MessageType::Text);
  EXPECT_EQ(t.data, "fragmented text");
  auto b = ws.read_message();
  EXPECT_EQ(b.type, MessageType::Binary);
  // The length is given because the literal begins with a NUL byte; built from the bare pointer,
  // the string would be empty.
  EXPECT_EQ(b.data, std::string("\x00\x01\x02", 3));
}

TEST_F(WebSocketPeer, AnswersPingsAndPeerCloses) {
  WebSocket ws = client_.websocket("/1.0/operations/ping", "s");
  // The ping itself does not surface as a message: the first thing read_message returns is the
  // peer's text.
  EXPECT_EQ(ws.read_message().data, "pong received");

  WebSocket closing = client_.websocket("/1.0/operations/close", "s");
  auto m = closing.read_message();
  EXPECT_EQ(m.type, MessageType::Close);
  // A close from the peer is returned as a message with its code and reason, not thrown. Codes
  // from 4000 to 4999 are left by RFC 6455 for private use.
  EXPECT_EQ(m.close_code, 4000);
  EXPECT_EQ(m.close_reason, "bye");
}

TEST_F(WebSocketPeer, EventStreamTimeLimitsAndResumedReads) {
  WebSocket ws = client_.in_project("p").events_websocket("type=lifecycle&all-projects=true");
  // the project is not added: the query says what is wanted
  EXPECT_EQ(ws.read_message().data, "/1.0/events?type=lifecycle&all-projects=true");
  // The limit is read back from the socket itself, which shows that events_websocket set a receive
  // timeout of 5 seconds there.
  timeval tv{};
  socklen_t len = sizeof tv;
  ASSERT_EQ(::getsockopt(ws.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 5);

  // A read that runs into the time limit fails and the next one carries on.
  WebSocket slow = client_.websocket("/1.0/operations/slow", "s");
  // 100000 microseconds are 100 ms, short enough to expire before the peer's delayed message.
  timeval short_limit{0, 100000};
  ASSERT_EQ(::setsockopt(slow.fd(), SOL_SOCKET, SO_RCVTIMEO, &short_limit, sizeof short_limit), 0);
  error::Error e = kyv_test::error_of([&] { slow.read_message(); });
  // A read stopped by the limit carries an I/O cause of kind WouldBlock, which is how callers tell
  // it from a broken connection. The null check comes first because the next line dereferences the
  // cause.
  ASSERT_NE(e.cause(), nullptr) << e.message();
  EXPECT_EQ(e.cause()->kind, error::IoKind::WouldBlock);
  for (int i = 0; i < 50; ++i) {
    try {
      EXPECT_EQ(slow.read_message().data, "late");
      break;
    } catch (const error::Error& again) {
      // An error without a cause is mapped to Other, so it fails the comparison instead of
      // dereferencing null. Only expired limits are allowed to repeat.
      ASSERT_EQ(again.cause() ? again.cause()->kind : error::IoKind::Other,
                error::IoKind::WouldBlock);
    }
  }
}

TEST_F(WebSocketPeer, ARefusedHandshakeHidesTheSecret) {
  error::Error e = kyv_test::error_of([&] { client_.websocket("/1.0/operations/refuse", "s3cret"); });
  EXPECT_EQ(e.kind(), error::Kind::WebSocket);
  // rfind with position 0 tests for a prefix. The colon straight after the path shows that the
  // query, which carries the secret, was left out.
  EXPECT_EQ(e.message().rfind("websocket: handshake for /1.0/operations/refuse: ", 0), 0u)
      << e.message();
  EXPECT_NE(e.message().find("403"), std::string::npos);
  EXPECT_EQ(e.message().find("s3cret"), std::string::npos);
  // The event stream follows the same rule: its message names the path without "refuse=1".
  error::Error ev = kyv_test::error_of([&] { client_.events_websocket("refuse=1"); });
  EXPECT_EQ(ev.message().rfind("websocket: handshake for /1.0/events: ", 0), 0u);
}

// --- against scripted servers ---

std::string accept_for(const std::string& request) {
  // The search text is 19 characters long, hence the 19 added below to reach the key, which then
  // runs up to the end of its line. The request must contain this header, spelled exactly so.
  auto at = request.find("Sec-WebSocket-Key: ");
  std::string key = request.substr(at + 19, request.find("\r\n", at) - at - 19);
  // RFC 6455 defines the answer as the base64 form of the SHA-1 of the key followed by this fixed
  // text. Computing it here with OpenSSL keeps the check independent of websocket::accept_key.
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  // A 20-byte digest becomes 28 characters and EVP_EncodeBlock adds a NUL, so 29 bytes are used.
  // The returned count leaves the NUL out.
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, digest, sizeof digest);
  return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n));
}

// Completes the handshake, then runs the rest of the script.
FixtureServer::Script websocket_script(std::function<void(FixtureConnection&)> then) {
  // `then` is captured by value because the returned script runs after this function has returned.
  // Whatever `then` itself captured by reference must still outlive the server.
  return [then](FixtureConnection& c) {
    std::string req = c.read_head();
    c.send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        accept_for(req) + "\r\n\r\n");
    then(c);
  };
}

// The frames a client wrote, unmasked: opcode and payload each; a frame
// that is cut short or unmasked ends the list with opcode -1.
std::vector<std::pair<int, std::string>> client_frames(std::string_view raw) {
  std::vector<std::pair<int, std::string>> out;
  while (!raw.empty()) {
    const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
    // The top bit of the second byte says that the frame is masked, as frames from a client must
    // be. Without it, or with fewer than two bytes, parsing stops.
    if (raw.size() < 2 || !(b[1] & 0x80)) break;
    // `head` counts the bytes before the payload: 2, or 4 with a 16-bit length, or 10 with a
    // 64-bit one, and later 4 more for the mask.
    std::size_t head = 2;
    std::uint64_t len = b[1] & 0x7f;
    if (len == 126) head = 4;
    if (len == 127) head = 10;
    // The extended length and the mask must be present before they are read below; otherwise the
    // parser would run past the end of `raw`.
    if (raw.size() < head + 4) break;
    // Lengths are big-endian. For 300 bytes the two bytes are 0x01 and 0x2c, giving 256 + 44.
    if (len == 126) len = (std::uint64_t{b[2]} << 8) | b[3];
    if (len == 127) {
      len = 0;
      for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
    }
    const unsigned char* mask = b + head;
    head += 4;
    if (raw.size() < head + len) break;
    std::string payload(raw.substr(head, static_cast<std::size_t>(len)));
    // XOR with the same key undoes the masking. `i & 3` is i modulo 4, so the four mask bytes
    // repeat from the start of each payload.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i & 3]);
    out.emplace_back(b[0] & 0x0f, std::move(payload));
    raw.remove_prefix(head + static_cast<std::size_t>(len));
  }
  // Every early exit leaves its frame in `raw`, so leftover bytes mean a bad or short frame. The
  // extra entry makes a comparison of frame counts fail.
  if (!raw.empty()) out.emplace_back(-1, "");
  return out;
}

TEST(WebSocketMask, MatchesTheByteByByteDefinition) {
  // Byte i of a payload is XORed with key byte i % 4. Every length up to a
  // few words past the wide loop, from every start within a word (of the
  // buffer and of the key), with the bytes on either side left alone.
  const unsigned char keys[][4] = {{0x01, 0x02, 0x04, 0x08}, {0xa5, 0xff, 0x00, 0x7e}};
  // Sixteen bytes before and after the span catch a word-sized write that strays past either end.
  constexpr std::size_t kGuard = 16;
  for (const auto& key : keys) {
    for (std::size_t len = 0; len <= 67; ++len) {
      for (std::size_t offset = 0; offset < 8; ++offset) {
        // `at` is the position in the payload of the span's first byte, so it picks the key byte
        // to start with. 1001 leaves remainder 1 when divided by 4 and must act like 1, though far
        // beyond one word.
        for (std::size_t at : {0, 1, 2, 3, 4, 5, 6, 7, 1001}) {
          std::string buf(kGuard + offset + len + kGuard, '\0');
          for (std::size_t i = 0; i < buf.size(); ++i) buf[i] = static_cast<char>(i * 37 + 11);
          std::string want = buf;
          for (std::size_t i = 0; i < len; ++i) {
            // The reference result is worked out one byte at a time. For at = 3 the first three
            // bytes take key bytes 3, 0 and 1.
            want[kGuard + offset + i] = static_cast<char>(want[kGuard + offset + i] ^ key[(at + i) % 4]);
          }
          websocket::apply_mask(std::span<char>(buf.data() + kGuard + offset, len), key, at);
          // The whole buffer is compared, not just the span, so changed guard bytes fail as well.
          ASSERT_TRUE(buf == want) << "length " << len << ", offset " << offset << ", at " << at;
        }
      }
    }
  }
}

TEST(WebSocketFrames, PayloadsFramedInTheRoomBeforeThem) {
  // Sizes on both sides of each length form, alone and several in one
  // write: each comes out as one binary frame with its own mask.
  const std::size_t sizes[] = {0, 1, 125, 126, 65535, 65536, 70000};
  // Each payload has a slot of its own, with kHeadRoom bytes ahead of it for the frame head. The
  // 70000 must match the largest size above, or slots would overlap.
  const std::size_t slot = WebSocket::kHeadRoom + 70000;
  std::string room(slot * std::size(sizes), '\0');
  std::vector<std::span<char>> spans;
  std::vector<std::string> sent;
  for (std::size_t i = 0; i < std::size(sizes); ++i) {
    char* p = room.data() + i * slot + WebSocket::kHeadRoom;
    for (std::size_t j = 0; j < sizes[i]; ++j) p[j] = static_cast<char>(j * 31 + i);
    spans.emplace_back(p, sizes[i]);
    // The payload is copied before the send, which gets mutable spans into `room`; the comparison
    // must not depend on what `room` holds afterwards.
    sent.emplace_back(p, sizes[i]);
  }
  // Declared before the server, because the server's script holds a reference to it and must not
  // outlive it.
  std::promise<std::string> raw;
  FixtureServer server(websocket_script([&raw](FixtureConnection& c) { raw.set_value(c.read_to_close()); }));
  Client cl;
  cl.socket = server.socket();
  {
    WebSocket ws = cl.websocket("/1.0/operations/x", "s");
    // The empty payload goes alone and the other six in one call, so both a single frame and a
    // batch are covered.
    ws.send_binaries_in_room(std::span<const std::span<char>>(spans.data(), 1));
    ws.send_binaries_in_room(std::span<const std::span<char>>(spans.data() + 1, spans.size() - 1));
    // The script reads until the connection closes and only then fulfils the promise, so without
    // this shutdown the bytes would not be handed over.
    ws.conn().shutdown();
  }
  auto got = raw.get_future();
  // A bounded wait: if the server thread does not deliver, the test fails here instead of hanging
  // in get().
  ASSERT_EQ(got.wait_for(10s), std::future_status::ready);
  auto frames = client_frames(got.get());
  ASSERT_EQ(frames.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    // Opcode 2 is a binary frame. A frame that client_frames could not parse would show up as -1.
    EXPECT_EQ(frames[i].first, 2) << sizes[i];
    EXPECT_TRUE(frames[i].second == sent[i])
        << "a payload of " << sizes[i] << " bytes came out as " << frames[i].second.size();
  }
}

TEST(WebSocketFrames, AFrameSplitByATimeLimitIsReadWhole) {
  FixtureServer server(websocket_script([](FixtureConnection& c) {
    // The head announces a 5-byte text, but only three bytes follow at first. The other two come
    // after 300 ms, past the client's limit of 100 ms.
    c.send(std::string("\x81\x05hel", 5));
    c.pause(300ms);
    c.send("lo");
    c.pause(2s);
  }));
  Client cl;
  cl.socket = server.socket();
  WebSocket ws = cl.websocket("/1.0/operations/x", "s");
  timeval limit{0, 100000};
  ASSERT_EQ(::setsockopt(ws.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  int timeouts = 0;
  for (;;) {
    try {
      EXPECT_EQ(ws.read_message().data, "hello");
      break;
    } catch (const error::Error& e) {
      ASSERT_TRUE(e.cause() && e.cause()->kind == error::IoKind::WouldBlock) << e.message();
      ASSERT_LT(++timeouts, 50);
    }
  }
  // At least one limit must have expired, or the frame was not interrupted and the test has shown
  // nothing.
  EXPECT_GE(timeouts, 1);
}

// A frame head for an unmasked FIN frame of `n` payload bytes.
std::string head_of(int opcode, std::size_t n) {
  std::string h(1, static_cast<char>(0x80 | opcode));
  // 0x7f selects the 64-bit length form with the mask bit clear, whatever `n` is. Each head is
  // therefore 10 bytes, even for the empty frame in PayloadsReadToADescriptor.
  h += '\x7f';
  // Eight bytes, highest first. For 300000 the last three are 0x04, 0x93 and 0xe0, and the five
  // before them are zero.
  for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((std::uint64_t{n} >> shift) & 0xff);
  return h;
}

TEST(WebSocketFrames, LargeMessagesReadStraightIntoPlace) {
  // A large payload is read into its message directly; a time limit in its
  // middle leaves what came, and the frames after it read as usual.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13);
  // `first` is sent at once and `rest` after a pause longer than the read limit, so the split
  // between them is where the client is interrupted.
  struct Case {
    const char* name;
    std::string first, rest;
    std::vector<std::string> messages;  // read in order; then `error` when set
    std::string error;
  };
  // The second case cuts after 3 of the head's 10 bytes, inside the length field. In the third,
  // 0xff can appear nowhere in valid UTF-8. In the last, 300000 bytes are announced and only 5000
  // sent.
  const Case cases[] = {
      {"binary split by a time limit, then a text frame", head_of(2, big.size()) + big.substr(0, 1000),
       big.substr(1000) + std::string("\x81\x02ok", 4), {big, "ok"}, ""},
      {"split inside its head", head_of(2, big.size()).substr(0, 3), head_of(2, big.size()).substr(3) + big, {big}, ""},
      {"text that is not UTF-8", head_of(1, 70000), std::string(70000, '\xff'), {},
       "websocket: invalid UTF-8 in a text message"},
      {"the connection ends inside it", head_of(2, big.size()) + big.substr(0, 5000), "", {},
       "websocket: connection reset without closing handshake"},
  };
  for (const auto& c : cases) {
    FixtureServer server(websocket_script([&c](FixtureConnection& conn) {
      conn.send(c.first);
      conn.pause(300ms);
      if (!c.rest.empty()) conn.send(c.rest);
      // Cases that expect messages keep the connection open while the client catches up. The
      // failing ones let the script end, which the last case needs for its early end of stream.
      if (c.error.empty()) conn.pause(2s);
    }));
    Client cl;
    cl.socket = server.socket();
    WebSocket ws = cl.websocket("/1.0/operations/x", "s");
    timeval limit{0, 100000};
    ASSERT_EQ(::setsockopt(ws.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    // Reads until a message or a failure other than the time limit.
    auto next = [&]() -> std::variant<websocket::Message, std::string> {
      // The retries are bounded. If they run out, "no end" is returned, which matches no expected
      // error and so shows up as a failure.
      for (int timeouts = 0; timeouts < 100; ++timeouts) {
        try {
          return ws.read_message();
        } catch (const error::Error& e) {
          if (!e.cause() || e.cause()->kind != error::IoKind::WouldBlock) return e.message();
        }
      }
      return std::string("no end");
    };
    for (const auto& want : c.messages) {
      auto got = next();
      ASSERT_TRUE(std::holds_alternative<websocket::Message>(got)) << c.name << ": " << std::get<std::string>(got);
      EXPECT_TRUE(std::get<websocket::Message>(got).data == want) << c.name;
    }
    if (!c.error.empty()) {
      auto got = next();
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << c.name;
      EXPECT_EQ(std::get<std::string>(got), c.error) << c.name;
    }
  }
}

// Everything written to a descriptor until its writers close it.
class Drain {
 public:
  // The thread starts inside the initializer and uses fd_ and got_ at once. Reading in the
  // background keeps a pipe from filling up and blocking the test that writes to it.
  explicit Drain(int fd) : fd_(fd), thread_([this] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) got_.append(buf, static_cast<std::size_t>(n));
  }) {}
  ~Drain() { take(); }
  // Joins before touching the result, so got_ is not read while the thread still appends. The join
  // ends only when every write end of the pipe is closed, so callers must close theirs first. A
  // second call just returns the same bytes.
  std::string take() {
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return got_;
  }

 private:
  // The order matters: members are initialized as declared, so thread_ must stay last for fd_ and
  // got_ to exist before the thread uses them.
  int fd_;
  std::string got_;
  std::thread thread_;
};

TEST(WebSocketFrames, PayloadsReadToADescriptor) {
  // Binary payloads go to the descriptor, whole and in order, whatever
  // their size and wherever they are split: into a pipe (moved from the
  // socket), a non-blocking pipe and a file (copied through the buffer, the
  // full pipe waited on) or a pipe nobody reads (dropped, the stream read
  // on). Other messages come back as they are.
  ::signal(SIGPIPE, SIG_IGN);
  std::string big(300000, '\0'), mid(200000, '\0');
  // The added i >> 9 shifts the pattern every 512 bytes. Without it the data would repeat every
  // 256 bytes, and a piece lost or repeated in that size could go unnoticed.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 + (i >> 9));
  for (std::size_t i = 0; i < mid.size(); ++i) mid[i] = static_cast<char>(i * 7 + 1);
  // In order: two large payloads, "abc", the text "ok", an empty binary frame, "de" and "f" as
  // fragments of one message, the large payload again, "z" and a close with code 1000 (0x03e8).
  // The literals are broken after \x03 and the like because a hex escape would otherwise swallow a
  // following letter such as 'a'.
  const std::string frames = head_of(2, big.size()) + big + head_of(2, mid.size()) + mid +
                             std::string("\x82\x03" "abc" "\x81\x02ok", 9) + head_of(2, 0) +
                             std::string("\x02\x02" "de" "\x80\x01" "f", 7) + head_of(2, big.size()) + big +
                             std::string("\x82\x01z\x88\x02\x03\xe8", 7);
  // Binary payloads only: the text "ok" must not reach the descriptor, the empty frame adds
  // nothing, and the two fragments appear joined as "def".
  const std::string written = big + mid + "abc" + "def" + big + "z";
  enum class Into { Pipe, NonBlockingPipe, File, ClosedPipe };
  for (Into into : {Into::Pipe, Into::NonBlockingPipe, Into::File, Into::ClosedPipe}) {
    SCOPED_TRACE(static_cast<int>(into));
    FixtureServer server(websocket_script([&](FixtureConnection& conn) {
      // In pieces that cut heads and payloads alike.
      for (std::size_t at = 0; at < frames.size(); at += 70001) conn.send(frames.substr(at, 70001));
      // Holds the connection open until the client has gone, so the end of the stream cannot
      // overtake the frames still being read.
      conn.read_to_close();
    }));
    Client cl;
    cl.socket = server.socket();
    WebSocket ws = cl.websocket("/1.0/operations/x", "s");
    int fds[2];
    std::optional<Drain> drain;
    // The process id in the name keeps test processes running at the same time from sharing a
    // file.
    std::string file = (std::filesystem::temp_directory_path() / fmt::format("ws-to-{}", ::getpid())).string();
    int out = -1;
    if (into == Into::File) {
      out = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(out, 0);
    } else {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      out = fds[1];
      if (into == Into::NonBlockingPipe) {
        // Only the write end becomes non-blocking. The two ends have separate flags, so the Drain
        // still blocks in its reads.
        ASSERT_EQ(::fcntl(out, F_SETFL, O_NONBLOCK), 0);
      }
      if (into == Into::ClosedPipe) {
        ::close(fds[0]);
      } else {
        drain.emplace(fds[0]);
      }
    }
    std::vector<std::pair<MessageType, std::string>> got;
    std::mutex mu;
    // A failure still closes the descriptor below, which ends the drain.
    try {
      for (;;) {
        auto m = ws.read_message_to(out, &mu);
        // The data is recorded along with the type, to show that a payload written to the
        // descriptor is not returned in the message too.
        got.emplace_back(m.type, m.data);
        if (m.type == MessageType::Close) break;
      }
    } catch (const error::Error& e) {
      ADD_FAILURE() << e.message();
    }
    // One entry per message, not per frame: the fragments of "def" count once. Binary entries are
    // empty because their bytes went to `out`.
    const std::vector<std::pair<MessageType, std::string>> want = {
        {MessageType::Binary, ""}, {MessageType::Binary, ""}, {MessageType::Binary, ""}, {MessageType::Text, "ok"},
        {MessageType::Binary, ""}, {MessageType::Binary, ""}, {MessageType::Binary, ""}, {MessageType::Binary, ""},
        {MessageType::Close, ""}};
    EXPECT_EQ(got, want);
    std::string bytes;
    if (into == Into::File) {
      // One byte more than expected is asked for, so a file that came out too long gives a larger
      // count and fails.
      bytes.resize(written.size() + 1);
      EXPECT_EQ(::pread(out, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(written.size()));
      bytes.resize(written.size());
      ::close(out);
      ::unlink(file.c_str());
    } else {
      ::close(out);
      // `out` has just been closed, which is what lets the drain's thread reach the end of the
      // pipe and take() return.
      if (drain) bytes = drain->take();
    }
    if (into == Into::ClosedPipe) {
      EXPECT_TRUE(bytes.empty());
    } else {
      ASSERT_EQ(bytes.size(), written.size());
      EXPECT_TRUE(bytes == written);
    }
  }
}

TEST(WebSocketFrames, APayloadStoppedByATimeLimitCarriesOn) {
  // A time limit that expires inside a payload being written to a
  // descriptor leaves the rest to the next read_message_to, spliced into a
  // pipe or copied into a file alike; read_message instead drops the rest
  // and reads the frame after it.
  std::string big(300000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 11 + (i >> 10));
  // Payload bytes sent before the pause, not counting the 10 bytes of the head.
  constexpr std::size_t kFirst = 100000;
  struct Case {
    const char* name;
    bool pipe;
    bool resume;
  };
  const Case cases[] = {{"into a pipe, resumed", true, true},
                        {"into a file, resumed", false, true},
                        {"into a pipe, then read_message", true, false},
                        {"into a file, then read_message", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by `mu`. These three are declared before the server because its script uses them by
    // reference.
    bool stopped = false;
    FixtureServer server(websocket_script([&](FixtureConnection& conn) {
      conn.send(head_of(2, big.size()) + big.substr(0, kFirst));
      {
        // The rest once the reader has given up on it once.
        std::unique_lock l(mu);
        // Waiting for the flag instead of a fixed time makes sure that the first read runs into
        // its limit however slow the machine is. The 30 s only keep a failed test from hanging.
        cv.wait_for(l, 30s, [&] { return stopped; });
      }
      conn.send(big.substr(kFirst) + std::string("\x81\x02ok", 4));
      conn.read_to_close();
    }));
    Client cl;
    cl.socket = server.socket();
    WebSocket ws = cl.websocket("/1.0/operations/x", "s");
    timeval limit{0, 100000};
    ASSERT_EQ(::setsockopt(ws.fd(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
    int fds[2] = {-1, -1};
    std::optional<Drain> drain;
    std::string file = (std::filesystem::temp_directory_path() / fmt::format("ws-limit-{}", ::getpid())).string();
    int out = -1;
    if (c.pipe) {
      ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
      out = fds[1];
      drain.emplace(fds[0]);
    } else {
      out = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(out, 0);
    }
    try {
      ws.read_message_to(out);
      ADD_FAILURE() << "the payload came whole before its rest was sent";
    } catch (const error::Error& e) {
      EXPECT_TRUE(e.cause() && e.cause()->kind == error::IoKind::WouldBlock) << e.message();
    }
    {
      std::lock_guard l(mu);
      // Set under the lock, so the script cannot miss the change between testing the flag and
      // going to sleep.
      stopped = true;
    }
    cv.notify_all();
    // Reads until a message, past further expired limits.
    auto next = [&](bool to_out) {
      for (int timeouts = 0;; ++timeouts) {
        try {
          return to_out ? ws.read_message_to(out) : ws.read_message();
        } catch (const error::Error& e) {
          // Anything other than an expired limit is passed on at once, and so is the limit itself
          // after some 300 retries, so the loop must end.
          if (!e.cause() || e.cause()->kind != error::IoKind::WouldBlock || timeouts > 300) throw;
        }
      }
    };
    try {
      // When resuming, one more read_message_to finishes the large payload and reports it as
      // Binary, and the read after it gets the text. With read_message the remainder is discarded,
      // so its first result is already the text.
      if (c.resume) {
        EXPECT_EQ(next(true).type, MessageType::Binary);
      }
      auto m = next(c.resume);
      EXPECT_EQ(m.type, MessageType::Text);
      EXPECT_EQ(m.data, "ok");
    } catch (const error::Error& e) {
      ADD_FAILURE() << e.message();
    }
    std::string bytes;
    if (c.pipe) {
      ::close(out);
      bytes = drain->take();
    } else {
      // The buffer is one byte larger than the payload, so surplus bytes in the file are read as
      // well and make the comparison fail.
      bytes.resize(big.size() + 1);
      ssize_t n = ::pread(out, bytes.data(), bytes.size(), 0);
      bytes.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
      ::close(out);
      ::unlink(file.c_str());
    }
    if (c.resume) {
      EXPECT_TRUE(bytes == big) << bytes.size();
    } else {
      // What came before the limit, and nothing of the rest.
      EXPECT_LE(bytes.size(), kFirst);
      EXPECT_TRUE(big.starts_with(bytes));
    }
  }
}

TEST(WebSocketFrames, ProtocolFaultsAreWebSocketErrors) {
  struct Case {
    std::string frames;
    std::string message;
  };
  // Each case breaks one framing rule. 0xC1 is 0x80 | 0x40 | 0x01, a final text frame with a
  // reserved bit set; 0x09 is a ping without the final bit; "\x01\x01x" opens a fragmented text
  // that 0x81 then interrupts with a new one. The last announces five bytes and sends two before
  // the connection ends.
  const Case cases[] = {
      {std::string("\x81\x82\x01\x02\x03\x04xx", 8),
       "websocket: received a masked frame from the server"},
      {std::string("\xC1\x01x", 3), "websocket: reserved bits are non-zero"},
      {std::string("\x83\x01x", 3), "websocket: unknown opcode 3"},
      {std::string("\x09\x01x", 3), "websocket: fragmented control frame"},
      {std::string("\x80\x01x", 3), "websocket: continuation frame without a start"},
      {std::string("\x01\x01x\x81\x01y", 6), "websocket: expected a continuation frame"},
      {std::string("\x81\x01\xff", 3), "websocket: invalid UTF-8 in a text message"},
      {std::string("\x81\x05hi", 4), "websocket: connection reset without closing handshake"},
  };
  for (const auto& c : cases) {
    FixtureServer server(websocket_script([&c](FixtureConnection& conn) { conn.send(c.frames); }));
    Client cl;
    cl.socket = server.socket();
    WebSocket ws = cl.websocket("/1.0/operations/x", "s");
    EXPECT_EQ(kyv_test::error_of([&] { ws.read_message(); }).message(), c.message);
  }
}

// A server as a script of reads over an in-memory connection: the answer
// to the handshake (its key accepted), then the reads it was given, then
// the end of the stream.
class ScriptedConn : public websocket::Conn {
 public:
  explicit ScriptedConn(std::vector<std::string> reads) : reads_(std::move(reads)) {}
  // One call serves bytes from one entry only, so the entries fix where reads are cut: "hello"
  // read two bytes at a time gives "he", "ll", "o". An empty entry would return 0 and look like
  // the end of the stream.
  std::size_t read(char* buf, std::size_t n) override {
    if (next_ >= reads_.size()) return 0;
    std::string& r = reads_[next_];
    const std::size_t k = std::min(n, r.size() - at_);
    r.copy(buf, k, at_);
    at_ += k;
    if (at_ == r.size()) {
      ++next_;
      at_ = 0;
    }
    return k;
  }
  void write_all(std::string_view bytes) override {
    // The first write is taken to be the whole handshake request, since the key must be in it.
    // Later writes, such as answers to control frames, are dropped.
    if (!answered_) {
      // The answer goes in front of the given reads, which works because nothing has been read yet
      // and next_ is still 0.
      reads_.insert(reads_.begin(), "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                                    "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                                        accept_for(std::string(bytes)) + "\r\n\r\n");
      answered_ = true;
    }
  }
  int fd() const override { return -1; }

 private:
  std::vector<std::string> reads_;
  std::size_t next_ = 0;
  std::size_t at_ = 0;
  bool answered_ = false;
};

WebSocket scripted(std::vector<std::string> reads) {
  auto out = WebSocket::handshake(std::make_unique<ScriptedConn>(std::move(reads)), "incus", "/x");
  // std::get throws if the handshake gave the other alternative, so a failed handshake ends the
  // test instead of yielding an unusable socket.
  return std::move(std::get<WebSocket>(out));
}

TEST(WebSocketFrames, ReservedBitsAreRefusedWhereverTheFrameLies) {
  struct Bit {
    const char* name;
    char bit;
  };
  // The "none" row is the control: the same frame without a reserved bit has to be read normally
  // in each position.
  const Bit bits[] = {{"rsv1", 0x40}, {"rsv2", 0x20}, {"rsv3", 0x10}, {"none", 0x00}};
  enum class Where { First, AfterAnother, Split };
  for (const Bit& b : bits) {
    for (Where where : {Where::First, Where::AfterAnother, Where::Split}) {
      SCOPED_TRACE(testing::Message() << b.name << " at " << static_cast<int>(where));
      const std::string f = std::string(1, static_cast<char>(0x81 | b.bit)) + "\x05hello";
      std::vector<std::string> reads;
      // AfterAnother puts both frames in one read, so the second is already buffered when the
      // first is returned. Split cuts the 7 bytes into the first head byte, then the length with
      // "h", then "ello".
      switch (where) {
        case Where::First: reads = {f}; break;
        case Where::AfterAnother: reads = {"\x81\x01" "a" + f}; break;
        case Where::Split: reads = {f.substr(0, 1), f.substr(1, 2), f.substr(3)}; break;
      }
      // Both ways of reading are checked. A text message is returned even by read_message_to, so
      // the same expectations hold and /dev/null is enough as a target.
      for (bool to_descriptor : {false, true}) {
        // A fresh connection for each way of reading, as a refused frame would leave the earlier
        // one unusable for the comparison.
        WebSocket ws = scripted(reads);
        auto read = [&] {
          if (!to_descriptor) return ws.read_message();
          fd::UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC));
          return ws.read_message_to(null.get());
        };
        if (where == Where::AfterAnother) {
          EXPECT_EQ(read().data, "a");
        }
        if (b.bit == 0) {
          websocket::Message m = read();
          EXPECT_EQ(m.type, MessageType::Text);
          EXPECT_EQ(m.data, "hello");
        } else {
          EXPECT_EQ(kyv_test::error_of(read).message(), "websocket: reserved bits are non-zero");
        }
      }
    }
  }
}

TEST(WebSocketHandshake, AnAnswerHeadIsBoundedAndReadOnce) {
  struct Case {
    std::vector<std::string> reads;
    std::string message;  // empty: the handshake completes
  };
  const std::string ok = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n";
  const std::string endless = "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(20000, 'x');
  // `ok` has no Sec-WebSocket-Accept header, so the "key mismatched" message shows that the head
  // was found complete and its headers were examined. The long one stays at about 15 KB, under the
  // limit of 16384 bytes.
  const Case cases[] = {
      // A head that never ends is refused at 16 KiB, read whole or a byte at
      // a time.
      {{endless}, "websocket: bad HTTP response: head longer than 16384 bytes"},
      {[&] {
         std::vector<std::string> bytes;
         for (char c : endless) bytes.emplace_back(1, c);
         return bytes;
       }(),
       "websocket: bad HTTP response: head longer than 16384 bytes"},
      // Below the limit the head is read, its end cut across reads.
      {{ok + "X: " + std::string(15000, 'x') + "\r", "\n\r", "\n"}, "websocket: key mismatched in \"Sec-WebSocket-Accept\" header"},
      // Empty lines before the status line are not its end.
      {{"\r\n\n", ok, "\r\n"}, "websocket: key mismatched in \"Sec-WebSocket-Accept\" header"},
      // A peer that does not speak HTTP is refused at its first read.
      {{"SSH-2.0-OpenSSH_9.2\r\n"}, "websocket: bad HTTP response: invalid HTTP version"},
      // A head cut short by the close: its fault, else the close.
      {{"HTTP/1.1 200 OK\r\nA b"}, "websocket: bad HTTP response: invalid header name"},
      {{"HTTP/1.1 101 Switching"}, "websocket: connection closed before the handshake answer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Ignoring writes stops the base class from inserting its valid answer, so the client sees
    // exactly the listed reads.
    class Raw : public ScriptedConn {
     public:
      using ScriptedConn::ScriptedConn;
      void write_all(std::string_view) override {}
    };
    auto conn = std::make_unique<Raw>(c.reads);
    EXPECT_EQ(kyv_test::error_of([&] { (void)WebSocket::handshake(std::move(conn), "incus", "/x"); }).message(),
              c.message);
  }
}

// An operation's websockets are asked for together: every request reaches
// the server before it answers the first (a client asking one at a time
// would wait here for that answer, so the server gives up after a while),
// each socket comes back for its own secret in order, and a refusal of one
// fails them all with the operation's name.
TEST(WebSocketHandshake, AnOperationsSocketsAreAskedForTogether) {
  const std::string secrets[] = {"control", "0", "1", "2"};
  std::mutex mu;
  std::condition_variable arrived;
  // `heads` is shared by both servers started below and is not reset, hence the test for a
  // multiple of four: the first round is complete at 4, the second at 8.
  std::size_t heads = 0;
  std::size_t answered_early = 0;
  // Builds the script for one server. `refuse_last` is captured by value because the parameter is
  // gone once serve returns, while the counters are shared by reference among all connections.
  auto serve = [&](bool refuse_last) {
    return [&, refuse_last](FixtureConnection& c) {
      std::string req = c.read_head();
      {
        std::unique_lock l(mu);
        ++heads;
        arrived.notify_all();
        // Each connection waits until all four requests are in. The last to arrive finds the
        // condition true at once and its notification wakes the others. Running out of time counts
        // as an early answer.
        if (!arrived.wait_for(l, 10s, [&] { return heads % std::size(secrets) == 0; })) ++answered_early;
      }
      std::string line = kyv_test::request_line(req);
      // The secret is the last query parameter here, so it ends at the space before "HTTP/1.1"; 7
      // is the length of "secret=".
      std::string secret = line.substr(line.find("secret=") + 7);
      secret.resize(secret.find(' '));
      if (refuse_last && secret == secrets[std::size(secrets) - 1]) {
        c.send("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
        return;
      }
      c.send(
          "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
          "Sec-WebSocket-Accept: " +
          accept_for(req) + "\r\n\r\n");
      // Its secret back, in a text frame of its own.
      c.send(std::string{'\x81', static_cast<char>(secret.size())} + secret);
      c.read_to_close();
    };
  };
  {
    FixtureServer server(serve(false));
    Client cl;
    cl.socket = server.socket();
    std::vector<WebSocket> sockets = cl.websockets("/1.0/operations/x", secrets);
    ASSERT_EQ(sockets.size(), std::size(secrets));
    // The server answers in whatever order its connections wake up, so matching secrets by index
    // shows that the result follows the order of the request.
    for (std::size_t i = 0; i < sockets.size(); ++i) EXPECT_EQ(sockets[i].read_message().data, secrets[i]);
    EXPECT_EQ(answered_early, 0u) << "a handshake was answered before the last request came";
  }
  FixtureServer server(serve(true));
  Client cl;
  cl.socket = server.socket();
  // Three of the four handshakes succeed and only the one for "2" gets a 403, yet the call throws
  // and returns no sockets.
  EXPECT_EQ(kyv_test::error_of([&] { cl.websockets("/1.0/operations/x", secrets); }).message(),
            "websocket: handshake for /1.0/operations/x: HTTP error: 403 Forbidden");
}

TEST(WebSocketFrames, HandshakeAnswersMustAcceptTheKey) {
  // The accept value is fixed and not derived from the request's key, so the client must refuse it
  // although the status and the other headers are right.
  FixtureServer server([](FixtureConnection& c) {
    c.read_head();
    c.send(
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: bm90IGl0\r\n\r\n");
  });
  Client cl;
  cl.socket = server.socket();
  EXPECT_EQ(kyv_test::error_of([&] { cl.websocket("/1.0/operations/x", "s"); }).message(),
            "websocket: handshake for /1.0/operations/x: key mismatched in "
            "\"Sec-WebSocket-Accept\" header");
  std::string req = server.requests().at(0);
  EXPECT_EQ(kyv_test::request_line(req), "GET /1.0/operations/x/websocket?secret=s HTTP/1.1");
  EXPECT_NE(req.find("Host: incus\r\n"), std::string::npos);
  EXPECT_NE(req.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  // The worked example of RFC 6455, section 1.3.
  EXPECT_EQ(websocket::accept_key("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Upgrade, TakesNothingPastTheHead) {
  FixtureServer server([](FixtureConnection& c) {
    c.read_head();
    c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: sftp\r\n\r\nSFTP-BYTES");
  });
  Client cl;
  cl.socket = server.socket();
  // The caller gets a bare descriptor, with no buffer beside it. Bytes read beyond the blank line
  // would be lost, and the server sends head and data in a single write to provoke that.
  fd::UniqueFd fd = cl.in_project("p").upgrade("/1.0/instances/web/sftp", "sftp", 5s);
  std::string rest;
  char buf[64];
  ssize_t n;
  while ((n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0)
    rest.append(buf, static_cast<std::size_t>(n));
  EXPECT_EQ(rest, "SFTP-BYTES");
  // The whole head is compared, so an added, missing or reordered header fails here. The project
  // is appended to the query because the path has none of its own.
  EXPECT_EQ(server.requests().at(0),
            "GET /1.0/instances/web/sftp?project=p HTTP/1.1\r\nHost: incus\r\nUser-Agent: "
            "kyv/1.8.0\r\nUpgrade: sftp\r\nConnection: Upgrade\r\n\r\n");
}

TEST(Upgrade, RefusalsAndBrokenAnswers) {
  struct Case {
    std::string answer;
    std::string message;
    std::uint16_t status;
  };
  // A full head with a status other than 101 becomes an API error quoting the status line; "abc"
  // is no number and gives status 0. An answer that stops early, or 17000 bytes without a blank
  // line, is a protocol error.
  const Case cases[] = {
      {"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n",
       "incusd: GET /1.0/instances/web/sftp: HTTP/1.1 403 Forbidden (HTTP 403)", 403},
      {"HTTP/1.1 abc Weird\r\n\r\n",
       "incusd: GET /1.0/instances/web/sftp: HTTP/1.1 abc Weird (HTTP 0)", 0},
      {"HTTP/1.1 101 Switching", "protocol: no answer to the upgrade of /1.0/instances/web/sftp",
       0},
      {"HTTP/1.1 200 OK\r\n" + std::string(17000, 'x'),
       "protocol: no answer to the upgrade of /1.0/instances/web/sftp", 0},
  };
  for (const auto& c : cases) {
    FixtureServer server([&c](FixtureConnection& conn) {
      conn.read_head();
      conn.send(c.answer);
    });
    Client cl;
    cl.socket = server.socket();
    error::Error e = kyv_test::error_of([&] { cl.upgrade("/1.0/instances/web/sftp", "sftp", 5s); });
    EXPECT_EQ(e.message(), c.message);
    // Only API errors carry a status. For the protocol errors get returns null, and the 0 in their
    // rows is not compared.
    if (auto* api = e.get<error::Api>()) {
      EXPECT_EQ(api->status, c.status);
    }
  }
}

}  // namespace
}  // namespace kyv_core::client
