/*
 * Checks how a request arriving over the tailnet is tied to a login or tag, and who is then
 * admitted. The early tests cover the text rules for host names, addresses and allow lists.
 * Identification is tested with a substitute lookup and a fake clock, so that cache times are
 * exact. The last tests run the real lookup, first against a local API socket in a private mount
 * namespace and then through a tailscale script on PATH, the fallback when no socket gives an
 * answer.
 */
#include "kyv_server/server/tailnet.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/clock.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace {

using namespace kyv_server::server::tailnet;
namespace http = kyv_server::server::http;
namespace fs = std::filesystem;

// A colon in the text selects IPv6. The length handed over is that of the family's own structure,
// not of the larger zeroed storage it sits in.
http::SocketAddr addr_of(const std::string& ip, int port) {
  sockaddr_storage ss{};
  if (ip.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr);
    return http::SocketAddr::of(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in6));
  }
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a->sin_addr);
  return http::SocketAddr::of(reinterpret_cast<sockaddr*>(&ss), sizeof(sockaddr_in));
}

// An empty host means no Host header at all. The name is in capitals, so a request that gets
// identified had its header found in that spelling.
http::Request from(const std::string& ip, const std::string& host) {
  http::Request r;
  r.peer = http::TcpPeer{addr_of(ip, 40000)};
  if (!host.empty()) r.headers.emplace_back("HOST", host);
  return r;
}

