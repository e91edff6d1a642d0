#include "exec.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "envelope.h"
#include "guest/exec_session.h"
#include "guest/guest.h"
#include "guest/websocket.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"
#include "operations.h"
#include "runtimes.h"
#include "state.h"
#include "thread_cache.h"

namespace incusd_sim {

namespace {

using kyv_core::fd::UniqueFd;
namespace text = kyv_core::text;

constexpr const char* kDefaultPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The exec sessions waiting for or serving their websockets, by operation id.
struct Sessions {
  struct Entry {
    std::string project;
    std::string instance;
    std::shared_ptr<guest::ExecSession> session;
  };
  std::mutex mu;
  std::map<std::string, Entry> by_op;
};
Sessions& sessions() {
  static Sessions s;
  return s;
}

void drop_session(const std::string& op) {
  std::lock_guard lk(sessions().mu);
  sessions().by_op.erase(op);
}

// Operations whose end is known only later: registered here, finished by
// the exec session. Callers hold the state lock.
void finish_op(State& st, const std::string& id, int code, std::string err, Json metadata) {
  auto it = st.operations.find(id);
  if (it == st.operations.end() || it->second.status_code >= 200) return;
  Operation& op = it->second;
  op.status_code = code;
  op.err = std::move(err);
  if (!metadata.is_null()) op.metadata = std::move(metadata);
  op.updated_at = now_rfc3339();
  op.may_cancel = false;
  publish_op(st, op);
  st.operation_finished(id);
}

std::uint32_t id_field(const Json& body, const char* key) {
  if (!body.contains(key) || body[key].is_null()) return 0;
  const Json& v = body[key];
  if (!v.is_number_integer() || v.get<long long>() < 0 || v.get<long long>() > 0xffffffffLL) {
    throw HttpError{400, fmt::format("Invalid {}", key)};
  }
  return static_cast<std::uint32_t>(v.get<long long>());
}

std::uint16_t size_field(const Json& body, const char* key, std::uint16_t fallback) {
  if (!body.contains(key) || body[key].is_null()) return fallback;
  const Json& v = body[key];
  if (!v.is_number_integer()) throw HttpError{400, fmt::format("Invalid {}", key)};
  long long n = v.get<long long>();
  if (n <= 0 || n > 0xffff) return fallback;
  return static_cast<std::uint16_t>(n);
}

// Seconds since the epoch of an RFC 3339 time written by now_rfc3339.
std::optional<std::chrono::system_clock::time_point> parse_time(const std::string& s) {
  std::tm tm{};
  const char* rest = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (!rest) return std::nullopt;
  auto t = std::chrono::system_clock::from_time_t(::timegm(&tm));
  if (*rest == '.') {
    long long frac = 0;
    int digits = 0;
    for (++rest; *rest >= '0' && *rest <= '9'; ++rest) {
      if (digits < 9) {
        frac = frac * 10 + (*rest - '0');
        ++digits;
      }
    }
    for (; digits < 9; ++digits) frac *= 10;
    t += std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(frac));
  }
  return t;
}

// Commands run without websockets: nothing on stdin, output discarded.
void run_detached(State* st, std::string op, guest::Guest g, guest::Command cmd) {
  ThreadCache::shared().run([st, op, g = std::move(g), cmd = std::move(cmd)] {
    int code = -1;
    std::string err;
    try {
      guest::Process p = g.run(cmd);
      p.stdin_fd().reset();
      // Both outputs drained on this thread, until both are at their end.
      pollfd fds[2] = {{p.stdout_fd().get(), POLLIN, 0}, {p.stderr_fd().get(), POLLIN, 0}};
      char buf[4096];
      while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        for (pollfd& f : fds) {
          if (f.fd < 0 || f.revents == 0) continue;
          ssize_t n = ::read(f.fd, buf, sizeof buf);
          if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) f.fd = -1;
        }
      }
      code = p.wait();
    } catch (const kyv_core::error::Error& e) {
      err = e.message();
    }
    std::lock_guard lk(st->mu);
    if (err.empty()) {
      finish_op(*st, op, 200, "", Json{{"return", code}});
    } else {
      finish_op(*st, op, 400, err, nullptr);
    }
  });
}

