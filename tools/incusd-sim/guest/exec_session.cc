#include "guest/exec_session.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <csignal>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"

namespace incusd_sim::guest {

using kyv_core::fd::UniqueFd;

namespace {

// How long the client has to answer a close frame before the connection is
// dropped anyway.
constexpr int kCloseGraceMs = 2000;

// How long output may still flow after the command's end before the end is
// reported anyway: output open longer is held by a process the command
// left running, and incusd reports the end when the command exits.
constexpr int kDrainMs = 500;

// The send buffer asked for a local output socket, so the command's output
// and the client's reads wait for each other less often; a TCP socket keeps
// the kernel's own sizing, which a fixed size would stop.
constexpr int kSocketRoom = 1 << 20;

void widen_unix_send_buffer(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.ss_family != AF_UNIX) return;
  int bytes = kSocketRoom;
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

std::optional<std::uint16_t> size_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return std::nullopt;
  const std::string& s = args[key].get_ref<const std::string&>();
  if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  unsigned long v = std::stoul(s);
  if (v > 0xffff) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

}  // namespace

std::string random_secret() {
  unsigned char b[32];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("no random bytes");
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

std::shared_ptr<ExecSession> ExecSession::create(Guest guest, Command command, Options options) {
  return std::shared_ptr<ExecSession>(new ExecSession(std::move(guest), std::move(command), std::move(options)));
}

ExecSession::ExecSession(Guest guest, Command command, Options options)
    : guest_(std::move(guest)), command_(std::move(command)), options_(std::move(options)) {
  command_.pty = options_.interactive;
  if (options_.interactive) {
    fds_["0"] = random_secret();
  } else {
    for (const char* n : {"0", "1", "2"}) fds_[n] = random_secret();
  }
  fds_["control"] = random_secret();
}

ExecSession::~ExecSession() {
  if (runner_.joinable()) {
    if (runner_.get_id() == std::this_thread::get_id()) runner_.detach();
    else runner_.join();
  }
}

bool ExecSession::expects(const std::string& secret) const {
  std::lock_guard lock(mu_);
  for (const auto& [name, s] : fds_) {
    if (s == secret) return !sockets_.contains(name) && !aborted_;
  }
  return false;
}

bool ExecSession::attach(const std::string& secret, UniqueFd conn) {
  std::lock_guard lock(mu_);
  if (aborted_) return false;
  for (const auto& [name, s] : fds_) {
    if (s != secret) continue;
    if (sockets_.contains(name)) return false;
    sockets_[name] = std::make_unique<WebSocket>(std::move(conn));
    cv_.notify_all();
    return true;
  }
  return false;
}

void ExecSession::begin() {
  runner_ = std::thread([self = shared_from_this()] { self->run(); });
}

void ExecSession::join() {
  if (runner_.joinable() && runner_.get_id() != std::this_thread::get_id()) runner_.join();
}

void ExecSession::abort() {
  std::lock_guard lock(mu_);
  aborted_ = true;
  if (process_) process_->kill_all();
  for (auto& [name, ws] : sockets_) ws->shutdown();
  cv_.notify_all();
}

void ExecSession::report_exit(int code) {
  {
    std::lock_guard lock(mu_);
    if (reported_) return;
    reported_ = true;
  }
  if (options_.on_exit) options_.on_exit(code);
}

void ExecSession::report_failure(const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (reported_) return;
    reported_ = true;
  }
  if (options_.on_failure) options_.on_failure(message);
}

void ExecSession::close_all() {
  std::lock_guard lock(mu_);
  for (auto& [name, ws] : sockets_) ws->shutdown();
}

void ExecSession::wait_finished() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return finished_; });
}

void ExecSession::run() {
  struct Finished {
    ExecSession* s;
    ~Finished() {
      std::lock_guard lock(s->mu_);
      s->finished_ = true;
      s->cv_.notify_all();
    }
  } finished{this};
  // The command is set up while its websockets connect, and its program
  // runs once they all are, as incusd starts it; a failed set-up is
  // reported then too.
  std::optional<std::string> failed = launch();
  bool all;
  bool aborted;
  {
    std::unique_lock lock(mu_);
    all = cv_.wait_for(lock, options_.connect_timeout, [&] { return aborted_ || sockets_.size() == fds_.size(); });
    aborted = aborted_;
  }
  if (aborted) {
    report_failure("Instance is not running");
  } else if (!all) {
    report_failure("Timed out waiting for websockets to connect");
  } else if (failed) {
    report_failure(*failed);
  } else {
    run_connected();
  }
  // Leftovers of the command (a process holding its output, or one never
  // let go) end here.
  std::optional<Process> gone;
  {
    std::lock_guard lock(mu_);
    gone = std::move(process_);
    process_.reset();
  }
  gone.reset();
  close_all();
}

std::optional<std::string> ExecSession::launch() {
  Command cmd = command_;
  if (options_.hang) cmd.argv = {"sleep", "infinity"};
  cmd.gated = true;
  try {
    Process p = guest_.run(cmd);
    std::lock_guard lock(mu_);
    if (aborted_) p.kill_all();
    process_.emplace(std::move(p));
  } catch (const kyv_core::error::Error& e) {
    return e.message();
  }
  return std::nullopt;
}

