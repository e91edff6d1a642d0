#include "kyv_core/ingress/caddy/edge.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "kyv_core/fd.h"
#include "kyv_core/ingress/caddy/admin.h"
#include "kyv_core/ingress/caddy/binary.h"
#include "kyv_core/ingress/caddy/env.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"

namespace kyv_core::ingress::caddy {

namespace fs = std::filesystem;
using error::Error;
using error::IoError;
using error::OperationFailed;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// How long a run waits for its log reader once caddy has exited: the pipe
// ends with caddy unless a process it started still holds it.
constexpr std::chrono::milliseconds kLogReaderBound{5000};

Error io_at(const fs::path& path, const std::error_code& ec) {
  IoError e = IoError::from_errno(ec.value());
  e.text = fmt::format("{}: {}", path.string(), e.text);
  return Error::io(std::move(e));
}

void make_dirs(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) throw io_at(path, ec);
}

std::string exit_text(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const char* name = sigabbrev_np(WTERMSIG(status));
    return fmt::format("signal: {} (SIG{})", WTERMSIG(status), name ? name : "?");
  }
  return "";
}

std::uint64_t unix_now(clock::Clock& c) {
  long long s = c.unix_seconds();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// A started caddy: its pid, or the errno of the failed start.
struct Spawned {
  pid_t pid = -1;
  int err = 0;
};

// fork and exec with stdin/stdout on the null device and stderr on
// `err_fd`; the child ends with the daemon (SIGTERM on parent death). An
// exec failure comes back through a close-on-exec pipe.
Spawned spawn(const fs::path& binary, const std::vector<std::string>& args, const std::vector<std::string>& env,
              int err_fd) {
  std::vector<char*> argv;
  std::string bin = binary.string();
  argv.push_back(bin.data());
  std::vector<std::string> a = args;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  std::vector<std::string> e = env;
  std::vector<char*> envp;
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);

  fd::UniqueFd null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) return {-1, errno};
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  fd::UniqueFd report_r(report[0]), report_w(report[1]);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return {-1, errno};
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(1);
    process::reset_signals_in_child();
    if (::dup2(null.get(), 0) < 0 || ::dup2(null.get(), 1) < 0 || ::dup2(err_fd >= 0 ? err_fd : null.get(), 2) < 0) {
      int err = errno;
      (void)!::write(report_w.get(), &err, sizeof err);
      ::_exit(127);
    }
    ::execve(argv[0], argv.data(), envp.data());
    int err = errno;
    (void)!::write(report_w.get(), &err, sizeof err);
    ::_exit(127);
  }
  report_w.reset();
  int err = 0;
  ssize_t n;
  do {
    n = ::read(report_r.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return {-1, err};
  }
  return {pid, 0};
}

}  // namespace

json EdgeStatus::to_json() const {
  json j = {{"version", version},
            {"binary", binary},
            {"running", running},
            {"restarts", restarts},
            {"loaded_at", loaded_at}};
  if (pid) j["pid"] = *pid;
  if (last_error) j["last_error"] = *last_error;
  return j;
}

Edge::Edge(const fs::path& binary, const fs::path& ingress_dir, const fs::path& admin_socket, const json& first,
           log::OnLog on_log, EdgeOptions options)
    : binary_(binary),
      dir_(ingress_dir),
      config_path_(ingress_dir / "caddy.json"),
      admin_socket_(admin_socket),
      on_log_(std::move(on_log)),
      options_(std::move(options)),
      config_(first),
      accepted_(first) {
  state_.version = options_.version.value_or(kVersion);
  state_.binary = binary.string();
}

std::shared_ptr<Edge> Edge::start(const fs::path& binary, const fs::path& ingress_dir, const fs::path& admin_socket,
                                  const json& first, log::OnLog on_log, EdgeOptions options) {
  make_dirs(ingress_dir);
  fs::path home = ingress_dir / "caddy-home";
  make_dirs(home / "data");
  make_dirs(home / "config");
  env::prepare_socket_dir(ingress_dir, admin_socket);
  std::shared_ptr<Edge> edge(new Edge(binary, ingress_dir, admin_socket, first, std::move(on_log), std::move(options)));
  try {
    // The edge outlives its supervisor: a stop that overstays its bound
    // leaves the edge to the process's end, and its destructor waits.
    std::lock_guard lk(edge->join_mu_);
    edge->thread_ = std::make_unique<threads::OwnedThread>("kyv-caddy", [e = edge.get()] { e->supervise(); });
  } catch (const std::system_error& err) {
    throw Error::io(IoError::from_errno(err.code().value()));
  }
  return edge;
}

Edge::~Edge() {
  while (!shutdown()) {
  }
}

void Edge::print(const std::string& line) const {
  if (options_.print) options_.print(line);
}

void Edge::write_config(const json& config) {
  std::string text;
  try {
    text = config.dump(2, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception& e) {
    throw Error(error::JsonError{e.what(), std::nullopt, std::nullopt});
  }
  text.push_back('\n');
  fs::path tmp = config_path_;
  tmp.replace_extension("json.tmp");
  // load and the supervisor both write the file; one temporary name.
  std::lock_guard lk(file_mu_);
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw Error::io(IoError::custom(error::IoKind::Other, fmt::format("{}: write failed", tmp.string())));
  }
  std::error_code ec;
  fs::rename(tmp, config_path_, ec);
  if (ec) throw io_at(config_path_, ec);
}

