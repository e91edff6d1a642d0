// The edge against a real ACME directory: pebble, trusted by caddy through
// SSL_CERT_FILE. One pebble accepts every challenge; the other really
// validates, and its name does not resolve, so it fails.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/fd.h"
#include "kyv_core/ingress/caddy/edge.h"
#include "kyv_core/ingress/config.h"
#include "pebble.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/scoped_env.h"

namespace kyv_core::ingress::caddy {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

using kyv_test::eventually;
using kyv_test::Pebble;

TEST(CaddyAcme, PebbleIssuesAndRefusesCertificates) {
  if (!fs::exists("/usr/bin/caddy") || !fs::exists("/usr/bin/pebble")) {
    GTEST_SKIP() << "caddy and pebble are not installed (scripts/install-deps)";
  }
  kyv_test::TempDir tmp;
  auto made = kyv_test::run_command(fmt::format(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=pebble "
      "-addext subjectAltName=IP:127.0.0.1 -keyout {0}/key.pem -out {0}/cert.pem 2>&1",
      tmp.path().string()));
  ASSERT_EQ(made.status, 0) << made.out;
  Pebble valid(tmp.path(), "valid", true);
  Pebble validating(tmp.path(), "validating", false);
  ASSERT_TRUE(eventually([&] { return valid.ready() && validating.ready(); }, 30s));

  kyv_test::ScopedEnv env;
  env.set("SSL_CERT_FILE", (tmp.path() / "cert.pem").string());
  const fs::path dir = tmp.path() / "ingress";
  const fs::path sock = dir / "run" / "admin.sock";
  auto issuer = [&](const Pebble& p) {
    return json{{"module", "acme"},
                {"ca", p.directory()},
                {"challenges",
                 {{"http", {{"alternate_port", kyv_test::free_port()}}},
                  {"tls-alpn", {{"alternate_port", kyv_test::free_port()}}}}}};
  };
  json doc = {
      {"admin", {{"listen", "unix/" + sock.string()}, {"config", {{"persist", false}}}}},
      {"logging",
       {{"logs", {{"default", {{"writer", {{"output", "stderr"}}}, {"encoder", {{"format", "json"}}}, {"level", "INFO"}}}}}}},
      {"storage", {{"module", "file_system"}, {"root", (dir / "caddy").string()}}},
      {"apps",
       {{"tls",
         {{"certificates", {{"automate", json::array({"ok.kyv.test", "fail.kyv.test"})}}},
          {"automation",
           {{"policies", json::array({{{"subjects", json::array({"ok.kyv.test"})},
                                       {"issuers", json::array({issuer(valid)})}},
                                      {{"subjects", json::array({"fail.kyv.test"})},
                                       {"issuers", json::array({issuer(validating)})}}})}}}}}}}};

  std::mutex mu;
  std::vector<log::LogEvent> events;
  std::vector<std::string> lines;
  EdgeOptions options;
  options.print = [&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  };
  auto edge = Edge::start("/usr/bin/caddy", dir, sock, doc, [&](const log::LogEvent& e) {
    std::lock_guard lk(mu);
    events.push_back(e);
  }, options);
  auto have = [&](auto pred) {
    std::lock_guard lk(mu);
    return std::any_of(events.begin(), events.end(), pred);
  };
  auto issued = [](const log::LogEvent& e) {
    const auto* i = std::get_if<log::Issued>(&e);
    return i && i->identifier == "ok.kyv.test";
  };
  auto failed = [](const log::LogEvent& e) {
    const auto* f = std::get_if<log::Failed>(&e);
    return f && f->identifier == "fail.kyv.test" && !f->error.empty();
  };
  EXPECT_TRUE(eventually([&] { return have(issued) && have(failed); }, 90s)) << [&] {
    std::lock_guard lk(mu);
    std::string all;
    for (const auto& l : lines) all += l;
    return all;
  }();
  EXPECT_FALSE(have([](const log::LogEvent& e) {
    const auto* i = std::get_if<log::Issued>(&e);
    return i && i->identifier == "fail.kyv.test";
  }));
  edge->shutdown();
  // Where caddy filed it is where the status looks for it.
  const std::string key = Ca::acme(valid.directory()).issuer_key();
  const fs::path crt = dir / "caddy/certificates" / key / "ok.kyv.test/ok.kyv.test.crt";
  EXPECT_TRUE(fs::is_regular_file(crt)) << crt;
}

}  // namespace
}  // namespace kyv_core::ingress::caddy
