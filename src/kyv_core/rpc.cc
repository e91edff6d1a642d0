#include "kyv_core/rpc.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_core::rpc {

using nlohmann::json;

// ---------------------------------------------------------------- base64

namespace {
int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string b64_encode(std::string_view bytes) { return text::base64_encode(bytes, false, true); }

std::string b64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n' || c == '\r' || c == ' ') continue;
    if (c == '=') break;
    int v = b64_value(c);
    if (v < 0) throw error::Error::invalid("invalid base64");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
      acc &= (1u << bits) - 1;
    }
  }
  return out;
}

// ---------------------------------------------------------------- errors

namespace {
double seconds(error::Duration d) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  auto nanos = (d - secs).count();
  return static_cast<double>(secs.count()) + static_cast<double>(nanos) / 1e9;
}
}  // namespace

json error_json(const error::Error& e) {
  json data;  // null unless the kind carries some
  std::string code = e.code();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, error::Connect>) {
          data = {{"socket", v.socket}};
        } else if constexpr (std::is_same_v<T, error::RequestTimeout>) {
          data = {{"method", v.method}, {"path", v.path}, {"timeout_secs", seconds(v.timeout)}};
        } else if constexpr (std::is_same_v<T, error::Api>) {
          data = {{"status", v.status}, {"method", v.method}, {"path", v.path}};
          // Callers branch on these two answers as on the engine's own errors.
          if (v.status == 404) {
            code = "not_found";
          } else if (v.status == 409 || v.message.find("already exists") != std::string::npos) {
            code = "already_exists";
          }
        } else if constexpr (std::is_same_v<T, error::OperationTimeout>) {
          data = {{"step", v.step},
                  {"operation", v.operation},
                  {"cancelled", v.cancelled},
                  {"waited_secs", seconds(v.waited)}};
        } else if constexpr (std::is_same_v<T, error::OperationFailed>) {
          data = {{"step", v.step}};
        } else if constexpr (std::is_same_v<T, error::NotReady>) {
          data = {{"sandbox", v.sandbox},
                  {"check", v.check},
                  {"detail", v.detail},
                  {"waited_secs", seconds(v.waited)}};
        } else if constexpr (std::is_same_v<T, error::ExecTimeout>) {
          data = {{"timeout_secs", seconds(v.timeout)}};
        } else if constexpr (std::is_same_v<T, error::Parse>) {
          data = {{"path", v.path}};
        } else if constexpr (std::is_same_v<T, error::Remote>) {
          data = v.data;
        }
      },
      e.variant());
  json out = {{"code", std::move(code)}, {"message", e.message()}};
  if (!data.is_null()) out["data"] = std::move(data);
  return out;
}

// ---------------------------------------------------------------- server

void Methods::add(std::string name, Handler h) { table_[std::move(name)] = std::move(h); }

