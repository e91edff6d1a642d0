// The incusd client's costs: one JSON round trip (connect, request, answer,
// close) against the simulated incusd and against a minimal in-process
// server, and a large streamed download through BodyReader.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/client/stream.h"
#include "kyv_core/process.h"
#include "support/main.h"
#include "support/sim.h"

namespace {

using kyv_core::client::Client;

// 256 << 20 is 268,435,456 bytes. It must stay a multiple of the server's 1 MiB block, because the
// send loops write whole blocks: 256 of them match the announced length exactly.
constexpr std::size_t kBig = 256u << 20;

// Answers GET /1.0 with a small envelope, /big with 256 MiB (length
// framed) and /big-chunked with the same in 1 MiB chunks.
class Server {
 public:
  // The socket is bound and listening before the thread starts, so a client may connect as soon as
  // the constructor returns; the connection waits in the backlog until serve() accepts it.
  Server() {
    char tmpl[] = "/tmp/kyv-bench-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    socket_ = dir_ / "incus.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // addr is zeroed and one byte is held back, so the path stays null-terminated even if it is
    // cut.
    std::strncpy(addr.sun_path, socket_.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64)) {
      std::abort();
    }
    block_.assign(1u << 20, 'k');
    thread_ = std::thread([this] { serve(); });
  }
  ~Server() {
    // Set before the shutdown, which wakes a blocked accept4: the loop then sees the flag and
    // ends. The descriptor is closed only after the join, while no thread can still be using it.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    std::filesystem::remove_all(dir_);
  }
  const std::filesystem::path& socket() const { return socket_; }

 private:
  // Loops because send may take only part of the buffer. MSG_NOSIGNAL turns a client that hung up
  // into an error return instead of a SIGPIPE; the rest is then dropped silently.
  void send_all(int c, std::string_view b) {
    while (!b.empty()) {
      ssize_t n = ::send(c, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      b.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Handles one connection at a time, with one answer each, and then closes it, so every request
  // needs a fresh connection.
  void serve() {
    const std::string small_body =
        R"({"type":"sync","status":"Success","status_code":200,"metadata":{"api_extensions":["instance_oci"],"environment":{"server_version":"6.5"}}})";
    const std::string small = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        small_body.size(), small_body);
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      char buf[4096];
      // The request head may arrive in pieces, so reading goes on until its blank line, or until
      // the peer closes or fails.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      if (req.starts_with("GET /big-chunked ")) {
        send_all(c, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n");
        for (std::size_t sent = 0; sent < kBig; sent += block_.size()) {
          // Chunk sizes are hexadecimal: a 1 MiB block is announced as 100000.
          send_all(c, fmt::format("{:x}\r\n", block_.size()));
          send_all(c, block_);
          send_all(c, "\r\n");
        }
        // The zero-length chunk marks the end of the body.
        send_all(c, "0\r\n\r\n");
      } else if (req.starts_with("GET /big ")) {
        send_all(c, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n", kBig));
        for (std::size_t sent = 0; sent < kBig; sent += block_.size()) send_all(c, block_);
      } else {
        send_all(c, small);
      }
      ::close(c);
    }
  }

  std::filesystem::path dir_;
  std::filesystem::path socket_;
  int fd_ = -1;
  std::string block_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Server& server() {
  // Built on first use and shared by the benchmarks that call client(); destroyed at process exit,
  // which joins the thread.
  static Server s;
  return s;
}

Client client() {
  Client c;
  c.socket = server().socket();
  return c;
}

void BM_GetRoundTrip(benchmark::State& state) {
  kyv_core::process::init();
  Client c = client();
  for (auto _ : state) benchmark::DoNotOptimize(c.get("/1.0"));
}
BENCHMARK(BM_GetRoundTrip);

void BM_GetRoundTripSim(benchmark::State& state) {
  kyv_core::process::init();
  // Static because the library may call this function several times while it settles the iteration
  // count; the simulator starts once.
  static kyv_bench::Sim sim("kyv-bench-sim");
  if (!sim.ready()) {
    state.SkipWithError("the simulated incusd did not start");
    return;
  }
  Client c;
  c.socket = sim.socket();
  for (auto _ : state) benchmark::DoNotOptimize(c.get("/1.0"));
}
BENCHMARK(BM_GetRoundTripSim);

void download(benchmark::State& state, const char* path) {
  kyv_core::process::init();
  Client c = client();
  std::vector<char> buf(kyv_core::client::stream::BodyReader::kBufferSize);
  for (auto _ : state) {
    auto reader = c.get_stream(path, std::chrono::seconds(30));
    std::size_t total = 0;
    while (std::size_t n = reader.read(buf.data(), buf.size())) total += n;
    // A lost connection or a framing error could otherwise pass for a fast download.
    if (total != kBig) state.SkipWithError("short download");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBig));
}

void BM_StreamDownload256MiB(benchmark::State& state) { download(state, "/big"); }
BENCHMARK(BM_StreamDownload256MiB)->Unit(benchmark::kMillisecond);

void BM_StreamDownload256MiBChunked(benchmark::State& state) { download(state, "/big-chunked"); }
BENCHMARK(BM_StreamDownload256MiBChunked)->Unit(benchmark::kMillisecond);

}  // namespace

KYV_BENCH_MAIN()
