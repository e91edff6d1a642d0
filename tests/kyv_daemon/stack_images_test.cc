// The image checks of a deploy with a scripted lookup: order, joining,
// which services are looked up, faults of the lookup, and the bound on
// lookups running at once.
#include "kyv_daemon/stack_deploy/stack_images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/errors.h"

namespace kyv_daemon::daemon::stack_deploy::stack_images {
namespace {

using kyv_core::image_check::ImageProbe;
using kyv_core::stack::StackDef;
using nlohmann::json;

StackDef def_of(const std::map<std::string, std::string>& images) {
  json services = json::object();
  for (const auto& [s, i] : images) services[s] = {{"image", i}};
  return StackDef::from_json_value({{"name", "web"}, {"file", {{"services", services}}}, {"base_dir", "/srv"}, {"deployed_at", 1}});
}

// docker:NAME images: "missing*" are not on the registry, "offline*"
// cannot be checked, "boom*" makes the lookup throw, the rest exist.
ImageProbe scripted(std::string_view image) {
  if (image.find("missing") != std::string_view::npos) return ImageProbe::missing("manifest unknown");
  if (image.find("offline") != std::string_view::npos) return ImageProbe::unchecked("connection refused");
  if (image.find("boom") != std::string_view::npos) throw std::runtime_error("lookup crashed");
  return ImageProbe::found();
}

TEST(StackImages, OutcomesInServiceOrder) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> next;
    std::optional<std::map<std::string, std::string>> current;
    std::string outcome;  // warnings joined with " | ", or "error: " and the refusal
  };
  const std::vector<Case> cases = {
      {"all found", {{"a", "docker:nginx:1"}, {"b", "docker:redis:7"}}, std::nullopt, ""},
      {"one warning", {{"a", "docker:offline/x"}, {"b", "docker:nginx:1"}}, std::nullopt, "service a: "},
      {"two refusals in name order", {{"b", "docker:missing/two"}, {"a", "docker:missing/one"}}, std::nullopt,
       "error: service a: "},
      {"a refusal drops the warnings", {{"a", "docker:offline/x"}, {"b", "docker:missing/y"}}, std::nullopt,
       "error: service b: "},
      {"unchanged services are skipped", {{"a", "docker:missing/x"}}, std::map<std::string, std::string>{{"a", "docker:missing/x"}},
       ""},
      {"a renamed service is checked again", {{"b", "docker:missing/x"}},
       std::map<std::string, std::string>{{"a", "docker:missing/x"}}, "error: service b: "},
      {"a throwing lookup is that service's error", {{"a", "docker:boom/x"}}, std::nullopt,
       "error: service a: image check failed: lookup crashed"},
  };
  for (const auto& c : cases) {
    auto next = def_of(c.next);
    std::optional<StackDef> current;
    if (c.current) current = def_of(*c.current);
    std::string got;
    try {
      for (const auto& w : check_with(next, current ? &*current : nullptr, scripted)) {
        if (!got.empty()) got += " | ";
        got += w;
      }
    } catch (const kyv_core::error::Error& e) {
      EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid) << c.what;
      got = "error: " + e.message();
    }
    EXPECT_TRUE(got.starts_with(c.outcome) && (c.outcome.empty() == got.empty())) << c.what << ": " << got;
  }
  // Both refusals, joined in service-name order.
  std::string both = kyv_test::message_of(
      [] { check_with(def_of({{"b", "docker:missing/two"}, {"a", "docker:missing/one"}}), nullptr, scripted); });
  auto semi = both.find("; service b: ");
  EXPECT_TRUE(both.starts_with("service a: ") && semi != std::string::npos) << both;
  EXPECT_NE(both.substr(0, semi).find("missing/one"), std::string::npos);
}

TEST(StackImages, OrderHoldsWhenALaterLookupAnswersFirst) {
  std::mutex m;
  std::condition_variable cv;
  bool second_done = false;
  auto lookup = [&](std::string_view image) {
    std::unique_lock lk(m);
    if (image.find("first") != std::string_view::npos) {
      cv.wait(lk, [&] { return second_done; });
      return ImageProbe::unchecked("slow");
    }
    second_done = true;
    cv.notify_all();
    return ImageProbe::unchecked("fast");
  };
  auto w = check_with(def_of({{"a", "docker:first/x"}, {"b", "docker:second/x"}}), nullptr, lookup);
  ASSERT_EQ(w.size(), 2U);
  EXPECT_TRUE(w[0].starts_with("service a: ")) << w[0];
  EXPECT_TRUE(w[1].starts_with("service b: ")) << w[1];
}

TEST(StackImages, AtMostEightLookupsAtOnce) {
  std::map<std::string, std::string> images;
  for (int i = 0; i < 20; ++i) images[fmt::format("s{:02}", i)] = fmt::format("docker:img/n{}", i);
  std::mutex m;
  std::condition_variable cv;
  int running = 0, most = 0, finished = 0;
  bool release = false;
  auto lookup = [&](std::string_view) {
    std::unique_lock lk(m);
    ++running;
    most = std::max(most, running);
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    --running;
    ++finished;
    return ImageProbe::found();
  };
  std::vector<std::string> warnings{"not run"};
  std::thread checker([&] { warnings = check_with(def_of(images), nullptr, lookup); });
  {
    // Every lookup blocks: once eight run, no ninth may start.
    std::unique_lock lk(m);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return running == static_cast<int>(kMaxLookups); }));
    release = true;
    cv.notify_all();
  }
  checker.join();
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(most, static_cast<int>(kMaxLookups));
  EXPECT_EQ(finished, 20);
}

}  // namespace
}  // namespace kyv_daemon::daemon::stack_deploy::stack_images
