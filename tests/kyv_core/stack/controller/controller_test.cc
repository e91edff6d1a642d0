#include "kyv_core/stack/controller/controller.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <dirent.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <stdexcept>

#include "kyv_core/error.h"
#include "kyv_core/stack/def.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_core::stack::controller {
namespace {

using nlohmann::json;

// Names of this process's threads that the controller started.
std::multiset<std::string> kyv_threads() {
  std::multiset<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(e.path() / "comm");
    std::string name;
    std::getline(in, name);
    // The balancer's relay threads are the balancer's (the test holds it),
    // started with its first route and ended with it, not the controller's.
    if (name.rfind("kyv-", 0) == 0 && name != "kyv-lb-relay") out.insert(name);
  }
  return out;
}

StackDef def_of(const std::string& org, const std::string& name, const json& services) {
  json j = {{"name", name}, {"org", org}, {"file", {{"services", services}}}, {"base_dir", "/srv"}, {"deployed_at", 1}};
  return StackDef::from_json_value(j);
}

struct Recording : Observer {
  std::mutex mu;
  std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> rotations;
  std::vector<std::vector<std::string>> changes;
  void rotation(const std::string& stack, const std::string& service,
                const std::vector<std::string>& addresses) override {
    std::lock_guard l(mu);
    rotations.emplace_back(stack, service, addresses);
  }
  void drain(const std::string&, const std::string&, const std::string&, clock::Duration) override {}
  void stacks_changed(std::vector<std::shared_ptr<const StackDef>> defs) override {
    std::lock_guard l(mu);
    std::vector<std::string> names;
    for (const auto& d : defs) names.push_back(d->name);
    changes.push_back(names);
  }
  std::vector<json> domains(const std::string&, const std::string&) override { return {}; }
};

class ControllerTest : public ::testing::Test {
 protected:
  Controller start(std::shared_ptr<Observer> observer = nullptr, std::shared_ptr<Routes> routes = nullptr) {
    client.socket = sim.socket();
    return Controller::start_with(client, Store::open(dir.path()), std::chrono::seconds(60), nullptr,
                                  std::move(observer), std::move(routes));
  }
  kyv_test::Sim sim;
  kyv_test::TempDir dir;
  kyv_core::client::Client client;
};

TEST_F(ControllerTest, EventLogKeepsTheNewestThousand) {
  auto c = start();
  for (int i = 0; i < 1001; ++i) c.note("info", "web", fmt::format("e{}", i + 1));
  struct Case {
    std::uint64_t since;
    std::size_t limit;
    std::size_t count;
    std::uint64_t first_seq;
  };
  const Case cases[] = {
      {0, 2000, 1000, 2},     // the first is gone
      {1001, 10, 0, 0},       // nothing newer than the counter
      {0, 3, 3, 999},         // only the newest
      {995, 100, 6, 996},     // after since
      {0, 0, 0, 0},           // a limit of 0
  };
  for (const auto& k : cases) {
    auto [counter, evs] = c.events(k.since, k.limit);
    EXPECT_EQ(counter, 1001u);
    ASSERT_EQ(evs.size(), k.count) << k.since << " " << k.limit;
    if (k.count == 0) continue;
    EXPECT_EQ(evs.front().seq, k.first_seq);
    EXPECT_EQ(evs.back().seq, 1001u);
    EXPECT_EQ(evs.back().message, "e1001");
    EXPECT_EQ(evs.back().to_json().dump().find("service"), std::string::npos);
  }
  EXPECT_EQ(c.resume_from(500), 500u);
  EXPECT_EQ(c.resume_from(1001), 1001u);
  EXPECT_EQ(c.resume_from(1002), 0u);
}

TEST_F(ControllerTest, ResumeFromAnEarlierRunStartsOver) {
  auto c = start();
  for (int i = 0; i < 20; ++i) c.service_event("warn", "acme/web", "api", "x");
  EXPECT_EQ(c.resume_from(500), 0u);
  auto [_, evs] = c.events(19, 10);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].to_json().dump().substr(0, 8), R"({"seq":2)");
  EXPECT_EQ(evs[0].service, "api");
  EXPECT_EQ(evs[0].level, "warn");
  EXPECT_GT(evs[0].at, 1'600'000'000'000u);
}

TEST_F(ControllerTest, LongPollQueriesEveryQuarterSecond) {
  auto c = start();
  clock::FakeClock clk;
  auto [counter, evs] = c.wait_events(0, 10, std::chrono::seconds(0), clk);
  EXPECT_TRUE(evs.empty());
  EXPECT_EQ(clk.slept(), clock::Duration(0));
  std::tie(counter, evs) = c.wait_events(0, 10, std::chrono::seconds(1), clk);
  EXPECT_TRUE(evs.empty());
  EXPECT_EQ(clk.slept(), std::chrono::milliseconds(1000));  // five queries, four sleeps
  c.note("info", "web", "hello");
  std::tie(counter, evs) = c.wait_events(0, 10, std::chrono::seconds(5), clk);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(clk.slept(), std::chrono::milliseconds(1000));
}

TEST_F(ControllerTest, SinkReplaysTheRingThenFollows) {
  auto c = start();
  for (int i = 1; i <= 10; ++i) c.note("info", "web", fmt::format("e{}", i));
  auto first = std::make_shared<std::vector<std::uint64_t>>();
  c.set_event_sink([first](const Event& e) { first->push_back(e.seq); });
  c.note("info", "web", "e11");
  ASSERT_EQ(first->size(), 11u);
  for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ((*first)[i], i + 1);
  std::vector<std::uint64_t> second;
  c.set_event_sink([&second](const Event& e) { second.push_back(e.seq); });
  c.note("info", "web", "e12");
  EXPECT_EQ(first->size(), 11u);  // the old sink is dropped
  EXPECT_EQ(first.use_count(), 1);
  EXPECT_EQ(second.size(), 12u);
}

