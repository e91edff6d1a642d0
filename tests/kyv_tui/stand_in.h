// A recording stand-in for the daemon's stack tools on a unix socket: it
// answers each MCP "tools/call" from the fixture registered for the tool
// (an error answer when none is, as the daemon does for an unknown tool),
// records every call, and can be stopped and started again on the same
// path, so the dashboard sees the daemon go away and come back.
#pragma once

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/local_server.h"

namespace kyv_tui_test {

class StandIn {
 public:
  using Json = nlohmann::json;
  using Answer = std::function<Json(const Json& arguments)>;
  struct Call {
    std::string tool;
    Json arguments;
  };

  explicit StandIn(std::filesystem::path socket) : socket_(std::move(socket)) { start(); }
  ~StandIn() { stop(); }

  const std::filesystem::path& socket() const { return socket_; }

  void answer(const std::string& tool, Json fixture) {
    answer_with(tool, [fixture = std::move(fixture)](const Json&) { return fixture; });
  }
  void answer_with(const std::string& tool, Answer a) {
    std::lock_guard lock(state_->mu);
    state_->answers[tool] = std::move(a);
  }
  // Each call of the tool waits this long before it answers.
  void delay(const std::string& tool, std::chrono::milliseconds d) {
    std::lock_guard lock(state_->mu);
    state_->delays[tool] = d;
  }
  // Each call of the tool waits, unanswered, until the stand-in stops: a
  // daemon stuck in it.
  void hold(const std::string& tool) {
    std::lock_guard lock(state_->mu);
    state_->held.insert(tool);
  }
  std::vector<Call> calls(const std::string& tool = "") const {
    std::lock_guard lock(state_->mu);
    std::vector<Call> out;
    for (const auto& c : state_->calls) {
      if (tool.empty() || c.tool == tool) out.push_back(c);
    }
    return out;
  }

  void stop() {
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
    }
    state_->cv.notify_all();
    server_.reset();
  }
  void start() {
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = false;
    }
    std::filesystem::remove(socket_);
    server_ = std::make_unique<kyv_test::LocalServer>(socket_, [state = state_](int fd) { serve(*state, fd); });
  }

 private:
  struct State {
    mutable std::mutex mu;
    std::map<std::string, Answer> answers;
    std::map<std::string, std::chrono::milliseconds> delays;
    std::set<std::string> held;
    std::vector<Call> calls;
    std::condition_variable cv;
    bool stopping = false;
  };

  static void serve(State& st, int fd) {
    std::string req = kyv_test::read_http_request(fd);
    auto split = req.find("\r\n\r\n");
    Json body = Json::parse(split == std::string::npos ? "" : req.substr(split + 4), nullptr, false);
    std::string tool = body.value("/params/name"_json_pointer, std::string());
    Json args = body.value("/params/arguments"_json_pointer, Json::object());
    Answer a;
    std::chrono::milliseconds wait{0};
    {
      std::lock_guard lock(st.mu);
      st.calls.push_back(Call{tool, args});
      if (auto it = st.answers.find(tool); it != st.answers.end()) a = it->second;
      if (auto it = st.delays.find(tool); it != st.delays.end()) wait = it->second;
    }
    {
      std::unique_lock lock(st.mu);
      if (st.held.contains(tool)) {
        st.cv.wait(lock, [&] { return st.stopping; });
        return;
      }
    }
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
    Json result;
    if (a) {
      result = Json{{"structuredContent", a(args)}, {"content", Json::array()}};
    } else {
      result = Json{{"isError", true}, {"content", Json::array({Json{{"type", "text"}, {"text", "unknown tool " + tool}}})}};
    }
    Json reply{{"jsonrpc", "2.0"}, {"id", body.value("id", Json(1))}, {"result", result}};
    std::string text = reply.dump();
    kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(text.size()) + "\r\n\r\n" + text);
  }

  std::filesystem::path socket_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::unique_ptr<kyv_test::LocalServer> server_;
};

}  // namespace kyv_tui_test
