// `kyv app ls` over 100 apps and `kyv app deployments web` over 100
// deployments, whole runs against one kyv serve on the simulator, each
// beside the peer that prints the same rows: curl of the same MCP call on
// the daemon's socket piped through jq -r and column -t. Also the
// follower's lag: from the deployment record turning final to `kyv app
// deploy web` exiting.
//
// The apps are made through app_create, several at a time. The web app is
// deployed once for real; its 99 older deployments are that record again
// under other ids, written by the apps library where the daemon keeps and
// reads them (a real deploy takes seconds, and the daemon keeps only 30
// past records after each queueing).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_apps/apps/records.h"
#include "support/cli.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
namespace apps = kyv_apps::apps;

constexpr int kApps = 100;
constexpr int kDeployments = 100;

struct Last {
  std::uint64_t id = 0;
  std::string status;
};

Last last_deployment(const kyv_bench::CliDaemon& d) {
  json a = d.call("app_deployments", {{"name", "web"}, {"limit", 1}});
  const json list = a.is_object() ? a.value("deployments", json::array()) : json::array();
  if (!list.is_array() || list.empty()) return {};
  return {list[0].value("id", std::uint64_t{0}), list[0].value("status", "")};
}

bool final_status(const std::string& s) {
  return s == "done" || s == "failed" || s == "cancelled" || s == "superseded";
}

// Waits for deployment `id` to end; its status ("" when it did not in time).
std::string wait_final(const kyv_bench::CliDaemon& d, std::uint64_t id, std::chrono::milliseconds every) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    Last l = last_deployment(d);
    if (l.id == id && final_status(l.status)) return l.status;
    std::this_thread::sleep_for(every);
  }
  return "";
}

std::string set_up(const kyv_bench::CliDaemon& d) {
  if (!d.error.empty()) return d.error;
  d.call("project_create", {{"name", "shop"}, {"environments", {"production"}}});
  std::atomic<int> failed{0};
  kyv_bench::in_parallel(kApps, 8, [&](int i) {
    json a = d.call("app_create",
                    {{"name", fmt::format("app{:03}", i)}, {"project", "shop"}, {"source", {{"image", "base"}}}});
    if (!a.is_object() || !a.contains("app")) ++failed;
  });
  if (failed) return fmt::format("{} app_create calls failed", failed.load());
  d.call("app_create", {{"name", "web"}, {"project", "shop"}, {"source", {{"image", "base"}}}});
  json q = d.call("app_deploy", {{"name", "web"}});
  std::uint64_t first = q.is_object() && q.contains("deployment") ? q["deployment"].value("id", std::uint64_t{0}) : 0;
  if (wait_final(d, first, std::chrono::milliseconds(20)) != "done") return "the first deployment did not end done";

  const fs::path dir = apps::Apps::app_dir(d.serve.state, kyv_core::org::OrgId::default_org(), "web") / "deployments";
  std::ifstream in(dir / fmt::format("{}.json", first));
  std::stringstream text;
  text << in.rdbuf();
  apps::Deployment real = apps::Deployment::from_text(text.str());
  for (int i = 1; i < kDeployments; ++i) {
    apps::Deployment c = real;
    c.id = first + static_cast<std::uint64_t>(i);
    c.commit = apps::Commit{fmt::format("{:040x}", 0x5eedULL * static_cast<std::uint64_t>(i)), fmt::format("change {}", i)};
    c.created_at = real.created_at + static_cast<std::uint64_t>(i) * 1000;
    kyv_apps::app::write_atomic(dir / fmt::format("{}.json", c.id), c.to_text());
  }
  return "";
}

// From the record turning final (seen by polling every 2 ms) to the
// follower's exit, in ms, for each of `runs` deployments.
std::vector<double> follower_lags(const kyv_bench::CliDaemon& d, const fs::path& scratch, int runs) {
  std::vector<double> lags;
  for (int r = 0; r < runs; ++r) {
    std::uint64_t before = last_deployment(d).id;
    std::chrono::steady_clock::time_point exit_at;
    bool ok = false;
    std::thread follower([&] {
      ok = kyv_bench::run_timed(d.kyv({"app", "deploy", "web"}), d.kyv_env(), scratch / "follow.out").ok;
      exit_at = std::chrono::steady_clock::now();
    });
    Last l;
    auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < until) {
      l = last_deployment(d);
      if (l.id > before && final_status(l.status)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto done_at = std::chrono::steady_clock::now();
    follower.join();
    if (!ok || l.status != "done") {
      std::fprintf(stderr, "follower run %d: kyv app deploy %s, the deployment %s\n", r, ok ? "exited 0" : "failed",
                   l.status.c_str());
      continue;
    }
    lags.push_back(std::chrono::duration<double, std::milli>(exit_at - done_at).count());
  }
  return lags;
}

}  // namespace

int main() {
  kyv_bench::CliDaemon d("kyv-app-cli-bench");
  auto t0 = std::chrono::steady_clock::now();
  if (std::string e = set_up(d); !e.empty()) {
    std::fprintf(stderr, "set-up: %s\n", e.c_str());
    return 1;
  }
  std::printf("set-up: %d apps, %d deployments in %.1f s\n", kApps + 1, kDeployments,
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());

  const std::string apps_jq =
      R"((["NAME","PROJECT","ENVIRONMENT","SOURCE","REPLICAS","DEPLOYMENT"] | @tsv), )"
      R"((.apps[] | [.name, .project, .environment, (.source.image // .source.git.url), (.replicas|tostring), )"
      R"((.current_deployment|tostring)] | @tsv))";
  const std::string deployments_jq =
      R"(.current as $c | (["ID","STATUS","TRIGGER","COMMIT","IMAGE","BY"] | @tsv), )"
      R"((.deployments[] | [((.id|tostring) + (if .id == $c then "*" else "" end)), .status, .trigger, )"
      R"((if .commit.sha then (.commit.sha[0:8] + " " + (.commit.message // "")) else "" end), .image, .by] | @tsv))";
  std::vector<kyv_bench::Case> cases = {
      {"kyv app ls (101 apps)", d.kyv({"app", "ls"}), d.peer("app_list", json::object(), apps_jq, true)},
      {"kyv app deployments web (100)", d.kyv({"app", "deployments", "web"}),
       d.peer("app_deployments", {{"name", "web"}, {"limit", 100}}, deployments_jq, true)},
  };
  auto figures = kyv_bench::compare(cases, d.kyv_env(), d.serve.state, 20);
  kyv_bench::report(figures, 1.0);

  auto lags = follower_lags(d, d.serve.state, 5);
  if (!lags.empty()) {
    std::printf("follower lag (record final to kyv app deploy exiting), %zu runs: median %.0f ms, max %.0f ms "
                "(expected about one 1 s poll, at most 1100 ms)\n",
                lags.size(), kyv_bench::median(lags), *std::max_element(lags.begin(), lags.end()));
  }
  return figures.size() == cases.size() && lags.size() == 5 ? 0 : 1;
}