const Handler* Methods::find(std::string_view name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

Server::Server(client::Client client, int out_fd, Methods methods, Limits limits)
    : client_(std::move(client)),
      out_fd_(out_fd),
      methods_(std::move(methods)),
      limits_(limits),
      collected_(std::make_shared<exec::OutputBudget>(limits.max_collected)) {}

std::shared_ptr<ExecSlot> Server::register_exec(const json& id) {
  auto slot = std::make_shared<ExecSlot>();
  std::string key = exec_key(id);
  std::shared_ptr<ExecSlot> dropped;  // released outside the lock
  std::lock_guard lock(exec_mu_);
  auto& entry = execs_[std::move(key)];
  dropped = std::move(entry);
  entry = slot;
  return slot;
}

void Server::remove_exec(const std::string& key) {
  std::shared_ptr<ExecSlot> dropped;
  std::lock_guard lock(exec_mu_);
  auto it = execs_.find(key);
  if (it == execs_.end()) return;
  dropped = std::move(it->second);
  execs_.erase(it);
}

std::shared_ptr<ExecSlot> Server::find_exec(const std::string& key) {
  std::lock_guard lock(exec_mu_);
  auto it = execs_.find(key);
  return it == execs_.end() ? nullptr : it->second;
}

void Server::put_exec(const std::string& key, std::shared_ptr<ExecSlot> slot) {
  std::shared_ptr<ExecSlot> dropped;
  std::lock_guard lock(exec_mu_);
  auto& entry = execs_[key];
  dropped = std::move(entry);
  entry = std::move(slot);
}

void Server::send(const json& value) { send_line(encode(value)); }

void Server::send_line(std::string line) {
  line += '\n';
  std::lock_guard lock(out_mu_);
  std::size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(out_fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the line is lost; the server goes on
    done += static_cast<std::size_t>(n);
  }
}

void Server::event(const std::string& id, std::string_view name, const json& data) {
  send_line(event_line(id, name, data));
}

client::Client Server::client(const std::optional<std::string>& project) const {
  if (!project) return client_;
  return client_.in_project(*project);
}

json Server::dispatch(const Request& request) {
  const Handler* h = methods_.find(request.method);
  if (h == nullptr) throw error::Error::protocol("unknown method " + text::quote(request.method));
  return (*h)(*this, request);
}

void Server::handle(std::shared_ptr<Server> server, Request request) {
  const std::string id = request.id;
  std::string line;
  try {
    line = reply_line(id, server->dispatch(request));
  } catch (const error::Error& e) {
    line = error_line(id, error_json(e));
  } catch (const json::exception& e) {
    // A value of an unexpected JSON type met by a method: this request fails.
    line = error_line(id, error_json(error::Error(error::JsonError::from_parse_error(e))));
  } catch (const std::exception& e) {
    // Nothing else may escape a request thread into std::terminate, which
    // would end every running exec without a word.
    error::exit_on_exception("kyv", e);
  }
  server->send_line(std::move(line));
  request.held.reset();  // what the reply carried is written
}

namespace {

struct Running {
  Running(std::thread t, std::shared_ptr<std::atomic<bool>> d) : thread(std::move(t)), done(std::move(d)) {}
  Running(Running&&) = default;
  Running& operator=(Running&&) = default;
  // Still running when the reader leaves by an exception: the request ends
  // on its own rather than through std::terminate.
  ~Running() {
    if (thread.joinable()) thread.detach();
  }

  std::thread thread;
  std::shared_ptr<std::atomic<bool>> done;
};

}  // namespace

void serve(int in_fd, int out_fd, client::Client client, Methods methods, Limits limits) {
  auto server = std::make_shared<Server>(std::move(client), out_fd, std::move(methods), limits);
  server->send(hello());

  std::vector<Running> running;
  auto take = [&](std::string_view raw) {
    LineResult r = read_line(raw);
    switch (r.kind) {
      case LineResult::Kind::Blank:
        return;
      case LineResult::Kind::Unreadable:
        server->send_line(error_line(
            "null", json{{"code", "bad_request"}, {"message", "not a request: " + r.fault}}));
        return;
      case LineResult::Kind::Request:
        break;
    }
    if (r.request.method == "sandbox.exec") {
      // Before the next line is read, so that its controls find it.
      r.request.exec_slot = server->register_exec(r.request.id_value);
    }
    if (r.request.method.starts_with("exec.")) {
      Server::handle(server, std::move(r.request));
      return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto req = std::make_shared<Request>(std::move(r.request));
    std::thread t;
    try {
      t = std::thread([server, done, req]() {
        Server::handle(server, std::move(*req));
        done->store(true);
      });
    } catch (const std::system_error&) {
      // No thread to be had: answer it here rather than drop it.
      Server::handle(server, std::move(*req));
      return;
    }
    running.push_back({std::move(t), std::move(done)});
    std::erase_if(running, [](Running& x) {
      if (!x.done->load()) return false;
      x.thread.join();  // already ended: returns at once
      return true;
    });
  };

  // A line longer than the limit is answered once and skipped to its end.
  auto too_long = [&] {
    auto e = error::Error::invalid(
        fmt::format("line too long: more than {} bytes (skipped)", limits.max_line));
    server->send_line(error_line("null", error_json(e)));
  };
  std::string buf;
  bool skipping = false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(in_fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      for (auto& x : running) x.thread.detach();
      throw error::Error(error::IoError::from_errno(err));
    }
    if (n == 0) break;
    std::string_view got(chunk, static_cast<std::size_t>(n));
    while (!got.empty()) {
      auto nl = got.find('\n');
      std::string_view part = got.substr(0, nl);
      if (!skipping) {
        if (buf.size() + part.size() > limits.max_line) {
          too_long();
          buf.clear();
          skipping = true;
        } else {
          buf.append(part);
        }
      }
      if (nl == std::string_view::npos) break;
      got.remove_prefix(nl + 1);
      if (!skipping) take(buf);
      buf.clear();
      skipping = false;
    }
  }
  if (!buf.empty() && !skipping) take(buf);
  for (auto& x : running) {
    if (x.thread.joinable()) x.thread.join();
  }
}

}  // namespace kyv_core::rpc
