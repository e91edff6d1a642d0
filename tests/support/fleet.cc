#include "support/fleet.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fmt/format.h>

#include "support/local_server.h"

namespace kyv_test {

RawTlsServer::RawTlsServer(const std::string& ca_pem, const kyv_server::servers::pki::Pair& identity,
                           Responder responder, const std::string& host)
    : ctx_(kyv_server::servers::pki::server_config(ca_pem, identity)), responder_(std::move(responder)) {
  // A client that hangs up early must not end the test as the daemon's
  // own start-up would not let it end the daemon.
  std::signal(SIGPIPE, SIG_IGN);
  const bool v6 = host.find(':') != std::string::npos;
  listener_ = kyv_core::fd::UniqueFd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  port_ = static_cast<std::uint16_t>(free_port());
  int rc;
  if (v6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port_);
    ::inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
    rc = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
    rc = ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || ::listen(listener_.get(), 16) != 0) throw std::runtime_error(std::strerror(errno));
  thread_ = std::thread([this] { run(); });
}

RawTlsServer::~RawTlsServer() {
  stop_ = true;
  thread_.join();
  for (auto& t : conns_) t.join();
}

std::vector<std::string> RawTlsServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void RawTlsServer::set_responder(Responder r) {
  std::lock_guard lock(mu_);
  responder_ = std::move(r);
}

void RawTlsServer::run() {
  while (!stop_) {
    pollfd p{listener_.get(), POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    conns_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawTlsServer::serve(int fd) {
  kyv_core::fd::UniqueFd owned(fd);
  timeval tv{0, 100000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* ssl = SSL_new(ctx_.get());
  SSL_set_fd(ssl, fd);
  auto done = [&] {
    SSL_free(ssl);
  };
  int r;
  while ((r = SSL_accept(ssl)) != 1) {
    const int e = SSL_get_error(ssl, r);
    if (stop_ || (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)) return done();
  }
  std::string req;
  char buf[16384];
  for (;;) {
    if (stop_) return done();
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) {
      const int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ) continue;
      return done();
    }
    req.append(buf, static_cast<std::size_t>(n));
    const auto end = req.find("\r\n\r\n");
    if (end == std::string::npos) continue;
    std::size_t length = 0;
    const auto cl = req.find("Content-Length: ");
    if (cl != std::string::npos && cl < end) length = std::stoul(req.substr(cl + 16));
    if (req.size() >= end + 4 + length) break;
  }
  Responder responder;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    responder = responder_;
  }
  auto answer = responder(req);
  if (!answer) {
    while (!stop_) ::poll(nullptr, 0, 20);
    return done();
  }
  std::size_t at = 0;
  while (at < answer->size()) {
    const int n = SSL_write(ssl, answer->data() + at, static_cast<int>(std::min<std::size_t>(answer->size() - at, 1 << 20)));
    if (n <= 0) {
      const int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) continue;
      return done();
    }
    at += static_cast<std::size_t>(n);
  }
  SSL_shutdown(ssl);
  done();
}

std::string http_answer(int status, const std::string& body, const std::string& extra_headers) {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(),
                     extra_headers, body);
}

}  // namespace kyv_test
