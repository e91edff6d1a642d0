/*
 * Runs a real egress proxy on loopback for tests, between a curl or raw TLS client and a Python
 * HTTPS upstream. Harness builds one policy, pins its hosts to the upstream's port, and gives the
 * proxy an in-memory secret store and log that tests can inspect. Clients check the proxy's
 * certificate against a CA made for the harness, while the proxy checks the upstream's self-signed
 * one. The CA state directory is shared by the whole process and must be set before a CA is made.
 */
#include "harness.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/process.h"
#include "support/local_server.h"

namespace egress_test {

namespace fs = std::filesystem;
namespace ca = kyv_core::egress::ca;
namespace net = kyv_core::net;

const fs::path& state_root() {
  static const fs::path root = [] {
    static kyv_test::TempDir dir;
    ca::set_state_dir(dir.path());
    return dir.path();
  }();
  return root;
}

// The project is recorded but plays no part in the lookup. Failed lookups also count as calls and
// update the last project.
std::expected<std::string, std::string> FakeSecrets::get(const std::string& project, const std::string& name) {
  calls_.fetch_add(1);
  std::lock_guard lock(mu_);
  last_project_ = project;
  auto it = values_.find(name);
  if (it == values_.end()) return std::unexpected(fmt::format("secret {} in org default not found", name));
  return it->second;
}

void FakeSecrets::set(const std::string& name, const std::string& value) {
  std::lock_guard lock(mu_);
  values_[name] = value;
}

std::string FakeSecrets::last_project() const {
  std::lock_guard lock(mu_);
  return last_project_;
}

void Log::add(const std::string& line) {
  {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
  }
  cv_.notify_all();
}

std::vector<std::string> Log::lines() const {
  std::lock_guard lock(mu_);
  return lines_;
}

int Log::count(const std::string& needle) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
  return n;
}

// Recounts from the first line each time, so lines logged before the call count too. The counting
// is repeated here because count() would lock mu_ again while the predicate already holds it.
bool Log::wait_for(const std::string& needle, int times) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
    int n = 0;
    for (const auto& l : lines_) n += l.find(needle) != std::string::npos;
    return n >= times;
  });
}

