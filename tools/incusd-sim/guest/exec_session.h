// One command started through the exec API: its websockets, the guest
// process behind them, and the report of its end to the operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "guest/guest.h"
#include "guest/websocket.h"
#include "kyv_core/fd.h"

namespace incusd_sim::guest {

class ExecSession : public std::enable_shared_from_this<ExecSession> {
 public:
  struct Options {
    bool interactive = false;
    // Fault: the command never ends; it ignores signals sent over control.
    bool hang = false;
    // How long the websockets have to connect once the session began.
    std::chrono::milliseconds connect_timeout{5000};
    // Called once: the command's exit code, or the message of a failure.
    std::function<void(int)> on_exit;
    std::function<void(const std::string&)> on_failure;
  };

  static std::shared_ptr<ExecSession> create(Guest guest, Command command, Options options);
  ~ExecSession();

  // The secret of each websocket: "0", "1", "2" and "control", or "0" and
  // "control" when interactive.
  const std::map<std::string, std::string>& fds() const { return fds_; }

  // Whether a websocket with this secret is still expected.
  bool expects(const std::string& secret) const;
  // Hands over the connection of one websocket, handshake answered.
  // False when no websocket has this secret or it is connected already.
  bool attach(const std::string& secret, kyv_core::fd::UniqueFd conn);

  // Starts waiting for the websockets; the command starts once every one
  // is connected.
  void begin();
  // Ends the command and the connections (the instance stopped).
  void abort();
  // Waits until every thread of the session has ended.
  void join();
  // Waits until the session is over, from any thread.
  void wait_finished();

 private:
  ExecSession(Guest guest, Command command, Options options);
  void run();
  // Sets the command up, held before its program; the failure's message.
  std::optional<std::string> launch();
  void run_connected();
  void control_loop(WebSocket& ws);
  void input_loop(WebSocket& ws, int fd, kyv_core::fd::UniqueFd owned);
  void output_loop(WebSocket& ws, kyv_core::fd::UniqueFd fd, bool pipe);
  void report_exit(int code);
  void report_failure(const std::string& message);
  void close_all();

  Guest guest_;
  Command command_;
  Options options_;
  std::map<std::string, std::string> fds_;  // name -> secret

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::unique_ptr<WebSocket>> sockets_;  // name -> connection
  bool aborted_ = false;
  bool reported_ = false;
  int readers_done_ = 0;
  int outputs_done_ = 0;  // output loops that have ended
  bool finished_ = false;  // input and control loops that have ended
  std::optional<Process> process_;
  std::thread runner_;
};

// A random secret: 64 hexadecimal digits, as incusd makes them.
std::string random_secret();

}  // namespace incusd_sim::guest
