#include "kyv_core/exec.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/client/socket.h"
#include "kyv_core/client/websocket.h"
#include "kyv_core/exec/wire.h"

namespace kyv_core::exec {

using client::websocket::MessageType;
using client::websocket::WebSocket;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kEventCapacity = 256;
constexpr std::size_t kStdinCapacity = 16;
constexpr std::size_t kStdinPiece = 65536;
// Inherited input is read ahead into up to this many pieces; what is in
// by the time the sender wakes goes out in one write.
constexpr std::size_t kStdinPieces = 16;
// The sender of inherited input is woken once this many pieces are in, or
// as soon as the reader has to wait for more: a steady stream goes out in
// writes of many pieces, a wake-up each, while input that trickles in goes
// out as it comes. Half the ring, so that reading and sending overlap.
constexpr std::size_t kStdinWake = kStdinPieces / 2;
// At most this much queued input is written to the socket at once.
constexpr std::size_t kStdinBatch = std::size_t{1} << 20;
// How long output may still arrive after the command has ended before the
// data sockets are shut down: a background child that keeps the output
// open must not hold the result back for ever. Generous, so that a busy
// host still delivers the last output of an ordinary command.
constexpr auto kOutputGrace = 5s;
constexpr auto kKillGiveUp = 10s;
// The send buffer asked for a local input socket.
constexpr int kSocketRoom = 1 << 20;
// What a pipe of this process's own input or output is widened to: with a
// pipe's default 64 KiB the writer on one side and the reader on the other
// wake each other every 64 KiB, and that, not the copying, set the pace of
// `producer | kyv exec -i ... | consumer`.
constexpr int kOwnPipeRoom = 256 * 1024;

// Widens the pipe (a pipe only: nothing else has a capacity) to `bytes`;
// one already wider is kept as it is. Best effort: past the system's limit
// for pipes the size stays.
void widen_pipe(int fd, int bytes) {
  const int now = ::fcntl(fd, F_GETPIPE_SZ);
  if (now >= 0 && now < bytes) (void)::fcntl(fd, F_SETPIPE_SZ, bytes);
}

bool is_timeout(const error::Error& e) {
  const error::IoError* io = e.cause();
  return io && (io->kind == error::IoKind::WouldBlock || io->kind == error::IoKind::TimedOut);
}

// The text of a websocket failure, without the variant's own prefix.
std::string failure_text(const error::Error& e) {
  if (const auto* ws = e.get<error::WebSocket>()) return ws->text;
  return e.message();
}

std::string join_argv(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out.push_back(' ');
    out += a;
  }
  return out;
}

}  // namespace

namespace detail {

// The command's control websocket; emptied when the command has ended.
struct ControlSlot {
  std::mutex mu;
  std::optional<WebSocket> ws;
};

// The descriptors of the output websockets whose pumps still run, so that
// the waiter can shut them down; a pump leaves before its socket closes.
struct DataSockets {
  std::mutex mu;
  std::condition_variable ended;
  std::vector<int> open;
  std::size_t pumps = 0;

  void enter(int fd) {
    std::lock_guard l(mu);
    open.push_back(fd);
    ++pumps;
  }
  void leave(int fd) {
    std::lock_guard l(mu);
    std::erase(open, fd);
    --pumps;
    ended.notify_all();
  }
  bool wait_ended(std::chrono::nanoseconds grace) {
    std::unique_lock l(mu);
    return ended.wait_for(l, grace, [&] { return pumps == 0; });
  }
  // Every blocked read on them returns, which ends their pumps.
  void shut_down() {
    std::lock_guard l(mu);
    for (int fd : open) ::shutdown(fd, SHUT_RDWR);
  }
};

// What `cancel` reaches: the waiter's requests and the output sockets.
struct Cut {
  std::shared_ptr<client::socket::Interrupt> interrupt = std::make_shared<client::socket::Interrupt>();
  std::shared_ptr<DataSockets> sockets;