PyUpstream::PyUpstream(const std::vector<std::string>& prefix, const std::string& address) {
  auto cert = kyv_test::make_self_signed({kHost}, {address});
  cert_path_ = dir_.path() / "upstream.crt";
  fs::path key = dir_.path() / "upstream.key";
  std::ofstream(cert_path_) << cert.cert_pem;
  std::ofstream(key) << cert.key_pem;
  auto script = kyv_test::source_dir() / "tests/support/egress_upstream.py";
  std::vector<std::string> argv = prefix;
  for (const auto& a : {kyv_test::python().string(), script.string(), cert_path_.string(), key.string(), address}) {
    argv.push_back(a);
  }
  auto p = kyv_core::process::spawn_piped(argv);
  if (!p) throw std::runtime_error("cannot start the python upstream");
  pid_ = p->pid;
  std::string line;
  // A read may return part of a line, so it collects until a newline; the 30 s limit applies to
  // each wait, not to the whole start.
  while (line.find('\n') == std::string::npos) {
    pollfd pf{p->out.get(), POLLIN, 0};
    if (::poll(&pf, 1, 30'000) <= 0) throw std::runtime_error("the python upstream did not start");
    char buf[256];
    ssize_t n = ::read(p->out.get(), buf, sizeof buf);
    if (n <= 0) throw std::runtime_error("the python upstream ended");
    line.append(buf, static_cast<std::size_t>(n));
  }
  // The port follows the first space: "x 40123" gives 40123. Without a space, npos + 1 wraps to 0
  // and the whole line is parsed.
  port_ = static_cast<std::uint16_t>(std::stoi(line.substr(line.find(' ') + 1)));
}

PyUpstream::~PyUpstream() {
  // A pid of 0 or -1 would make kill signal a whole group of processes. The wait after the kill
  // leaves no zombie.
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

Harness::Harness(bool with_ca, std::vector<std::string> extra_hosts, kyv_core::clock::Clock* clock)
    : secrets_(std::make_shared<FakeSecrets>()), log_(std::make_shared<Log>()) {
  state_root();
  static std::atomic<int> counter{0};
  // The counter separates harnesses within one process: pid 4321 gives kyvbrxt43210, then
  // kyvbrxt43211. The CA and the placeholder are both derived from this name.
  std::string network = fmt::format("kyvbrxt{}{}", ::getpid(), counter.fetch_add(1));
  port_ = static_cast<std::uint16_t>(kyv_test::free_port());
  auto settings = std::make_shared<kyv_egress::upstream::Settings>();
  settings->pin(kHost, net::SocketAddr{*net::parse_ip("127.0.0.1"), upstream_.port()});
  for (const auto& h : extra_hosts) settings->pin(h, net::SocketAddr{*net::parse_ip("127.0.0.1"), upstream_.port()});
  EXPECT_EQ(settings->trust_file(upstream_.cert()).value_or(0), 1u);
  env_ = std::make_shared<kyv_egress::Env>();
  env_->settings = settings;
  env_->secrets = secrets_;
  // Captures its own shared pointer rather than this, so the log stays alive for as long as the
  // callback does.
  env_->log = [log = log_](const std::string& line) { log->add(line); };
  env_->clock = clock;
  Entry entry{false, kHost, port_};
  policy_.entries.push_back(entry);
  for (const auto& h : extra_hosts) policy_.entries.push_back(Entry{false, h, port_});
  // Bound to the kHost entry only: the extra hosts are in the policy but not in this secret's
  // list.
  binding_ = SecretBinding{"API_KEY", "api-key", {entry}, kyv_core::egress::policy::placeholder(network, "API_KEY")};
  policy_.secrets.push_back(binding_);
  secrets_->set("api-key", kSecret);
  std::shared_ptr<const ca::Ca> authority;
  // Made even without with_ca, so curl() and raw() have a CA file to load; the proxy then gets a
  // null authority.
  auto made = ca::Ca::ensure(network);
  ca_file_ = dir_.path() / "sandbox-ca.crt";
  std::ofstream(ca_file_) << made.cert_pem;
  if (with_ca) authority = std::make_shared<const ca::Ca>(made);
  kyv_egress::proxy::ProxyConfig cfg;
  cfg.project = "kyv-acme";
  cfg.instance = "box";
  cfg.network = network;
  cfg.policy = policy_;
  cfg.address = 0x7f000001;
  cfg.prefix = 8;
  cfg.refuse_host_peers = false;
  proxy_ = std::make_unique<kyv_egress::proxy::Proxy>(env_, cfg);
  // The config carries no authority, so this call hands it over before the ports are opened.
  proxy_->set_policy(policy_, authority);
  auto messages = proxy_->sync_ports();
  EXPECT_TRUE(messages.empty()) << messages.front();
}

Harness::~Harness() { proxy_.reset(); }

Harness::Curl Harness::curl(const std::vector<std::string>& args, const std::string& path, bool trust) const {
  std::vector<std::string> argv = {"curl", "-sS", "--max-time", "60", "--noproxy", "*", "--resolve",
                                   fmt::format("{}:{}:127.0.0.1", kHost, port_)};
  if (trust) {
    argv.push_back("--cacert");
    argv.push_back(ca_file_.string());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(fmt::format("https://{}:{}{}", kHost, port_, path));
  auto r = kyv_core::process::run_collected(argv);
  Curl out;
  if (!r) return out;
  // -1 marks a curl ended by a signal, distinct from its exit codes.
  out.status = WIFEXITED(r->status) ? WEXITSTATUS(r->status) : -1;
  out.out = r->out;
  out.err = r->err;
  return out;
}

// Failures before reading come back as text in place of the reply. The max is checked between
// reads, so the result can exceed it by almost one 16384-byte buffer; a close or read error
// returns what has arrived.
std::string Harness::raw(const std::string& bytes, std::size_t max) const {
  std::ifstream in(ca_file_);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto roots = net::RootStore::from_pem(pem);
  if (!roots) return "no roots";
  auto cfg = net::tls_with_roots(*roots);
  auto tcp = net::connect("127.0.0.1", port_, true);
  if (!tcp) return "no connection: " + tcp.error().message;
  auto tls = net::tls(cfg, kHost, std::move(*tcp));
  if (!tls) return "no tls: " + tls.error().message;
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto n = tls->write(rest.data(), rest.size());
    if (!n) return "write failed: " + n.error().text;
    rest.remove_prefix(*n);
  }
  std::string out;
  char buf[16384];
  while (out.size() < max) {
    auto n = tls->read(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

}  // namespace egress_test
