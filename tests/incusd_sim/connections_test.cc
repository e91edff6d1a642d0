// The simulator's connections: requests answered one after another on a
// connection, as incusd's HTTP/1.1 server does, and what ends one.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/fd.h"
#include "support/poll.h"
#include "support/sim.h"

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// A raw connection, reading answers framed by their Content-Length.
class Conn {
 public:
  explicit Conn(const std::filesystem::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval tv{10, 0};
    ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // The next answer, head and body (chunks as sent); what came before the
  // close when it is cut short, "" when nothing came.
  std::string answer() {
    for (;;) {
      if (auto end = pending_.find("\r\n\r\n"); end != std::string::npos) {
        const std::string head = pending_.substr(0, end + 4);
        std::size_t size = std::string::npos;
        if (head.find("Transfer-Encoding: chunked") != std::string::npos) {
          if (auto last = pending_.find("\r\n0\r\n\r\n", end); last != std::string::npos) size = last + 7;
        } else if (auto at = head.find("Content-Length: "); at != std::string::npos) {
          if (std::size_t n = head.size() + std::stoul(head.substr(at + 16)); pending_.size() >= n) size = n;
        } else {
          size = head.size();
        }
        if (size != std::string::npos) {
          std::string out = pending_.substr(0, size);
          pending_.erase(0, size);
          return out;
        }
      }
      if (!fill()) return std::exchange(pending_, {});
    }
  }

  // Whether the server ends the connection, sending nothing more, within
  // the limit.
  bool closed_within(std::chrono::milliseconds limit) {
    pollfd p{fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return false;
    return !fill() && pending_.empty();
  }

 private:
  bool fill() {
    char buf[16384];
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return false;
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }

  kyv_core::fd::UniqueFd fd_;
  std::string pending_;
};

std::string get(std::string_view path, std::string_view more = "", std::string_view version = "HTTP/1.1") {
  return fmt::format("GET {} {}\r\nHost: incus\r\n{}\r\n", path, version, more);
}

bool says_close(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n\r\n") + 2).find("\r\nConnection: close\r\n") != std::string::npos;
}

TEST(SimConnections, RequestsFollowOneAnotherOnAConnection) {
  kyv_test::Sim sim;
  Conn c(sim.socket());
  // Two requests in one write: the second, read along with the first,
  // waits for its turn.
  const std::string project = R"({"name":"p","config":{}})";
  const std::string post = fmt::format("POST /1.0/projects HTTP/1.1\r\nContent-Length: {}\r\n\r\n{}", project.size(), project);
  c.send(post + get("/1.0/projects/p"));
  const std::string created = c.answer();
  EXPECT_EQ(created.rfind("HTTP/1.1 201 ", 0), 0u) << created;
  const std::string listed = c.answer();
  EXPECT_EQ(listed.rfind("HTTP/1.1 200 ", 0), 0u) << listed;
  EXPECT_NE(listed.find("\"name\":\"p\""), std::string::npos) << listed;
  for (const std::string* a : {&created, &listed}) EXPECT_FALSE(says_close(*a)) << *a;
  // A chunked request body, then one more.
  c.send("PATCH /1.0/projects/p HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
         "d\r\n{\"config\":{}}\r\n0\r\n\r\n" + get("/1.0"));
  EXPECT_EQ(c.answer().rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(c.answer().rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_FALSE(c.closed_within(50ms));
}

// Each case follows a request the connection carried on after, so that it
// is the case's own request that ends it.
TEST(SimConnections, WhatEndsAConnection) {
  struct Case {
    const char* what;
    std::string request;
    Json fault;            // on GET /1.0, when given
    std::string answered;  // how the answer begins; "" for none
    bool closes = true;
  };
  const Case cases[] = {
      {"Connection: close", get("/1.0", "Connection: keep-alive, Close\r\n"), nullptr, "HTTP/1.1 200 "},
      {"HTTP/1.0", get("/1.0", "", "HTTP/1.0"), nullptr, "HTTP/1.1 200 "},
      {"HTTP/1.0 keep-alive", get("/1.0", "Connection: keep-alive\r\n", "HTTP/1.0"), nullptr, "HTTP/1.1 200 ", false},
      {"a malformed request", "GET /1.0\r\n\r\n", nullptr, "HTTP/1.1 400 "},
      {"an error fault", get("/1.0"), {{"kind", "error"}, {"status", 503}}, "HTTP/1.1 503 ", false},
      {"a chunked answer", get("/1.0"), {{"kind", "chunked"}, {"count", 100}}, "HTTP/1.1 200 ", false},
      {"drop", get("/1.0"), {{"kind", "drop"}}, ""},
      {"close_after_status", get("/1.0"), {{"kind", "close_after_status"}, {"status", 200}}, "HTTP/1.1 200 OK\r\n"},
      {"short_body", get("/1.0"), {{"kind", "short_body"}, {"count", 5}}, "HTTP/1.1 200 "},
  };
  kyv_test::Sim sim;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Conn c(sim.socket());
    c.send(get("/1.0"));
    ASSERT_FALSE(says_close(c.answer()));
    if (!k.fault.is_null()) {
      Json fault = k.fault;
      fault["path"] = "/1.0";
      fault["times"] = 1;
      sim.add_fault(fault);
    }
    c.send(k.request);
    if (k.closes) {
      // What the answer says when it is whole, then the close.
      const std::string a = c.answer();
      EXPECT_EQ(a.substr(0, k.answered.size()), k.answered) << a;
      if (k.fault.is_null()) {
        EXPECT_TRUE(says_close(a)) << a;
      }
      EXPECT_TRUE(c.closed_within(5s));
    } else {
      const std::string a = c.answer();
      EXPECT_EQ(a.rfind(k.answered, 0), 0u) << a;
      EXPECT_FALSE(says_close(a)) << a;
      c.send(get("/1.0"));
      EXPECT_EQ(c.answer().rfind("HTTP/1.1 200 ", 0), 0u);
    }
    sim.clear_faults();
  }
}

TEST(SimConnections, AnIdleConnectionEndsAfterItsBound) {
  kyv_test::Sim sim;
  ASSERT_EQ(sim.request("POST", "/sim/server", R"({"idle_timeout_ms": 200})").status, 200);
  Conn c(sim.socket());
  c.send(get("/1.0"));
  ASSERT_FALSE(says_close(c.answer()));
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.closed_within(10s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 150ms);
}

// Idle connections hold descriptors the server keeps free for exchanges:
// past 64, an answer ends its connection.
TEST(SimConnections, AtMost64WaitIdle) {
  kyv_test::Sim sim;
  std::vector<std::unique_ptr<Conn>> conns;
  int closing = 0;
  for (int i = 0; i < 70; ++i) {
    conns.push_back(std::make_unique<Conn>(sim.socket()));
    conns.back()->send(get("/1.0"));
    closing += says_close(conns.back()->answer());
  }
  EXPECT_EQ(closing, 6);
  // A place comes free once its connection goes (its thread sees the close
  // as it wakes).
  conns.front().reset();
  EXPECT_TRUE(kyv_test::eventually([&] {
    Conn c(sim.socket());
    c.send(get("/1.0"));
    return !says_close(c.answer());
  }));
}

}  // namespace
