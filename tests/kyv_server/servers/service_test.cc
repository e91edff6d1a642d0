// The fleet service through the library, its agents raw TLS servers with
// certificates from the service's own CA.
#include <gtest/gtest.h>

#include <fstream>

#include "kyv_core/error.h"
#include "kyv_server/servers.h"
#include "support/fleet.h"
#include "support/local_server.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
namespace servers = kyv_server::servers;
using kyv_core::error::Error;
using kyv_core::org::OrgId;
using nlohmann::json;
using Caller = kyv_server::server::mcp::Caller;

std::string request_line(const std::string& req) { return req.substr(0, req.find("\r\n")); }
// The request must contain the blank line that ends its headers; 4 is the length of that
// separator, so the body starts right behind it.
std::string body_of(const std::string& req) { return req.substr(req.find("\r\n\r\n") + 4); }

// One call to the event sink, with the fields in the order of the sink's parameters so that
// push_back can fill them by position. The optional fields let a test tell an absent value from an
// empty one.
struct Event {
  std::optional<std::string> kind;
  std::string level, stack, service;
  std::optional<std::string> instance;
  std::string message;
};

class FleetService : public ::testing::Test {
 protected:
  void SetUp() override { fleet_ = servers::Servers::open(root_.path()); }

  // An agent answering heartbeats with `heartbeat` and every other route ok.
  kyv_test::RawTlsServer& agent(const std::string& name, json heartbeat = json{{"kyv", "1.8.0"}, {"protocol", 2}}) {
    // The handler runs after this function has returned, so it holds the heartbeat through a
    // shared pointer it owns a share of.
    auto hb = std::make_shared<json>(std::move(heartbeat));
    agents_[name] = std::make_unique<kyv_test::RawTlsServer>(
        fleet_->ca().cert_pem(), fleet_->ca().issue_server(name, "127.0.0.1"), [hb](const std::string& req) {
          // Matched as a prefix, so a query string after the path would still count as a
          // heartbeat.
          if (request_line(req).rfind("GET /internal/v1/heartbeat", 0) == 0) {
            return std::optional<std::string>(kyv_test::http_answer(200, hb->dump()));
          }
          // The tool's value sits under "result"; call() hands back just that inner object, which
          // the protocol test relies on.
          if (request_line(req).find("/api/v1/tools/") != std::string::npos) {
            return std::optional<std::string>(kyv_test::http_answer(200, R"({"result":{"ran":true}})"));
          }
          return std::optional<std::string>(kyv_test::http_answer(200, R"({"ok":true})"));
        });
    // The record can only be added now, because the port is known once the server exists.
    add(name, agents_[name]->port());
    return *agents_[name];
  }
  // Leaves ssh and vm unset, so records made here differ only in name and port. Tests that start
  // their own server with a special handler call this directly.
  void add(const std::string& name, std::uint16_t port) {
    servers::ServerRecord r;
    r.name = name;
    r.address = "127.0.0.1";
    r.port = port;
    r.fingerprint = std::string(64, '0');
    fleet_->add_record(r);
  }
  // A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
  // comparison and not as an exception.
  std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Members are destroyed in reverse order: the agents go first, then the fleet, and the directory
  // last, so it outlives the fleet that keeps its files there.
  kyv_test::TempDir root_;
  std::shared_ptr<servers::Servers> fleet_;
  std::map<std::string, std::unique_ptr<kyv_test::RawTlsServer>> agents_;
};

