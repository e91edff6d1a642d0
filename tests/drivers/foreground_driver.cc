// Runs kyv_core::foreground::run the way `kyv up` does, for tests that put
// it in a terminal of their own: status lines go to standard error, and the
// exit status is run's.
//
//   foreground-driver CONFIG.json
//
// CONFIG: {"socket", "console_dir", "log_prefix", "stop_timeout_ms",
// "watch_interval_ms", "clock_scale" (every wait is multiplied by it),
// "stop_log" (a file that gets one line per stop: "NAME force=0|1 TIMEOUT"),
// "services": [{"name", "instance", "run": "nothing"|"command"|"supervised"|
// "console", "argv", "stop": outcome of a clean stop, "force": outcome of a
// forced one; each "ok" (the default), "fail" or "hang"}]}.
//
// The sandboxes are stand-ins for the engine's: commands really run in the
// simulator's guests; stops only do what the test scripted (a "hang" lasts
// until a forced stop of that sandbox is tried), so commands outlive them.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/foreground.h"
#include "kyv_core/process.h"
#include "kyv_core/sandbox.h"

namespace {

using namespace kyv_core;
using namespace std::chrono_literals;

// Real time, with every sleep shortened by a factor.
class ScaledClock : public clock::Clock {
 public:
  explicit ScaledClock(double scale) : scale_(scale) {}
  clock::TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(clock::Duration d) override {
    std::this_thread::sleep_for(std::chrono::duration_cast<clock::Duration>(d * scale_));
  }
  bool sleep_unless(clock::Duration d, const clock::Cancel& cancel) override {
    return cancel.wait_for(std::chrono::duration_cast<clock::Duration>(d * scale_));
  }
  long long unix_seconds() override {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

 private:
  double scale_;
};

struct StopScript {
  std::string clean = "ok";
  std::string forced = "ok";
  std::string log;
  // A hanging stop ends when a forced stop of the same sandbox is tried,
  // as a stop racing another does.
  std::mutex mu;
  std::condition_variable cv;
  bool force_tried = false;
};

class StandInSandbox : public sandbox::Sandbox {
 public:
  StandInSandbox(client::Client c, std::string name, std::shared_ptr<StopScript> stops)
      : client_(std::move(c)), name_(std::move(name)), stops_(std::move(stops)) {}

  std::unique_ptr<Sandbox> clone() const override {
    return std::make_unique<StandInSandbox>(client_, name_, stops_);
  }
  const client::Client& client() const override { return client_; }
  const std::string& instance_name() const override { return name_; }

  exec::ExecStream exec_stream(const std::vector<std::string>& argv,
                               const exec::ExecOptions& options) const override {
    exec::Request req = exec::build_request(client_, name_, argv, spec::ExecDefaults{}, options);
    return exec::start_with_timeout(client_, name_, req, options.stdin, options.timeout);
  }

  void stop(bool force, sandbox::Duration timeout) const override {
    std::string line =
        fmt::format("{} force={} {}\n", name_, force ? 1 : 0, error::format_duration(timeout));
    int fd = ::open(stops_->log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] ssize_t w = ::write(fd, line.data(), line.size());
      ::close(fd);
    }
    if (force) {
      std::lock_guard l(stops_->mu);
      stops_->force_tried = true;
      stops_->cv.notify_all();
    }
    const std::string& outcome = force ? stops_->forced : stops_->clean;
    if (outcome == "hang") {
      std::unique_lock l(stops_->mu);
      stops_->cv.wait_for(l, 60s, [&] { return stops_->force_tried; });
    }
    if (outcome == "fail") throw error::Error(error::OperationFailed{"stop " + name_, "boom"});
  }

 private:
  client::Client client_;
  std::string name_;
  std::shared_ptr<StopScript> stops_;
};

foreground::Run run_of(const nlohmann::json& s) {
  std::string kind = s.value("run", "nothing");
  auto argv = s.value("argv", std::vector<std::string>{});
  if (kind == "command") return foreground::Run::command(argv);
  if (kind == "supervised") return foreground::Run::supervised(argv);
  if (kind == "console") return foreground::Run::console();
  return foreground::Run::nothing();
}

void report(const std::string& line) {
  std::lock_guard lock(foreground::stderr_lock());
  std::string text = line + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  process::init();
  if (argc != 2) {
    fmt::print(stderr, "usage: foreground-driver CONFIG.json\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  nlohmann::json config = nlohmann::json::parse(in);
  ::setenv("KYV_CONSOLE_DIR", config.value("console_dir", "").c_str(), 1);

  client::Client c;
  c.socket = config.at("socket").get<std::string>();
  std::vector<foreground::Service> services;
  for (const auto& s : config.value("services", nlohmann::json::array())) {
    auto stops = std::make_shared<StopScript>();
    stops->clean = s.value("stop", "ok");
    stops->forced = s.value("force", "ok");
    stops->log = config.value("stop_log", "/dev/null");
    services.push_back(
        {run_of(s), s.at("name").get<std::string>(),
         std::make_unique<StandInSandbox>(c, s.value("instance", s.at("name").get<std::string>()),
                                          stops)});
  }
  foreground::ForegroundOptions options;
  options.log_prefix = config.value("log_prefix", true);
  options.stop_timeout = std::chrono::milliseconds(config.value("stop_timeout_ms", 10000));
  options.watch_interval = std::chrono::milliseconds(config.value("watch_interval_ms", 1000));
  ScaledClock clk(config.value("clock_scale", 1.0));

  int status = 1;
  try {
    status = foreground::run(services, options, report, clk);
  } catch (const error::Error& e) {
    report("error: " + e.message());
  }
  // As the command line does: the run has ended its threads, so the
  // process ends the ordinary way.
  return status;
}
