// The library-mode server over a pair of pipes, on its own thread, with a
// reader that waits (boundedly) for the lines a test expects.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/rpc.h"

namespace kyv_test {

class RpcLoop {
 public:
  explicit RpcLoop(kyv_core::client::Client client = {},
                   kyv_core::rpc::Methods methods = kyv_core::rpc::Methods::standard(),
                   kyv_core::rpc::Limits limits = {}) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    to_server_ = in[1];
    from_server_ = out[0];
    thread_ = std::thread([this, in_fd = in[0], out_fd = out[1], c = std::move(client), m = std::move(methods),
                           limits]() mutable {
      try {
        kyv_core::rpc::serve(in_fd, out_fd, std::move(c), std::move(m), limits);
      } catch (const kyv_core::error::Error& e) {
        failure_ = e.message();
      }
      ::close(in_fd);
      ::close(out_fd);
    });
    hello_ = line();
  }
  ~RpcLoop() {
    if (to_server_ >= 0) ::close(to_server_);
    if (thread_.joinable()) thread_.join();
    ::close(from_server_);
  }
  RpcLoop(const RpcLoop&) = delete;
  RpcLoop& operator=(const RpcLoop&) = delete;

  const std::string& hello() const { return hello_; }

  void write(std::string_view s) const {
    while (!s.empty()) {
      ssize_t n = ::write(to_server_, s.data(), s.size());
      ASSERT_GT(n, 0);
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(const nlohmann::json& request) const { write(kyv_core::rpc::encode(request) + "\n"); }

  // The next line; empty at the end of output or after `limit`.
  std::string line(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = pending_.find('\n');
      if (nl != std::string::npos) {
        std::string l = pending_.substr(0, nl);
        pending_.erase(0, nl + 1);
        lines_.push_back(l);
        return l;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{from_server_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return {};
      char buf[65536];
      ssize_t n = ::read(from_server_, buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Lines until the reply (a line with "result" or "error") whose id is
  // `id`; the events and replies of other requests read meanwhile are kept
  // in `others`. Fails the test when it does not come within `limit`.
  nlohmann::json reply(const nlohmann::json& id, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    for (std::size_t i = 0; i < others_.size(); ++i) {
      if (others_[i].value("id", nlohmann::json()) == id && !others_[i].contains("event")) {
        auto r = others_[i];
        others_.erase(others_.begin() + static_cast<std::ptrdiff_t>(i));
        return r;
      }
    }
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      std::string l = left.count() > 0 ? line(left) : std::string();
      if (l.empty()) {
        ADD_FAILURE() << "no reply for id " << id.dump();
        return {};
      }
      auto v = nlohmann::json::parse(l);
      if (v.value("id", nlohmann::json()) == id && !v.contains("event")) return v;
      others_.push_back(std::move(v));
    }
  }

  // The events of `id` read so far (by `reply`), in order, taken out.
  std::vector<nlohmann::json> events(const nlohmann::json& id) {
    std::vector<nlohmann::json> out;
    for (auto it = others_.begin(); it != others_.end();) {
      if (it->contains("event") && it->value("id", nlohmann::json()) == id) {
        out.push_back(*it);
        it = others_.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  // Ends the input; every remaining line until the server returns.
  std::vector<std::string> finish(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    ::close(to_server_);
    to_server_ = -1;
    std::vector<std::string> out;
    for (std::string l; !(l = line(limit)).empty();) out.push_back(l);
    thread_.join();
    return out;
  }

  // Every line read so far, in order.
  const std::vector<std::string>& lines() const { return lines_; }
  const std::optional<std::string>& failure() const { return failure_; }

 private:
  int to_server_ = -1;
  int from_server_ = -1;
  std::thread thread_;
  std::string pending_;
  std::string hello_;
  std::vector<std::string> lines_;
  std::vector<nlohmann::json> others_;
  std::optional<std::string> failure_;
};

// One request line's object: its id, method and (unless null) params.
inline nlohmann::json req(const nlohmann::json& id, const std::string& method,
                          const nlohmann::json& params = nullptr) {
  nlohmann::json r = {{"id", id}, {"method", method}};
  if (!params.is_null()) r["params"] = params;
  return r;
}

}  // namespace kyv_test