TEST_F(FleetService, PlacingMovingAndUnplacing) {
  const OrgId acme = OrgId::parse("acme");
  // Never placed: unplacing sends nothing and still saves.
  EXPECT_FALSE(fleet_->placement(acme));
  fleet_->place(acme, std::nullopt);
  // Shows that the save took place: an empty map is written as an empty object, where an unwritten
  // file would have read as "".
  EXPECT_EQ(slurp(root_.path() / "servers" / "placement.json"), "{}");

  auto& a = agent("a");
  auto& b = agent("b");
  fleet_->place(acme, "a");
  EXPECT_EQ(fleet_->placement(acme), "a");
  // The org had no earlier server, so a first placement costs one request, to the new holder
  // alone.
  ASSERT_EQ(a.requests().size(), 1u);
  EXPECT_EQ(request_line(a.requests()[0]), "POST /internal/v1/orgs HTTP/1.1");
  EXPECT_EQ(json::parse(body_of(a.requests()[0])), json({{"org", "acme"}, {"placed", true}}));

  // A to B: B is told first, then A is told it lost the org.
  fleet_->place(acme, "b");
  ASSERT_EQ(b.requests().size(), 1u);
  EXPECT_EQ(json::parse(body_of(b.requests()[0]))["placed"], true);
  ASSERT_EQ(a.requests().size(), 2u);
  EXPECT_EQ(json::parse(body_of(a.requests()[1])), json({{"org", "acme"}, {"placed", false}}));
  // The org has a single entry that now names b; moving replaces the entry and does not add a
  // second one.
  EXPECT_EQ(slurp(root_.path() / "servers" / "placement.json"), "{\n  \"acme\": \"b\"\n}");

  // B's link gone: the placement is dropped all the same, with one line.
  agents_.erase("b");
  ::testing::internal::CaptureStderr();
  // Unplacing has to work when the server is dead, or an org could never leave it. The failed
  // request goes to stderr and is not thrown.
  fleet_->place(acme, std::nullopt);
  const std::string err = ::testing::internal::GetCapturedStderr();
  // The compared prefix stops at the opening parenthesis, which leaves the failing step and the
  // system's error text open.
  EXPECT_EQ(err.rfind("kyv serve: server b: unplacing acme: reach server b (", 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(fleet_->placement(acme));

  // An agent that refuses leaves the placement as it was.
  EXPECT_THROW(fleet_->place(acme, "b"), Error);
  EXPECT_FALSE(fleet_->placement(acme));
  try {
    fleet_->place(acme, "nowhere");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_not_found());
    // A name without a record is told apart from an unreachable server by its error kind.
    EXPECT_EQ(e.message(), "server nowhere not found");
  }
}

TEST_F(FleetService, RemovingAServerThatHoldsOrgsIsRefused) {
  agent("s1");
  // Placed as b then a, while the refusal below names "a, b": the orgs are listed in sorted order,
  // not in order of placement.
  fleet_->place(OrgId::parse("b"), "s1");
  fleet_->place(OrgId::parse("a"), "s1");
  // Gives the server a known health, so the test can see that a refused removal keeps it and a
  // real one drops it.
  fleet_->beat("s1");
  try {
    fleet_->remove("s1");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "server s1 holds orgs (a, b); delete them first");
  }
  EXPECT_EQ(fleet_->records().size(), 1u);
  EXPECT_EQ(fleet_->health("s1").state, servers::health::State::Up);
  // Both orgs must be off before remove() goes through; it then returns the record it took out.
  fleet_->place(OrgId::parse("a"), std::nullopt);
  fleet_->place(OrgId::parse("b"), std::nullopt);
  EXPECT_EQ(fleet_->remove("s1").name, "s1");
  EXPECT_TRUE(fleet_->records().empty());
  // Health goes with the record: the name reads as Unknown again, like a server that was never
  // beaten.
  EXPECT_EQ(fleet_->health("s1").state, servers::health::State::Unknown);
  EXPECT_THROW(fleet_->remove("s1"), Error);
}

TEST_F(FleetService, RotationAgainstAnAgentThatKeepsItsOldCertificate) {
  agent("s1");
  // A copy taken before the attempt, to compare every field of the record afterwards.
  const auto before = fleet_->record("s1");
  try {
    // The agent answers the certificate request with ok but goes on serving the certificate it was
    // started with, so the failure comes from checking what it presents and not from its answer.
    fleet_->rotate_cert("s1");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("server s1: still presents "), std::string::npos) << e.message();
    EXPECT_NE(e.message().find(" after rotation"), std::string::npos);
  }
  // A failed rotation must not record the new certificate, since the agent is still presenting the
  // old one.
  EXPECT_EQ(fleet_->record("s1"), before);
  const auto reqs = agents_["s1"]->requests();
  ASSERT_FALSE(reqs.empty());
  // The new pair is the first thing sent; the check of the presented certificate can only follow
  // it.
  EXPECT_EQ(request_line(reqs[0]), "POST /internal/v1/cert HTTP/1.1");
  const json sent = json::parse(body_of(reqs[0]));
  EXPECT_NE(sent["cert"].get<std::string>().find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(sent["key"].get<std::string>().find("PRIVATE KEY"), std::string::npos);
}