  void cancel() {
    interrupt->raise();
    sockets->shut_down();
  }
};

// The waiter's result.
struct Outcome {
  std::optional<std::int32_t> code;
  std::optional<error::Error> error;
  bool panicked = false;
};

struct Waiter {
  // A stream dropped without `finish` leaves the waiter running; its
  // result is discarded.
  ~Waiter() {
    if (thread.joinable()) thread.detach();
  }
  std::thread thread;
  std::shared_ptr<Outcome> outcome = std::make_shared<Outcome>();
  bool taken = false;
};

void send_control(ControlSlot& slot, const nlohmann::json& message) {
  std::lock_guard l(slot.mu);
  if (!slot.ws) throw error::Error::websocket("command has finished");
  try {
    slot.ws->send_text(message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  } catch (const error::Error& e) {
    throw error::Error::websocket(fmt::format("control: {}", failure_text(e)));
  }
}

}  // namespace detail

namespace {

using EventTx = channel::Sender<ExecEvent>;
using StdinTx = channel::Sender<StdinItem>;
using StdinRx = channel::Receiver<StdinItem>;

// A websocket shared by the interactive pump and stdin writer.
struct SharedSocket {
  explicit SharedSocket(WebSocket w) : ws(std::move(w)) {}
  std::mutex mu;
  WebSocket ws;
};

void feed_data(std::string bytes, StdinTx tx) {
  std::string_view rest(bytes);
  while (!rest.empty()) {
    std::size_t n = std::min(rest.size(), kStdinPiece);
    if (!tx.send(std::string(rest.substr(0, n)))) return;
    rest.remove_prefix(n);
  }
  tx.send(std::nullopt);
}

void read_own_stdin(StdinTx tx, std::shared_ptr<std::atomic<bool>> done) {
  while (!done->load()) {
    struct pollfd p {0, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0) {
      if (errno == EINTR) continue;
      tx.send(std::nullopt);
      return;
    }
    if (done->load()) return;
    if (r == 0) continue;
    // Read into the piece that is sent on, never copied here.
    std::string piece;
    ssize_t n = 0;
    piece.resize_and_overwrite(kStdinPiece, [&](char* p, std::size_t) {
      n = ::read(0, p, kStdinPiece);
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    });
    if (n == 0) {
      tx.send(std::nullopt);
      return;
    }
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      tx.send(std::nullopt);
      return;
    }
    if (!tx.send(std::move(piece))) return;
  }
}

void write_stdin_ws(WebSocket ws, StdinRx rx, std::shared_ptr<std::atomic<bool>> done) {
  try {
    std::vector<std::string> batch;
    for (;;) {
      // What is queued by the time this thread wakes goes out in one write,
      // a frame per item masked where it lies, up to the end marker.
      auto item = rx.recv();
      bool end = !item || !*item;
      if (!end) {
        batch.push_back(std::move(**item));
        std::size_t bytes = batch.back().size();
        while (bytes < kStdinBatch) {
          auto more = rx.recv_for(std::chrono::nanoseconds::zero());
          if (more.ended || (more.item && !*more.item)) {
            end = true;
            break;
          }
          if (!more.item) break;
          batch.push_back(std::move(**more.item));
          bytes += batch.back().size();
        }
      }
      if (!batch.empty()) {
        if (done->load()) return;
        ws.send_binaries_in_place(batch);
        batch.clear();
      }
      if (end) {
        ws.send_text("");
        ws.send_close();
        return;
      }
    }
  } catch (const error::Error&) {
    // a write failure ends input; the result comes from the waiter
  }
}

// Inherited input of a command without a terminal, in a ring of slots
// with room for a frame's head before each piece: this thread reads
// descriptor 0 into the free slots, a second masks the filled ones where
// they lie and writes them out in one go, once enough is in or the reader
// waits (kStdinWake). Reading the input and sending it overlap, and no
// piece is copied or allocated on the way. It ends as the reader and
// writer pair would: the end of input (or a failed read, or the command's
// end) sends the end of input; a send failure ends it silently.
class OwnStdinRing {
 public:
  static constexpr std::size_t kSlot = WebSocket::kHeadRoom + kStdinPiece;

  OwnStdinRing() {
    buf_.resize_and_overwrite(kSlot * kStdinPieces, [](char*, std::size_t n) { return n; });
  }

  void run(WebSocket ws, std::shared_ptr<std::atomic<bool>> done) {
    std::thread sender([&] { send(std::move(ws), *done); });
    read(*done);
    sender.join();
  }

 private:
  char* piece(std::size_t slot) { return buf_.data() + slot * kSlot + WebSocket::kHeadRoom; }

