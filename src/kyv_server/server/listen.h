// The daemon's listening sockets and their accept loops: loopback, tailnet,
// private and TLS TCP addresses and the unix socket; one thread per
// connection under a shared cap; a shutdown flag set by SIGINT or SIGTERM
// that every accept loop notices within a quarter of a second.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <variant>

#include "kyv_core/fd.h"
#include "kyv_server/server/conn.h"
#include "kyv_server/server/http.h"

namespace kyv_server::server::listen {

// The TLS configuration a listener serves with; its owner may replace it
// (a renewed certificate) and each connection keeps the one of its accept.
class TlsConfigHolder {
 public:
  explicit TlsConfigHolder(conn::TlsConfig config) : config_(std::move(config)) {}
  conn::TlsConfig current() const {
    std::shared_lock lock(mu_);
    return config_;
  }
  void replace(conn::TlsConfig config) {
    std::unique_lock lock(mu_);
    config_ = std::move(config);
  }

 private:
  mutable std::shared_mutex mu_;
  conn::TlsConfig config_;
};

// A cheap handle on one shared stop flag.
class Shutdown {
 public:
  Shutdown() : flag_(std::make_shared<std::atomic<bool>>(false)) {}
  // A flag that SIGINT and SIGTERM set; Io when the handlers cannot be set.
  static Shutdown on_signals();
  void set() const { flag_->store(true, std::memory_order_release); }
  bool is_set() const { return flag_->load(std::memory_order_acquire); }

 private:
  std::shared_ptr<std::atomic<bool>> flag_;
};

// A bound unix socket that removes its file when it goes, unless another
// server has put its own there since.
class UnixSocket {
 public:
  UnixSocket(kyv_core::fd::UniqueFd fd, std::filesystem::path path, dev_t dev, ino_t ino)
      : fd_(std::move(fd)), path_(std::move(path)), dev_(dev), ino_(ino) {}
  UnixSocket(const UnixSocket&) = delete;
  UnixSocket& operator=(const UnixSocket&) = delete;
  ~UnixSocket();
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  kyv_core::fd::UniqueFd fd_;
  std::filesystem::path path_;
  dev_t dev_;
  ino_t ino_;
};

class HttpListener {
 public:
  struct Tcp {
    kyv_core::fd::UniqueFd fd;
  };
  struct Unix {
    std::unique_ptr<UnixSocket> socket;
  };
  struct Tls {
    std::shared_ptr<TlsConfigHolder> config;
    kyv_core::fd::UniqueFd fd;
  };

  // Loopback only (127.0.0.0/8, ::1).
  static HttpListener bind_tcp(const std::string& address);
  // Tailnet addresses only.
  static HttpListener bind_tcp_tailnet(const std::string& address);
  // 10/8, 172.16/12, 192.168/16 only.
  static HttpListener bind_tcp_private(const http::SocketAddr& address);
  static HttpListener bind_tls(const std::string& address, std::shared_ptr<TlsConfigHolder> config);
  // The socket file at mode 0600 from its creation, in a directory only
  // this user can change; a stale socket is replaced, a live one refused.
  static HttpListener bind_unix(const std::filesystem::path& path);

  int fd() const;
  // The bound address of a TCP or TLS listener.
  http::SocketAddr local_address() const;
  std::variant<Tcp, Unix, Tls>& kind() { return kind_; }

 private:
  explicit HttpListener(std::variant<Tcp, Unix, Tls> k) : kind_(std::move(k)) {}
  std::variant<Tcp, Unix, Tls> kind_;
};

// The connection threads kept between connections (listen.cc).
struct Workers;

struct HttpServer {
  // Requests being served on network listeners, against max_connections.
  std::atomic<std::size_t> live{0};
  // The same on the unix socket, against max_local_connections. A local
  // caller past them waits for a slot (up to the read time-out) instead of
  // being turned away: a burst from the operator's own tools is served
  // whole, the kernel's queue holding what waits to be accepted.
  std::atomic<std::size_t> live_local{0};
  std::mutex local_mu;
  std::condition_variable local_freed;
  // Streamed answers running: they left their request slot once their
  // head was out.
  std::atomic<std::size_t> streams{0};
  Shutdown shutdown;
  conn::Limits limits;

  // Connection threads, each serving one connection at a time and then
  // waiting a while for the next.
  std::shared_ptr<Workers> workers;

  HttpServer(Shutdown s, conn::Limits l);

  // The accept loop; returns once the shutdown flag is seen.
  static void run(const std::shared_ptr<HttpServer>& server, HttpListener listener, http::Handler handler,
                  http::HeadCheck early = nullptr);
  // Waits until no request is being served, then for the connection
  // threads to end, all within the time-out.
  static void drain(const HttpServer& server, std::chrono::milliseconds timeout);
};

// Linux keeps 15 bytes of a thread's name.
void name_this_thread(std::string_view name);

}  // namespace kyv_server::server::listen