TEST_F(FleetService, CallsAndViewsByTheAgentsProtocol) {
  // This heartbeat names no protocol, which is read as protocol 1 further down. The next agent
  // reports 3, one above the control plane's 2, and the last one is never beaten.
  agent("p1", json{{"kyv", "1.7.0"}});
  agent("p3", json{{"kyv", "9.0.0"}, {"protocol", 3}, {"upgrade", {{"helper", true}, {"last", {{"state", "done"}}}}}});
  agent("never");
  const Caller local{Caller::Local{0}};

  // Never answered: passes, and the view says unknown.
  EXPECT_EQ(fleet_->call("never", "stack_list", json::object(), local, std::nullopt, std::nullopt), json({{"ran", true}}));
  auto v = fleet_->view(fleet_->record("never"));
  EXPECT_EQ(v["kind"], "ssh");
  EXPECT_EQ(v["health"]["state"], "unknown");
  // An unknown protocol is null and not 0 or 1, and it counts as compatible without skew, so a
  // server is usable before its first heartbeat.
  EXPECT_EQ(v["version"]["protocol"], nullptr);
  EXPECT_EQ(v["version"]["skew"], false);
  EXPECT_EQ(v["version"]["compatible"], true);
  EXPECT_EQ(v["version"]["ssh"], true);
  EXPECT_EQ(v["version"]["control_plane"]["protocol"], 2);

  // The fleet learns an agent's protocol from its heartbeat, so the views below depend on these
  // two calls.
  fleet_->beat("p1");
  fleet_->beat("p3");
  v = fleet_->view(fleet_->record("p1"));
  EXPECT_EQ(v["version"]["protocol"], 1);
  EXPECT_EQ(v["version"]["compatible"], true);
  // None of these records sets ssh, so the change from true for the server never beaten to false
  // here comes from the heartbeat and not from the record.
  EXPECT_EQ(v["version"]["ssh"], false);
  EXPECT_EQ(v["version"]["skew"], true);
  // Not upgradable, as its heartbeat reported no upgrade helper; p3 below is, because it sent
  // "helper": true, even though its protocol is not compatible.
  EXPECT_EQ(v["version"]["upgradable"], false);
  v = fleet_->view(fleet_->record("p3"));
  EXPECT_EQ(v["version"]["compatible"], false);
  EXPECT_EQ(v["version"]["ssh"], false);
  EXPECT_EQ(v["version"]["upgradable"], true);
  EXPECT_EQ(v["version"]["last_upgrade"], json({{"state", "done"}}));
  // The agent speaks 1 and the caller asks for at least 2, so the check throws although the view
  // calls the agent compatible.
  EXPECT_THROW(fleet_->check_protocol("p1", 2), Error);

  // A protocol-3 agent gets no tool request at all.
  const auto before = agents_["p3"]->requests().size();
  try {
    fleet_->call("p3", "stack_list", json::object(), local, std::nullopt, std::nullopt);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_NE(e.message().find("newer than this control plane understands"), std::string::npos);
  }
  EXPECT_EQ(agents_["p3"]->requests().size(), before);
  // A caller that cannot be asserted.
  try {
    // Uses the server that accepted the same call from a local caller above, so the caller is the
    // only thing that can cause the refusal.
    fleet_->call("never", "stack_list", json::object(), Caller{Caller::Access{}}, std::nullopt, std::nullopt);
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::Forbidden);
    EXPECT_NE(e.message().find("cannot act on server never"), std::string::npos) << e.message();
  }

  // A dedicated VM without a helper is upgradable.
  servers::ServerRecord vm = fleet_->record("never");
  vm.name = "vm-acme";
  vm.vm = servers::store::VmRecord{OrgId::parse("acme"), "kyv-system", "vm-acme", 2, "2GiB", "20GiB"};
  fleet_->add_record(vm);
  v = fleet_->view(fleet_->record("vm-acme"));
  EXPECT_EQ(v["kind"], "vm");
  EXPECT_EQ(v["version"]["upgradable"], true);
  EXPECT_EQ(v["vm"]["cpus"], 2);
}