  void read(const std::atomic<bool>& done) {
    // After a read that filled its piece more input is likely waiting.
    bool full = false;
    for (std::size_t next = 0; !done.load();) {
      {
        std::unique_lock l(mu_);
        freed_.wait(l, [&] { return filled_ < kStdinPieces || failed_; });
        if (failed_) return;
      }
      // Input likely waiting is taken at once; otherwise, or when there is
      // none, it is waited for, 100ms at a time, so that the command's end
      // is seen and nothing is read after it.
      ssize_t n = -1;
      errno = EAGAIN;
      if (full) n = read_if_ready(piece(next));
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // What is in goes out while this thread waits.
        bool wake;
        {
          std::lock_guard l(mu_);
          waiting_ = true;
          wake = filled_ > 0;
        }
        if (wake) filled_cv_.notify_one();
        struct pollfd p {0, POLLIN, 0};
        int r = ::poll(&p, 1, 100);
        {
          std::lock_guard l(mu_);
          waiting_ = false;
        }
        if (r < 0 && errno == EINTR) continue;
        if (done.load()) break;
        if (r == 0) continue;
        n = r < 0 ? -1 : ::read(0, piece(next), kStdinPiece);
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
      if (n <= 0) break;
      full = static_cast<std::size_t>(n) == kStdinPiece;
      bool wake;
      {
        std::lock_guard l(mu_);
        size_[next] = static_cast<std::size_t>(n);
        wake = ++filled_ >= kStdinWake;
      }
      // Woken after the lock is let go, so the sender does not wake only
      // to wait for it.
      if (wake) filled_cv_.notify_one();
      next = (next + 1) % kStdinPieces;
    }
    {
      std::lock_guard l(mu_);
      ended_ = true;
    }
    filled_cv_.notify_one();
  }

  // A read of descriptor 0 that never waits (EAGAIN when nothing is
  // there), without changing the descriptor's flags, which it shares with
  // whoever else holds it; EAGAIN too where the descriptor cannot be read
  // so, and from then on without trying.
  ssize_t read_if_ready(char* to) {
    if (!nowait_) {
      errno = EAGAIN;
      return -1;
    }
    iovec v{to, kStdinPiece};
    ssize_t n = ::preadv2(0, &v, 1, -1, RWF_NOWAIT);
    if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
      nowait_ = false;
      errno = EAGAIN;
    }
    return n;
  }

  void send(WebSocket ws, const std::atomic<bool>& done) {
    std::vector<std::span<char>> pieces;
    pieces.reserve(kStdinPieces);
    try {
      for (std::size_t first = 0;;) {
        std::size_t count;
        {
          std::unique_lock l(mu_);
          filled_cv_.wait(l, [&] { return filled_ >= kStdinWake || (filled_ > 0 && waiting_) || ended_; });
          count = filled_;
        }
        // The filled slots run on from `first`, wrapping at the ring's end.
        pieces.clear();
        for (std::size_t i = 0; i < count; ++i) {
          std::size_t slot = (first + i) % kStdinPieces;
          pieces.emplace_back(piece(slot), size_[slot]);
        }
        if (!pieces.empty()) {
          // Input read after the command's end is dropped.
          if (done.load()) return fail();
          ws.send_binaries_in_room(pieces);
        }
        first = (first + count) % kStdinPieces;
        bool last;
        {
          std::lock_guard l(mu_);
          filled_ -= count;
          last = ended_ && filled_ == 0;
        }
        freed_.notify_one();
        if (last) break;
      }
      ws.send_text("");
      ws.send_close();
    } catch (const error::Error&) {
      // a write failure ends input; the result comes from the waiter
      fail();
    }
  }

  void fail() {
    std::lock_guard l(mu_);
    failed_ = true;
    freed_.notify_one();
  }

  std::string buf_;
  std::mutex mu_;
  std::condition_variable filled_cv_, freed_;
  std::array<std::size_t, kStdinPieces> size_{};
  std::size_t filled_ = 0;
  bool ended_ = false;
  bool failed_ = false;
  bool waiting_ = false;  // the reader waits for input
  bool nowait_ = true;    // the reader's own
};

void send_own_stdin(WebSocket ws, std::shared_ptr<std::atomic<bool>> done) {
  OwnStdinRing().run(std::move(ws), std::move(done));
}

