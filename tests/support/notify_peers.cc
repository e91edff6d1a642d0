/*
 * Runs the Python peers of the notification tests as child processes and gives tests access to
 * what they received. `Smtp`, `SmtpEdge` and `Http` each choose a free port and start a `Script`,
 * whose constructor returns once the peer reports ready. One process-wide `TestCa` supplies the
 * certificate files for the peers and the trusted root for clients. `loopback_dialer` steers
 * connections meant for real hosts to those peers, and `State` sets up a separate secret store.
 */
#include "support/notify_peers.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "kyv_core/process.h"
#include "kyv_core/secrets/age.h"
#include "kyv_core/secrets/keys.h"
#include "support/local_server.h"

namespace kyv_test::notify {

namespace net = kyv_core::net;

// Blocks until the first line of output is complete or the stream ends. Any line but `ready`
// counts as a failed start.
Script::Script(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {python().string(), (source_dir() / "tests/support" / name).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = kyv_core::process::spawn_piped(argv);
  if (!child) throw std::runtime_error("cannot start " + name);
  pid_ = child->pid;
  std::string line;
  char c = 0;
  while (::read(child->out.get(), &c, 1) == 1 && c != '\n') line += c;
  if (line != "ready") {
    // Reads until the script's stderr closes, so the exception carries the whole Python traceback.
    std::string err;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(child->err.get(), buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
    throw std::runtime_error(name + " did not start: " + line + err);
  }
}

Script::~Script() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

TestCa::TestCa()
    : cert(kyv_test::make_self_signed({"hooks.slack.com", "discord.com", "discordapp.com", "ptb.discord.com",
                                       "canary.discord.com", "api.telegram.org", "mail.test"},
                                      {"127.0.0.1"})) {
  // The Python servers take the certificate and key as file paths, while `tls()` uses the PEM text
  // directly.
  cert_file = dir.path() / "cert.pem";
  key_file = dir.path() / "key.pem";
  std::ofstream(cert_file) << cert.cert_pem;
  std::ofstream(key_file) << cert.key_pem;
}

// The certificate is self-signed, so the one the servers present is also the root that clients
// check against.
net::TlsConfigPtr TestCa::tls() const {
  auto roots = net::RootStore::from_pem(cert.cert_pem);
  if (!roots) throw std::runtime_error(roots.error());
  return net::tls_with_roots(*roots);
}

// Made on first use and kept until the process ends, so peers and clients agree on one
// certificate.
const TestCa& test_ca() {
  static const TestCa ca;
  return ca;
}

net::Dialer loopback_dialer(int https_port) {
  net::Dialer d;
  d.resolver = [](const std::string&, std::uint16_t) -> std::expected<std::vector<net::IpAddr>, std::string> {
    return std::vector<net::IpAddr>{*net::parse_ip("127.0.0.1")};
  };
  auto system = net::system_connector();
  d.connector = [system, https_port](const net::SocketAddr& addr, std::chrono::nanoseconds timeout) {
    net::SocketAddr to = addr;
    if (addr.port == 443 && https_port) to.port = static_cast<std::uint16_t>(https_port);
    return system(to, timeout);
  };
  return d;
}

// `script_` is declared last and so destroyed first: the script is dead before its directory is
// removed. Plain mode passes no certificate paths.
Smtp::Smtp(const std::string& mode, const std::string& auth) : port_(free_port()) {
  std::vector<std::string> args = {std::to_string(port_), (dir_.path() / "records.jsonl").string(), mode, auth};
  if (mode != "plain") {
    args.push_back(test_ca().cert_file.string());
    args.push_back(test_ca().key_file.string());
  }
  script_ = std::make_unique<Script>("notify_smtp.py", args);
}

// Reads the whole file afresh on each call, so later calls see newer records. A file that does not
// exist yet gives an empty list.
std::vector<nlohmann::json> Smtp::records() const {
  std::vector<nlohmann::json> out;
  std::ifstream in(dir_.path() / "records.jsonl");
  std::string line;
  while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
  return out;
}

std::vector<nlohmann::json> Smtp::messages() const {
  std::vector<nlohmann::json> out;
  for (auto& r : records()) {
    if (r["event"] == "message") out.push_back(r);
  }
  return out;
}

SmtpEdge::SmtpEdge(const std::string& scenario) : port_(free_port()) {
  script_ = std::make_unique<Script>("notify_smtp_edge.py", std::vector<std::string>{std::to_string(port_), scenario});
}

Http::Http(const std::string& signing_key, bool https) : port_(free_port()), https_(https) {
  std::vector<std::string> args = {std::to_string(port_), signing_key};
  if (https) {
    args.push_back(test_ca().cert_file.string());
    args.push_back(test_ca().key_file.string());
  }
  script_ = std::make_unique<Script>("notify_http.py", args);
}

std::string Http::url(const std::string& path) const {
  return (https_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

// Asks the running script over HTTP, so it must still be alive. The receiver is on loopback, hence
// `allow_private`, and replies may reach 64 MiB.
nlohmann::json Http::records() const {
  net::HttpOptions o;
  o.allow_private = true;
  if (https_) o.tls = test_ca().tls();
  net::HttpClient client(o);
  net::HttpRequest req;
  req.method = "GET";
  req.url = url("/_records");
  req.body_cap = 64 * 1024 * 1024;
  auto reply = client.send(req);
  if (!reply) throw std::runtime_error("records: " + reply.error().message);
  return nlohmann::json::parse(reply->body);
}

State::State() {
  root = dir.path() / "state";
  std::filesystem::create_directories(root);
  // A freshly generated identity is passed in as the key, so no two states share one.
  kyv_core::secrets::keys::KeySources ks;
  ks.key = kyv_core::secrets::age::Identity::generate().str();
  secrets = std::make_shared<kyv_core::secrets::Secrets>(kyv_core::secrets::Secrets::open_or_create(root, ks, {}));
}

void State::secret(const std::string& org, const std::string& name, const std::string& value) const {
  secrets->set(org, name, value);
}

}  // namespace kyv_test::notify
