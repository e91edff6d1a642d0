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

#include "kyv_core/record/node.h"
#include "kyv_core/text.h"

namespace kyv_core::rpc {

using nlohmann::json;

// ---------------------------------------------------------------- base64

namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int b64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string b64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                      std::uint32_t(static_cast<unsigned char>(bytes[i + 2]));
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (std::uint32_t(static_cast<unsigned char>(bytes[i])) << 16) |
                      (std::uint32_t(static_cast<unsigned char>(bytes[i + 1])) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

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

// ---------------------------------------------------------------- encoding

namespace {

void encode_string(std::string_view raw, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that are not UTF-8 cannot be written as JSON text.
  std::string owned;
  std::string_view s = raw;
  if (!text::is_utf8(raw)) {
    owned = text::lossy_utf8(raw);
    s = owned;
  }
  out += '"';
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void encode_to(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
    case json::value_t::binary:
      out += "null";
      break;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case json::value_t::number_float: {
      double d = v.get<double>();
      out += std::isfinite(d) ? record::node::format_double_ryu(d) : "null";
      break;
    }
    case json::value_t::string:
      encode_string(v.get_ref<const std::string&>(), out);
      break;
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        encode_to(item, out);
      }
      out += ']';
      break;
    }
    case json::value_t::object: {
      // std::map<std::string> already iterates in ascending byte order.
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        encode_string(key, out);
        out += ':';
        encode_to(item, out);
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string encode(const json& value) {
  std::string out;
  encode_to(value, out);
  return out;
}

json hello() { return {{"kyv", kVersion}, {"protocol", kProtocol}}; }

std::string reply_line(const std::string& id, const json& result) {
  return fmt::format("{{\"id\":{},\"result\":{}}}", id, encode(result));
}

std::string error_line(const std::string& id, const json& error_object) {
  return fmt::format("{{\"error\":{},\"id\":{}}}", encode(error_object), id);
}

std::string event_line(const std::string& id, std::string_view name, const json& data) {
  std::string out = "{\"data\":";
  encode_to(data, out);
  out += ",\"event\":";
  encode_string(name, out);
  out += ",\"id\":";
  out += id;
  out += '}';
  return out;
}

// ---------------------------------------------------------------- reading

namespace {

// Decodes one UTF-8 sequence at s[i] (valid input), advancing i.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
  char32_t cp = c & (0x3f >> extra);
  for (int k = 0; k < extra && i < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3f);
  return cp;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

bool blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_unicode_space(next_code_point(s, i))) return false;
  }
  return true;
}

// A second pass over a line already known to be JSON: finds a repeated
// id, method or params at the top level.
class TopLevelScan : public nlohmann::json_sax<json> {
 public:
  std::optional<std::string> duplicate;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override { return open(true); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(false); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = k;
      if (k == "id" || k == "method" || k == "params") {
        if (!seen_.insert(k).second) {
          duplicate = k;
          return false;
        }
      }
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    if (depth_ == 1 && !top_object_) ++index_;
    return true;
  }
  bool open(bool object) {
    if (depth_ == 1 && !top_object_) ++index_;
    if (depth_ == 0) top_object_ = object;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  int depth_ = 0;
  bool top_object_ = false;
  std::size_t index_ = 0;
  std::string key_;
  std::set<std::string> seen_;
};

std::string unexpected(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case json::value_t::number_float: return fmt::format("floating point `{}`", encode(v));
    case json::value_t::string: return fmt::format("string {}", encode(v));
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

}  // namespace

LineResult read_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  LineResult out;
  if (!text::is_utf8(line)) {
    out.kind = LineResult::Kind::Unreadable;
    out.fault = "stream did not contain valid UTF-8";
    return out;
  }
  if (blank(line)) return out;
  out.kind = LineResult::Kind::Unreadable;
  json v;
  try {
    v = json::parse(line);
  } catch (const json::parse_error& e) {
    out.fault = error::JsonError::from_parse_error(e).message();
    return out;
  }
  // Faults found after the value was read are placed at its end.
  auto at_end = [&](std::string what) {
    auto trimmed = line.find_last_not_of(" \t\n\r");
    return fmt::format("{} at line 1 column {}", what, trimmed == std::string_view::npos ? 0 : trimmed + 1);
  };
  TopLevelScan scan;
  json::sax_parse(line, &scan);
  if (scan.duplicate) {
    out.fault = at_end(fmt::format("duplicate field `{}`", *scan.duplicate));
    return out;
  }
  const json* id = nullptr;
  const json* method = nullptr;
  const json* params = nullptr;
  if (v.is_object()) {
    auto find = [&](const char* k) -> const json* {
      auto it = v.find(k);
      return it == v.end() ? nullptr : &*it;
    };
    id = find("id");
    method = find("method");
    params = find("params");
    if (method == nullptr) {
      out.fault = at_end("missing field `method`");
      return out;
    }
  } else if (v.is_array()) {
    if (v.size() < 2 || v.size() > 3) {
      out.fault = at_end(fmt::format("invalid length {}, expected struct Request with 3 elements", v.size()));
      return out;
    }
    id = &v[0];
    method = &v[1];
    if (v.size() == 3) params = &v[2];
  } else {
    out.fault = at_end(fmt::format("invalid type: {}, expected struct Request", unexpected(v)));
    return out;
  }
  if (!method->is_string()) {
    out.fault = at_end(fmt::format("invalid type: {}, expected a string", unexpected(*method)));
    return out;
  }
  out.kind = LineResult::Kind::Request;
  if (id != nullptr) {
    out.request.id_value = *id;
    out.request.id = encode(*id);
  }
  out.request.method = method->get<std::string>();
  if (params != nullptr) out.request.params = *params;
  return out;
}

// ---------------------------------------------------------------- server

void Methods::add(std::string name, Handler h) { table_[std::move(name)] = std::move(h); }

const Handler* Methods::find(std::string_view name) const {
  auto it = table_.find(name);
  return it == table_.end() ? nullptr : &it->second;
}

Server::Server(client::Client client, int out_fd, Methods methods, Limits limits)
    : client_(std::move(client)), out_fd_(out_fd), methods_(std::move(methods)), limits_(limits) {}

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
  }
  server->send_line(std::move(line));
}

namespace {

struct Running {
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
