// kyv_bench::Sim: the simulated incusd for a benchmark, on a socket in a
// temporary directory of its own; killed and the directory removed when the
// object goes. ready() is false when it did not come up (the benchmark then
// skips).
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/error.h"

namespace kyv_bench {

class Sim {
 public:
  // `label` names the temporary directory (/tmp/LABEL-XXXXXX).
  explicit Sim(std::string_view label = "kyv-bench-sim") {
    std::string tmpl = "/tmp/" + std::string(label) + "-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return;
    dir_ = tmpl;
    socket_ = dir_ / "incusd.sock";
    std::string bin = KYV_SIM_BINARY;
    std::string sock = socket_.string();
    std::string state = (dir_ / "state").string();
    char* argv[] = {bin.data(),   const_cast<char*>("--socket"), sock.data(), const_cast<char*>("--state"),
                    state.data(), const_cast<char*>("--exit-with-parent"), nullptr};
    if (::posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv, environ) != 0) pid_ = -1;
    client_.socket = socket_;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;  // it gave up
        break;
      }
      try {
        if (client_.raw_bytes("GET", "/sim/ping", "", {}, std::chrono::seconds(2)).status == 200) {
          ready_ = true;
          break;
        }
      } catch (const kyv_core::error::Error&) {
        // not listening yet
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Sim() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  Sim(const Sim&) = delete;
  Sim& operator=(const Sim&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return pid_; }
  // Descriptors the simulator holds open now; -1 when they cannot be listed.
  long open_descriptors() const {
    std::error_code ec;
    long n = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid_) + "/fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      ++n;
    }
    return ec || pid_ <= 0 ? -1 : n;
  }
  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& socket() const { return socket_; }
  const kyv_core::client::Client& client() const { return client_; }

  // A JSON request to the simulator (its /sim/ control routes or the API).
  kyv_core::client::RawResponse request(std::string_view method, std::string_view path,
                                        std::string_view body = {}) const {
    return client_.raw_bytes(method, path, body, {{"Content-Type", "application/json"}}, std::chrono::seconds(30));
  }
  // The API requests logged since the last call (an array), then forgets them.
  nlohmann::json take_log() const {
    auto j = nlohmann::json::parse(request("GET", "/sim/log").body, nullptr, false);
    request("DELETE", "/sim/log");
    const auto& md = j.is_object() && j.contains("metadata") ? j["metadata"] : j;
    return md.is_array() ? md : nlohmann::json::array();
  }

 private:
  std::filesystem::path dir_;
  std::filesystem::path socket_;
  kyv_core::client::Client client_;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace kyv_bench
