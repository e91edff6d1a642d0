// A scripted stand-in for incusd on a unix socket: every connection is
// handed to the test's script on its own thread, which reads the request
// and answers byte for byte as the case needs (trickled, cut short,
// never finished).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.h"

namespace kyv_test {

class FixtureServer;

// One accepted connection, as the script sees it.
class FixtureConnection {
 public:
  FixtureConnection(FixtureServer& server, int fd) : server_(server), fd_(fd) {}
  int fd() const { return fd_; }

  // The request head up to and including the empty line; "" when the peer
  // closed first. Logged with the server.
  std::string read_head();
  // The head and its body (Content-Length, or chunked up to the last
  // chunk and the empty line after it). Logged with the server.
  std::string read_request();
  // Reads until the peer closes or the server stops; what was read.
  std::string read_to_close();
  // Writes everything; false when the peer is gone.
  bool send(std::string_view bytes);
  // Writes `step` bytes at a time with `gap` between the writes; false when
  // the peer went away or the server stopped.
  bool trickle(std::string_view bytes, std::size_t step, std::chrono::milliseconds gap);
  // Waits (a stop of the server ends it early); false when stopped.
  bool pause(std::chrono::milliseconds d);
  // Shuts the connection down in both directions.
  void close();

 private:
  std::string read_until_head();

  FixtureServer& server_;
  int fd_;
  std::string pending_;  // bytes read past what was returned
};

class FixtureServer {
 public:
  using Script = std::function<void(FixtureConnection&)>;

  // Serves every connection with the script.
  explicit FixtureServer(Script script);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;

  const std::filesystem::path& socket() const { return socket_; }
  // Every request (or head) the scripts read, in the order read.
  std::vector<std::string> requests() const;
  std::size_t connections() const;

 private:
  friend class FixtureConnection;
  void accept_loop();
  void log(std::string request);
  bool wait_stop(std::chrono::milliseconds d);

  Script script_;
  TempDir dir_;
  std::filesystem::path socket_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread acceptor_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::vector<std::string> requests_;
  std::vector<int> open_fds_;
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> workers_;
  std::size_t accepted_ = 0;
};

// A script that reads each request and sends what the responder makes of
// it, then closes.
FixtureServer::Script respond(std::function<std::string(const std::string& request)> responder);

// An answer with a Content-Length: "HTTP/1.1 {status} {reason}", the extra
// header lines given, and the body.
std::string http_response(int status, std::string_view body,
                          const std::vector<std::string>& headers = {},
                          std::string_view reason = "OK");
// A JSON answer carrying the value as its body.
std::string json_response(int status, const nlohmann::json& body);

// The request line of a request ("GET /1.0 HTTP/1.1").
std::string request_line(std::string_view request);

}  // namespace kyv_test