void write_stdin_shared(std::shared_ptr<SharedSocket> sock, StdinRx rx,
                        std::shared_ptr<std::atomic<bool>> done) {
  try {
    for (;;) {
      auto item = rx.recv();
      if (!item || !*item) return;  // the terminal stays open
      if (done->load()) return;
      std::lock_guard l(sock->mu);
      sock->ws.send_binary(**item);
    }
  } catch (const error::Error&) {
    // as above
  }
}

// Where a pump writes its output instead of sending events, and the lock
// the pumps writing to the same place share.
struct Sink {
  int fd = -1;
  std::shared_ptr<std::mutex> mu;
};

void pump_output(WebSocket ws, EventTx tx, bool is_stderr,
                 std::shared_ptr<detail::DataSockets> sockets, Sink sink) {
  int fd = ws.fd();
  try {
    for (;;) {
      if (sink.fd >= 0) {
        if (ws.read_message_to(sink.fd, sink.mu.get()).type == MessageType::Binary) continue;
        ws.send_close();
        break;
      }
      auto msg = ws.read_message();
      if (msg.type == MessageType::Binary) {
        if (msg.data.empty()) continue;
        // Nobody listening: drop the chunk but keep draining.
        tx.send(is_stderr ? ExecEvent::err(std::move(msg.data)) : ExecEvent::out(std::move(msg.data)));
        continue;
      }
      ws.send_close();
      break;
    }
  } catch (const error::Error&) {
    // a read error ends the pump
  }
  tx.reset();
  sockets->leave(fd);
}

void pump_interactive(std::shared_ptr<SharedSocket> sock, EventTx tx,
                      std::shared_ptr<detail::DataSockets> sockets) {
  int fd = sock->ws.fd();
  for (;;) {
    std::optional<client::websocket::Message> msg;
    bool retry = false;
    {
      std::lock_guard l(sock->mu);
      try {
        msg = sock->ws.read_message();
        if (msg->type != MessageType::Binary) {
          sock->ws.send_close();
        }
      } catch (const error::Error& e) {
        if (is_timeout(e)) {
          retry = true;
        }
      }
    }
    if (retry) {
      std::this_thread::sleep_for(1ms);
      continue;
    }
    if (!msg || msg->type != MessageType::Binary) break;
    tx.send(ExecEvent::out(std::move(msg->data)));
  }
  tx.reset();
  sockets->leave(fd);
}

struct WaiterArgs {
  client::Client client;
  std::string operation;
  std::string argv_text;
  std::optional<Duration> deadline;
  std::vector<std::thread> pumps;
  std::shared_ptr<detail::DataSockets> sockets;
  std::shared_ptr<detail::ControlSlot> control;
  std::shared_ptr<std::atomic<bool>> done;
  clock::Clock* clock;
  std::shared_ptr<client::socket::Interrupt> cancelled;  // also the client's interrupt
};