Response exec_post(Ctx& c) {
  Json body = c.req.json_body();
  if (!body.is_object()) throw HttpError{400, "Invalid request"};
  const std::string project = c.req.project();
  const std::string& name = c.param("name");

  guest::Command cmd;
  if (!body.contains("command") || !body["command"].is_array() || body["command"].empty()) {
    throw HttpError{400, "Command is required"};
  }
  for (const Json& a : body["command"]) {
    if (!a.is_string()) throw HttpError{400, "Invalid command"};
    cmd.argv.push_back(a.get<std::string>());
  }
  const bool interactive = body.value("interactive", false);
  const bool wait_for_ws = body.value("wait-for-websocket", false);
  cmd.uid = id_field(body, "user");
  cmd.gid = id_field(body, "group");
  cmd.width = size_field(body, "width", 80);
  cmd.height = size_field(body, "height", 24);
  if (body.contains("cwd") && !body["cwd"].is_null()) {
    if (!body["cwd"].is_string()) throw HttpError{400, "Invalid cwd"};
    cmd.cwd = body["cwd"].get<std::string>();
  }
  if (body.value("record-output", false) && interactive) {
    throw HttpError{400, "Recording output requires non-interactive mode"};
  }

  std::unique_lock lk(c.state.mu);
  Instance& inst = c.state.instance(project, name);
  if (inst.status == "Frozen") throw HttpError{400, "Instance is frozen"};
  if (inst.status != "Running") throw HttpError{400, "Instance is not running"};
  check_agent(c, inst);
  std::optional<Fault> hang = c.state.faults.take(c.req, {"exec_hang"});
  std::optional<Fault> hold = c.state.faults.take(c.req, {"exec_hold_output"});
  if (hold) cmd.hold_output = std::chrono::milliseconds(hold->delay_ms > 0 ? hold->delay_ms : 3600 * 1000);
  cmd.env = guest_environment(c.state.expanded_config(inst), body.value("environment", Json(nullptr)), cmd.uid);
  if (cmd.cwd.empty()) {
    cmd.cwd = "/";
    for (const std::string& e : cmd.env) {
      if (e.starts_with("HOME=") && e.size() > 5) cmd.cwd = e.substr(5);
    }
  }

  guest::Guest g = runtime::guest_for(c.state, inst);
  sync_owners(c.state, inst);
  Json argv = Json::array();
  for (const std::string& a : cmd.argv) argv.push_back(a);
  c.state.lifecycle("instance-exec", State::url("/1.0/instances/" + name, project), project,
                    Json{{"command", std::move(argv)}});

  Operation op;
  op.id = random_uuid();
  op.cls = wait_for_ws ? "websocket" : "task";
  op.description = "Executing command";
  op.project = project;
  op.created_at = op.updated_at = now_rfc3339();
  op.resources = Json{{"instances", Json::array({State::url("/1.0/instances/" + name, project)})}};
  State* st = &c.state;
  const std::string id = op.id;

  if (!wait_for_ws) {
    op.metadata = Json::object();
    c.state.operations[id] = op;
    publish_op(c.state, op);
    if (hang) cmd.argv = {"sleep", "infinity"};
    // The command's thread starts without the lock, which every other
    // request is waiting for.
    lk.unlock();
    run_detached(st, id, std::move(g), std::move(cmd));
    return async_response(operation_json(op));
  }

  guest::ExecSession::Options o;
  o.interactive = interactive;
  o.hang = hang.has_value();
  o.on_exit = [st, id](int code) {
    {
      std::lock_guard lk(st->mu);
      finish_op(*st, id, 200, "", Json{{"return", code}});
    }
    drop_session(id);
  };
  o.on_failure = [st, id](const std::string& message) {
    {
      std::lock_guard lk(st->mu);
      finish_op(*st, id, 400, message, nullptr);
    }
    drop_session(id);
  };
  auto session = guest::ExecSession::create(g, cmd, std::move(o));
  Json fds = Json::object();
  for (const auto& [k, v] : session->fds()) fds[k] = v;
  op.metadata = Json{{"fds", fds}};
  c.state.operations[id] = op;
  publish_op(c.state, op);
  {
    std::lock_guard slk(sessions().mu);
    sessions().by_op[id] = Sessions::Entry{project, name, session};
  }
  session->begin();
  return async_response(operation_json(op));
}

