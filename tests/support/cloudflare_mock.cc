#include "support/cloudflare_mock.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "kyv_core/net.h"
#include "kyv_core/process.h"
#include "support/paths.h"

namespace kyv_test {

CloudflareMock::CloudflareMock() {
  auto script = source_dir() / "tests/support/cloudflare_mock.py";
  auto child = kyv_core::process::spawn_piped({python().string(), script.string()});
  if (!child) throw std::runtime_error("cannot start the provider mock");
  pid_ = child->pid;
  // The first line on its output is the port; reading blocks until it listens.
  std::string line;
  char c = 0;
  while (::read(child->out.get(), &c, 1) == 1 && c != '\n') line += c;
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the provider mock did not start: " + line);
  port_ = std::stoi(line.substr(5));
}

CloudflareMock::~CloudflareMock() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string CloudflareMock::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/client/v4"; }

nlohmann::json CloudflareMock::get(const std::string& path, const std::string& method, const std::string& body) {
  kyv_core::net::HttpOptions o;
  o.allow_private = true;
  kyv_core::net::HttpClient client(o);
  kyv_core::net::HttpRequest req;
  req.method = method;
  req.url = "http://127.0.0.1:" + std::to_string(port_) + path;
  req.body = body;
  req.body_cap = 64 * 1024 * 1024;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  auto reply = client.send(req);
  if (!reply) throw std::runtime_error("provider mock: " + reply.error().message);
  return nlohmann::json::parse(reply->body)["result"];
}

void CloudflareMock::control(const nlohmann::json& settings) { get("/_control", "POST", settings.dump()); }
nlohmann::json CloudflareMock::requests() { return get("/_requests", "GET", ""); }
nlohmann::json CloudflareMock::state() { return get("/_state", "GET", ""); }

}  // namespace kyv_test
