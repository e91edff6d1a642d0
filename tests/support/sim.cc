#include "support/sim.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/fd.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"

namespace kyv_test {

namespace fs = std::filesystem;
using kyv_core::fd::UniqueFd;
using Json = nlohmann::json;

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (kyv_core::text::iequals_ascii(k, name)) return v;
  }
  return std::nullopt;
}

Json HttpResponse::json() const { return Json::parse(body); }

HttpResponse http_unix(const fs::path& socket, std::string_view method, std::string_view target,
                       std::string_view body, const HttpHeaders& headers) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw std::runtime_error("socket failed");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string s = socket.string();
  if (s.size() >= sizeof addr.sun_path) throw std::runtime_error("socket path too long");
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error(fmt::format("connect {}: {}", s, std::strerror(errno)));
  }
  timeval tv{60, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: incus\r\nConnection: close\r\n", method, target);
  for (const auto& [k, v] : headers) req += fmt::format("{}: {}\r\n", k, v);
  req += fmt::format("Content-Length: {}\r\n\r\n", body.size());
  req += body;
  std::string_view rest = req;
  while (!rest.empty()) {
    ssize_t n = ::send(fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may answer and close early
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  std::string in;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    in.append(buf, static_cast<std::size_t>(n));
  }
  HttpResponse r;
  auto end = in.find("\r\n\r\n");
  std::string head = in.substr(0, end);
  auto line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  if (status_line.size() >= 12) r.status = std::atoi(status_line.substr(9, 3).c_str());
  if (end == std::string::npos) return r;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string l = head.substr(pos, e - pos);
    auto colon = l.find(':');
    if (colon != std::string::npos) {
      r.headers.emplace_back(l.substr(0, colon), std::string(kyv_core::text::trim(std::string_view(l).substr(colon + 1))));
    }
    pos = e + 2;
  }
  r.body = in.substr(end + 4);
  r.complete = true;
  auto te = r.header("Transfer-Encoding");
  if (te && kyv_core::text::to_lower_ascii(*te).find("chunked") != std::string::npos) {
    std::string raw = std::move(r.body);
    r.body.clear();
    r.complete = false;
    std::size_t at = 0;
    for (;;) {
      auto eol = raw.find("\r\n", at);
      if (eol == std::string::npos) break;
      std::size_t n = std::stoul(raw.substr(at, eol - at), nullptr, 16);
      if (n == 0) {
        r.complete = true;
        break;
      }
      if (eol + 2 + n > raw.size()) break;
      r.body += raw.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
  } else if (auto cl = r.header("Content-Length")) {
    std::size_t n = std::stoul(*cl);
    if (r.body.size() < n) r.complete = false;
    else r.body.resize(n);
  }
  return r;
}

Sim::Sim() : Sim("incusd.sock") {}

Sim::Sim(const std::string& socket_name) {
  socket_ = dir_.path() / socket_name;
  state_ = dir_.path() / "state";
  // The networks' dnsmasq runs as nobody and reads its hosts files under
  // the state directory.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
  std::string log = (dir_.path() / "sim.log").string();
  std::string bin = sim_binary().string();
  std::string sock = socket_.string();
  std::string state = state_.string();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    kyv_core::process::reset_signals_in_child();
    int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    // A test killed at its time limit takes the simulator with it.
    ::execl(bin.c_str(), bin.c_str(), "--socket", sock.c_str(), "--state", state.c_str(), "--exit-with-parent",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // A sanitized simulator on a loaded machine can take a while to listen.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    try {
      if (http_unix(socket_, "GET", "/sim/ping").status == 200) return;
    } catch (const std::runtime_error&) {
      // not listening yet
    }
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      std::ifstream in(log);
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      throw std::runtime_error("incusd-sim exited: " + text);
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The destructor does not run for a constructor that throws.
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
      throw std::runtime_error("incusd-sim did not answer");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Sim::~Sim() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
}

fs::path Sim::rootfs(const std::string& name, const std::string& project) const {
  return state_ / "instances" / project / name / "rootfs";
}

HttpResponse Sim::request(std::string_view method, std::string_view target, std::string_view body,
                          const HttpHeaders& headers) const {
  return http_unix(socket_, method, target, body, headers);
}

Json Sim::get(std::string_view target) const {
  HttpResponse r = request("GET", target);
  EXPECT_LT(r.status, 400) << "GET " << target << ": " << r.body;
  return r.json().value("metadata", Json());
}

Json Sim::wait(const std::string& operation) const {
  HttpResponse r = request("GET", operation + "/wait?timeout=30");
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json().value("metadata", Json());
}

Json Sim::control(std::string_view method, std::string_view target, const Json& body) const {
  std::string text = body.is_null() ? "" : body.dump();
  HttpResponse r = request(method, target, text, {{"Content-Type", "application/json"}});
  if (r.status >= 400) throw std::runtime_error(fmt::format("{} {}: {}", method, target, r.body));
  return r.json().value("metadata", Json());
}

void Sim::add_fault(const Json& fault) const { control("POST", "/sim/faults", fault); }
void Sim::clear_faults() const { control("DELETE", "/sim/faults", nullptr); }
Json Sim::log() const { return control("GET", "/sim/log", nullptr); }
std::vector<Json> Sim::requests(std::string_view method, std::string_view prefix) const {
  std::vector<Json> out;
  for (const auto& e : log()) {
    if (!method.empty() && e.value("method", "") != method) continue;
    if (!e.value("path", "").starts_with(prefix)) continue;
    out.push_back(e);
  }
  return out;
}

void Sim::clear_log() const { control("DELETE", "/sim/log", nullptr); }

void Sim::set_server(std::optional<std::string> version, std::optional<std::vector<std::string>> exts) const {
  Json body = Json::object();
  if (version) body["version"] = *version;
  if (exts) body["api_extensions"] = *exts;
  control("POST", "/sim/server", body);
}

std::string Sim::add_image(const std::vector<std::string>& aliases, const std::string& type,
                           const Json& properties) const {
  return control("POST", "/sim/images", Json{{"aliases", aliases}, {"type", type}, {"properties", properties}})
      .value("fingerprint", std::string());
}

void Sim::add_instance(const std::string& name, const std::string& project, const std::string& status,
                       const std::string& type, const Json& extra) const {
  Json body = extra.is_object() ? extra : Json::object();
  body["name"] = name;
  body["project"] = project;
  body["status"] = status;
  body["type"] = type;
  control("POST", "/sim/instances", body);
}

void Sim::append_console(const std::string& name, std::string_view bytes, const std::string& project) const {
  HttpResponse r = request("POST", fmt::format("/sim/console/{}?project={}", name, project), bytes);
  if (r.status >= 400) throw std::runtime_error("append_console: " + r.body);
}

void Sim::create_project(const std::string& name, const Json& config) const {
  HttpResponse r = request("POST", "/1.0/projects", Json{{"name", name}, {"config", config}}.dump());
  if (r.status >= 400) throw std::runtime_error("create_project: " + r.body);
}

void Sim::finish_operation(const std::string& operation, int status_code, const std::string& err) const {
  std::string id = operation.substr(operation.rfind('/') + 1);
  control("POST", "/sim/operations/" + id, Json{{"status_code", status_code}, {"err", err}});
}

void Sim::publish_event(const Json& event) const { control("POST", "/sim/events", event); }

std::string probe(const std::string& host, int port) {
  return fmt::format(
      "python3 -c 'import socket\n"
      "s = socket.socket()\n"
      "s.settimeout(1.5)\n"
      "try:\n"
      "    s.connect((\"{}\", {}))\n"
      "    print(\"open\")\n"
      "except ConnectionRefusedError:\n"
      "    print(\"refused\")\n"
      "except OSError:\n"
      "    print(\"timeout\")'",
      host, port);
}

}  // namespace kyv_test