void run_waiter(WaiterArgs a, detail::Outcome& out) {
  clock::Clock& clk = *a.clock;
  const auto start = clk.now();
  bool killed = false;
  clock::TimePoint kill_at{};
  std::optional<std::int32_t> code;
  std::optional<error::Error> failure;
  bool cancelled = false;
  for (;;) {
    if (a.cancelled->raised()) {
      cancelled = true;
      break;
    }
    std::uint64_t secs = 0;
    if (killed) {
      secs = 1;
    } else if (!a.deadline) {
      secs = 30;
    } else {
      auto left = *a.deadline - (clk.now() - start);
      if (left < 1s) {
        clk.sleep_for(50ms);
        secs = 0;
      } else {
        secs = std::min<std::uint64_t>(30, std::chrono::duration_cast<std::chrono::seconds>(left).count());
      }
    }
    try {
      if (auto md = a.client.poll_operation(a.operation, "exec", secs)) {
        code = wire::exit_code(*md);
        break;
      }
    } catch (const error::Error& e) {
      // A cut request fails however it was cut.
      if (a.cancelled->raised()) {
        cancelled = true;
      } else {
        failure = e;
      }
      break;
    }
    if (!a.deadline) continue;
    if (!killed) {
      if (clk.now() - start >= *a.deadline) {
        try {
          detail::send_control(*a.control, wire::signal_message(9));
        } catch (const error::Error&) {
          // the give-up below still bounds the wait
        }
        killed = true;
        kill_at = clk.now();
      }
      continue;
    }
    if (clk.now() - kill_at >= kKillGiveUp) break;
  }

  // A child that outlives the command can hold the output open: after the
  // kill the sockets go at once, otherwise after a grace period for the
  // last output.
  if (cancelled || killed || !a.sockets->wait_ended(kOutputGrace)) a.sockets->shut_down();
  for (auto& t : a.pumps) t.join();
  a.done->store(true);
  {
    std::lock_guard l(a.control->mu);
    if (a.control->ws) {
      if (cancelled) {
        // Given up on: the command must not run on unwatched.
        try {
          a.control->ws->send_text(wire::signal_message(9).dump(
              -1, ' ', false, nlohmann::json::error_handler_t::replace));
        } catch (const error::Error&) {
          // a broken control socket cannot carry the kill; nothing else can
        }
      }
      try {
        a.control->ws->send_close();
      } catch (const error::Error&) {
        // the command has ended; a broken control socket changes nothing
      }
      a.control->ws.reset();
    }
  }

  if (killed && !failure) {
    failure = error::Error(error::ExecTimeout{a.argv_text, *a.deadline});
  }
  if (cancelled && !failure) {
    failure = error::Error::io(error::IoError::custom(
        error::IoKind::Interrupted, fmt::format("exec {}: cancelled", a.argv_text)));
  }
  if (failure) {
    out.error = std::move(failure);
  } else {
    out.code = code;
  }
}

// The operation's websockets of these names, in order, opened together.
std::vector<WebSocket> open_secrets(const client::Client& client, const std::string& operation,
                                    const nlohmann::json& fds, std::initializer_list<const char*> names) {
  std::vector<std::string> secrets;
  for (const char* name : names) {
    auto it = fds.find(name);
    if (it == fds.end() || !it->is_string()) {
      throw error::Error::protocol(fmt::format("exec operation has no {} websocket", name));
    }
    secrets.push_back(it->get<std::string>());
  }
  return client.websockets(operation, secrets);
}

}  // namespace

ExecStream::ExecStream() = default;
ExecStream::ExecStream(ExecStream&&) noexcept = default;
ExecStream& ExecStream::operator=(ExecStream&&) noexcept = default;

ExecStream::~ExecStream() = default;

ExecStream start_with_timeout(const client::Client& client, std::string_view instance,
                              const Request& request, ExecStdin stdin,
                              std::optional<Duration> timeout, clock::Clock& clk) {
  return detail::start_with_sinks(client, instance, request, std::move(stdin), timeout, std::nullopt, clk);
}

