// The TLS listener with client-certificate verification, against openssl's
// own client.
#include <openssl/ssl.h>

#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "kyv_server/server/listen.h"
#include "server_support.h"
#include "support/paths.h"

namespace {

using namespace kyv_server_test;
namespace fs = std::filesystem;

struct Pki {
  kyv_test::TempDir dir;
  fs::path at(const std::string& name) const { return dir.path() / name; }

  Pki() {
    // Two authorities; the server's certificates and a client's from the
    // first, a stranger's from the second.
    const std::string d = dir.path().string();
    auto sh = [&](const std::string& cmd) {
      auto r = kyv_test::run_command(fmt::format("cd {} && {} 2>&1", d, cmd));
      ASSERT_EQ(r.status, 0) << cmd << ": " << r.out;
    };
    const char* ec = "-newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes";
    for (const char* ca : {"ca", "other"}) {
      sh(fmt::format("openssl req -x509 {} -keyout {}.key -out {}.crt -days 2 -subj /CN={}", ec, ca, ca, ca));
    }
    auto issue = [&](const std::string& name, const std::string& ca, const std::string& ext) {
      sh(fmt::format("openssl req {} -keyout {}.key -out {}.csr -subj /CN={}", ec, name, name, name));
      sh(fmt::format("openssl x509 -req -in {}.csr -CA {}.crt -CAkey {}.key -CAcreateserial -out {}.crt -days 2 {}",
                     name, ca, ca, name, ext));
    };
    std::ofstream(at("server.ext")) << "subjectAltName=IP:127.0.0.1\n";
    issue("one", "ca", "-extfile server.ext");
    issue("two", "ca", "-extfile server.ext");
    issue("client", "ca", "");
    issue("stranger", "other", "");
  }

  conn::TlsConfig config(const std::string& server) const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_file(ctx, at(server + ".crt").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx, at(server + ".key").c_str(), SSL_FILETYPE_PEM), 1);
    EXPECT_EQ(SSL_CTX_load_verify_locations(ctx, at("ca.crt").c_str(), nullptr), 1);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    return conn::TlsConfig(ctx, SSL_CTX_free);
  }

  // openssl s_client sending one request; its output.
  std::string ask(int port, const std::string& client) const {
    std::string cert = client.empty() ? "" : fmt::format("-cert {0}.crt -key {0}.key", at(client).string());
    auto r = kyv_test::run_command(fmt::format(
        "printf 'GET /x HTTP/1.1\\r\\n\\r\\n' | openssl s_client -connect 127.0.0.1:{} -CAfile {} {} -ign_eof 2>&1",
        port, at("ca.crt").string(), cert));
    return r.out;
  }
};

conn::Limits short_limits() {
  conn::Limits l;
  l.read_timeout = std::chrono::milliseconds(1500);
  l.write_timeout = std::chrono::milliseconds(1500);
  l.handshake_timeout = std::chrono::milliseconds(1500);
  return l;
}

std::size_t count(const std::string& s, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

TEST(TlsListener, ClientCertificatesAndReplacedConfiguration) {
  Pki pki;
  auto holder = std::make_shared<listen::TlsConfigHolder>(pki.config("one"));
  Served served(listen::HttpListener::bind_tls("127.0.0.1:0", holder),
                handler_of([](const http::Request&) { return http::Response::text(200, "over tls"); }),
                short_limits());
  std::string out = pki.ask(served.port(), "client");
  EXPECT_NE(out.find("HTTP/1.1 200 OK"), std::string::npos) << out;
  EXPECT_NE(out.find("over tls"), std::string::npos);
  EXPECT_NE(out.find("CN = one"), std::string::npos);

  for (const char* who : {"", "stranger"}) {
    ::testing::internal::CaptureStderr();
    out = pki.ask(served.port(), who);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out.find("HTTP/1.1"), std::string::npos) << who;
    EXPECT_EQ(count(err, "kyv serve: TLS handshake from 127.0.0.1:"), 1u) << who << ": " << err;
    EXPECT_EQ(count(err, "\n"), 1u) << err;
  }

  // A renewed certificate serves the connections accepted after it.
  holder->replace(pki.config("two"));
  out = pki.ask(served.port(), "client");
  EXPECT_NE(out.find("CN = two"), std::string::npos) << out;
  EXPECT_NE(out.find("over tls"), std::string::npos);
}

TEST(TlsListener, ATrickledHelloIsClosedAtTheDeadline) {
  Pki pki;
  auto holder = std::make_shared<listen::TlsConfigHolder>(pki.config("one"));
  Served served(listen::HttpListener::bind_tls("127.0.0.1:0", holder),
                handler_of([](const http::Request&) { return http::Response::text(200, "ok"); }), short_limits());
  ::testing::internal::CaptureStderr();
  auto s = connect_tcp(served.port());
  std::atomic<bool> closed{false};
  // A byte every 200 ms: each read is in time, the handshake as a whole is not.
  std::thread trickle([&] {
    const std::string hello = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03" + std::string(200, 'r');
    for (char c : hello) {
      if (closed || ::send(s.get(), &c, 1, MSG_NOSIGNAL) != 1) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  EXPECT_EQ(read_to_close(s.get()), "");
  closed = true;
  trickle.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("kyv serve: TLS handshake from 127.0.0.1:"), std::string::npos);
  EXPECT_NE(err.find(": handshake timed out\n"), std::string::npos) << err;
}

TEST(TlsListener, OverTheCapIsClosedWithoutAHandshake) {
  Pki pki;
  auto holder = std::make_shared<listen::TlsConfigHolder>(pki.config("one"));
  conn::Limits limits = short_limits();
  limits.read_timeout = std::chrono::seconds(20);
  limits.handshake_timeout = std::chrono::seconds(20);
  limits.max_connections = 1;
  Served served(listen::HttpListener::bind_tls("127.0.0.1:0", holder),
                handler_of([](const http::Request&) { return http::Response::text(200, "ok"); }), limits);
  auto first = connect_tcp(served.port());
  while (served.server().live.load() < 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::string out = pki.ask(served.port(), "client");
  EXPECT_EQ(out.find("HTTP/1.1"), std::string::npos);
  EXPECT_EQ(out.find("CN = one"), std::string::npos) << out;
  ::shutdown(first.get(), SHUT_RDWR);
}

}  // namespace