void ExecSession::run_connected() {
  Process& p = *process_;
  p.start();
  WebSocket& control = *sockets_.at("control");
  WebSocket& ws0 = *sockets_.at("0");

  std::thread control_thread([&] { control_loop(control); });
  std::thread input;
  std::vector<std::thread> outputs;
  if (options_.interactive) {
    const int master = p.stdin_fd().get();
    UniqueFd out(::fcntl(master, F_DUPFD_CLOEXEC, 0));
    input = std::thread([&, master] { input_loop(ws0, master, UniqueFd()); });
    outputs.emplace_back([&, fd = std::move(out)]() mutable { output_loop(ws0, std::move(fd), false); });
  } else {
    input = std::thread([&, in = std::move(p.stdin_fd())]() mutable {
      const int fd = in.get();
      input_loop(ws0, fd, std::move(in));
    });
    outputs.emplace_back([&, fd = std::move(p.stdout_fd())]() mutable { output_loop(*sockets_.at("1"), std::move(fd), true); });
    outputs.emplace_back([&, fd = std::move(p.stderr_fd())]() mutable { output_loop(*sockets_.at("2"), std::move(fd), true); });
  }

  const int code = p.wait();
  // Output kept open by a leftover process: the command's end is reported
  // all the same, while its streams stay open.
  if (command_.hold_output.count() > 0) {
    report_exit(code);
  } else {
    std::unique_lock lock(mu_);
    const int n = static_cast<int>(outputs.size());
    if (!cv_.wait_for(lock, std::chrono::milliseconds(kDrainMs), [&] { return outputs_done_ == n; })) {
      lock.unlock();
      report_exit(code);
    }
  }
  for (std::thread& t : outputs) t.join();
  report_exit(code);

  // The command is over: the input and control websockets are closed from
  // this side, and dropped when the client does not answer.
  ws0.send_close();
  control.send_close();
  {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::milliseconds(kCloseGraceMs), [&] { return readers_done_ == 2; });
  }
  ws0.shutdown();
  control.shutdown();
  input.join();
  control_thread.join();
}

void ExecSession::control_loop(WebSocket& ws) {
  for (;;) {
    auto m = ws.read();
    if (!m || m->type == WebSocket::Type::Close) break;
    if (m->type != WebSocket::Type::Text) continue;
    nlohmann::json msg = nlohmann::json::parse(m->data, nullptr, false);
    if (!msg.is_object() || !msg.contains("command") || !msg["command"].is_string()) continue;
    const std::string& command = msg["command"].get_ref<const std::string&>();
    std::lock_guard lock(mu_);
    if (!process_) continue;
    if (command == "signal") {
      if (!options_.hang && msg.contains("signal") && msg["signal"].is_number_integer()) {
        process_->signal(msg["signal"].get<int>());
      }
    } else if (command == "window-resize" && msg.contains("args")) {
      auto w = size_arg(msg["args"], "width");
      auto h = size_arg(msg["args"], "height");
      if (w && h) process_->resize(*w, *h);
    }
  }
  std::lock_guard lock(mu_);
  ++readers_done_;
  cv_.notify_all();
}

void ExecSession::input_loop(WebSocket& ws, int fd, UniqueFd owned) {
  // Binary messages are written to the command as they arrive; once a
  // write fails the rest is dropped.
  int to = fd;
  for (;;) {
    auto m = ws.read_binary_to(to);
    if (!m || m->type == WebSocket::Type::Close) break;
    // A text message is the end of input: the command's stdin pipe closes;
    // the terminal of an interactive command stays.
    if (owned) {
      owned.reset();
      to = -1;
    }
  }
  owned.reset();
  std::lock_guard lock(mu_);
  ++readers_done_;
  cv_.notify_all();
}

void ExecSession::output_loop(WebSocket& ws, UniqueFd fd, bool pipe) {
  widen_unix_send_buffer(ws.fd());
  std::string buf(65536, '\0');
  bool sending = true;
  for (;;) {
    if (pipe && sending) {
      // What the pipe holds goes out as one frame, spliced from the pipe to
      // the socket; an empty pipe that polls readable is at its end.
      struct pollfd p {fd.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      int avail = 0;
      if (::ioctl(fd.get(), FIONREAD, &avail) == 0 && avail > 0) {
        sending = ws.send_binary_from_pipe(fd.get(), static_cast<std::size_t>(avail));
        continue;
      }
    }
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end of file, or EIO from a terminal nobody holds
    // A client that went away does not stop the command: its output is
    // drained and dropped.
    if (sending) sending = ws.send_binary(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  fd.reset();
  // The client's answering close frame is not waited for: the connection
  // is dropped when the session ends.
  ws.send_close();
  std::lock_guard lock(mu_);
  ++outputs_done_;
  cv_.notify_all();
}

}  // namespace incusd_sim::guest
