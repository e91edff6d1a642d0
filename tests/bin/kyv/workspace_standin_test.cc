// The real binary against a recording stand-in daemon on KYV_SERVE_SOCKET,
// for an answer the real daemon never gives: an image build whose log call
// answers at once, again and again, with nothing new.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Answers every tools/call with answer(n, arguments) for the n-th call and
// keeps when each call arrived.
class RecordingDaemon {
 public:
  // A socket file left at the path would make bind fail, so it is removed first. The socket is
  // listening before the thread starts, so a client can connect as soon as the constructor
  // returns.
  RecordingDaemon(const fs::path& path, std::function<json(int, const json&)> answer) : path_(path) {
    fs::remove(path);
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    // The answer function is captured by copy because the parameter is gone once the constructor
    // returns. Connections are served one at a time, which keeps the recorded calls in order.
    thread_ = std::thread([this, answer] {
      for (;;) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::string got;
        char buf[4096];
        for (;;) {
          // A request may arrive in pieces, so reading goes on until the head, its 4-byte
          // separator and the body are in: a head of 100 bytes with length 50 needs 154. The
          // header is searched without its first letter to accept either case, and the 15 skipped
          // are the characters of that search text.
          auto head_end = got.find("\r\n\r\n");
          if (head_end != std::string::npos) {
            auto cl = got.find("ontent-Length: ");
            if (cl == std::string::npos) cl = got.find("ontent-length: ");
            std::size_t len = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 15));
            if (got.size() >= head_end + 4 + len) break;
          }
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          got.append(buf, static_cast<std::size_t>(n));
        }
        auto body_at = got.find("\r\n\r\n");
        // Parsing without exceptions yields a discarded value on bad input, which the is_object
        // checks turn into defaults; an exception leaving this thread would end the whole program.
        json request = json::parse(body_at == std::string::npos ? "{}" : got.substr(body_at + 4), nullptr, false);
        int n;
        {
          std::lock_guard lock(mu_);
          n = static_cast<int>(calls_.size());
          calls_.push_back({Clock::now(), request});
        }
        json args = request.is_object() ? request.value("/params/arguments"_json_pointer, json::object()) : json();
        json reply = {{"jsonrpc", "2.0"}, {"id", request.is_object() ? request.value("id", json(1)) : json(1)},
                      {"result", {{"structuredContent", answer(n, args)}}}};
        std::string body = reply.dump();
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        (void)!::write(c, resp.data(), resp.size());
        ::close(c);
      }
    });
  }
  // The shutdown makes the blocked accept4 fail, which ends the loop. The descriptor is closed
  // only after the join, so the thread cannot touch a reused number.
  ~RecordingDaemon() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    fs::remove(path_);
  }
  // The time is taken once the whole request has been read, not when the connection opened.
  struct Call {
    Clock::time_point at;
    json request;
  };
  // Returns a copy made under the lock, so the caller can walk it while the thread goes on
  // recording.
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  fs::path path_;
  int fd_ = -1;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

TEST(WorkspaceImageStandIn, AFollowerOfABuildThatAnswersAtOnceCallsAtMostOncePerSecond) {
  kyv_test::TempDir dir;
  const int empty_answers = 4;
  // Calls 0 to 3 get an empty running answer and call 4 the success, five in all. next stays 0, so
  // each request must repeat since 0.
  RecordingDaemon daemon(dir.path() / "sock", [&](int n, const json&) {
    if (n < empty_answers) return json{{"state", "running"}, {"lines", json::array()}, {"next", 0}};
    return json{{"state", "succeeded"}, {"next", 0}, {"image", {{"name", "kyv-workspace"}, {"seconds", 1}}}};
  });
  auto r = kyv_test::run_kyv("env -u KYV_URL KYV_SERVE_SOCKET=" + (dir.path() / "sock").string(),
                             "workspace image logs wi1 </dev/null");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "kyv-workspace built in 1s\n");
  auto calls = daemon.calls();
  ASSERT_EQ(calls.size(), static_cast<std::size_t>(empty_answers + 1));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const json& p = calls[i].request["params"];
    EXPECT_EQ(p["name"], "workspace_image_logs");
    EXPECT_EQ(p["arguments"], (json{{"id", "wi1"}, {"since", 0}, {"wait", 20}}));
    if (i == 0) continue;
    auto gap = std::chrono::duration_cast<std::chrono::milliseconds>(calls[i].at - calls[i - 1].at).count();
    // A busy loop calls again within milliseconds.
    EXPECT_GE(gap, 500) << "call " << i;
  }
  // A second from one call's start to the next: the spans add up, whatever
  // each connection took to open.
  auto span = std::chrono::duration_cast<std::chrono::milliseconds>(calls.back().at - calls.front().at).count();
  // Four intervals of 1000 ms less 100 ms of tolerance: at least 3900 ms between the first and the
  // last call.
  EXPECT_GE(span, 1000 * empty_answers - 100);
}

}  // namespace
