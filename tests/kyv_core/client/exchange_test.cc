// The buffered exchange against scripted servers.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/client.h"
#include "kyv_core/client/connections.h"
#include "kyv_core/client/socket.h"
#include "support/errors.h"
#include "support/fixture_server.h"

namespace kyv_core::client {
namespace {

using namespace std::chrono_literals;
using kyv_test::FixtureConnection;
using kyv_test::FixtureServer;

// Answers every request with the bytes, then closes.
FixtureServer::Script answer(std::string bytes) {
  return [bytes](FixtureConnection& c) {
    c.read_request();
    c.send(bytes);
  };
}

Client client_for(const FixtureServer& s) {
  Client c;
  c.socket = s.socket();
  return c;
}

error::Error exchange_error(const Client& c, Duration deadline = 5s) {
  try {
    c.raw_bytes("GET", "/1.0", {}, {}, deadline);
  } catch (const error::Error& e) {
    return e;
  }
  ADD_FAILURE() << "the exchange succeeded";
  return error::Error::invalid("none");
}

TEST(RawExchange, WritesTheRequestByteForByte) {
  FixtureServer server(answer(kyv_test::http_response(200, "{}")));
  Client c = client_for(server).in_project("p");
  c.raw_bytes("PUT", "/1.0/instances/web", "{\"a\":1}",
              {{"Content-Type", "application/json"}, {"If-Match", "e1"}}, 5s);
  c.raw_bytes("GET", "/1.0?recursion=1", {}, {}, 5s);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0],
            "PUT /1.0/instances/web?project=p HTTP/1.1\r\nHost: incus\r\nUser-Agent: "
            "kyv/1.8.0\r\nContent-Type: application/json\r\nIf-Match: "
            "e1\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_EQ(reqs[1],
            "GET /1.0?recursion=1&project=p HTTP/1.1\r\nHost: incus\r\nUser-Agent: "
            "kyv/1.8.0\r\nContent-Length: 0\r\n\r\n");
}

TEST(RawExchange, OneBytePerReceiveGivesTheSameAnswer) {
  const std::string bytes =
      "HTTP/1.1 201 Created\r\nETag: \"one\"\r\nContent-Disposition: attachment; "
      "filename=x.tar\r\netag:  two \r\nTransfer-Encoding: chunked\r\n\r\n"
      "4;x=y\r\nabcd\r\n2\r\nef\r\n0\r\nTrailer: t\r\n\r\n";
  FixtureServer whole(answer(bytes));
  FixtureServer trickled([&](FixtureConnection& c) {
    c.read_request();
    c.trickle(bytes, 1, 1ms);
  });
  RawResponse a = client_for(whole).raw_bytes("GET", "/1.0", {}, {}, 5s);
  RawResponse b = client_for(trickled).raw_bytes("GET", "/1.0", {}, {}, 5s);
  for (const RawResponse* r : {&a, &b}) {
    EXPECT_EQ(r->status, 201);
    EXPECT_EQ(r->body, "abcdef");
    EXPECT_EQ(r->etag, "two");
    EXPECT_TRUE(r->names_file);
  }
}

TEST(RawExchange, ALengthEndsTheAnswerWithoutWaitingForTheClose) {
  FixtureServer server([](FixtureConnection& c) {
    c.read_request();
    c.send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n0123456789");
    c.pause(10s);  // keeps the connection open
  });
  auto start = std::chrono::steady_clock::now();
  RawResponse r = client_for(server).raw_bytes("GET", "/1.0", {}, {}, 5s);
  EXPECT_EQ(r.body, "01234");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(RawExchange, AnUnframedBodyRunsToTheClose) {
  FixtureServer server(
      answer("HTTP/1.1 200 OK\r\nContent-Length: 5x\r\nETag: e\r\nContent-Disposition: "
             "filename=a\r\nContent-Disposition: inline\r\n\r\nall of it"));
  RawResponse r = client_for(server).raw_bytes("GET", "/1.0", {}, {}, 5s);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "all of it");
  EXPECT_FALSE(r.etag);
  EXPECT_TRUE(r.names_file);  // the first Content-Disposition, at the close
}

