// A pull-request preview through kyv serve on the simulator, with the host
// registry and the tests' builder image, fed by the forge stand-in (plain
// HTTP on loopback). In ten interleaved rounds each:
// - from a signed synchronize delivery to the preview's deployment done
//   (fetch of the pull ref, the build from its warm cache, the push, the
//   deploy and its convergence), beside the same steps by hand: a depth-1
//   fetch of the pull ref into a fresh clone, build_run of it (the same build
//   function, the app's own warm cache) and `kyv up -d` of the rendered
//   service written as a compose file; and beside the road that does the
//   preview's own deploy work: the same fetch and build, then `kyv stack
//   deploy` of that file, through the stack controller and waiting for its
//   rollout to end (its monitor period, 5 s by default, included), as the
//   preview's convergence wait does;
// - the removal of a preview with two volumes and three tags (preview_delete
//   with wait), beside `kyv down --volumes` of that compose file and
//   `skopeo delete` of its three tags.
// Each figure is reported as its fastest, median and slowest round. With
// KYV_BENCH_TRACE set, every round's controller events (a preview's log
// lines among them) are printed with their time since the round began.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/apps.h"
#include "kyv_apps/build/builder_image.h"
#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/net.h"
#include "kyv_core/org/ensure.h"
#include "kyv_core/process.h"
#include "kyv_core/registry.h"
#include "kyv_core/rpc.h"
#include "support/main.h"
#include "support/serve.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 10;
const char* kGit = "git -c user.name=b -c user.email=b@example.test -c init.defaultBranch=main";
const std::string kSecret = "whsec-bench";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool sh(const std::string& cmd) {
  const bool ok = std::system(cmd.c_str()) == 0;
  if (!ok) std::fprintf(stderr, "failed: %s\n", cmd.c_str());
  return ok;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

std::uint64_t epoch_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

struct Lab {
  kyv_bench::Sim sim{"kyv-preview-bench"};
  kyv_bench::Serve serve;
  fs::path dir, repos, work, certs;
  std::uint16_t registry_port = 0, http = 0;
  pid_t forge = -1;
  std::string error;
  int commits = 0;
  std::string hand_image;  // the last image built by hand

  Lab() {
    kyv_core::process::init();
    if (std::system("command -v buildah >/dev/null && command -v skopeo >/dev/null && command -v umoci >/dev/null") !=
            0 ||
        !fs::exists("/bin/busybox")) {
      error = "buildah, skopeo, umoci or busybox-static is missing (scripts/install-deps)";
      return;
    }
    if (!sim.ready()) {
      error = "the simulator did not start";
      return;
    }
    dir = sim.dir();
    serve.state = dir / "serve";
    repos = dir / "repos";
    work = dir / "work";
    certs = dir / "certs";
    for (const auto& d : {serve.state / "dns", repos / "acme", work, certs}) fs::create_directories(d);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    ::setenv("KYV_SERVE_STATE_DIR", serve.state.c_str(), 1);
    const std::string image(kyv_core::registry::kRegistryImage);
    sim.request("POST", "/sim/remote-images",
                json{{"server", "https://docker.io"},
                     {"protocol", "oci"},
                     {"aliases", {"library/" + image.substr(std::string("docker:").size())}},
                     {"type", "container"}}
                    .dump());
    registry_port = kyv_bench::free_port();
    kyv_core::client::Client client = sim.client();
    client.op_timeout = 60s;
    try {
      kyv_core::registry::setup(client, serve.state, registry_port, false, [](const std::string&) {});
      kyv_core::org::ensure::ensure(client, kyv_core::org::OrgId::default_org(), {}, [](const std::string&) {});
    } catch (const kyv_core::error::Error& e) {
      error = e.message();
      return;
    }
    fs::copy_file(serve.state / "registry" / "ca.crt", certs / "ca.crt");
    const fs::path from = fs::path(KYV_SOURCE_DIR) / "tests/support/builder";
    json files = json::array();
    for (const char* tool : {"buildkitd", "buildctl", "railpack", "nixpacks"})
      files.push_back({{"path", std::string("/usr/local/bin/") + tool}, {"content", slurp(from / tool)}, {"mode", 0755}});
    files.push_back({{"path", "/etc/containers/policy.json"}, {"content", slurp(from / "policy.json")}});
    files.push_back({{"path", "/etc/kyv-builder"}, {"content", "buildkit=test\nrailpack=test\nnixpacks=test\n"}});
    files.push_back({{"path", "/etc/buildkit/buildkitd.toml"}, {"content", ""}});
    if (sim.request("POST", "/sim/images",
                    json{{"aliases", {kyv_apps::build::builder_alias(false)}}, {"files", files}}.dump())
            .status >= 400) {
      error = "the simulator refused the builder image";
      return;
    }

    // The repository: busybox kept running, the context kept under /ctx.
    fs::copy_file("/bin/busybox", work / "busybox");
    std::ofstream(work / "Dockerfile") << "FROM scratch\nCOPY busybox /bin/busybox\nCOPY . /ctx/\n"
                                       << "CMD [\"/bin/busybox\", \"sleep\", \"3600\"]\n";
    const std::string w = work.string();
    if (!sh(fmt::format("{0} -C {1} init -q && {0} -C {1} add -A && {0} -C {1} commit -qm base && "
                        "git clone -q --bare {1} {2}",
                        kGit, w, (repos / "acme/web.git").string())))
      error = "git failed";
    http = kyv_bench::free_port();
    auto child = kyv_core::process::spawn_piped({"python3", std::string(KYV_SOURCE_DIR) + "/tests/support/forge_standin.py",
                                                 "--http-port", std::to_string(http), "--repos", repos.string()});
    if (!child) {
      error = "cannot start the forge stand-in";
      return;
    }
    forge = child->pid;
    for (char c = 0; ::read(child->out.get(), &c, 1) == 1 && c != '\n';) {
    }

    kyv_apps::app::App a;
    a.spec = kyv_apps::app::AppSpec::from_value(
        {{"name", "web"},
         {"project", "shop"},
         {"source", {{"git", {{"url", fmt::format("http://127.0.0.1:{}/acme/web.git", http)}, {"ref", "main"}}}}},
         {"build", {{"builder", {{"type", "dockerfile"}}}}},
         {"volumes", json::array({"data:/data", "cache:/cache"})},
         {"previews", {{"enabled", true}}}});
    a.created_at = 1;
    a.updated_at = 1;
    kyv_apps::apps::Apps::save(serve.state, kyv_core::org::OrgId::default_org(), a);
    if (!serve.start(sim, {"--allow-private-forges"}, serve.state / "serve.err")) {
      error = "kyv serve did not start";
      return;
    }
    call("secret_set", {{"name", "app.web.webhook"}, {"value", kyv_core::rpc::b64_encode(kSecret)}});
  }
  ~Lab() {
    serve.stop();
    if (forge > 0) {
      ::kill(forge, SIGTERM);
      ::waitpid(forge, nullptr, 0);
    }
  }

  json call(const std::string& tool, const json& args) const {
    return kyv_bench::tool_result(serve.call(tool, args.dump()));
  }

  // With KYV_BENCH_TRACE set: every event since the last trace, its time
  // from `t0` (milliseconds since the epoch), so a round shows where its
  // time went.
  std::uint64_t seen = 0;
  void trace(const char* what, std::uint64_t t0) {
    for (;;) {
      json got = call("events", {{"since", seen}, {"limit", 1000}});
      if (!got.is_object() || !got["events"].is_array()) return;
      for (const auto& e : got["events"]) {
        seen = std::max<std::uint64_t>(seen, e.value("seq", std::uint64_t{0}));
        const std::uint64_t at = e.value("at", std::uint64_t{0});
        if (!std::getenv("KYV_BENCH_TRACE") || at < t0) continue;
        std::fprintf(stderr, "  %s +%6llu ms %s/%s: %s\n", what, static_cast<unsigned long long>(at - t0),
                     e.value("stack", "").c_str(), e.value("service", "").c_str(), e.value("message", "").c_str());
      }
      if (got["events"].size() < 1000) return;
    }
  }

  // A new commit on the pull request's head; its id.
  std::string push_head() {
    const std::string w = work.string();
    std::ofstream(work / "round.txt") << ++commits << "\n";
    sh(fmt::format("{0} -C {1} add -A && {0} -C {1} commit -qm r{2} && {0} -C {1} push -q -f {3} HEAD:refs/pull/1/head",
                   kGit, w, commits, (repos / "acme/web.git").string()));
    return kyv_bench::output_of(fmt::format("git -C {} rev-parse HEAD", w)).substr(0, 40);
  }

  // The signed delivery, sent by the stand-in; the deployment it queued (0:
  // none).
  std::uint64_t deliver(const std::string& action, const std::string& sha) {
    const json payload = {{"action", action},
                          {"number", 1},
                          {"pull_request",
                           {{"number", 1},
                            {"title", "Bench"},
                            {"head", {{"ref", "feature"}, {"sha", sha}, {"repo", {{"full_name", "acme/web"}}}}},
                            {"base", {{"ref", "main"}, {"repo", {{"full_name", "acme/web"}}}}}}},
                          {"repository", {{"full_name", "acme/web"}}}};
    const json ask = {{"url", fmt::format("http://127.0.0.1:{}/api/v1/webhooks/default/web", serve.port)},
                      {"provider", "github"},
                      {"event", "pull_request"},
                      {"payload", payload.dump()},
                      {"secret", kSecret},
                      {"delivery", fmt::format("d-{}-{}", action, commits)}};
    kyv_core::net::HttpOptions o;
    o.allow_private = true;
    kyv_core::net::HttpClient client(o);
    kyv_core::net::HttpRequest req{"POST", fmt::format("http://127.0.0.1:{}/_send", http),
                                   {{"Content-Type", "application/json"}}, ask.dump(), nullptr, 0, 1 << 20};
    auto r = client.send(req);
    if (!r) return 0;
    json answer = kyv_core::json_parse::parse_or_discarded(r->body);
    if (!answer.is_object() || answer.value("status", 0) != 202) {
      std::fprintf(stderr, "delivery: %s\n", r->body.c_str());
      return 0;
    }
    json body = kyv_core::json_parse::parse_or_discarded(answer.value("body", ""));
    return body.is_object() ? body.value("deployment", std::uint64_t{0}) : 0;
  }

  // Waits until the preview's deployment `id` ended; true when done.
  bool preview_done(std::uint64_t id) const {
    for (auto end = Clock::now() + 10min; Clock::now() < end;) {
      json p = call("preview_get", {{"name", "web"}, {"number", 1}});
      if (p.is_object() && p["last_deployment"].is_object() && p["last_deployment"].value("id", 0ull) == id) {
        const std::string s = p["last_deployment"].value("status", "");
        if (s == "done") return true;
        if (s == "failed" || s == "superseded" || s == "cancelled") {
          std::fprintf(stderr, "preview deployment %llu: %s\n", static_cast<unsigned long long>(id), p.dump().c_str());
          return false;
        }
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // By hand: the pull ref at depth 1 in a fresh clone and build_run of it;
  // the image built.
  std::optional<std::string> fetch_and_build(const std::string& label) {
    const fs::path clone = dir / fmt::format("clone-{}", label);
    if (!sh(fmt::format("git init -q {0} && git -C {0} fetch -q --depth=1 http://127.0.0.1:{1}/acme/web.git "
                        "refs/pull/1/head && git -C {0} checkout -q FETCH_HEAD",
                        clone.string(), http)))
      return std::nullopt;
    json started = call("build_run", {{"app", "web"}, {"context", clone.string()}, {"builder", "dockerfile"},
                                      {"tag", fmt::format("hand-{}", label)}});
    if (!started.is_object()) return std::nullopt;
    json last;
    for (std::uint64_t since = 0;;) {
      last = call("build_logs", {{"id", started["id"]}, {"since", since}, {"wait", 30}});
      if (!last.is_object()) return std::nullopt;
      since = last.value("next", since);
      if (last.value("state", "") != "running") break;
    }
    if (last.value("state", "") != "succeeded") {
      std::fprintf(stderr, "build_run: %s\n", last.dump().c_str());
      return std::nullopt;
    }
    return last.value("image", "");
  }
  // ... then `kyv up -d` of the service as the preview renders it.
  bool by_hand(int round) {
    auto image = fetch_and_build(std::to_string(round));
    if (!image) return false;
    hand_image = *image;
    compose_file(hand_image);
    return kyv_up({"up", "-d"});
  }
  // ... or the same file deployed through the stack controller, as the
  // preview is, waiting for its rollout (its monitor period included).
  bool by_controller(int round) {
    auto image = fetch_and_build(fmt::format("c{}", round));
    if (!image) return false;
    compose_file(*image, "handstack");
    return kyv_up({"stack", "deploy", "--timeout", "10m"}, "handstack");
  }
  void compose_file(const std::string& image, const std::string& name = "hand") const {
    std::ofstream(dir / (name + ".yaml")) << "name: " << name << "\nservices:\n  web:\n    image: " << image
                                          << "\n    volumes:\n      - data:/data\n      - cache:/cache\n"
                                          << "volumes:\n  data: {}\n  cache: {}\n";
  }
  bool kyv_up(std::vector<std::string> words, const std::string& name = "hand") const {
    std::vector<std::string> argv = {KYV_BINARY};
    for (auto& w : words) argv.push_back(std::move(w));
    for (std::string w : {std::string("-f"), (dir / (name + ".yaml")).string(), std::string("--org"),
                          std::string("default"), std::string("-q")})
      argv.push_back(std::move(w));
    std::vector<std::string> env = {"INCUS_SOCKET=" + sim.socket().string(), "HOME=" + dir.string(),
                                    "KYV_SERVE_STATE_DIR=" + serve.state.string(),
                                    "KYV_SERVE_SOCKET=" + serve.socket().string(),
                                    "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                                    "XDG_STATE_HOME=" + (dir / "xdg-state").string(), "PATH=/usr/bin:/bin"};
    const fs::path err = dir / "kyv-up.err";
    pid_t pid = kyv_bench::spawn_with(argv, env, "/dev/null", err.string());
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
      std::fprintf(stderr, "kyv %s failed: %s\n", argv[1].c_str(), slurp(err).c_str());
      return false;
    }
    return true;
  }

  // Pushes a small image of its own (a manifest no other tag shares) as
  // default/web:TAG.
  bool push_tag(const std::string& tag) const {
    const fs::path layout = dir / ("layout-" + tag);
    return sh(fmt::format("rm -rf '{0}' && umoci init --layout '{0}' && umoci new --image '{0}:x' && "
                          "umoci config --image '{0}:x' --config.cmd='{1}' && "
                          "skopeo copy -q --dest-cert-dir '{2}' oci:'{0}':x docker://127.0.0.1:{3}/default/web:{1}",
                          layout.string(), tag, certs.string(), registry_port));
  }
  bool skopeo_delete(const std::string& tag) const {
    return sh(fmt::format("skopeo delete --cert-dir '{}' docker://127.0.0.1:{}/default/web:{}", certs.string(),
                          registry_port, tag));
  }
};

Lab& lab() {
  static Lab l;
  return l;
}

struct Figures {
  std::vector<double> rounds;
  void add(double v) { rounds.push_back(v); }
  double pick(double q) const {
    std::vector<double> s = rounds;
    std::sort(s.begin(), s.end());
    return s.empty() ? 0 : s[static_cast<std::size_t>(q * static_cast<double>(s.size() - 1) + 0.5)];
  }
};

void report(benchmark::State& state, const char* what, const Figures& ours, const char* peer_name,
            const Figures& peer, const std::string& prefix = "peer") {
  state.counters["kyv_min_ms"] = ours.pick(0);
  state.counters["kyv_p50_ms"] = ours.pick(0.5);
  state.counters["kyv_max_ms"] = ours.pick(1);
  state.counters[prefix + "_min_ms"] = peer.pick(0);
  state.counters[prefix + "_p50_ms"] = peer.pick(0.5);
  state.counters[prefix + "_max_ms"] = peer.pick(1);
  const double ratio = peer.pick(0.5) > 0 ? ours.pick(0.5) / peer.pick(0.5) : 0;
  state.counters[prefix == "peer" ? std::string("ratio_p50") : prefix + "_ratio_p50"] = ratio;
  std::fprintf(stderr, "%s over %zu rounds: kyv min %.0f ms, p50 %.0f ms, max %.0f ms; %s min %.0f ms, p50 %.0f ms, "
               "max %.0f ms; p50 ratio %.2f\n",
               what, ours.rounds.size(), ours.pick(0), ours.pick(0.5), ours.pick(1), peer_name, peer.pick(0),
               peer.pick(0.5), peer.pick(1), ratio);
}

// Synchronize to done, beside fetch, build and kyv up by hand.
void BM_SynchronizeToDone(benchmark::State& state) {
  Lab& l = lab();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  // Every cache warm: the preview's first run and one build by hand each.
  const std::uint64_t first = l.deliver("opened", l.push_head());
  if (first == 0 || !l.preview_done(first)) return state.SkipWithError("the first preview run failed");
  if (!l.by_hand(0)) return state.SkipWithError("the first run by hand failed");
  if (!l.by_controller(0)) return state.SkipWithError("the first stack deploy by hand failed");
  Figures ours, peer, ctl;
  for (auto _ : state) {
    for (int round = 1; round <= kRounds; ++round) {
      const std::string sha = l.push_head();
      l.trace("", 0);
      auto t0 = Clock::now();
      std::uint64_t e0 = epoch_ms();
      const std::uint64_t id = l.deliver("synchronize", sha);
      if (id == 0 || !l.preview_done(id)) return state.SkipWithError("a preview run failed");
      ours.add(ms(Clock::now() - t0));
      l.trace("preview", e0);
      t0 = Clock::now();
      e0 = epoch_ms();
      if (!l.by_hand(round)) return state.SkipWithError("a run by hand failed");
      peer.add(ms(Clock::now() - t0));
      l.trace("by hand", e0);
      t0 = Clock::now();
      e0 = epoch_ms();
      if (!l.by_controller(round)) return state.SkipWithError("a stack deploy by hand failed");
      ctl.add(ms(Clock::now() - t0));
      l.trace("stack deploy", e0);
    }
  }
  report(state, "synchronize to done", ours, "fetch+build+kyv up -d", peer);
  report(state, "synchronize to done", ours, "fetch+build+kyv stack deploy", ctl, "ctl");
}
BENCHMARK(BM_SynchronizeToDone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// A preview's removal (two volumes, three tags) beside kyv down --volumes
// and skopeo delete of three tags.
void BM_Teardown(benchmark::State& state) {
  Lab& l = lab();
  if (!l.error.empty()) return state.SkipWithError(l.error.c_str());
  Figures ours, peer;
  for (auto _ : state) {
    for (int round = 1; round <= kRounds; ++round) {
      // The preview, deployed with its two volumes, and two more of its tags.
      const std::string sha = l.push_head();
      json p = l.call("preview_get", {{"name", "web"}, {"number", 1}});
      const std::uint64_t id = l.deliver(p.is_object() ? "synchronize" : "opened", sha);
      if (id == 0 || !l.preview_done(id)) return state.SkipWithError("a preview run failed");
      for (const char* extra : {"a", "b"})
        if (!l.push_tag(fmt::format("pr-1-{}{}", extra, round))) return state.SkipWithError("a tag push failed");
      l.trace("", 0);
      auto t0 = Clock::now();
      const std::uint64_t e0 = epoch_ms();
      json removed = l.call("preview_delete", {{"name", "web"}, {"number", 1}, {"wait", true}, {"timeout", "10m"}});
      if (!removed.is_object() || !removed.value("removed", false)) {
        std::fprintf(stderr, "preview_delete: %s\n", removed.dump().c_str());
        return state.SkipWithError("preview_delete failed");
      }
      ours.add(ms(Clock::now() - t0));
      l.trace("teardown", e0);

      // By hand: the service up with its volumes (the image built by hand),
      // and three tags of its own.
      std::vector<std::string> tags;
      for (const char* t : {"x", "y", "z"}) tags.push_back(fmt::format("hand-{}{}", t, round));
      for (const auto& t : tags)
        if (!l.push_tag(t)) return state.SkipWithError("a tag push failed");
      l.compose_file(l.hand_image);
      if (!l.kyv_up({"up", "-d"})) return state.SkipWithError("kyv up failed");
      t0 = Clock::now();
      if (!l.kyv_up({"down", "--volumes"})) return state.SkipWithError("kyv down failed");
      for (const auto& t : tags)
        if (!l.skopeo_delete(t)) return state.SkipWithError("skopeo delete failed");
      peer.add(ms(Clock::now() - t0));
    }
  }
  report(state, "teardown", ours, "kyv down --volumes+skopeo delete", peer);
}
BENCHMARK(BM_Teardown)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

KYV_BENCH_MAIN()
