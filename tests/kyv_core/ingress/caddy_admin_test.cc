#include "kyv_core/ingress/caddy/admin.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace kyv_core::ingress::caddy::admin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string head_of(std::size_t total) {
  // A head whose length, padded to `total` with body bytes, is fixed.
  return "HTTP/1.0 200 OK\r\nX: y\r\n\r\n" + std::string(total - 25, 'b');
}

TEST(CaddyAdmin, AnswersAndTheirLimits) {
  struct Case {
    const char* name;
    std::string answer;
    std::uint16_t status;
    std::string body;
    const char* error;  // nullptr: a reply
  };
  const Case cases[] = {
      {"status and body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 200, "{}", nullptr},
      {"status without a body", "HTTP/1.0 404 Not Found\r\n\r\n", 404, "", nullptr},
      {"body kept whole to the close", "HTTP/1.0 400 Bad\r\nContent-Length: 1\r\n\r\nabc", 400, "abc", nullptr},
      {"exactly 16 MiB", head_of(kMaxResponse), 200, std::string(kMaxResponse - 25, 'b'), nullptr},
      {"one byte more", head_of(kMaxResponse + 1), 0, "", "protocol: caddy admin GET /x: response too large"},
      {"no status line", "hello\r\n\r\n", 0, "", "protocol: caddy admin GET /x: bad response"},
      {"a head cut short", "HTTP/1.0 200 OK\r\nX: y\r\n", 0, "", "protocol: caddy admin GET /x: bad response"},
      {"nothing at all", "", 0, "", "protocol: caddy admin GET /x: bad response"},
  };
  ASSERT_EQ(head_of(100).size(), 100u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kyv_test::TempDir tmp;
    const fs::path sock = tmp.path() / "admin.sock";
    std::string request;
    kyv_test::LocalServer server(sock, [&](int fd) {
      request = kyv_test::read_http_request(fd);
      kyv_test::write_all(fd, c.answer);
    });
    try {
      Reply r = call(sock, "GET", "/x", std::nullopt, 10s);
      ASSERT_EQ(c.error, nullptr);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
    } catch (const error::Error& e) {
      ASSERT_NE(c.error, nullptr) << e.message();
      EXPECT_EQ(e.kind(), error::Kind::Protocol);
      EXPECT_EQ(e.message(), c.error);
    }
    EXPECT_EQ(request,
              "GET /x HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 0\r\n\r\n");
  }
}

TEST(CaddyAdmin, BodyTimeoutsAndFailures) {
  kyv_test::TempDir tmp;
  const fs::path sock = tmp.path() / "admin.sock";
  std::string request;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  kyv_test::LocalServer server(sock, [&](int fd) {
    std::string got = kyv_test::read_http_request(fd);
    if (got.find("/slow") != std::string::npos) {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return release; });
      return;
    }
    request = got;
    kyv_test::write_all(fd, "HTTP/1.0 200 OK\r\n\r\n");
  });
  call(sock, "POST", "/load", std::string(R"({"a":1})"), 10s);
  EXPECT_EQ(request,
            "POST /load HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 7\r\n\r\n"
            R"({"a":1})");

  try {
    call(sock, "GET", "/slow", std::nullopt, 200ms);
    ADD_FAILURE() << "no time-out";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::OperationFailed);
    EXPECT_EQ(e.message(), "caddy admin GET /slow failed: no answer within 200ms");
  }
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();

  try {
    call(tmp.path() / "none.sock", "GET", "/config/admin", std::nullopt, 2s);
    ADD_FAILURE() << "connected to nothing";
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::OperationFailed);
    EXPECT_EQ(e.message(), "caddy admin GET /config/admin failed: No such file or directory (os error 2)");
  }
}

}  // namespace
}  // namespace kyv_core::ingress::caddy::admin
