/*
 * Runs a real docker-registry process over TLS on loopback and builds OCI layouts and archives
 * with umoci, cp and tar. The constructor writes certificates and config before starting the
 * process, and the destructor stops it. The registry's log doubles as the record of requests, and
 * a movable mark hides the ones a test no longer cares about. The image builders stack up: a
 * layout is made first, may be merged with a second one, and is then packed into a tar.
 */
#include "registry_fixture.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/net.h"
#include "kyv_core/registry/oci.h"
#include "kyv_core/registry/tls.h"
#include "support/local_server.h"

extern char** environ;

namespace kyv_test::registry {

std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A single quote cannot be escaped inside single quotes, so the string is closed, an escaped
    // quote added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string must(const std::string& command) {
  CommandResult r = run_command(command + " 2>&1");
  EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
  // The expectation alone would let the caller carry on with files that were never made, so the
  // failure is also thrown.
  if (r.status != 0) throw std::runtime_error("command failed: " + command + "\n" + r.out);
  return r.out;
}

namespace {

// A file that cannot be opened yields an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

DebianRegistry::DebianRegistry() {
  std::filesystem::create_directories(root());
  std::filesystem::create_directories(cert_dir());
  auto files = kyv_core::registry::tls::ensure(tls_dir(), *kyv_core::net::parse_ip("127.0.0.1"), false);
  ca_ = files.ca_cert;
  std::ofstream(cert_dir() / "ca.crt") << ca_;
  // Chosen once and written into the config, so addr() stays valid when the registry is restarted.
  port_ = free_port();
  std::ofstream(config()) << fmt::format(
      "version: 0.1\n"
      "log:\n  level: warn\n  accesslog:\n    disabled: false\n"
      "storage:\n  filesystem:\n    rootdirectory: {}\n  delete:\n    enabled: true\n"
      "http:\n  addr: 127.0.0.1:{}\n  tls:\n    certificate: {}\n    key: {}\n",
      root().string(), port_, (tls_dir() / "tls.crt").string(), (tls_dir() / "tls.key").string());
  // start() returns void because gtest's ASSERT macros need that. They leave only start(), so
  // after a failed start the constructor still completes, with the failure recorded.
  start();
}

DebianRegistry::~DebianRegistry() { stop(); }

std::string DebianRegistry::addr() const { return fmt::format("127.0.0.1:{}", port_); }

void DebianRegistry::start() {
  std::string log = (dir_.path() / "registry.log").string();
  // exec replaces the shell, so pid_ is the registry itself and the signal in stop() reaches it.
  // Appending keeps the earlier log across restarts.
  std::string cmd = fmt::format("exec docker-registry serve {} >>{} 2>&1", sh_quote(config().string()), sh_quote(log));
  const char* argv[] = {"/bin/sh", "-c", cmd.c_str(), nullptr};
  ASSERT_EQ(posix_spawn(&pid_, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  // Ready once /v2/ answers over TLS.
  auto roots = kyv_core::net::RootStore::from_pem(ca_);
  ASSERT_TRUE(roots);
  kyv_core::net::HttpOptions options;
  options.tls = kyv_core::net::tls_with_roots(*roots);
  options.allow_private = true;
  options.timeout = std::chrono::seconds(5);
  kyv_core::net::HttpClient http(std::move(options));
  // 6000 rounds with 10 ms of sleep allow about a minute, plus the time the requests take.
  for (int i = 0; i < 6000; ++i) {
    kyv_core::net::HttpRequest req;
    req.method = "GET";
    req.url = base() + "/v2/";
    auto r = http.send(req);
    if (r && r->status == 200) {
      mark_ = 0;
      // Puts the mark behind the polls logged so far, so that tests do not see them as requests.
      mark();
      return;
    }
    int status = 0;
    // With WNOHANG, 0 means the child is still running. Anything else ends the wait at once and
    // shows the log.
    ASSERT_EQ(waitpid(pid_, &status, WNOHANG), 0) << "docker-registry exited:\n" << read_all(log);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // readiness poll, not a timed wait
  }
  FAIL() << "docker-registry did not answer:\n" << read_all(log);
}

void DebianRegistry::stop() {
  // Makes a second stop() harmless. It also keeps kill() from being called with 0 or -1, which
  // would signal a whole group of processes.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  // Waits for the real exit, so the port and the storage are released before anything else uses
  // them.
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

std::vector<std::string> DebianRegistry::requests() const {
  std::vector<std::string> out;
  std::istringstream in(read_all(dir_.path() / "registry.log"));
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    // Access log lines: ... "METHOD PATH HTTP/1.1" STATUS ...
    std::size_t q = line.find("\"");
    if (q == std::string::npos) continue;
    std::size_t end = line.find(" HTTP/1.1\"", q);
    // Lines with level= are the registry's own messages, which may contain quoted requests too and
    // would be counted twice.
    if (end == std::string::npos || line.find("level=") != std::string::npos) continue;
    // A line holding "GET /v2/ HTTP/1.1" yields GET /v2/.
    std::string req = line.substr(q + 1, end - q - 1);
    if (req.find(' ') == std::string::npos) continue;
    // n counts only lines that passed the filters above, so mark_ is a number of requests, not of
    // log lines.
    if (n++ < mark_) continue;
    out.push_back(req);
  }
  return out;
}

void DebianRegistry::mark() {
  std::size_t seen = mark_;
  // requests() leaves out everything before the mark, so it must be zero while counting. With 4
  // requests marked and 3 new, this gives 7; otherwise it would give 3.
  mark_ = 0;
  mark_ = requests().size();
  (void)seen;
}

CommandResult DebianRegistry::garbage_collect(bool delete_untagged) {
  // The registry must not write to its storage while the collector deletes from it. start() then
  // moves the mark, so earlier requests drop out of requests().
  stop();
  CommandResult r = run_command(fmt::format("docker-registry garbage-collect {} {} 2>&1",
                                            delete_untagged ? "--delete-untagged" : "",
                                            sh_quote(config().string())));
  start();
  return r;
}

void make_umoci_layout(const std::filesystem::path& dir, int layers, std::size_t layer_bytes,
                       const std::string& tag) {
  // The bundle lies beside the layout, not inside it, so it cannot end up in an archive.
  std::filesystem::path bundle = dir.string() + ".bundle";
  must(fmt::format("umoci init --layout {0} && umoci new --image {0}:{1}", sh_quote(dir.string()), tag));
  for (int i = 0; i < layers; ++i) {
    std::filesystem::remove_all(bundle);
    // Each round unpacks the current image, adds one file and repacks under the same tag, which
    // adds a layer. Random bytes give every layer its own digest and hardly compress.
    must(fmt::format("umoci unpack --rootless --image {0}:{1} {2} >/dev/null && "
                     "head -c {3} /dev/urandom > {2}/rootfs/layer{4} && "
                     "umoci repack --image {0}:{1} {2} >/dev/null",
                     sh_quote(dir.string()), tag, sh_quote(bundle.string()), layer_bytes, i));
  }
  std::filesystem::remove_all(bundle);
  // umoci keeps the blobs of every step; only the final image is wanted.
  must(fmt::format("umoci gc --layout {}", sh_quote(dir.string())));
}

void archive(const std::filesystem::path& layout, const std::filesystem::path& tar) {
  // Archiving "." from inside the layout gives entry names that start with "./".
  must(fmt::format("tar -C {} -cf {} .", sh_quote(layout.string()), sh_quote(tar.string())));
}

void make_two_platform_archive(const std::filesystem::path& work, const std::filesystem::path& tar) {
  using nlohmann::json;
  std::filesystem::path a = work / "amd64";
  std::filesystem::path b = work / "arm64";
  make_umoci_layout(a, 1, 4096);
  make_umoci_layout(b, 1, 4096);
  std::filesystem::path merged = work / "multi";
  std::filesystem::create_directories(merged / "blobs" / "sha256");
  // -n skips blobs that both images share; a blob's name is its digest, so equal names mean equal
  // content. The globs stay outside the quotes so that the shell expands them.
  must(fmt::format("cp -n {}/blobs/sha256/* {}/blobs/sha256/ && cp -n {}/blobs/sha256/* {}/blobs/sha256/ && cp {}/oci-layout {}/",
                   sh_quote(a.string()), sh_quote(merged.string()), sh_quote(b.string()), sh_quote(merged.string()),
                   sh_quote(a.string()), sh_quote(merged.string())));
  json children = json::array();
  const char* arch[] = {"amd64", "arm64"};
  int i = 0;
  for (const auto& l : {a, b}) {
    json idx = json::parse(read_all(l / "index.json"));
    json d = idx["manifests"][0];
    d.erase("annotations");
    // Both images are built the same way; this label alone sets their platforms apart. The order
    // of arch must match that of the loop.
    d["platform"] = {{"architecture", arch[i++]}, {"os", "linux"}};
    children.push_back(d);
  }
  json index = {{"schemaVersion", 2}, {"mediaType", "application/vnd.oci.image.index.v1+json"}, {"manifests", children}};
  // Digest, size and blob file all come from this one string; dumping again with any difference
  // would break the match.
  std::string bytes = index.dump();
  std::string digest = kyv_core::registry::oci::digest_of(bytes);
  std::ofstream(merged / "blobs" / "sha256" / digest.substr(7)) << bytes;
  // index.json lists just the nested index, since a layout with two top entries is refused. The
  // two platforms sit one level down.
  json top = {{"schemaVersion", 2},
              {"manifests",
               json::array({{{"mediaType", "application/vnd.oci.image.index.v1+json"},
                             {"digest", digest},
                             {"size", bytes.size()}}})}};
  std::ofstream(merged / "index.json") << top.dump();
  archive(merged, tar);
}

}  // namespace kyv_test::registry
