#include "support/fixture_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "kyv_core/client/http.h"
#include "kyv_core/text.h"

namespace kyv_test {

namespace {

std::size_t content_length(std::string_view head) {
  std::string lower = kyv_core::text::to_lower_ascii(head);
  auto at = lower.find("\ncontent-length:");
  if (at == std::string::npos) return 0;
  return static_cast<std::size_t>(std::strtoull(lower.c_str() + at + 16, nullptr, 10));
}

bool is_chunked(std::string_view head) {
  std::string lower = kyv_core::text::to_lower_ascii(head);
  return lower.find("\ntransfer-encoding: chunked") != std::string::npos;
}

}  // namespace

std::string FixtureConnection::read_until_head() {
  char buf[4096];
  for (;;) {
    auto end = pending_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = pending_.substr(0, end + 4);
      pending_.erase(0, end + 4);
      return head;
    }
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    pending_.append(buf, static_cast<std::size_t>(n));
  }
}

std::string FixtureConnection::read_head() {
  std::string head = read_until_head();
  if (!head.empty()) server_.log(head);
  return head;
}

std::string FixtureConnection::read_request() {
  std::string head = read_until_head();
  if (head.empty()) return {};
  char buf[65536];
  auto body_done = [&] {
    if (is_chunked(head)) {
      return kyv_core::client::http::decode_chunked(pending_, nullptr) ==
                 kyv_core::client::http::ChunkedResult::Complete &&
             pending_.ends_with("0\r\n\r\n");
    }
    return pending_.size() >= content_length(head);
  };
  while (!body_done()) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending_.append(buf, static_cast<std::size_t>(n));
  }
  std::string request = head + pending_;
  pending_.clear();
  server_.log(request);
  return request;
}

std::string FixtureConnection::read_to_close() {
  std::string out = std::move(pending_);
  pending_.clear();
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool FixtureConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool FixtureConnection::trickle(std::string_view bytes, std::size_t step,
                                std::chrono::milliseconds gap) {
  while (!bytes.empty()) {
    std::size_t n = std::min(step, bytes.size());
    if (!send(bytes.substr(0, n))) return false;
    bytes.remove_prefix(n);
    if (!bytes.empty() && gap.count() > 0 && !pause(gap)) return false;
  }
  return true;
}

bool FixtureConnection::pause(std::chrono::milliseconds d) { return server_.wait_stop(d); }

void FixtureConnection::close() { ::shutdown(fd_, SHUT_RDWR); }

FixtureServer::FixtureServer(Script script) : script_(std::move(script)) {
  socket_ = dir_.path() / "incus.sock";
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string path = socket_.string();
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(fmt::format("bind {}: {}", path, std::strerror(errno)));
  }
  if (::pipe2(stop_pipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  acceptor_ = std::thread([this] { accept_loop(); });
}

FixtureServer::~FixtureServer() {
  {
    std::lock_guard l(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  char b = 1;
  (void)!::write(stop_pipe_[1], &b, 1);
  acceptor_.join();
  std::vector<Worker> workers;
  {
    std::lock_guard l(mu_);
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
}

void FixtureServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard l(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++accepted_;
    open_fds_.push_back(fd);
    // Finished connections are joined as new ones come, so a busy script
    // does not pile up threads.
    std::erase_if(workers_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                FixtureConnection conn(*this, fd);
                                try {
                                  script_(conn);
                                } catch (const std::exception& e) {
                                  fmt::print(stderr, "fixture script failed: {}\n", e.what());
                                }
                                std::lock_guard l2(mu_);
                                open_fds_.erase(std::find(open_fds_.begin(), open_fds_.end(), fd));
                                ::close(fd);
                                done->store(true);
                              }),
                              done});
  }
}

void FixtureServer::log(std::string request) {
  std::lock_guard l(mu_);
  requests_.push_back(std::move(request));
}

bool FixtureServer::wait_stop(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  return !cv_.wait_for(l, d, [this] { return stopping_; });
}

std::vector<std::string> FixtureServer::requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

std::size_t FixtureServer::connections() const {
  std::lock_guard l(mu_);
  return accepted_;
}

FixtureServer::Script respond(std::function<std::string(const std::string&)> responder) {
  return [responder = std::move(responder)](FixtureConnection& c) {
    std::string request = c.read_request();
    if (request.empty()) return;
    c.send(responder(request));
  };
}

std::string http_response(int status, std::string_view body,
                          const std::vector<std::string>& headers, std::string_view reason) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason);
  for (const auto& h : headers) out += h + "\r\n";
  out += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  out.append(body);
  return out;
}

std::string json_response(int status, const nlohmann::json& body) {
  return http_response(status, body.dump(), {"Content-Type: application/json"});
}

std::string request_line(std::string_view request) {
  return std::string(request.substr(0, request.find("\r\n")));
}

}  // namespace kyv_test