void Edge::post_load(const json& config) {
  std::string body = config.dump(-1, ' ', false, json::error_handler_t::replace);
  admin::Reply r = admin::call(admin_socket_, "POST", "/load", body, 20s, *options_.clock);
  if (r.status == 200) {
    {
      std::lock_guard lk(state_mu_);
      state_.loaded_at = unix_now(*options_.clock);
      state_.last_error.reset();
    }
    {
      std::lock_guard lk(config_mu_);
      accepted_ = config;
    }
    // The file follows what caddy accepted, so that a restart by hand or
    // by the supervisor starts from a document that loads.
    write_config(config);
    return;
  }
  std::string message;
  json j = json_parse::parse_or_discarded(r.body);
  if (!j.is_discarded() && j.is_object() && j.contains("error") && j["error"].is_string()) {
    message = j["error"].get<std::string>();
  } else {
    message = std::string(text::trim(text::lossy_utf8(r.body)));
  }
  std::string text = fmt::format("caddy refused the config (HTTP {}): {}", r.status, message);
  {
    std::lock_guard lk(state_mu_);
    state_.last_error = text;
  }
  throw Error(OperationFailed{"load ingress config", text});
}

void Edge::load(const json& config) {
  std::lock_guard load(load_lock_);
  {
    std::lock_guard lk(config_mu_);
    config_ = config;
  }
  bool running;
  {
    std::lock_guard lk(state_mu_);
    running = state_.running;
  }
  if (running) post_load(config);
}

EdgeStatus Edge::status() const {
  std::lock_guard lk(state_mu_);
  return state_;
}

std::vector<std::pair<std::string, std::uint64_t>> Edge::upstreams() {
  admin::Reply r = admin::call(admin_socket_, "GET", "/reverse_proxy/upstreams", std::nullopt, 3s, *options_.clock);
  if (r.status != 200) throw Error::protocol(fmt::format("caddy /reverse_proxy/upstreams: HTTP {}", r.status));
  json j;
  try {
    j = json_parse::parse(r.body);
  } catch (const json::exception& e) {
    throw Error(error::JsonError::from_parse_error(e));
  }
  std::vector<std::pair<std::string, std::uint64_t>> out;
  if (!j.is_array()) return out;
  for (const auto& u : j) {
    std::string address;
    std::uint64_t n = 0;
    if (u.is_object()) {
      if (auto it = u.find("address"); it != u.end() && it->is_string()) address = it->get<std::string>();
      if (auto it = u.find("num_requests"); it != u.end() && it->is_number_unsigned()) n = it->get<std::uint64_t>();
    }
    out.emplace_back(std::move(address), n);
  }
  return out;
}

bool Edge::exited() {
  std::lock_guard lk(child_mu_);
  if (!child_) return true;
  if (child_->status) return true;
  int st = 0;
  pid_t r = ::waitpid(child_->pid, &st, WNOHANG);
  if (r < 0) {
    if (errno == EINTR) return false;
    throw Error::last_os_error();
  }
  if (r == 0) return false;
  child_->status = st;
  return true;
}

void Edge::terminate(Child& child) {
  if (child.status || child.pid <= 0) return;
  ::kill(child.pid, SIGTERM);
  auto& c = *options_.clock;
  const auto until = c.now() + options_.stop_grace;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(child.pid, &st, WNOHANG);
    if (r == child.pid || (r < 0 && errno != EINTR)) {
      child.status = st;
      return;
    }
    if (c.now() >= until) break;
    c.sleep_for(100ms);
  }
  ::kill(child.pid, SIGKILL);
  int st = 0;
  while (::waitpid(child.pid, &st, 0) < 0 && errno == EINTR) {
  }
  child.status = st;
}

bool Edge::wait_stoppable(std::chrono::milliseconds total) {
  auto& c = *options_.clock;
  const auto until = c.now() + total;
  while (c.now() < until) {
    if (stop_.load()) return true;
    c.sleep_for(std::min<clock::Duration>(100ms, until - c.now()));
  }
  return stop_.load();
}