TEST(RawExchange, BrokenOrCutShortAnswersAreProtocolErrors) {
  std::string many = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 65; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
  many += "Content-Length: 0\r\n\r\n";
  struct Case {
    std::string bytes;
    std::string message;
  };
  const std::string truncated = "protocol: truncated response to GET /1.0?project=p";
  const Case cases[] = {
      {many, "protocol: bad HTTP response: too many headers"},
      {"HTTP/1.1 200 OK\r\n", truncated},
      {"", truncated},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123", truncated},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", truncated},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n", truncated},
  };
  for (const auto& c : cases) {
    FixtureServer server(answer(c.bytes));
    error::Error e = exchange_error(client_for(server).in_project("p"));
    EXPECT_EQ(e.kind(), error::Kind::Protocol) << c.bytes;
    EXPECT_EQ(e.message(), c.message) << c.bytes;
  }
}

TEST(RawExchange, TheDeadlineCoversTheWholeExchange) {
  // A byte every 50ms never finishes the answer, yet no single receive
  // waits anywhere near the deadline.
  FixtureServer server([](FixtureConnection& c) {
    c.read_request();
    c.trickle("HTTP/1.1 200 OK\r\nX-Slow: " + std::string(1000, 'x'), 1, 50ms);
  });
  auto start = std::chrono::steady_clock::now();
  error::Error e = exchange_error(client_for(server), 300ms);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(e.kind(), error::Kind::RequestTimeout) << e.message();
  EXPECT_EQ(e.message(), "incusd did not answer GET /1.0 within 300ms");
  EXPECT_LT(took, 1s);
}

TEST(RawExchange, ASilentServerTimesOut) {
  FixtureServer server([](FixtureConnection& c) {
    c.read_request();
    c.pause(10s);
  });
  error::Error e = exchange_error(client_for(server).in_project("p"), 200ms);
  EXPECT_EQ(e.kind(), error::Kind::RequestTimeout);
  EXPECT_EQ(e.get<error::RequestTimeout>()->path, "/1.0?project=p");
}

TEST(RawExchange, AZeroDeadlineFailsBeforeAnythingIsSent) {
  FixtureServer server(answer(kyv_test::http_response(200, "{}")));
  error::Error e = exchange_error(client_for(server), 0s);
  EXPECT_EQ(e.kind(), error::Kind::Io);
  EXPECT_EQ(e.message(), "cannot set a 0 duration timeout");
  EXPECT_TRUE(server.requests().empty());
}