TEST_F(FleetService, HeartbeatsRaiseEventsOnceForThreeFailuresInARow) {
  std::vector<Event> events;
  std::mutex mu;
  // The spawner drops the bodies it is given, so no background heartbeat can add to the failure
  // counts that are checked step by step here.
  fleet_->start(
      [&](std::optional<std::string> kind, const std::string& level, const std::string& stack, const std::string& service,
          std::optional<std::string> instance, std::string message) {
        std::lock_guard lock(mu);
        events.push_back({kind, level, stack, service, instance, message});
      },
      [](const std::string&, std::function<void()>) {});  // the test beats by hand
  auto& s3 = agent("s3");
  (void)s3;
  // Two orgs, so that one outage yields three events: one for each org's stack and one for the
  // system.
  fleet_->place(OrgId::parse("acme"), "s3");
  fleet_->place(OrgId::parse("beta"), "s3");
  fleet_->beat("s3");
  EXPECT_EQ(fleet_->health("s3").state, servers::health::State::Up);
  const auto port = agents_["s3"]->port();
  agents_.erase("s3");  // the link goes
  ::testing::internal::CaptureStderr();
  fleet_->beat("s3");
  // Failures one and two are only counted; the third in a row changes the state and raises the
  // events. A single lost heartbeat therefore alarms nobody.
  EXPECT_EQ(fleet_->health("s3").failures, 1u);
  fleet_->beat("s3");
  EXPECT_EQ(fleet_->health("s3").failures, 2u);
  EXPECT_TRUE(events.empty());
  fleet_->beat("s3");
  EXPECT_EQ(fleet_->health("s3").state, servers::health::State::Unreachable);
  ASSERT_EQ(events.size(), 3u);
  // Orgs come in sorted order and the system's own stack last; the loop depends on that order.
  const std::vector<std::string> stacks = {"acme/@servers", "beta/@servers", "system/@servers"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].stack, stacks[i]);
    EXPECT_EQ(events[i].kind, "server.unreachable");
    EXPECT_EQ(events[i].level, "error");
    EXPECT_EQ(events[i].service, "s3");
    EXPECT_FALSE(events[i].instance);
    // The prefix ends before the system's error text, which may differ between hosts; the whole
    // message is printed if the check fails.
    EXPECT_EQ(events[i].message.rfind("server s3 is unreachable: reach server s3 (connect) failed: ", 0), 0u)
        << events[i].message;
  }
  fleet_->beat("s3");
  EXPECT_EQ(events.size(), 3u) << "no more while it stays down";
  // Back on the same port: one recovered set.
  agents_["s3"] = std::make_unique<kyv_test::RawTlsServer>(
      fleet_->ca().cert_pem(), fleet_->ca().issue_server("s3", "127.0.0.1"),
      [](const std::string&) { return std::optional<std::string>(kyv_test::http_answer(200, "{}")); });
  // The new server has a port of its own, so the record is stored again under the same name with
  // that port. The health must survive this, or the next beat would look like a first contact and
  // raise no recovery.
  servers::ServerRecord r = fleet_->record("s3");
  r.port = agents_["s3"]->port();
  (void)port;
  fleet_->add_record(r);
  fleet_->beat("s3");
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Three unreachable and three recovered events make six; index 5 is the last of the recovered
  // set. One good answer is enough to recover, where going down took three failures.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[5].kind, "server.recovered");
  EXPECT_EQ(events[5].level, "info");
  EXPECT_EQ(events[5].message, "server s3 answers again");
  EXPECT_NE(err.find("kyv serve: server s3 answers again\n"), std::string::npos) << err;
}

