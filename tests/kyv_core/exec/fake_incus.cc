#include "kyv_core/exec/fake_incus.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_test {

namespace {

using nlohmann::json;

std::string accept_key(std::string_view key) {
  std::string input = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string out(4 * ((sizeof digest + 2) / 3) + 1, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  out.resize(static_cast<std::size_t>(len));
  return out;
}

std::string header(std::string_view head, std::string_view name) {
  std::string lower = kyv_core::text::to_lower_ascii(head);
  std::string needle = fmt::format("\n{}:", kyv_core::text::to_lower_ascii(name));
  auto at = lower.find(needle);
  if (at == std::string::npos) return {};
  auto start = at + needle.size();
  auto end = head.find("\r\n", start);
  return std::string(kyv_core::text::trim(head.substr(start, end - start)));
}

bool read_exact(int fd, char* buf, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool write_fd(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One frame from the client (masked); nothing at the end of the stream.
std::optional<WsFrame> read_frame(int fd) {
  unsigned char h[2];
  if (!read_exact(fd, reinterpret_cast<char*>(h), 2)) return std::nullopt;
  WsFrame f;
  f.opcode = h[0] & 0x0f;
  std::uint64_t len = h[1] & 0x7f;
  if (len == 126) {
    unsigned char e[2];
    if (!read_exact(fd, reinterpret_cast<char*>(e), 2)) return std::nullopt;
    len = (std::uint64_t{e[0]} << 8) | e[1];
  } else if (len == 127) {
    unsigned char e[8];
    if (!read_exact(fd, reinterpret_cast<char*>(e), 8)) return std::nullopt;
    len = 0;
    for (unsigned char c : e) len = (len << 8) | c;
  }
  unsigned char mask[4] = {0, 0, 0, 0};
  if (h[1] & 0x80) {
    if (!read_exact(fd, reinterpret_cast<char*>(mask), 4)) return std::nullopt;
  }
  f.payload.resize(len);
  if (len && !read_exact(fd, f.payload.data(), len)) return std::nullopt;
  for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
  return f;
}

bool write_frame(int fd, int opcode, std::string_view payload) {
  std::string h;
  h.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    h.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() < 65536) {
    h.push_back(126);
    h.push_back(static_cast<char>(payload.size() >> 8));
    h.push_back(static_cast<char>(payload.size()));
  } else {
    h.push_back(127);
    for (int i = 7; i >= 0; --i) h.push_back(static_cast<char>(payload.size() >> (8 * i)));
  }
  return write_all(fd, h + std::string(payload));
}

// Reads the client's frames until its close (answered) or the end.
void until_close(int fd) {
  while (auto f = read_frame(fd)) {
    if (f->opcode == 8) {
      write_frame(fd, 8, {});
      return;
    }
  }
}

std::string query_value(std::string_view path, std::string_view key) {
  auto q = path.find('?');
  if (q == std::string_view::npos) return {};
  std::string needle = std::string(key) + "=";
  auto rest = path.substr(q + 1);
  for (;;) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    if (part.starts_with(needle)) return std::string(part.substr(needle.size()));
    if (amp == std::string_view::npos) return {};
    rest = rest.substr(amp + 1);
  }
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

FakeIncus::FakeIncus() {
  server_ = std::make_unique<FixtureServer>([this](FixtureConnection& c) { serve(c); });
}

FakeIncus::~FakeIncus() {
  for (auto& s : sessions()) {
    std::lock_guard sl(s->mu);
    s->stopping = true;
    s->cv.notify_all();
    if (s->pid > 0) ::kill(-s->pid, SIGKILL);
  }
  server_.reset();
  for (auto& t : reapers_) t.join();
  for (auto& [id, s] : sessions_) {
    for (int fd : {s->in_fd, s->out_fd, s->err_fd, s->pty}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

kyv_core::client::Client FakeIncus::client() const {
  kyv_core::client::Client c;
  c.socket = server_->socket();
  c.request_timeout = std::chrono::seconds(10);
  return c;
}

std::vector<std::shared_ptr<FakeIncus::Session>> FakeIncus::sessions() const {
  std::lock_guard l(mu_);
  std::vector<std::shared_ptr<Session>> out;
  for (auto& [id, s] : sessions_) out.push_back(s);
  return out;
}

std::shared_ptr<FakeIncus::Session> FakeIncus::last_session() const {
  std::lock_guard l(mu_);
  std::shared_ptr<Session> last;
  int best = 0;
  for (auto& [id, s] : sessions_) {
    if (std::stoi(id) > best) {
      best = std::stoi(id);
      last = s;
    }
  }
  return last;
}

bool FakeIncus::wait_exit(Session& s, std::chrono::milliseconds limit) {
  std::unique_lock l(s.mu);
  return s.cv.wait_for(l, limit, [&] { return s.exited; });
}

void FakeIncus::start(Session& s) {
  std::vector<std::string> argv = s.request["command"].get<std::vector<std::string>>();
  std::vector<std::string> env;
  for (auto& [k, v] : s.request["environment"].items()) env.push_back(k + "=" + v.get<std::string>());
  if (!s.request["environment"].contains("PATH")) env.push_back("PATH=/usr/bin:/bin");
  std::vector<char*> cargv, cenv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : env) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  int child_fds[3] = {-1, -1, -1};
  if (s.interactive) {
    struct winsize ws {};
    ws.ws_col = s.request.value("width", 80);
    ws.ws_row = s.request.value("height", 24);
    int master = -1, slave = -1;
    char name[128];
    ::openpty(&master, &slave, name, nullptr, &ws);
    ::fcntl(master, F_SETFD, FD_CLOEXEC);
    ::close(slave);
    s.pty = master;
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&fa, 0, name, O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, 0, 1);
    posix_spawn_file_actions_adddup2(&fa, 0, 2);
  } else {
    int p[3][2];
    for (auto& pp : p) ::pipe2(pp, O_CLOEXEC);
    s.in_fd = p[0][1];
    s.out_fd = p[1][0];
    s.err_fd = p[2][0];
    child_fds[0] = p[0][0];
    child_fds[1] = p[1][1];
    child_fds[2] = p[2][1];
    for (int i = 0; i < 3; ++i) posix_spawn_file_actions_adddup2(&fa, child_fds[i], i);
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  if (s.request.contains("cwd")) {
    posix_spawn_file_actions_addchdir_np(&fa, s.request["cwd"].get<std::string>().c_str());
  }
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, cargv[0], &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  for (int fd : child_fds) {
    if (fd >= 0) ::close(fd);
  }
  s.started = true;
  if (rc != 0) {
    s.exited = true;
    s.code = 127;
    return;
  }
  s.pid = pid;
  std::lock_guard l(mu_);
  auto session = sessions_.at(s.id);
  reapers_.emplace_back([session] {
    int status = 0;
    while (::waitpid(session->pid, &status, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard sl(session->mu);
    session->exited = true;
    session->code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    session->cv.notify_all();
  });
}

void FakeIncus::serve(FixtureConnection& conn) {
  std::string req = conn.read_request();
  if (req.empty()) return;
  std::string line = request_line(req);
  auto sp1 = line.find(' ');
  auto sp2 = line.find(' ', sp1 + 1);
  std::string method = line.substr(0, sp1);
  std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string route = path.substr(0, path.find('?'));

  if (method == "POST" && route.starts_with("/1.0/instances/") && route.ends_with("/exec")) {
    auto s = std::make_shared<Session>();
    s->request = json::parse(req.substr(req.find("\r\n\r\n") + 4));
    s->interactive = s->request.value("interactive", false);
    json fds = json::object();
    std::vector<std::string> names = s->interactive
                                         ? std::vector<std::string>{"0", "control"}
                                         : std::vector<std::string>{"0", "1", "2", "control"};
    {
      std::lock_guard l(mu_);
      s->id = std::to_string(next_id_++);
      for (auto& n : names) {
        s->secrets[n] = fmt::format("secret+{}/{}", s->id, n);
        if (n != omit_fd) fds[n] = s->secrets[n];
      }
      sessions_[s->id] = s;
    }
    json body = {{"type", "async"},
                 {"status_code", 100},
                 {"operation", "/1.0/operations/" + s->id},
                 {"metadata", {{"id", s->id}, {"status_code", 103}, {"metadata", {{"fds", fds}}}}}};
    conn.send(json_response(202, body));
    return;
  }

  if (method == "GET" && route.starts_with("/1.0/instances/") &&
      route.find("/files") != std::string::npos) {
    std::string file = percent_decode(query_value(path, "path"));
    auto it = files.find(file);
    if (it == files.end()) {
      conn.send(json_response(404, {{"type", "error"}, {"error", "not found"}, {"error_code", 404}}));
    } else {
      conn.send(http_response(200, it->second));
    }
    return;
  }

  if (!route.starts_with("/1.0/operations/")) {
    conn.send(json_response(404, {{"type", "error"}, {"error", "not found"}, {"error_code", 404}}));
    return;
  }
  std::string rest = route.substr(16);
  std::string id = rest.substr(0, rest.find('/'));
  std::shared_ptr<Session> s;
  {
    std::lock_guard l(mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end()) s = it->second;
  }
  if (!s) {
    conn.send(json_response(404, {{"type", "error"}, {"error", "not found"}, {"error_code", 404}}));
    return;
  }

  if (rest.ends_with("/wait")) {
    int secs = std::stoi(query_value(path, "timeout"));
    bool exited;
    int code;
    {
      std::unique_lock l(s->mu);
      s->cv.wait_for(l, std::chrono::seconds(secs), [&] { return s->exited; });
      exited = s->exited;
      code = s->code;
    }
    json md = {{"return", code}};
    if (return_override) {
      if (return_override->is_null()) {
        md = json::object();
      } else {
        md["return"] = *return_override;
      }
    }
    json op = {{"id", id},
               {"status", exited ? "Success" : "Running"},
               {"status_code", exited ? 200 : 103},
               {"metadata", md}};
    conn.send(json_response(200, {{"type", "sync"}, {"metadata", op}}));
    return;
  }

  if (!rest.ends_with("/websocket")) {
    conn.send(json_response(404, {{"type", "error"}, {"error", "not found"}, {"error_code", 404}}));
    return;
  }
  std::string secret = percent_decode(query_value(path, "secret"));
  std::string name;
  for (auto& [n, sec] : s->secrets) {
    if (sec == secret) name = n;
  }
  if (name.empty()) {
    conn.send(json_response(403, {{"type", "error"}, {"error", "bad secret"}, {"error_code", 403}}));
    return;
  }
  conn.send(fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: {}\r\n\r\n",
      accept_key(header(req, "Sec-WebSocket-Key"))));
  int fd = conn.fd();
  {
    std::unique_lock l(s->mu);
    if (name == "1" || name == "2" || (name == "0" && s->interactive)) ++s->outputs_open;
    if (++s->connected == s->secrets.size()) {
      start(*s);
      s->cv.notify_all();
    }
    s->cv.wait(l, [&] { return s->started || s->stopping; });
    if (!s->started) return;
  }

  if (name == "control") {
    while (auto f = read_frame(fd)) {
      if (f->opcode == 8) {
        write_frame(fd, 8, {});
        break;
      }
      if (f->opcode != 1) continue;
      json msg = json::parse(f->payload);
      std::lock_guard l(s->mu);
      if (msg["command"] == "signal" && s->pid > 0 && !s->exited) {
        ::kill(s->pid, msg["signal"].get<int>());
      } else if (msg["command"] == "window-resize" && s->pty >= 0) {
        struct winsize ws {};
        ws.ws_col = static_cast<unsigned short>(std::stoi(msg["args"]["width"].get<std::string>()));
        ws.ws_row = static_cast<unsigned short>(std::stoi(msg["args"]["height"].get<std::string>()));
        ::ioctl(s->pty, TIOCSWINSZ, &ws);
        if (s->pid > 0) ::kill(s->pid, SIGWINCH);
      }
      // Recorded once applied, so a test that waits for the message knows
      // the terminal already has its new size.
      s->control.push_back(msg);
    }
    return;
  }

  auto output_ended = [&] {
    std::lock_guard l(s->mu);
    if (--s->outputs_open == 0) s->output_closed = true;
    s->cv.notify_all();
  };

  if (name == "0" && !s->interactive) {
    while (auto f = read_frame(fd)) {
      {
        std::lock_guard l(s->mu);
        s->stdin_frames.push_back(*f);
      }
      if (f->opcode == 2) {
        write_fd(s->in_fd, f->payload);
      } else if (f->opcode == 1 || f->opcode == 8) {
        std::lock_guard l(s->mu);
        if (s->in_fd >= 0) ::close(s->in_fd);
        s->in_fd = -1;
        if (f->opcode == 8) {
          write_frame(fd, 8, {});
          break;
        }
      }
    }
    return;
  }

  if (name == "0") {  // the terminal, both ways
    std::thread reader([&] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(s->pty, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!write_frame(fd, 2, std::string_view(buf, static_cast<std::size_t>(n)))) break;
      }
      write_frame(fd, 8, {});
      output_ended();
    });
    while (auto f = read_frame(fd)) {
      if (f->opcode == 2) {
        {
          std::lock_guard l(s->mu);
          s->stdin_frames.push_back(*f);
        }
        write_fd(s->pty, f->payload);
      } else if (f->opcode == 8) {
        break;
      }
    }
    reader.join();
    return;
  }

  int src = name == "1" ? s->out_fd : s->err_fd;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(src, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (!write_frame(fd, 2, std::string_view(buf, static_cast<std::size_t>(n)))) break;
  }
  write_frame(fd, 8, {});
  output_ended();
  until_close(fd);
}

}  // namespace kyv_test