// Three GETs through copies of one client: a connection is used again only
// when its answer ended exactly where its framing said and the server did
// not say it closes.
TEST(RawExchange, AConnectionCarriesOnOnlyAfterAnExactlyFramedAnswer) {
  struct Case {
    const char* what;
    std::string answer;
    bool server_closes;  // after the answer
    std::size_t connections;
  };
  const Case cases[] = {
      {"a length", kyv_test::http_response(200, "{}"), false, 1},
      {"chunked with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n1\r\n}\r\n0\r\nX-T: 1\r\n\r\n", false, 1},
      {"HTTP/1.0 with keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\n{}", false,
       1},
      {"Connection: close", kyv_test::http_response(200, "{}", {"Connection: Close"}), true, 3},
      {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\n{}", true, 3},
      {"a body to the close", "HTTP/1.1 200 OK\r\n\r\n{}", true, 3},
      {"bytes past the length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}xx", false, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    FixtureServer server([&](FixtureConnection& c) {
      while (!c.read_request().empty()) {
        c.send(k.answer);
        if (k.server_closes) return;
      }
    });
    Client c = client_for(server);
    for (const Client& copy : {c, c.in_project("p"), c}) {
      EXPECT_EQ(copy.raw_bytes("GET", "/1.0", {}, {}, 5s).body, "{}");
    }
    EXPECT_EQ(server.connections(), k.connections);
  }
}

// Answers that end with their head, whatever length they announce: read as
// soon as the head is in, and the connection carries on (before, each waited
// for a body or the close, and so held its request until the deadline).
TEST(RawExchange, AnswersWithoutABodyEndWithTheirHead) {
  struct Case {
    const char* method;
    std::string answer;
  };
  const Case cases[] = {
      {"HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n"},
      {"GET", "HTTP/1.1 204 No Content\r\n\r\n"},
      {"GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer);
    FixtureServer server([&](FixtureConnection& c) {
      while (!c.read_request().empty()) c.send(k.answer);
    });
    Client c = client_for(server);
    for (int i = 0; i < 3; ++i) {
      auto r = c.raw_bytes(k.method, "/1.0", {}, {}, 5s);
      EXPECT_EQ(r.body, "");
    }
    EXPECT_EQ(server.connections(), 1u);
  }
}

// A kept connection the server shut while it was idle: the request goes on
// a new connection, whatever its method, since the server never read it.
TEST(RawExchange, AConnectionTheServerClosedWhileIdleIsReplaced) {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t shut = 0;
  FixtureServer server([&](FixtureConnection& c) {
    if (c.read_request().empty()) return;
    c.send(kyv_test::http_response(200, "{}"));
    c.close();
    std::lock_guard l(mu);
    ++shut;
    cv.notify_all();
  });
  Client c = client_for(server);
  std::size_t n = 0;
  for (const char* method : {"GET", "POST", "DELETE"}) {
    EXPECT_EQ(c.raw_bytes(method, "/1.0/x", "{}", {}, 5s).body, "{}") << method;
    ++n;
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, 5s, [&] { return shut >= n; }));
  }
  EXPECT_EQ(server.connections(), 3u);
  EXPECT_EQ(server.requests().size(), 3u);
}

// A kept connection that fails before any byte of its answer. Closed with
// the request unread (the peer's reset), any request goes again; closed
// after reading it, only a GET or HEAD does: the server may have acted on
// anything else.
TEST(RawExchange, TheRuleForSendingARequestAgain) {
  struct Case {
    const char* method;
    bool read_first;  // the server reads the second request before it closes
    bool again;
  };
  const Case cases[] = {
      {"GET", true, true}, {"HEAD", true, true}, {"POST", true, false}, {"PUT", true, false},
      {"GET", false, true}, {"POST", false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} {}", k.method, k.read_first ? "read" : "unread"));
    std::atomic<int> accepted{0};
    FixtureServer server([&](FixtureConnection& c) {
      const bool first = accepted++ == 0;
      while (!c.read_request().empty()) {
        c.send(kyv_test::http_response(200, "{}"));
        if (!first) continue;
        if (k.read_first) {
          c.read_request();
        } else {
          pollfd p{c.fd(), POLLIN, 0};
          ::poll(&p, 1, 5000);
        }
        return;  // closed without an answer
      }
    });
    Client c = client_for(server);
    c.raw_bytes("GET", "/1.0", {}, {}, 5s);
    if (k.again) {
      EXPECT_EQ(c.raw_bytes(k.method, "/1.0/x", {}, {}, 5s).status, 200);
      EXPECT_EQ(server.connections(), 2u);
    } else {
      error::Error e = kyv_test::error_of([&] { c.raw_bytes(k.method, "/1.0/x", {}, {}, 5s); });
      EXPECT_EQ(e.message(), fmt::format("protocol: truncated response to {} /1.0/x", k.method));
      EXPECT_EQ(server.connections(), 1u);
      // The failed connection is not kept: the next request opens another.
      EXPECT_EQ(c.raw_bytes("GET", "/1.0", {}, {}, 5s).status, 200);
      EXPECT_EQ(server.connections(), 2u);
    }
    EXPECT_EQ(server.requests().size(), k.read_first ? 3u : 2u);
  }
}

// A deadline or an interrupt ends the exchange on a kept connection as on a
// new one, and such a connection is not used again.
TEST(RawExchange, AKeptConnectionKeepsTheDeadlineAndTheInterrupt) {
  std::atomic<int> requests{0};
  FixtureServer server([&](FixtureConnection& c) {
    while (!c.read_request().empty()) {
      if (++requests == 2) {
        c.pause(10s);  // the second request is never answered
        return;
      }
      c.send(kyv_test::http_response(200, "{}"));
    }
  });
  Client c = client_for(server);
  c.raw_bytes("GET", "/1.0", {}, {}, 5s);
  error::Error e = exchange_error(c, 200ms);
  EXPECT_EQ(e.message(), "incusd did not answer GET /1.0 within 200ms");
  EXPECT_EQ(c.pool->size(), 0u);
  c.raw_bytes("GET", "/1.0", {}, {}, 5s);
  EXPECT_EQ(c.pool->size(), 1u);
  c.interrupt = std::make_shared<socket::Interrupt>();
  c.interrupt->raise();
  EXPECT_EQ(exchange_error(c).kind(), error::Kind::Io);
  EXPECT_EQ(server.requests().size(), 3u);
}

TEST(RawExchange, AMissingSocketIsAConnectError) {
  kyv_test::TempDir dir;
  Client c;
  c.socket = dir.path() / "nothing.sock";
  error::Error e = exchange_error(c);
  ASSERT_EQ(e.kind(), error::Kind::Connect);
  EXPECT_EQ(e.get<error::Connect>()->socket, c.socket.string());
  EXPECT_EQ(e.cause()->kind, error::IoKind::NotFound);
  EXPECT_EQ(e.message().rfind("cannot connect to incusd at ", 0), 0u);
}

}  // namespace
}  // namespace kyv_core::client