ExecStream detail::start_with_sinks(const client::Client& client, std::string_view instance, const Request& request,
                                    ExecStdin stdin, std::optional<Duration> timeout,
                                    std::optional<OutputSinks> sinks, clock::Clock& clk) {
  nlohmann::json body = wire::request_body(request);
  auto [reply, etag] =
      client.request_etag("POST", fmt::format("/1.0/instances/{}/exec", client::encode_query(instance)),
                          &body, nullptr, client.request_timeout);
  if (!reply.async || reply.operation.empty()) {
    throw error::Error::protocol("exec did not return an operation");
  }
  const std::string operation = reply.operation;
  const nlohmann::json* fds = nullptr;
  nlohmann::json::json_pointer fds_ptr("/metadata/fds");
  if (reply.metadata.is_object() && reply.metadata.contains(fds_ptr)) fds = &reply.metadata.at(fds_ptr);
  if (!fds || !fds->is_object()) {
    throw error::Error::protocol("exec operation has no websocket secrets");
  }

  ExecStream s;
  s.interactive = request.interactive;
  s.argv_text = join_argv(request.argv);
  s.control = std::make_shared<detail::ControlSlot>();
  std::vector<WebSocket> opened = request.interactive
                                      ? open_secrets(client, operation, *fds, {"control", "0"})
                                      : open_secrets(client, operation, *fds, {"control", "0", "1", "2"});
  s.control->ws.emplace(std::move(opened[0]));

  auto [events_tx, events_rx] = channel::bounded<ExecEvent>(kEventCapacity);
  s.events = std::move(events_rx);
  s.done = std::make_shared<std::atomic<bool>>(false);
  auto sockets = std::make_shared<detail::DataSockets>();
  s.cut = std::make_shared<detail::Cut>();
  s.cut->sockets = sockets;
  std::vector<std::thread> pumps;
  auto [stdin_tx, stdin_rx] = channel::bounded<StdinItem>(kStdinCapacity);

  // From here a failure must also stop the stdin reader, which otherwise
  // would keep taking this process's input.
  struct StopOnFailure {
    std::shared_ptr<std::atomic<bool>> done;
    bool armed = true;
    ~StopOnFailure() {
      if (armed) done->store(true);
    }
  } stop{s.done};

  switch (stdin.kind()) {
    case ExecStdin::Kind::Null:
      stdin_tx.send(std::nullopt);
      stdin_tx.reset();
      break;
    case ExecStdin::Kind::Data:
      std::thread(feed_data, stdin.bytes(), std::move(stdin_tx)).detach();
      break;
    case ExecStdin::Kind::Inherit:
      // Without a terminal the input's one thread starts with its socket.
      if (request.interactive) std::thread(read_own_stdin, std::move(stdin_tx), s.done).detach();
      break;
    case ExecStdin::Kind::Piped:
      s.stdin = std::move(stdin_tx);
      break;
  }

  if (request.interactive) {
    WebSocket& ws = opened[1];
    struct timeval tv {0, 20'000};
    if (::setsockopt(ws.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      throw error::Error::last_os_error();
    }
    auto shared = std::make_shared<SharedSocket>(std::move(ws));
    sockets->enter(shared->ws.fd());
    pumps.emplace_back(pump_interactive, shared, events_tx, sockets);
    std::thread(write_stdin_shared, shared, std::move(stdin_rx), s.done).detach();
  } else {
    WebSocket& in = opened[1];
    if (stdin.kind() != ExecStdin::Kind::Null) client::socket::widen_local_send_buffer(in.fd(), kSocketRoom);
    if (stdin.kind() == ExecStdin::Kind::Inherit) widen_pipe(0, kOwnPipeRoom);
    if (sinks) widen_pipe(sinks->out, kOwnPipeRoom);
    WebSocket& out = opened[2];
    WebSocket& err = opened[3];
    sockets->enter(out.fd());
    sockets->enter(err.fd());
    Sink out_sink, err_sink;
    if (sinks) {
      auto mu = std::make_shared<std::mutex>();
      out_sink = {sinks->out, mu};
      err_sink = {sinks->err, mu};
    }
    pumps.emplace_back(pump_output, std::move(out), events_tx, false, sockets, std::move(out_sink));
    pumps.emplace_back(pump_output, std::move(err), events_tx, true, sockets, std::move(err_sink));
    if (stdin.kind() == ExecStdin::Kind::Inherit) {
      std::thread(send_own_stdin, std::move(in), s.done).detach();
    } else {
      std::thread(write_stdin_ws, std::move(in), std::move(stdin_rx), s.done).detach();
    }
  }
  events_tx.reset();

  s.waiter = std::make_shared<detail::Waiter>();
  WaiterArgs args{client,  operation, s.argv_text, timeout, std::move(pumps),
                  sockets, s.control, s.done,      &clk, s.cut->interrupt};
  args.client.interrupt = s.cut->interrupt;
  s.waiter->thread = std::thread(
      [args = std::move(args), outcome = s.waiter->outcome]() mutable {
        try {
          run_waiter(std::move(args), *outcome);
        } catch (...) {
          outcome->panicked = true;
        }
      });
  stop.armed = false;
  return s;
}

std::int32_t ExecStream::finish() {
  if (!waiter || waiter->taken) {
    if (done) done->store(true);
    throw error::Error::protocol("exec already finished");
  }
  waiter->taken = true;
  if (waiter->thread.joinable()) waiter->thread.join();
  done->store(true);
  const auto& out = *waiter->outcome;
  if (out.panicked) throw error::Error::protocol("exec waiter panicked");
  if (out.error) throw *out.error;
  return out.code.value_or(-1);
}

ExecOutput ExecStream::collect_output(std::size_t limit) && {
  OutputBudget own(limit);
  std::size_t taken = 0;
  return std::move(*this).collect_output(own, taken);
}

ExecOutput ExecStream::collect_output(OutputBudget& budget, std::size_t& taken) && {
  ExecOutput out;
  while (auto ev = events.recv()) {
    std::string& sink = ev->kind == ExecEvent::Kind::Stdout ? out.stdout : out.stderr;
    if (!budget.take(ev->bytes.size())) {
      // Stop the command and everything feeding it; the waiter, whose
      // result nobody takes, is cut so that it ends at once even when
      // incusd never reports the command's end.
      try {
        detail::send_control(*control, wire::signal_message(9));
      } catch (const error::Error&) {
        // it may have ended already
      }
      cancel();
      done->store(true);
      events.reset();
      stdin.reset();
      throw error::Error::invalid(
          fmt::format("exec {}: output exceeds the limit of {} bytes", argv_text, budget.limit()));
    }
    taken += ev->bytes.size();
    sink += ev->bytes;
  }
  out.exit_code = finish();
  return out;
}

namespace {

// The last `keep` bytes of a stream; the buffer may grow to twice that
// between trims, so each byte is moved at most once more.
struct Tail {
  std::size_t keep;
  std::string bytes;
  std::uint64_t seen = 0;

  void add(std::string_view chunk) {
    seen += chunk.size();
    if (keep == 0) return;
    if (chunk.size() >= keep) {
      bytes.assign(chunk.substr(chunk.size() - keep));
      return;
    }
    if (bytes.capacity() < 2 * keep) bytes.reserve(2 * keep);
    bytes.append(chunk);
    if (bytes.size() > 2 * keep - 1) bytes.erase(0, bytes.size() - keep);
  }
  std::string take() {
    if (bytes.size() > keep) bytes.erase(0, bytes.size() - keep);
    return std::move(bytes);
  }
};

}  // namespace

ExecTail ExecStream::collect_tail(std::size_t keep) && {
  Tail out{keep, {}}, err{keep, {}};
  while (auto ev = events.recv()) (ev->kind == ExecEvent::Kind::Stdout ? out : err).add(ev->bytes);
  ExecTail tail;
  tail.exit_code = finish();
  tail.stdout_cut = out.seen > keep;
  tail.stderr_cut = err.seen > keep;
  tail.stdout = out.take();
  tail.stderr = err.take();
  return tail;
}

std::int32_t ExecStream::wait() && {
  while (events.recv()) {
  }
  return finish();
}

ExecController ExecStream::controller() const {
  ExecController c;
  c.stdin = stdin;
  c.control = control;
  c.cut = cut;
  c.interactive = interactive;
  return c;
}

namespace {

void write_to(std::optional<channel::Sender<StdinItem>>& tx, std::string_view bytes) {
  if (!tx) throw error::Error::invalid("stdin is not piped");
  if (!tx->send(std::string(bytes))) throw error::Error::websocket("stdin is closed");
}

}  // namespace

void ExecController::write_stdin(std::string_view bytes) { write_to(stdin, bytes); }

void ExecController::resize(std::uint16_t width, std::uint16_t height) {
  if (!interactive) return;
  detail::send_control(*control, wire::resize_message(width, height));
}

void ExecController::signal(std::int32_t signal) {
  detail::send_control(*control, wire::signal_message(signal));
}

void ExecController::cancel() {
  if (cut) cut->cancel();
}

void ExecStream::cancel() {
  if (cut) cut->cancel();
}

void ExecStream::write_stdin(std::string_view bytes) { write_to(stdin, bytes); }

void ExecStream::resize(std::uint16_t width, std::uint16_t height) {
  if (!interactive) return;
  detail::send_control(*control, wire::resize_message(width, height));
}

void ExecStream::signal(std::int32_t signal) {
  detail::send_control(*control, wire::signal_message(signal));
}

ExecOutput run_captured(const client::Client& client, std::string_view instance,
                        std::vector<std::string> argv, const Request& base, ExecStdin stdin,
                        std::optional<Duration> timeout, std::size_t limit) {
  Request req = base;
  req.argv = std::move(argv);
  req.interactive = false;
  return start_with_timeout(client, instance, req, std::move(stdin), timeout)
      .collect_output(limit);
}

}  // namespace kyv_core::exec
