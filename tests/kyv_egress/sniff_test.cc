#include "kyv_egress/sniff.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kyv_core/fd.h"
#include "kyv_egress/proxy.h"

namespace {

using kyv_egress::sniff::classify;
using kyv_egress::sniff::host_only;
using kyv_egress::sniff::Kind;

std::string u16(std::size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string u24(std::size_t v) { return std::string(1, static_cast<char>(v >> 16)) + u16(v & 0xffff); }

// A ClientHello handshake message whose extensions are given whole.
std::string hello_with(const std::string& extensions) {
  std::string body = "\x03\x03" + std::string(32, 'r');
  body += std::string(1, '\x00');       // session id
  body += u16(2) + "\x13\x01";          // one suite
  body += std::string("\x01\x00", 2);   // one compression method
  body += u16(extensions.size()) + extensions;
  return "\x01" + u24(body.size()) + body;
}

std::string sni_ext(const std::vector<std::pair<int, std::string>>& names) {
  std::string list;
  for (const auto& [type, name] : names) list += std::string(1, static_cast<char>(type)) + u16(name.size()) + name;
  std::string data = u16(list.size()) + list;
  return u16(0) + u16(data.size()) + data;
}

std::string record(const std::string& payload, char major = 3) {
  return std::string("\x16", 1) + major + "\x01" + u16(payload.size()) + payload;
}

TEST(SniffClassify, TlsRows) {
  std::string ext_other = u16(10) + u16(2) + "ab";
  struct Row {
    std::string bytes;
    std::optional<Kind> want;  // nullopt: undecided
    std::string what;
  };
  std::string hello = hello_with(ext_other + sni_ext({{0, "API.Example.COM."}}));
  std::vector<Row> rows = {
      {record(hello), Kind::tls("api.example.com"), "name folded, dot dropped"},
      {record(hello).substr(0, 4), std::nullopt, "short header"},
      {record(hello).substr(0, 30), std::nullopt, "record not complete"},
      {record(hello.substr(0, 20)) + record(hello.substr(20)), Kind::tls("api.example.com"), "split over records"},
      {record(hello.substr(0, 20)), std::nullopt, "first of two records"},
      {record(hello_with(ext_other)), Kind::tls(std::nullopt), "no server name"},
      {record(hello_with(sni_ext({{1, "x"}}))), Kind::tls(std::nullopt), "only non-hostname entries"},
      {record(hello_with(sni_ext({{0, "\xff\xfe"}}))), Kind::tls(std::nullopt), "not UTF-8"},
      {record(hello_with(sni_ext({{1, "x"}, {0, "b.example"}}))), Kind::tls("b.example"), "second entry"},
      {record(hello, 2), Kind::other(), "major version 2"},
      {std::string("\x16\x03\x01", 3) + u16(16'641) + std::string(16'641, 'x'), Kind::other(), "record too long"},
      {record(std::string("\x02\x00\x00\x00", 4)), Kind::other(), "not a ClientHello"},
      {std::string("\x80\x2e\x01\x03\x01", 5), Kind::other(), "SSL 2 hello"},
  };
  for (const auto& r : rows) EXPECT_EQ(classify(r.bytes), r.want) << r.what;
}

TEST(SniffClassify, HttpRows) {
  std::string many = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 65; ++i) many += "X-" + std::to_string(i) + ": v\r\n";
  struct Row {
    std::string bytes;
    std::optional<Kind> want;
  };
  std::vector<Row> rows = {
      {"GET / HTTP/1.1\r\nHost: Example.COM:8080\r\n\r\n", Kind::http("example.com")},
      {"get / HTTP/1.1\r\nHost: example.com\r\n\r\n", Kind::other()},
      {"GET / HTTP/1.1\r\nHost: example.com\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\n\r\n", Kind::http(std::nullopt)},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", Kind::http("")},
      {"GET / HTTP/1.1\r\nHost: \xff\r\n\r\n", Kind::http(std::nullopt)},
      {many + "\r\n", Kind::other()},
      {"SSH-2.0-OpenSSH\r\n", Kind::other()},
      {"\x01binary", Kind::other()},
      {"", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(classify(r.bytes), r.want) << r.bytes.substr(0, 30);
}

TEST(SniffHostOnly, Rows) {
  std::vector<std::pair<std::string, std::string>> rows = {
      {"Example.COM:8080", "example.com"},
      {" example.com. ", "example.com"},
      {"[2001:DB8::1]:443", "[2001:DB8::1]"},
      {"[2001:DB8::1", "[2001:db8::1"},
      {"example.com:", "example.com:"},
      {"example.com:8x", "example.com:8x"},
      {"a:b:443", "a:b"},
      {"", ""},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(host_only(in), want) << in;
}

struct Pair {
  kyv_core::fd::UniqueFd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

using Clock = std::chrono::steady_clock;
namespace proxy = kyv_egress::proxy;

TEST(SniffRead, SilenceIsOtherAfterTheFirstWait) {
  Pair p;
  auto t0 = Clock::now();
  auto got = kyv_egress::sniff::read_kind(p.a.get(), proxy::kFirstWait, proxy::kTotalWait);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::other());
  EXPECT_GE(took, proxy::kFirstWait);
  EXPECT_LT(took, proxy::kTotalWait);
}

TEST(SniffRead, StalledLineIsOtherAtTheTotalWait) {
  Pair p;
  ASSERT_EQ(write(p.b.get(), "GET /", 5), 5);
  auto t0 = Clock::now();
  auto got = kyv_egress::sniff::read_kind(p.a.get(), proxy::kFirstWait, proxy::kTotalWait);
  auto took = Clock::now() - t0;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::other());
  EXPECT_EQ(got->bytes, "GET /");
  EXPECT_GE(took, proxy::kTotalWait);
}

TEST(SniffRead, OverlongUndecidedIsOtherAtOnce) {
  Pair p;
  std::string junk = "GET /" + std::string(70'000, 'a');
  std::thread w([&] { (void)!write(p.b.get(), junk.data(), junk.size()); });
  auto got = kyv_egress::sniff::read_kind(p.a.get(), proxy::kFirstWait, proxy::kTotalWait);
  w.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Kind::other());
  EXPECT_GT(got->bytes.size(), kyv_egress::sniff::kMaxSniff);
}

std::atomic<int> g_signals{0};
void on_signal(int) { g_signals.fetch_add(1); }

TEST(SniffRead, SignalDoesNotDropTheConnection) {
  struct sigaction sa{};
  sa.sa_handler = on_signal;  // no SA_RESTART: the receive sees EINTR
  struct sigaction old{};
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  Pair p;
  std::atomic<bool> started{false};
  std::expected<kyv_egress::sniff::Sniffed, kyv_core::error::IoError> got;
  std::thread reader([&] {
    started = true;
    got = kyv_egress::sniff::read_kind(p.a.get(), proxy::kFirstWait, proxy::kTotalWait);
  });
  while (!started) std::this_thread::yield();
  // Signal until the handler has run at least once in the waiting reader.
  while (g_signals.load() == 0) {
    pthread_kill(reader.native_handle(), SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::string req = "GET / HTTP/1.1\r\nHost: a.example\r\n\r\n";
  ASSERT_EQ(write(p.b.get(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
  reader.join();
  sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(got) << got.error().text;
  EXPECT_EQ(got->kind, Kind::http("a.example"));
}

}  // namespace
