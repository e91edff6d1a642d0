// What the dashboard's benches share: the terminal-emulator driver, and
// the daemon's stack tools as the dashboard calls them:
// one answer per tool name (the tool's result as JSON text, answered as
// the daemon's MCP endpoint writes it: text and structured forms both),
// and an event feed that holds each call open for its wait with nothing
// new. Connections are served as the daemon serves them: by threads
// started beforehand, each waiting in accept itself and serving one
// connection after another, so no call waits for a thread to start.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_server/server/mcp/endpoint.h"
#include "kyv_server/server/mcp/mcp.h"

namespace kyv_bench {

// The whole JSON-RPC reply, as the daemon writes it, to a call whose tool
// gave `result` (JSON text).
inline std::string tool_reply(const std::string& result) {
  namespace mcp = kyv_server::server::mcp;
  return mcp::reply_text({{"jsonrpc", "2.0"},
                          {"id", 1},
                          {"result", mcp::tool_result(mcp::CallResult(nlohmann::json::parse(result)))}});
}

class TuiStandIn {
 public:
  TuiStandIn(std::string path, const std::map<std::string, std::string>& answers) : path_(std::move(path)) {
    for (const auto& [tool, result] : answers) answers_[tool] = tool_reply(result);
    answers_["events"] = tool_reply(R"({"seq":0,"events":[]})");
    fd_ = kyv_core::fd::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path_.c_str());
    ::unlink(path_.c_str());
    ok_ = ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.get(), 64) == 0;
    // More than the dashboard's calls at once: its poller, its event feed
    // held open, a log fetch and an action.
    for (int i = 0; ok_ && i < 16; ++i) workers_.emplace_back([this] { loop(); });
  }
  ~TuiStandIn() {
    stop_ = true;
    // Ends the waits in accept.
    ::shutdown(fd_.get(), SHUT_RDWR);
    for (auto& t : workers_) t.join();
    ::unlink(path_.c_str());
  }
  bool ok() const { return ok_; }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        serve(c);
      } else if (errno != EINTR && errno != ECONNABORTED) {
        return;  // shut down, or a fault no retry mends
      }
    }
  }
  void serve(int c) {
    kyv_core::fd::UniqueFd conn(c);
    std::string req;
    char buf[4096];
    std::size_t need = std::string::npos;
    while (req.size() < need) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<std::size_t>(n));
      auto head = req.find("\r\n\r\n");
      if (head != std::string::npos && need == std::string::npos) {
        auto cl = req.find("Content-Length: ");
        if (cl == std::string::npos) cl = req.find("content-length: ");
        need = head + 4 + (cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16)));
      }
    }
    auto body = nlohmann::json::parse(req.substr(req.find("\r\n\r\n") + 4), nullptr, false);
    std::string tool = body.is_object() ? body.value("/params/name"_json_pointer, std::string()) : "";
    if (tool == "events") {
      // Held for its wait, or until the caller hangs up (a dashboard that
      // quit), which frees this thread for the next connection.
      for (int i = 0; i < 30 && !stop_; ++i) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 100) != 0) return;
      }
    }
    // The answers are written once, at the start, as a daemon holding
    // them ready would send them: from where they are, not copied per call.
    auto it = answers_.find(tool);
    const std::string none = it == answers_.end() ? tool_reply("{}") : std::string();
    const std::string& text = it != answers_.end() ? it->second : none;
    std::string head = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
                                   "Content-Length: {}\r\n\r\n",
                                   text.size());
    iovec parts[] = {{head.data(), head.size()}, {const_cast<char*>(text.data()), text.size()}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    (void)!::sendmsg(c, &m, MSG_NOSIGNAL);
  }

  std::string path_;
  std::map<std::string, std::string> answers_;
  kyv_core::fd::UniqueFd fd_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};

// One run of the pty driver (tests/kyv_tui/tui_pty.py) with the script;
// null when it failed to run.
inline nlohmann::json drive_tui(const nlohmann::json& script, const std::string& dir) {
  std::string path = dir + "/script.json";
  std::ofstream(path) << script.dump();
  auto done = kyv_core::process::run_collected({"/usr/bin/python3", KYV_TUI_DRIVER, KYV_BINARY, path});
  if (!done || done->status != 0) return nullptr;
  return nlohmann::json::parse(done->out, nullptr, false);
}

}  // namespace kyv_bench