TEST_F(ControllerTest, ResumesStoredStacksOnNamedWorkersAndStopsThemAll) {
  auto store = Store::open(dir.path());
  store.save(def_of("acme", "web", {{"app", {{"image", "nginx"}}}}));
  store.save(def_of("default", "web", {{"app", {{"image", "nginx"}}}, {"db", {{"image", "nginx"}}}}));
  auto observer = std::make_shared<Recording>();
  auto before = kyv_threads();
  auto routes = std::make_shared<Routes>();
  routes->set_route("left", *kyv_core::balance::SocketAddr::parse("127.0.0.1:0"), {});
  auto c = start(observer, routes);
  EXPECT_EQ(c.definitions().size(), 2u);
  EXPECT_EQ(c.definition("acme/web").org.str(), "acme");
  EXPECT_TRUE(kyv_core::error::Error::not_found("x").is_not_found());
  try {
    c.definition("nope");
    ADD_FAILURE();
  } catch (const error::Error& e) {
    EXPECT_TRUE(e.is_not_found());
    EXPECT_EQ(e.message(), "stack nope not found");
  }
  // A thread names itself as it starts.
  std::multiset<std::string> names;
  for (int i = 0; i < 2000 && names.size() < 5; ++i) {
    names = kyv_threads();
    for (const auto& n : before) names.erase(names.find(n));
    if (names.size() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Linux keeps 15 bytes of a thread name. The route adds no thread of its
  // own: the balancer's relay threads accept for it.
  EXPECT_EQ(names, (std::multiset<std::string>{"kyv-acme/web-ap", "kyv-metrics", "kyv-secrets", "kyv-web-app",
                                               "kyv-web-db"}));
  EXPECT_EQ(observer->changes.size(), 2u);
  c.shutdown();
  EXPECT_TRUE(routes->routes().empty());
  EXPECT_EQ(kyv_threads(), before);
}

TEST_F(ControllerTest, AStoreThatCannotBeListedFailsTheStart) {
  auto store = Store::open(dir.path());
  std::filesystem::remove_all(store.stacks_dir(org::OrgId::default_org()));
  std::ofstream(store.stacks_dir(org::OrgId::default_org())) << "not a directory";
  auto before = kyv_threads();
  EXPECT_THROW(start(), error::Error);
  EXPECT_EQ(kyv_threads(), before);
}

TEST_F(ControllerTest, AWorkerThatCannotStartIsRetriedByTheNextApply) {
  auto c = start();
  c.shutdown();  // no thread starts any more
  c.apply(std::make_shared<const StackDef>(def_of("default", "web", {{"app", {{"image", "nginx"}}}})));
  EXPECT_TRUE(c.inner()->workers.empty());
  auto [_, evs] = c.events(0, 10);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].level, "error");
  EXPECT_EQ(evs[0].service, "app");
}

TEST_F(ControllerTest, AServiceLeavingTheDefinitionEndsItsWorker) {
  auto observer = std::make_shared<Recording>();
  auto before = kyv_threads();
  auto c = start(observer);
  c.apply(std::make_shared<const StackDef>(
      def_of("default", "web", {{"app", {{"image", "nginx"}}}, {"db", {{"image", "nginx"}}}})));
  c.apply(std::make_shared<const StackDef>(def_of("default", "web", {{"app", {{"image", "nginx"}}}})));
  // The db worker ends by itself: wait on its rotation call, an empty one.
  auto db_told = [&] {
    std::lock_guard l(observer->mu);
    for (const auto& r : observer->rotations) {
      if (std::get<1>(r) == "db") return true;
    }
    return false;
  };
  while (!db_told()) std::this_thread::yield();
  {
    std::lock_guard l(observer->mu);
    for (const auto& r : observer->rotations) {
      if (std::get<1>(r) == "db") {
        EXPECT_EQ(r, std::make_tuple(std::string("web"), std::string("db"), std::vector<std::string>{}));
      }
    }
  }
  c.shutdown();
  // The secrets thread ends with the rest.
  before.erase("kyv-secrets");
  EXPECT_EQ(kyv_threads(), before);
  // A worker asks incusd only for its own service's replicas.
  for (const auto& r : sim.requests("GET", "/1.0/instances")) {
    if (r["path"] == "/1.0/instances?all-projects=true&recursion=2") continue;  // the metrics sampler's
    // Passes list with states, a leaving worker without: either way one service's.
    static const std::regex own(
        R"(/1\.0/instances\?recursion=[12]&filter=config\.user\.kyv\.stack%20eq%20web%20and%20config\.user\.kyv\.service%20eq%20\w+(&project=[\w-]+)?)");
    EXPECT_TRUE(std::regex_match(r["path"].get<std::string>(), own)) << r;
  }
}

TEST(ControllerDeathTest, AnExceptionInAThreadEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        kyv_test::TempDir dir;
        auto c = Controller::start_with(kyv_core::client::Client{}, Store::open(dir.path()),
                                        std::chrono::seconds(1), nullptr, nullptr);
        c.inner()->start_thread("kyv-boom", [] { throw std::runtime_error("boom"); });
        c.shutdown();
      },
      "kyv serve: thread kyv-boom ended by an exception: boom");
}

}  // namespace
}  // namespace kyv_core::stack::controller
