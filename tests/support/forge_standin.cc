#include "support/forge_standin.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "kyv_core/json_parse.h"
#include "kyv_core/net.h"
#include "kyv_core/process.h"
#include "support/local_server.h"
#include "support/test_tls.h"

namespace kyv_test {

namespace {

void write_file(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

}  // namespace

ForgeStandin::ForgeStandin(std::filesystem::path repos) {
  TestCert cert = make_self_signed({"localhost"}, {"127.0.0.1"});
  ca_file_ = dir_.path() / "ca.pem";
  write_file(ca_file_, cert.cert_pem);
  write_file(dir_.path() / "key.pem", cert.key_pem);
  http_port_ = free_port();
  https_port_ = free_port();
  auto script = source_dir() / "tests/support/forge_standin.py";
  auto child = kyv_core::process::spawn_piped(
      {python().string(), script.string(), "--http-port", std::to_string(http_port_), "--https-port",
       std::to_string(https_port_), "--cert", ca_file_.string(), "--key", (dir_.path() / "key.pem").string(),
       "--repos", repos.string()});
  if (!child) throw std::runtime_error("cannot start the forge stand-in");
  pid_ = child->pid;
  // Its first line comes once both listeners are up.
  std::string line;
  char c = 0;
  while (::read(child->out.get(), &c, 1) == 1 && c != '\n') line += c;
  if (line.rfind("PORT ", 0) != 0) throw std::runtime_error("the forge stand-in did not start: " + line);
}

ForgeStandin::~ForgeStandin() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string ForgeStandin::http_base() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
std::string ForgeStandin::https_base() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

std::string ForgeStandin::ca_pem() const {
  std::ifstream in(ca_file_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

nlohmann::json ForgeStandin::call(const std::string& path, const std::string& method, const std::string& body) {
  kyv_core::net::HttpOptions o;
  o.allow_private = true;
  o.timeout = std::chrono::seconds(120);
  kyv_core::net::HttpClient client(o);
  kyv_core::net::HttpRequest req;
  req.method = method;
  req.url = http_base() + path;
  req.body = body;
  req.body_cap = 64 * 1024 * 1024;
  if (!body.empty()) req.headers.emplace_back("Content-Type", "application/json");
  auto reply = client.send(req);
  if (!reply) throw std::runtime_error("forge stand-in: " + reply.error().message);
  return kyv_core::json_parse::parse(reply->body);
}

void ForgeStandin::control(const nlohmann::json& settings) { call("/_control", "POST", settings.dump()); }
nlohmann::json ForgeStandin::requests() { return call("/_requests", "GET", ""); }
nlohmann::json ForgeStandin::send(const nlohmann::json& ask) { return call("/_send", "POST", ask.dump()); }

std::string run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-C", cwd.string(), "-c", "user.name=Test", "-c",
                                   "user.email=test@example.com", "-c", "init.defaultBranch=main",
                                   "-c", "protocol.file.allow=always"};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=/nonexistent", "GIT_CONFIG_NOSYSTEM=1",
                                        "GIT_CONFIG_GLOBAL=/dev/null", "LC_ALL=C"};
  auto done = kyv_core::process::run_collected(argv, &env);
  if (!done || !WIFEXITED(done->status) || WEXITSTATUS(done->status) != 0) {
    throw std::runtime_error("git " + (args.empty() ? std::string() : args[0]) + ": " + (done ? done->err : ""));
  }
  return done->out;
}

std::string make_bare_repo(const std::filesystem::path& root, const std::string& owner_repo,
                           const std::vector<std::pair<std::string, std::string>>& files,
                           const std::vector<std::string>& executable) {
  const std::filesystem::path work = root / ".work" / owner_repo;
  std::filesystem::remove_all(work);
  std::filesystem::create_directories(work);
  run_git(work, {"init", "-q"});
  for (const auto& [path, text] : files) write_file(work / path, text);
  run_git(work, {"add", "-A"});
  for (const auto& path : executable) run_git(work, {"update-index", "--chmod=+x", path});
  run_git(work, {"commit", "-q", "-m", "first"});
  const std::filesystem::path bare = root / (owner_repo + ".git");
  std::filesystem::create_directories(bare.parent_path());
  run_git(root, {"clone", "-q", "--bare", work.string(), bare.string()});
  std::string sha = run_git(work, {"rev-parse", "HEAD"});
  while (!sha.empty() && (sha.back() == '\n' || sha.back() == '\r')) sha.pop_back();
  return sha;
}

}  // namespace kyv_test