// Surrounding blanks, a port and trailing dots are removed and letters are lowered. Only digits or
// nothing after the colon count as a port, so "box:http" stays whole. A bare IPv6 address gets
// brackets, which keeps its last group from being mistaken for a port.
TEST(Tailnet, HostOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {" Box.Tail.ts.net.:8092 ", "box.tail.ts.net"},
      {"box.:", "box"},
      {"[FD7A::1]:80", "[fd7a::1]"},
      {"[fd7a::1", "[fd7a::1"},
      {"fd7a:115c::1", "[fd7a:115c::1]"},
      {"box:http", "box:http"},
      {"...", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(host_only(in), out) << in;
}

TEST(Tailnet, Addresses) {
  const std::pair<const char*, bool> cases[] = {
      {"100.64.0.1", true},     {"100.127.255.255", true}, {"100.128.0.1", false}, {"100.63.255.255", false},
      {"::ffff:100.64.0.1", true}, {"fd7a:115c:a1e0::1", true}, {"fd7a:115c:a1e1::1", false},
      {"127.0.0.1", false},     {"not an ip", false},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(is_tailnet_ip(std::string_view(ip)), want) << ip;
}

TEST(Tailnet, AllowLists) {
  // Entries are split at commas, trimmed and lowered, and empty ones are skipped, though a list
  // with nothing left is an error. The prefix must already be in lower case: "tag:CI" is taken but
  // "TAG:ci" is refused.
  auto l = AllowList::parse(" Ada@Example.com ,tag:CI,, ");
  EXPECT_EQ(l.logins, std::vector<std::string>{"ada@example.com"});
  EXPECT_EQ(l.tags, std::vector<std::string>{"tag:ci"});
  const std::pair<const char*, const char*> bad[] = {
      {"TAG:ci", "--superadmin-tailnet: \"TAG:ci\" is neither a login name (alice@example.com) nor a tag (tag:name)"},
      {"tag:", "--superadmin-tailnet: bad tag \"tag:\""},
      {"tag:a.b", "--superadmin-tailnet: bad tag \"tag:a.b\""},
      {"a b@c", "--superadmin-tailnet: \"a b@c\" is neither a login name (alice@example.com) nor a tag (tag:name)"},
      {",,", "--superadmin-tailnet needs at least one login name or tag"},
  };
  for (const auto& [text, msg] : bad) EXPECT_EQ(kyv_test::message_of([&] { AllowList::parse(text); }), msg);
  EXPECT_TRUE(l.admits({"ADA@example.com", "", {}}));
  EXPECT_FALSE(l.admits({"ada@example.com", "", {"tag:web"}}));  // tagged: the login does not count
  // One matching tag is enough, and both logins and tags are compared without regard to case.
  EXPECT_TRUE(l.admits({"x", "", {"tag:web", "TAG:CI"}}));
  EXPECT_FALSE(AllowList::parse("tag:ci").admits({"ada@example.com", "", {}}));
}

TEST(Tailnet, IdentifyCachesAnswersAndFailures) {
  kyv_core::clock::FakeClock clock;
  int calls = 0;
  bool up = true;
  // The lookup counts its calls and returns the peer's address as the node name, so the test can
  // tell a cached answer from a new one. The host list has duplicates and an empty entry on
  // purpose; after normalising, two names remain.
  Tailnet t(
      AllowList::parse("ada@example.com"),
      [&](const http::SocketAddr& a) -> std::expected<Whois, std::string> {
        ++calls;
        if (!up) return std::unexpected(std::string("tailscaled is down"));
        return Whois{"ada@example.com", a.ip(), {}};
      },
      {"Box", "box", "BOX:80", "", "box.tail.ts.net"}, clock);
  EXPECT_EQ(t.hosts(), (std::vector<std::string>{"box", "box.tail.ts.net"}));
  // Neither a loopback peer nor a request without a TCP peer is looked up. The wrong Host that
  // follows is also turned away before the lookup, hence the count of 0.
  EXPECT_FALSE(t.identify(from("127.0.0.1", "box")));
  http::Request unix_req;
  EXPECT_FALSE(t.identify(unix_req));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(t.identify(from("100.64.0.2", "elsewhere")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kyv serve: tailnet peer 100.64.0.2:40000 sent Host \"elsewhere\", not one of this server's names; not "
            "identified\n");
  EXPECT_EQ(calls, 0);
  auto w = t.identify(from("100.64.0.2", "BOX.tail.ts.net.:8092"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->node, "100.64.0.2");
  // Reused for 60 s even when tailscaled has gone.
  up = false;
  clock.advance(std::chrono::seconds(59));
  EXPECT_TRUE(t.identify(from("100.64.0.2", "box")));
  EXPECT_EQ(calls, 1);
  // This reaches exactly 60 s, at which point the answer has expired. Both peers are now looked
  // up, taking the count from 1 to 3, but the outage is reported only once.
  clock.advance(std::chrono::seconds(1));
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(t.identify(from("100.64.0.2", "box")));
  EXPECT_FALSE(t.identify(from("100.64.0.5", "box")));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kyv serve: tailnet identities are unavailable until tailscaled answers: tailscaled is down\n");
  EXPECT_EQ(calls, 3);
  // A failure is remembered for 5 s.
  up = true;
  clock.advance(std::chrono::seconds(4));
  EXPECT_FALSE(t.identify(from("100.64.0.2", "box")));
  EXPECT_EQ(calls, 3);
  // At 4 s the failure was still in force without a new call; at exactly 5 s the lookup runs
  // again, the fourth call, and succeeds.
  clock.advance(std::chrono::seconds(1));
  EXPECT_TRUE(t.identify(from("100.64.0.2", "box")));
  EXPECT_EQ(calls, 4);
}

TEST(Tailnet, ParseWhois) {
  // The Name is a number, so ComputedName is used with its trailing dots removed. The tag that is
  // not a string is skipped and the other lowered, while the login keeps its case.
  auto w = parse_whois(nlohmann::json::parse(
      R"({"UserProfile":{"LoginName":"Ada@x"},"Node":{"Name":7,"ComputedName":"ci..","Tags":["tag:A",1]}})"));
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, (Whois{"Ada@x", "ci", {"tag:a"}}));
  EXPECT_EQ(parse_whois(nlohmann::json::parse(R"({"UserProfile":{"LoginName":""}})")).error(),
            "whois: no UserProfile.LoginName");
}

// tailscaled's socket exists only in a mount namespace of this one thread,
// over /run/tailscale; python serves the local API on it.
TEST(Tailnet, LocalApiInAPrivateMountNamespace) {
  std::vector<std::string> problems;
  std::optional<Whois> ada, tagged;
  std::string refused, no_login;
  std::vector<std::string> names;
  // The namespace belongs to this thread, so the rest of the test process never sees the mount.
  // Problems and results are collected in outer variables and checked after the join.
  std::thread([&] {
    // Making the mounts private must come before the tmpfs is mounted, or that mount could
    // propagate out of the namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      problems.push_back("no mount namespace");
      return;
    }
    fs::create_directories("/run/tailscale");
    if (::mount("tmpfs", "/run/tailscale", "tmpfs", 0, "mode=0755") != 0) {
      problems.push_back("cannot mount /run/tailscale");
      return;
    }
    // The server runs in the background with its process id saved for the kill below. The loop
    // waits for the ready file for up to 200 times 0.05 s, about 10 s.
    auto r = kyv_test::run_command(fmt::format(
        "{} {}/tests/kyv_server/fake_tailscaled.py /run/tailscale/tailscaled.sock /run/tailscale/ready "
        ">/dev/null 2>&1 & echo $! > /run/tailscale/pid; for i in $(seq 200); do [ -e /run/tailscale/ready ] && exit 0; sleep 0.05; done; exit 1",
        kyv_test::python().string(), kyv_test::source_dir().string()));
    if (r.status != 0) {
      problems.push_back("fake tailscaled did not start");
      return;
    }
    auto fetch = system_fetcher();
    if (auto w = fetch(addr_of("100.64.0.2", 41641))) ada = *w;
    if (auto w = fetch(addr_of("100.64.0.3", 41641))) tagged = *w;
    refused = fetch(addr_of("100.64.0.9", 1)).error();
    no_login = fetch(addr_of("100.64.0.4", 1)).error();
    names = self_names();
    kyv_test::run_command("kill $(cat /run/tailscale/pid)");
    ::umount2("/run/tailscale", MNT_DETACH);
  }).join();
  ASSERT_TRUE(problems.empty()) << problems.front();
  EXPECT_EQ(ada, (Whois{"Ada@Example.com", "laptop.tail.ts.net", {}}));
  EXPECT_EQ(tagged, (Whois{"tagged-devices", "ci", {"tag:ci"}}));
  // The error lists each attempt in order: two socket paths, then the command. The colon before
  // the port is percent-encoded in the query, and 200 characters of each reply body are quoted.
  EXPECT_EQ(refused, fmt::format("/var/run/tailscale/tailscaled.sock: LocalAPI /localapi/v0/whois?addr=100.64.0.9%3A1 "
                                 "answered 403: {}; /run/tailscale/tailscaled.sock: LocalAPI "
                                 "/localapi/v0/whois?addr=100.64.0.9%3A1 answered 403: {}; "
                                 "/Applications/Tailscale.app/Contents/MacOS/Tailscale: No such file or directory",
                                 std::string(200, 'x'), std::string(200, 'x')))
      << refused;
  EXPECT_EQ(no_login, "whois: no UserProfile.LoginName");
  // The repeated "box" is not removed here; Tailnet drops duplicates when it is built, as hosts()
  // shows above.
  EXPECT_EQ(names, (std::vector<std::string>{"box", "box.tail.ts.net", "box"}));
}

TEST(Tailnet, TheCommandWhenNoSocketAnswers) {
  kyv_test::TempDir dir;
  kyv_test::ScopedEnv env;
  const fs::path bin = dir.path() / "tailscale";
  // Overwrites the same script for each step, so the steps depend on their order.
  auto script = [&](const std::string& body) {
    std::ofstream(bin) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(bin, fs::perms::owner_all);
  };
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
  script(R"(echo '{"UserProfile":{"LoginName":"ada@x"},"Node":{"Name":"n."}}')");
  auto w = system_fetcher()(addr_of("100.64.0.2", 5));
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(w->login, "ada@x");
  // For a command that fails, the reason is what it wrote on standard error, after the command
  // line as it was run.
  script("echo 'not logged in' >&2; exit 1");
  EXPECT_EQ(localapi_or_cli("/x", "whois", "--json", "a").error(), "tailscale whois --json a: not logged in");
  script("echo nope");
  EXPECT_TRUE(localapi_or_cli("/x", "whois", "--json", "a").error().starts_with("tailscale: ")) ;
  // With no tailscale on PATH the fixed application path is tried last, and its error is the one
  // reported.
  env.set("PATH", (dir.path() / "none").string());
  EXPECT_EQ(localapi_or_cli("/x", "whois", "--json", "a").error(),
            "/Applications/Tailscale.app/Contents/MacOS/Tailscale: No such file or directory");
  env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
  // PATH is set back first so that both the script and sleep are found. With exec the sleep
  // replaces the shell, so the process being timed is the sleep itself and no child is left behind
  // when it is stopped.
  script("exec sleep 30");
  EXPECT_EQ(localapi_or_cli("/x", "status", "--json", "--peers=false").error(),
            "tailscale status --json --peers=false: timed out");
}

}  // namespace