std::optional<Error> Edge::run_once() {
  auto& c = *options_.clock;
  json started;
  {
    std::lock_guard lk(config_mu_);
    started = accepted_;
  }
  try {
    write_config(started);
  } catch (const Error& e) {
    return e;
  }
  std::error_code ignored;
  fs::remove(admin_socket_, ignored);

  // The log reader comes first: caddy must never write into a pipe nobody
  // reads (a full pipe stalls it, a closed one kills it with SIGPIPE).
  std::unique_ptr<threads::OwnedThread> reader;
  fd::UniqueFd err_w;
  {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) == 0) {
      fd::UniqueFd r(p[0]);
      err_w.reset(p[1]);
      try {
        // It holds nothing of the edge: one that a process caddy left
        // behind keeps writing to is left reading.
        reader = std::make_unique<threads::OwnedThread>(
            "kyv-caddy-log",
            [fd = r.get(), on_log = on_log_, print = options_.print] { log::read_log(fd, on_log, print); });
        (void)r.release();
      } catch (const std::system_error&) {
        err_w.reset();
      }
    }
  }
  auto join_reader = [&] {
    err_w.reset();
    if (reader) (void)reader->join_or_report(kLogReaderBound);
    reader.reset();
  };

  Spawned sp = spawn(binary_, {"run", "--config", config_path_.string()}, env::child_env(dir_),
                     err_w ? err_w.get() : -1);
  err_w.reset();
  if (sp.pid < 0) {
    join_reader();
    return Error(OperationFailed{fmt::format("start {}", binary_.string()), IoError::from_errno(sp.err).text});
  }
  {
    std::lock_guard lk(child_mu_);
    child_ = Child{sp.pid, std::nullopt};
  }
  {
    std::lock_guard lk(state_mu_);
    state_.pid = static_cast<std::uint32_t>(sp.pid);
  }
  // Takes the process out of `child` and stops it, unless shutdown has it
  // already: a shutdown between the spawn and the store above finds no
  // process, so the supervisor stops it itself.
  auto stop_child = [&] {
    std::lock_guard lk(child_mu_);
    if (child_) {
      terminate(*child_);
      child_.reset();
    }
  };

  const auto deadline = c.now() + options_.ready_limit;
  bool up = false;
  bool gone = false;
  while (c.now() < deadline) {
    if (stop_.load()) {
      stop_child();
      join_reader();
      return std::nullopt;
    }
    try {
      if (exited()) {
        gone = true;
        break;
      }
    } catch (const Error& e) {
      stop_child();
      join_reader();
      return e;
    }
    try {
      if (admin::call(admin_socket_, "GET", "/config/admin", std::nullopt, 2s, c).status == 200) {
        up = true;
        break;
      }
    } catch (const Error&) {
    }
    c.sleep_for(100ms);
  }

  if (!up) {
    if (stop_.load()) {
      stop_child();
      join_reader();
      return std::nullopt;
    }
    stop_child();
    join_reader();
    if (gone) return Error(OperationFailed{"start caddy", "it exited (see the lines above)"});
    return Error(OperationFailed{
        "start caddy", fmt::format("admin socket {} did not answer within {} (see the lines above)",
                                   admin_socket_.string(), error::format_duration(options_.ready_limit))});
  }

  {
    std::lock_guard lk(state_mu_);
    state_.running = true;
    state_.loaded_at = unix_now(c);
  }
  print(fmt::format("kyv serve: caddy {} running (pid {})\n", status().version, sp.pid));
  {
    std::lock_guard load(load_lock_);
    json newest;
    {
      std::lock_guard lk(config_mu_);
      newest = config_;
    }
    if (newest != started) {
      try {
        post_load(newest);
      } catch (const Error&) {
        // A refusal is kept in last_error; caddy runs on with `started`.
      }
    }
  }

  for (;;) {
    if (stop_.load()) {
      stop_child();
      join_reader();
      return std::nullopt;
    }
    bool done;
    try {
      done = exited();
    } catch (const Error& e) {
      join_reader();
      return e;
    }
    if (done && stop_.load()) {
      stop_child();
      join_reader();
      return std::nullopt;
    }
    if (done) {
      std::optional<Child> ended;
      {
        std::lock_guard lk(child_mu_);
        ended = std::move(child_);
        child_.reset();
      }
      join_reader();
      std::string status = ended && ended->status ? exit_text(*ended->status) : "";
      return Error(OperationFailed{"caddy", fmt::format("exited ({})", status)});
    }
    c.sleep_for(200ms);
  }
}

void Edge::supervise() {
  auto& c = *options_.clock;
  auto backoff = 1s;
  while (!stop_.load()) {
    const auto began = c.now();
    std::optional<Error> err;
    try {
      err = run_once();
    } catch (const Error& e) {
      err = e;
    }
    if (err) {
      print(fmt::format("kyv serve: caddy: {}\n", err->message()));
      std::lock_guard lk(state_mu_);
      state_.last_error = err->message();
    }
    {
      std::lock_guard lk(state_mu_);
      state_.running = false;
      state_.pid.reset();
    }
    if (stop_.load()) return;
    if (c.now() - began > 60s) backoff = 1s;
    {
      std::lock_guard lk(state_mu_);
      ++state_.restarts;
    }
    print(fmt::format("kyv serve: caddy: restarting in {}\n", error::format_duration(backoff)));
    if (wait_stoppable(backoff)) return;
    backoff = std::min(backoff * 2, std::chrono::seconds(30));
  }
}

bool Edge::shutdown(std::chrono::milliseconds limit) {
  stop_.store(true, std::memory_order_seq_cst);
  {
    std::lock_guard lk(child_mu_);
    if (child_) {
      terminate(*child_);
      child_.reset();
    }
  }
  std::lock_guard lk(join_mu_);
  return !thread_ || thread_->join_or_report(limit);
}

}  // namespace kyv_core::ingress::caddy
