#include "support/rgw_cluster.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/net.h"
#include "kyv_core/text.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/poll.h"
#include "support/test_tls.h"

namespace kyv_test {

namespace fs = std::filesystem;

namespace {

std::string random_hex(std::size_t bytes) {
  std::random_device rd;
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) out += fmt::format("{:02x}", rd() & 0xff);
  return out;
}

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string log_tail(const fs::path& log) {
  std::string text = read_file(log);
  if (text.size() > 2000) text = text.substr(text.size() - 2000);
  return text;
}

// Runs a shell command line; throws with its output when it fails.
std::string step(const std::string& what, const std::string& command) {
  CommandResult r = run_command(command + " 2>&1");
  if (r.status != 0) {
    throw std::runtime_error(fmt::format("rgw cluster: {} failed ({}): {}", what, r.status, r.out));
  }
  return r.out;
}

bool answers(std::uint16_t port) {
  kyv_core::net::HttpOptions o;
  o.allow_private = true;
  o.timeout = std::chrono::seconds(2);
  kyv_core::net::HttpClient c(o);
  kyv_core::net::HttpRequest req;
  req.method = "GET";
  req.url = fmt::format("http://127.0.0.1:{}/", port);
  auto r = c.send(req);
  return r && r->status == 200;
}

}  // namespace

std::string RgwCluster::http_endpoint() const { return fmt::format("http://127.0.0.1:{}", http_port); }
std::string RgwCluster::https_endpoint() const { return fmt::format("https://s3.test:{}", https_port); }

RgwCluster start_rgw_cluster(const fs::path& dir, std::uint64_t memstore_bytes) {
  RgwCluster c;
  c.dir = dir;
  for (const char* sub : {"run", "log", "mon", "osd", "rgw"}) fs::create_directories(dir / sub);
  const int mon2 = free_port(), mon1 = free_port();
  c.http_port = static_cast<std::uint16_t>(free_port());
  c.https_port = static_cast<std::uint16_t>(free_port());
  if (!mon2 || !mon1 || !c.http_port || !c.https_port) throw std::runtime_error("rgw cluster: no free ports");
  c.access_key = "KYVTEST" + random_hex(6);
  c.secret_key = random_hex(20);

  TestCert cert = make_self_signed({"s3.test", "*.s3.test"}, {"127.0.0.1"});
  c.cert_pem = cert.cert_pem;
  write_file(dir / "rgw.crt", cert.cert_pem);
  write_file(dir / "rgw.key", cert.key_pem);

  const std::string fsid = fmt::format("{}-{}-{}-{}-{}", random_hex(4), random_hex(2), random_hex(2),
                                       random_hex(2), random_hex(6));
  const std::string d = dir.string();
  const std::string conf = fmt::format(R"([global]
fsid = {fsid}
mon host = v2:127.0.0.1:{mon2}
auth cluster required = none
auth service required = none
auth client required = none
ms_cluster_mode = crc secure
ms_service_mode = crc secure
ms_client_mode = crc secure
ms_mon_cluster_mode = crc secure
ms_mon_service_mode = crc secure
ms_mon_client_mode = crc secure
osd pool default size = 1
osd pool default min size = 1
mon allow pool size one = true
mon data avail warn = 1
mon data avail crit = 0
run dir = {d}/run
admin socket = {d}/run/$name.asok
log file = {d}/log/$name.log
pid file = {d}/run/$name.pid
mon data = {d}/mon
osd data = {d}/osd
osd objectstore = memstore
memstore device bytes = {bytes}
keyring = {d}/keyring
[client.rgw]
rgw frontends = beast endpoint=127.0.0.1:{http} ssl_endpoint=127.0.0.1:{https} ssl_certificate={d}/rgw.crt ssl_private_key={d}/rgw.key
rgw dns name = s3.test
rgw data = {d}/rgw
)",
                                       fmt::arg("fsid", fsid), fmt::arg("mon2", mon2), fmt::arg("d", d),
                                       fmt::arg("bytes", memstore_bytes), fmt::arg("http", c.http_port),
                                       fmt::arg("https", c.https_port));
  write_file(dir / "ceph.conf", conf);
  const std::string cf = fmt::format("-c {}/ceph.conf", d);

  step("monmaptool", fmt::format("monmaptool --create --addv a '[v2:127.0.0.1:{},v1:127.0.0.1:{}]' --fsid {} {}/monmap",
                                 mon2, mon1, fsid, d));
  step("ceph-mon --mkfs", fmt::format("ceph-mon {} --mkfs -i a --monmap {}/monmap", cf, d));
  step("ceph-mon", fmt::format("ceph-mon {} -i a </dev/null >/dev/null 2>&1", cf));
  // The first client command waits for the monitor.
  const std::string id = step("ceph osd create", fmt::format("ceph {} --connect-timeout 60 osd create", cf));
  const std::string osd = std::string(kyv_core::text::trim(id));
  step("ceph-osd --mkfs", fmt::format("ceph-osd {} -i {} --mkfs", cf, osd));
  step("ceph-osd", fmt::format("ceph-osd {} -i {} </dev/null >/dev/null 2>&1", cf, osd));
  step("radosgw", fmt::format("radosgw {} -n client.rgw </dev/null >/dev/null 2>&1", cf));
  if (!eventually([&] { return answers(c.http_port); }, std::chrono::seconds(120),
                  std::chrono::milliseconds(200))) {
    throw std::runtime_error("rgw cluster: radosgw did not answer within 120 s: " +
                             log_tail(dir / "log" / "client.rgw.log"));
  }
  step("radosgw-admin user create",
       fmt::format("radosgw-admin {} user create --uid kyv-test --display-name kyv-test --access-key {} --secret {}",
                   cf, c.access_key, c.secret_key));
  write_file(dir / "state", fmt::format("http_port={}\nhttps_port={}\naccess_key={}\nsecret_key={}\n", c.http_port,
                                        c.https_port, c.access_key, c.secret_key));
  return c;
}