TEST_F(FleetService, MirrorsCopyPlacedOrgsEventsOnceInOrder) {
  // The agent's event log, served the way its events tool answers.
  struct Log {
    // The handler reads the log while the test thread adds to it, so each access to the fields
    // below takes this lock.
    std::mutex mu;
    std::uint64_t base = 0;  // numbering restarts from here
    std::vector<json> events;
    std::vector<json> calls;
  };
  auto log = std::make_shared<Log>();
  auto answer_events = [log](const std::string& req) -> std::optional<std::string> {
    if (request_line(req).find("/tools/events") == std::string::npos) return kyv_test::http_answer(200, R"({"ok":true})");
    const json args = json::parse(body_of(req));
    std::lock_guard lock(log->mu);
    log->calls.push_back(args);
    // Sequence numbers count from 1 above base: with base 0 and five events the newest is 5.
    const std::uint64_t newest = log->base + log->events.size();
    std::uint64_t since = args["since"].get<std::uint64_t>();
    // A position beyond the newest event comes from before a restart, so the answer starts over.
    // With since 5 and one event in the log, it serves event 1 where it would otherwise serve
    // none.
    if (since > newest) since = 0;
    json out = json::array();
    // Serves what lies after since: with since 1 and newest 5, s runs from 1 to 4 and the events
    // carry seq 2 to 5.
    for (std::uint64_t s = std::max(since, log->base); s < newest; ++s) {
      json e = log->events[s - log->base];
      e["seq"] = s + 1;
      out.push_back(e);
    }
    // With a limit of 1 the newest event is kept, not the oldest, so the asker learns where the
    // log ends.
    if (args["limit"] == 1 && out.size() > 1) out = json::array({out.back()});
    return kyv_test::http_answer(200, json{{"result", {{"seq", newest}, {"events", out}}}}.dump());
  };
  auto add_event = [log](const std::string& stack, const std::string& message) {
    std::lock_guard lock(log->mu);
    log->events.push_back({{"stack", stack}, {"service", "web"}, {"kind", "deploy"}, {"level", "info"}, {"message", message}});
  };
  // Already in the log when the mirror starts, so it must not be copied; the exact list compared
  // below would show it.
  add_event("acme/web", "before the mirror");
  agents_["m1"] = std::make_unique<kyv_test::RawTlsServer>(fleet_->ca().cert_pem(),
                                                            fleet_->ca().issue_server("m1", "127.0.0.1"), answer_events);
  add("m1", agents_["m1"]->port());
  fleet_->place(OrgId::parse("acme"), "m1");
  // Set before start() so the mirror runs with them: it asks without waiting, and the test does
  // not sit through long polls.
  fleet_->timing.mirror_wait_seconds = 0;
  fleet_->timing.mirror_retry = std::chrono::milliseconds(50);

  std::mutex mu;
  std::vector<Event> copied;
  std::vector<std::thread> threads;
  fleet_->start(
      [&](std::optional<std::string> kind, const std::string& level, const std::string& stack, const std::string& service,
          std::optional<std::string> instance, std::string message) {
        std::lock_guard lock(mu);
        copied.push_back({kind, level, stack, service, instance, message});
      },
      [&](const std::string& name, std::function<void()> body) {
        // Only mirror bodies get a thread; others, such as heartbeats, are dropped. The threads
        // are kept so that they can be joined before the locals they use go away.
        if (name.rfind("kyv-mirror-", 0) == 0) threads.emplace_back(std::move(body));
      });
  ASSERT_EQ(threads.size(), 1u);
  auto calls = [&] {
    std::lock_guard lock(log->mu);
    return log->calls.size();
  };
  // The mirror must have found the end of the log before more events are added, or they could pass
  // for old ones and be skipped.
  ASSERT_TRUE(kyv_test::eventually([&] { return calls() >= 2; }, std::chrono::seconds(20)));
  add_event("acme/web", "one");
  // Two events that must be passed over: the first belongs to an org not placed on this server,
  // the second has a stack name with no org part.
  add_event("other/web", "not placed here");
  add_event("bare", "no org");
  add_event("acme/db", "two");
  auto copied_messages = [&] {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : copied) out.push_back(e.message);
    return out;
  };
  ASSERT_TRUE(kyv_test::eventually([&] { return copied_messages().size() >= 2; }, std::chrono::seconds(20)));
  // Two more calls after the copies have arrived give a repeated or wrongly copied event time to
  // show up before the exact comparison.
  const auto seen = calls();
  ASSERT_TRUE(kyv_test::eventually([&] { return calls() >= seen + 2; }, std::chrono::seconds(20)));
  EXPECT_EQ(copied_messages(), (std::vector<std::string>{"one", "two"}));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(copied[0].stack, "acme/web");
    EXPECT_EQ(copied[0].kind, "deploy");
  }

  // The agent restarts: its numbering begins again below the mirror's.
  {
    // The mirror has reached 5 by now; after the clear and the next event the newest is 1, so it
    // has to notice that its position is too high.
    std::lock_guard lock(log->mu);
    log->events.clear();
    log->base = 0;
  }
  add_event("acme/web", "after the restart");
  ASSERT_TRUE(kyv_test::eventually([&] { return copied_messages().size() >= 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(copied_messages().back(), "after the restart");

  // Removing the server ends its mirror within one call.
  fleet_->place(OrgId::parse("acme"), std::nullopt);
  // The org had to be unplaced first, since remove() refuses a server that still holds one.
  fleet_->remove("m1");
  ASSERT_TRUE(kyv_test::eventually([&] { return !fleet_->mirror_running("m1"); }, std::chrono::seconds(20)));
  // The threads write to locals of this test through references, so they must have ended before it
  // returns; the wait above makes sure the join does not hang.
  for (auto& t : threads) t.join();
  EXPECT_EQ(copied_messages().size(), 3u);
}

TEST_F(FleetService, StopEndsAMirrorInsideItsLongPollAndAnUnansweredHeartbeat) {
  agents_["h"] = std::make_unique<kyv_test::RawTlsServer>(
      fleet_->ca().cert_pem(), fleet_->ca().issue_server("h", "127.0.0.1"),
      [](const std::string& req) -> std::optional<std::string> {
        // Heartbeats are never answered either.
        if (request_line(req).find("/tools/events") == std::string::npos) return std::nullopt;
        // The first ask carries no wait and is answered, so the mirror goes on to its long poll;
        // an absent "wait" counts as 0 here.
        if (json::parse(body_of(req)).value("wait", 0) == 0) {
          return kyv_test::http_answer(200, R"({"result":{"seq":0,"events":[]}})");
        }
        return std::nullopt;  // holds the long poll
      });
  add("h", agents_["h"]->port());
  std::vector<std::thread> threads;
  // Every body gets a thread this time, heartbeats included, and the sink ignores what it is
  // given.
  fleet_->start([](auto&&...) {}, [&](const std::string&, std::function<void()> body) { threads.emplace_back(std::move(body)); });
  auto polls = [&] {
    std::size_t n = 0;
    // Adds 1 for each match, as the comparison turns into 0 or 1. Only long polls contain this
    // text, so the first ask is not counted.
    for (const auto& r : agents_["h"]->requests()) n += r.find("\"wait\":25") != std::string::npos;
    return n;
  };
  auto beats = [&] {
    std::size_t n = 0;
    for (const auto& r : agents_["h"]->requests()) n += r.rfind("GET /internal/v1/heartbeat", 0) == 0;
    return n;
  };
  // Both kinds of request must be hanging before stop() is called, or the test could pass without
  // interrupting anything.
  ASSERT_TRUE(kyv_test::eventually([&] { return polls() >= 1 && beats() >= 1; }, std::chrono::seconds(20)));
  const auto began = std::chrono::steady_clock::now();
  fleet_->stop();
  for (auto& t : threads) t.join();
  // The poll asks to wait 25 seconds, so ending within 2 shows that stop() cuts the requests short
  // and does not sit them out. The joins are part of the measured time.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(2));
  EXPECT_FALSE(fleet_->mirror_running("h"));
}

// Not built on the fixture, because it needs to control when the fleet is opened and closed.
TEST(FleetOpen, AMissingCaKeyWithRecordedServersRefuses) {
  kyv_test::TempDir root;
  {
    // Opening creates the CA key and adding the record saves it; the scope then lets go of this
    // fleet before the key is removed and the root opened again.
    auto fleet = servers::Servers::open(root.path());
    servers::ServerRecord r;
    r.name = "s1";
    r.address = "10.0.0.1";
    fleet->add_record(r);
  }
  const fs::path key = root.path() / "servers" / "pki" / "ca.key";
  fs::remove(key);
  try {
    servers::Servers::open(root.path());
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), fmt::format("servers TLS: {}: missing while the fleet records 1 server(s); restore "
                                       "it (a new CA would cut every agent off)",
                                       key.string()));
  }
  // The refused open must not leave a new key behind, or the next open would find one and carry on
  // with a CA the agents do not know.
  EXPECT_FALSE(fs::exists(key));
  // Without this file no server is recorded, so there are no agents that a new CA could cut off.
  fs::remove(root.path() / "servers" / "servers.json");
  EXPECT_NO_THROW(servers::Servers::open(root.path()));
  EXPECT_TRUE(fs::exists(key)) << "an empty fleet gets its new CA";
}

}  // namespace
