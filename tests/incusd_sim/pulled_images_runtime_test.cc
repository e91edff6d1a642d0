// Pulled images at run time: the OCI web image serves from its entrypoint,
// a volume seeded from the image shows inside the guest, and an instance
// that stops by itself loses its processes.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "guest/runtime.h"
#include "incusd_sim/exec_client.h"
#include "kyv_core/error.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using kyv_test::HttpResponse;
using kyv_test::Sim;
using Json = nlohmann::json;

bool runtimes_available() {
  static const bool ok = [] {
    if (::geteuid() != 0) return false;
    kyv_test::TempDir dir;
    try {
      incusd_sim::guest::Guest g(dir.path() / "rootfs", "probe");
      incusd_sim::guest::Runtime::start(g, {})->stop();
      return true;
    } catch (const kyv_core::error::Error&) {
      return false;
    }
  }();
  return ok;
}

class PulledImagesRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!runtimes_available()) GTEST_SKIP() << "needs root and mount, PID, UTS and network namespaces";
  }

  int op(const HttpResponse& r) {
    EXPECT_EQ(r.status, 202) << r.body;
    return sim_.wait(r.json()["operation"])["status_code"];
  }
  int action(const std::string& name, const std::string& what) {
    return op(sim_.request("PUT", "/1.0/instances/" + name + "/state", Json{{"action", what}}.dump()));
  }
  int create_web(const std::string& name, const Json& devices = Json::object()) {
    Json body{{"name", name},
              {"source", {{"type", "image"}, {"mode", "pull"}, {"server", "https://docker.io"},
                          {"protocol", "oci"}, {"alias", "nginx"}}},
              {"devices", devices}};
    return op(sim_.request("POST", "/1.0/instances", body.dump()));
  }
  // Fetches a page from the guest's own port 80, from inside the guest.
  std::string fetch(const std::string& name, const std::string& page) {
    const std::string script =
        "import sys, time, urllib.request\n"
        "for _ in range(100):\n"
        "    try:\n"
        "        print(urllib.request.urlopen('http://127.0.0.1:80/' + sys.argv[1]).read().decode(), end='')\n"
        "        break\n"
        "    except OSError:\n"
        "        time.sleep(0.05)\n";
    auto [out, err, code] = kyv_test::run_exec(sim_, name, {"python3", "-c", script, page});
    EXPECT_EQ(code, 0) << err;
    return out;
  }

  Sim sim_;
};

TEST_F(PulledImagesRuntime, TheOciWebImageServesItsPage) {
  ASSERT_EQ(create_web("web"), 200);
  ASSERT_EQ(action("web", "start"), 200);
  EXPECT_NE(fetch("web", "index.html").find("Welcome to nginx!"), std::string::npos);
}

TEST_F(PulledImagesRuntime, ASeededVolumeIsWhatTheGuestServes) {
  HttpResponse v = sim_.request("POST", "/1.0/storage-pools/default/volumes/custom", R"({"name":"html"})");
  ASSERT_EQ(op(v), 200);
  Json devices{{"html", {{"type", "disk"}, {"pool", "default"}, {"source", "html"}, {"path", "/var/www/html"},
                         {"initial.copy", "true"}}}};
  ASSERT_EQ(create_web("web", devices), 200);
  ASSERT_EQ(action("web", "start"), 200);
  // A page written into the volume from the host is served by the guest.
  std::ofstream(sim_.state_dir() / "storage-pools/default/custom/default_html/extra.html") << "from the volume\n";
  EXPECT_EQ(fetch("web", "extra.html"), "from the volume\n");
  auto [out, err, code] = kyv_test::run_exec(sim_, "web", {"stat", "-c", "%u:%g %a", "/var/www/html"});
  EXPECT_EQ(out, "33:33 755\n") << err;
}

TEST_F(PulledImagesRuntime, AnInstanceThatStopsByItselfLosesItsProcesses) {
  sim_.add_instance("box");
  // Long enough for a loaded host to start the daemon and see it beat first.
  sim_.add_fault({{"kind", "self_stop"}, {"path", "/1.0/instances/box/state"}, {"delay_ms", 2000}, {"times", 1}});
  ASSERT_EQ(action("box", "start"), 200);
  // A daemon that keeps adding to a file in the guest's /tmp. It appends,
  // so a kill in the middle of a beat never leaves the file shorter.
  auto [out, err, code] = kyv_test::run_exec(
      sim_, "box",
      {"sh", "-c", "setsid sh -c 'while :; do date +%s%N >> /tmp/beat; sleep 0.05; done' </dev/null >/dev/null 2>&1 &"});
  ASSERT_EQ(code, 0) << err;
  auto beats = [&] {
    std::error_code ec;
    auto n = std::filesystem::file_size(sim_.rootfs("box") / "tmp/beat", ec);
    return ec ? std::uintmax_t{0} : n;
  };
  auto running = [&] { return sim_.get("/1.0/instances/box")["status"] == "Running"; };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool beat_while_running = false;
  while (running() && std::chrono::steady_clock::now() < deadline) {
    beat_while_running = beat_while_running || beats() > 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sim_.get("/1.0/instances/box")["status"], "Stopped");
  EXPECT_TRUE(beat_while_running) << "the daemon never ran";
  EXPECT_EQ(sim_.request("POST", "/1.0/instances/box/exec", R"({"command":["true"]})").status, 400);
  // The instance is reported stopped only once its runtime has ended.
  const auto last = beats();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(beats(), last) << "the daemon outlived its instance";
  // A fresh start has none of the old run's processes.
  ASSERT_EQ(action("box", "start"), 200);
  auto [names, err2, code2] = kyv_test::run_exec(sim_, "box", {"sh", "-c", "cat /proc/[0-9]*/cmdline"});
  ASSERT_EQ(code2, 0) << err2;
  EXPECT_EQ(names.find("/tmp/beat"), std::string::npos) << names;
}

}  // namespace