bool read_rgw_state(const fs::path& dir, RgwCluster& out) {
  std::ifstream f(dir / "state");
  if (!f) return false;
  std::string line;
  RgwCluster c;
  c.dir = dir;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    const std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "http_port") c.http_port = static_cast<std::uint16_t>(std::stoi(v));
    if (k == "https_port") c.https_port = static_cast<std::uint16_t>(std::stoi(v));
    if (k == "access_key") c.access_key = v;
    if (k == "secret_key") c.secret_key = v;
  }
  c.cert_pem = read_file(dir / "rgw.crt");
  if (!c.http_port || c.access_key.empty()) return false;
  out = std::move(c);
  return true;
}

void stop_rgw_cluster(const fs::path& dir) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir / "run", ec)) {
    if (e.path().extension() != ".pid") continue;
    const std::string text = read_file(e.path());
    const long pid = std::strtol(text.c_str(), nullptr, 10);
    if (pid > 1) pids.push_back(static_cast<pid_t>(pid));
  }
  for (pid_t p : pids) ::kill(p, SIGTERM);
  for (pid_t p : pids) {
    if (!eventually([&] { return ::kill(p, 0) != 0; }, std::chrono::seconds(10))) ::kill(p, SIGKILL);
  }
  fs::remove_all(dir, ec);
}

const RgwCluster& shared_rgw() {
  static std::once_flag once;
  static RgwCluster cluster;
  static std::optional<TempDir> own;
  std::call_once(once, [] {
#ifdef KYV_RGW_CLUSTER_DIR
    if (read_rgw_state(KYV_RGW_CLUSTER_DIR, cluster) && answers(cluster.http_port)) return;
#endif
    own.emplace();
    cluster = start_rgw_cluster(own->path() / "cluster", 2ULL << 30);
    std::atexit([] { stop_rgw_cluster(cluster.dir); });
  });
  return cluster;
}

std::string unique_bucket(std::string_view hint) {
  static std::atomic<unsigned> n{0};
  static const std::string run = random_hex(3);
  std::string h(hint.substr(0, 30));
  return fmt::format("{}-{}-{}-{}", h, run, ::getpid(), n.fetch_add(1));
}

}  // namespace kyv_test