Response operation_websocket(Ctx& c) {
  const std::string& id = c.param("id");
  std::shared_ptr<guest::ExecSession> session;
  {
    std::lock_guard lk(sessions().mu);
    auto it = sessions().by_op.find(id);
    if (it != sessions().by_op.end()) session = it->second.session;
  }
  if (!session) {
    std::lock_guard lk(c.state.mu);
    if (!c.state.operations.contains(id)) throw HttpError{404, "Operation not found"};
    throw HttpError{400, "Operation doesn't have websockets"};
  }
  const std::string secret = c.req.query_or("secret");
  if (!session->expects(secret)) throw HttpError{403, "Forbidden"};
  auto upgrade = c.req.header("Upgrade");
  auto key = c.req.header("Sec-WebSocket-Key");
  if (!upgrade || !text::iequals_ascii(text::trim(*upgrade), "websocket") || !key) {
    throw HttpError{400, "Missing websocket upgrade"};
  }
  Response r;
  r.takeover = [session, secret, accept = std::string(text::trim(*key))](int fd) {
    if (!write_all(fd, guest::websocket_handshake_response(accept))) return;
    // The session owns its own descriptor; this connection's thread stays
    // until the session is over, as the server closes its own on return.
    UniqueFd mine(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!mine || !session->attach(secret, std::move(mine))) return;
    session->wait_finished();
  };
  return r;
}

}  // namespace

// The environment as incusd builds it: the instance's environment.* keys,
// the request's variables over them, then the defaults for what is unset.
std::vector<std::string> guest_environment(const Json& expanded_config, const Json& requested, std::uint32_t uid) {
  std::map<std::string, std::string> env;
  for (const auto& [k, v] : expanded_config.items()) {
    if (k.starts_with("environment.") && v.is_string()) env[k.substr(12)] = v.get<std::string>();
  }
  if (requested.is_object()) {
    for (const auto& [k, v] : requested.items()) {
      if (!v.is_string()) throw HttpError{400, "Invalid environment"};
      env[k] = v.get<std::string>();
    }
  } else if (!requested.is_null()) {
    throw HttpError{400, "Invalid environment"};
  }
  env.try_emplace("PATH", kDefaultPath);
  if (uid == 0) {
    env.try_emplace("HOME", "/root");
    env.try_emplace("USER", "root");
  }
  env.try_emplace("LANG", "C.UTF-8");
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

void sync_owners(State& st, Instance& inst) {
  namespace fs = std::filesystem;
  if (inst.owners.empty()) return;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(st.rootfs(inst.project, inst.name), ec);
  for (const auto& [path, owner] : inst.owners) {
    if (!path.starts_with("/")) continue;
    fs::path host = root / path.substr(1);
    // Only inside the root: a link the guest made must not lead out of it.
    fs::path parent = fs::weakly_canonical(host.parent_path(), ec);
    if (ec) continue;
    auto rel = parent.lexically_relative(root);
    if (rel.empty() || *rel.begin() == "..") continue;
    // The kernel clears setuid and setgid on a change of owner; incusd sets
    // the owner before the mode, so the pushed mode stands.
    struct stat before{};
    bool had = ::lstat(host.c_str(), &before) == 0;
    (void)::lchown(host.c_str(), owner.uid, owner.gid);
    if (had && !S_ISLNK(before.st_mode) && (before.st_mode & (S_ISUID | S_ISGID))) {
      (void)::chmod(host.c_str(), before.st_mode & 07777);
    }
  }
  inst.owners.clear();
}

void check_agent(Ctx& c, const Instance& inst) {
  if (inst.type != "virtual-machine") return;
  // A late agent: refused for delay_ms after the start (or `times` times).
  auto late = c.state.faults.take(c.req, {"agent_delay"});
  if (!late) return;
  bool refuse = true;
  if (late->delay_ms > 0) {
    auto started = parse_time(inst.started_at);
    refuse = !started || std::chrono::system_clock::now() < *started + std::chrono::milliseconds(late->delay_ms);
  }
  if (refuse) throw HttpError{400, "VM agent isn't currently running"};
}

void end_guest_sessions(const std::string& project, const std::string& instance) {
  std::vector<std::shared_ptr<guest::ExecSession>> ending;
  {
    std::lock_guard lk(sessions().mu);
    for (const auto& [id, e] : sessions().by_op) {
      if (e.project == project && e.instance == instance) ending.push_back(e.session);
    }
  }
  for (auto& s : ending) s->abort();
}

void register_exec(Router& r) {
  r.add("POST", "/1.0/instances/{name}/exec", exec_post);
  r.add("GET", "/1.0/operations/{id}/websocket", operation_websocket);
}

}  // namespace incusd_sim
