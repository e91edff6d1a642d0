// The server side of a command's input websocket: binary payloads written
// to a descriptor as they arrive, whatever the reads cut the frames into.
#include "guest/websocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_core/fd.h"

namespace {

using incusd_sim::guest::WebSocket;
using kyv_core::fd::UniqueFd;

// One masked client frame.
std::string frame(int op, std::string_view payload, bool fin = true, bool masked = true) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | op));
  const char m = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(m | static_cast<char>(payload.size())));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(m | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(m | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((std::uint64_t{payload.size()} >> (8 * i)) & 0xff));
  }
  const unsigned char mask[4] = {0x12, 0x9a, 0x5c, 0xe7};
  if (masked) f.append(reinterpret_cast<const char*>(mask), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) {
    f.push_back(masked ? static_cast<char>(payload[i] ^ mask[i & 3]) : payload[i]);
  }
  return f;
}

// A frame head that claims `len` bytes, masked, with no payload behind it.
std::string head_claiming(int op, std::uint64_t len) {
  std::string f;
  f.push_back(static_cast<char>(0x80 | op));
  f.push_back(static_cast<char>(0x80 | 127));
  for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  f.append("\1\2\3\4", 4);
  return f;
}

bool write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads `fd` until `got` holds `want` bytes (or the time runs out).
void read_up_to(int fd, std::string& got, std::size_t want) {
  char buf[65536];
  while (got.size() < want) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) return;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

std::string pattern(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + seed);
  return s;
}

// The masker against the definition, byte by byte: every length through
// two wide steps and every tail, from every place in the key, on payloads
// that start anywhere in a word; the bytes around the payload untouched.
TEST(GuestWebSocket, MaskMatchesTheBytewiseDefinition) {
  const unsigned char key[4] = {0x3c, 0xa5, 0x0f, 0xd2};
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t phase = 0; phase < 4; ++phase) {
      for (std::size_t n = 0; n <= 67; ++n) {
        std::string buf = pattern(start + n + 8, static_cast<int>(n + phase));
        std::string want = buf;
        for (std::size_t i = 0; i < n; ++i) {
          want[start + i] = static_cast<char>(want[start + i] ^ key[(phase + i) % 4]);
        }
        incusd_sim::guest::apply_mask(buf.data() + start, n, key, phase);
        ASSERT_EQ(buf, want) << "start " << start << ", phase " << phase << ", length " << n;
      }
    }
  }
}

TEST(GuestWebSocket, BinaryPayloadsStreamToTheDescriptor) {
  const std::string big = pattern(300000, 1);
  const std::string big_frame = frame(2, big);
  std::string tiny_frames, tiny;
  for (int i = 0; i < 3000; ++i) {
    tiny.push_back(static_cast<char>('a' + i % 26));
    tiny_frames += frame(2, tiny.substr(tiny.size() - 1));
  }
  struct Piece {
    std::string bytes;
    std::size_t output = 0;  // bytes on the descriptor once it is read
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::string calls;              // S: read_binary_to, R: read, D: read_binary_to with -1
    std::vector<std::string> seen;  // what each call gave: "text:...", "binary:...", "close", "none"
    std::string output;
    std::string pong;  // what the client gets back first, when anything
  };
  const std::string text_end = frame(1, "");
  const std::string close = frame(8, "\x03\xe8");
  const Case cases[] = {
      {"one large frame cut inside its head and its mask, then mid-payload",
       {{big_frame.substr(0, 3), 0},
        {big_frame.substr(3, 9), 0},
        {big_frame.substr(12, 1005), 1003},
        {big_frame.substr(1017, 70001), 71004},
        {big_frame.substr(71018) + text_end + close, big.size()}},
       "SS",
       {"text:", "close"},
       big,
       ""},
      {"fragments around a ping, a fragmented text, then an ordinary read",
       {{frame(2, "abc", false) + frame(9, "hi") + frame(0, "def") + frame(1, "x", false) + frame(0, "yz") +
             frame(2, "after") + close,
         6}},
       "SRS",
       {"text:xyz", "binary:after", "close"},
       "abcdef",
       frame(10, "hi", true, false)},
      {"more frames in one read than one write takes", {{tiny_frames + text_end, tiny.size()}}, "S", {"text:"},
       tiny, ""},
      {"nowhere to write: payloads read and dropped",
       {{frame(2, "lost") + text_end + frame(2, "lost too") + close, 0}},
       "DD",
       {"text:", "close"},
       "",
       ""},
      {"an unmasked frame ends it, what came before written",
       {{frame(2, "ok") + frame(2, "bad", true, false), 2}}, "S", {"none"}, "ok", ""},
      {"a continuation of nothing", {{frame(0, "x"), 0}}, "S", {"none"}, "", ""},
      {"a new message inside a fragmented one", {{frame(2, "ab", false) + frame(2, "c"), 2}}, "S", {"none"},
       "ab", ""},
      {"a fragmented control frame", {{frame(9, "p", false), 0}}, "S", {"none"}, "", ""},
      {"a frame past the limit", {{head_claiming(2, WebSocket::kMaxMessage + 1), 0}}, "S", {"none"}, "", ""},
      {"the connection ends inside a payload", {{big_frame.substr(0, 5000), 4986}}, "S", {"none"},
       big.substr(0, 4986), ""},
  };
  for (const auto& c : cases) {
    int sv[2], out[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    UniqueFd client(sv[0]), out_r(out[0]);
    UniqueFd out_w(out[1]);
    WebSocket ws{UniqueFd(sv[1])};
    std::vector<std::string> seen;
    std::thread server([&] {
      for (char call : c.calls) {
        int to = call == 'D' ? -1 : out_w.get();
        auto m = call == 'R' ? ws.read() : ws.read_binary_to(to);
        if (!m) {
          seen.push_back("none");
          break;
        }
        if (m->type == WebSocket::Type::Close) {
          seen.push_back("close");
          break;
        }
        seen.push_back((m->type == WebSocket::Type::Text ? "text:" : "binary:") + m->data);
      }
      ws.shutdown();
      out_w.reset();
    });
    std::string output;
    for (const auto& p : c.pieces) {
      if (!write_all(client.get(), p.bytes)) {
        ADD_FAILURE() << c.name << ": the server stopped reading";
        break;
      }
      // Each piece is taken before the next goes, so that a frame is cut.
      read_up_to(out_r.get(), output, p.output);
    }
    // Cases that end on a fault or a cut stream see the end of the input.
    if (c.seen.back() == "none") ::shutdown(client.get(), SHUT_WR);
    read_up_to(out_r.get(), output, SIZE_MAX);
    server.join();
    EXPECT_TRUE(output == c.output) << c.name << ": " << output.size() << " bytes of " << c.output.size();
    EXPECT_EQ(seen, c.seen) << c.name;
    if (!c.pong.empty()) {
      std::string back(c.pong.size(), '\0');
      ASSERT_EQ(::recv(client.get(), back.data(), back.size(), MSG_WAITALL), static_cast<ssize_t>(back.size()))
          << c.name;
      EXPECT_EQ(back, c.pong) << c.name;
    }
  }
}

}  // namespace
