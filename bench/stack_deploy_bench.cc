// The stack deploy's image checks of a 16-service stack with 16 distinct
// images on a local registry (Debian's docker-registry under a test host
// name in a private /etc/hosts, TLS trusted through certs.d, the address
// guard's resolver standing in for public DNS), beside a shell loop of
// `skopeo inspect` over the same references and `xargs -P8 skopeo inspect`.
// Then stack_deploy with wait of a 3-service stack through kyv serve on the
// simulator, and `kyv up -d` of the same file for information only: up has
// no wait for convergence (-d returns once the sandboxes are ready and runs
// no command; without -d it holds them in the foreground), so the two are
// not the same work and make no ratio.
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/image_check.h"
#include "kyv_core/net.h"
#include "kyv_core/stack/def.h"
#include "kyv_daemon/stack_deploy/stack_images.h"
#include "support/main.h"
#include "support/run.h"
#include "support/serve.h"
#include "support/sim.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Resolves only through the private hosts file that Registry mounts, and is also the name in the
// certificate.
constexpr const char* kHost = "registry.kyv-test";
constexpr int kImages = 16;

// Returns the command's exit status, or -1 if it was killed by a signal or could not be started,
// so callers need only compare with 0.
int sh(const std::string& cmd) {
  int st = std::system(cmd.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The temporary stream is closed at the end of the statement, so the file is complete when the
// next command reads it.
void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Returns the first 64 characters of the sha256sum line, which are the hex digest, or an empty
// string if there was no output. The path is not quoted for the shell, so it must hold no spaces
// or special characters.
std::string sha256_of(const fs::path& f) {
  std::string out;
  if (FILE* p = ::popen(("sha256sum " + f.string()).c_str(), "r")) {
    char buf[128];
    if (std::fgets(buf, sizeof buf, p)) out = std::string(buf).substr(0, 64);
    ::pclose(p);
  }
  return out;
}

// Moves a file into the layout under its own digest and returns the OCI descriptor that points to
// it. Hash and size are taken before the rename because `file` no longer exists afterwards; a
// caller that needs the file for anything else must use it first.
json blob(const fs::path& layout, const fs::path& file, const std::string& media_type) {
  std::string hex = sha256_of(file);
  auto size = fs::file_size(file);
  fs::rename(file, layout / "blobs" / "sha256" / hex);
  return {{"mediaType", media_type}, {"digest", "sha256:" + hex}, {"size", size}};
}

// The registry, its images and the probe options, made once.
struct Registry {
  // Stays empty until the directory exists, which is how the destructor knows whether there is
  // something to remove.
  fs::path dir;
  int port = 0;
  pid_t pid = -1;
  // Set at the very end of the constructor, so an early return leaves it false and the image
  // benchmarks skip themselves.
  bool ready = false;
  std::vector<std::string> images;  // oci:HOST:PORT/kyv/imgN:present
  std::vector<std::string> refs;    // docker://HOST:PORT/kyv/imgN:present
  kyv_core::image_check::ProbeOptions opts;

  Registry() {
    if (sh("command -v docker-registry >/dev/null && command -v skopeo >/dev/null") != 0) {
      std::fprintf(stderr, "docker-registry or skopeo missing (scripts/install-deps)\n");
      return;
    }
    std::string tmpl = "/tmp/kyv-bench-registry-XXXXXX";
    // mkdtemp writes the chosen name over the X characters in place, hence a modifiable string
    // that is copied to `dir` only on success.
    if (!::mkdtemp(tmpl.data())) return;
    dir = tmpl;
    port = kyv_bench::free_port();
    fs::create_directories(dir / "storage");
    fs::path cert = dir / "registry.crt", key = dir / "registry.key";
    // {0} puts the host name in both the subject and the subjectAltName. The second is the one
    // that counts for skopeo, as Go's TLS client ignores the common name.
    if (sh(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj /CN={0} "
                       "-addext subjectAltName=DNS:{0} -keyout {1} -out {2} >/dev/null 2>&1",
                       kHost, key.string(), cert.string())) != 0) {
      return;
    }
    write(dir / "config.yml", fmt::format("version: 0.1\nlog:\n  level: error\nstorage:\n  filesystem:\n    "
                                          "rootdirectory: {}\nhttp:\n  addr: 127.0.0.1:{}\n  tls:\n    certificate: "
                                          "{}\n    key: {}\n",
                                          (dir / "storage").string(), port, cert.string(), key.string()));
    // The registry is forked before the mount namespace changes, so it keeps the original one;
    // only this process and children started later see the private hosts file.
    pid = ::fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      ::dup2(1, 2);
      ::execlp("docker-registry", "docker-registry", "serve", (dir / "config.yml").c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // A new namespace starts as a copy whose mounts may still be shared with the host. Making the
    // whole tree private first keeps the bind mount below from spreading to the host's /etc/hosts.
    // Both calls need mount privileges; without them the image benchmarks are skipped.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return;
    write(dir / "hosts", fmt::format("127.0.0.1 localhost\n127.0.0.1 {}\n", kHost));
    if (::mount((dir / "hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0) return;
    // The containers tools look up a registry's CA by a directory named HOST:PORT under the home
    // directory, so with port 5000 this ends in certs.d/registry.kyv-test:5000. HOME is pointed at
    // `dir` below for that lookup.
    fs::path certs = dir / ".config" / "containers" / "certs.d" / fmt::format("{}:{}", kHost, port);
    fs::create_directories(certs);
    fs::copy_file(cert, certs / "ca.crt");
    ::setenv("HOME", dir.c_str(), 1);
    // Waits up to about 10 seconds (400 times 25 ms, plus curl's own time). Without -f, curl
    // succeeds on any HTTP status, so an answer of any kind counts. Running out of tries is not an
    // error here; the first push then fails.
    for (int i = 0; i < 400; ++i) {
      if (sh(fmt::format("curl -sk -o /dev/null https://127.0.0.1:{}/v2/", port)) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    if (!layout()) return;
    // Pushes one layout to 16 repositories. The references differ while the content is the same.
    for (int i = 0; i < kImages; ++i) {
      std::string repo = fmt::format("{}:{}/kyv/img{}:present", kHost, port, i);
      if (sh(fmt::format("skopeo copy --dest-tls-verify=false oci:{}:present docker://{} >/dev/null 2>&1",
                         (dir / "layout").string(), repo)) != 0) {
        return;
      }
      // The same reference in two spellings: `images` for the stack definition, `refs` for the
      // skopeo commands.
      images.push_back("oci:" + repo);
      refs.push_back("docker://" + repo);
    }
    // Ignores the name and gives one fixed public address, so a lookup through this dialer does
    // not return the loopback address that the hosts file holds.
    opts.dialer.resolver = [](const std::string&, std::uint16_t) {
      return std::expected<std::vector<kyv_core::net::IpAddr>, std::string>(
          std::vector<kyv_core::net::IpAddr>{*kyv_core::net::parse_ip("93.184.216.34")});
    };
    ready = true;
  }
  ~Registry() {
    // Stops and reaps the registry before its storage is deleted under it.
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // Builds a one-file image from the inside out: layer, config, manifest, index. The order is
  // fixed because each document holds the digest of the one before it, so a later change to an
  // inner document would make the outer ones wrong.
  bool layout() {
    fs::path l = dir / "layout";
    // blob() renames files into this directory and does not create it.
    fs::create_directories(l / "blobs" / "sha256");
    write(l / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
    fs::create_directories(dir / "rootfs");
    write(dir / "rootfs" / "hello", "hello\n");
    if (sh(fmt::format("tar -C {} -cf {} hello", (dir / "rootfs").string(), (dir / "layer.tar").string())) != 0) {
      return false;
    }
    // The diff ID is the digest of the uncompressed tar. This layer is stored uncompressed, so it
    // equals the blob's digest. It must be computed before blob() moves the tar away.
    std::string diff_id = "sha256:" + sha256_of(dir / "layer.tar");
    json layer = blob(l, dir / "layer.tar", "application/vnd.oci.image.layer.v1.tar");
    // The inner one-element brace lists become JSON arrays, the form Cmd and diff_ids must have.
    write(dir / "config.json", json{{"architecture", "amd64"},
                                    {"os", "linux"},
                                    {"config", {{"Cmd", {"/hello"}}}},
                                    {"rootfs", {{"type", "layers"}, {"diff_ids", {diff_id}}}}}
                                   .dump());
    json config = blob(l, dir / "config.json", "application/vnd.oci.image.config.v1+json");
    write(dir / "manifest.json", json{{"schemaVersion", 2},
                                      {"mediaType", "application/vnd.oci.image.manifest.v1+json"},
                                      {"config", config},
                                      {"layers", {layer}}}
                                     .dump());
    json m = blob(l, dir / "manifest.json", "application/vnd.oci.image.manifest.v1+json");
    // The tag belongs to the index entry and not to the manifest, so it is added after the
    // manifest was hashed. It is the name that `oci:DIR:present` selects in the push.
    m["annotations"] = {{"org.opencontainers.image.ref.name", "present"}};
    write(l / "index.json", json{{"schemaVersion", 2}, {"manifests", {m}}}.dump());
    return true;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

// One reference per line, the last one ended too, since the shell's `read` reports failure on a
// line without a newline and the loop would drop it.
std::string refs_list() {
  std::string out;
  for (const auto& r : registry().refs) out += r + "\n";
  return out;
}

void BM_StackImagesCheck(benchmark::State& state) {
  auto& reg = registry();
  if (!reg.ready) return state.SkipWithError("no registry");
  json services = json::object();
  // Gives svc00 to svc15 one image each, so no two services share a reference.
  for (int i = 0; i < kImages; ++i) services[fmt::format("svc{:02}", i)] = {{"image", reg.images[i]}};
  // The definition is parsed once, outside the loop, so the timing covers the checks alone.
  auto def = kyv_core::stack::StackDef::from_json_value(
      {{"name", "bench"}, {"file", {{"services", services}}}, {"base_dir", "/srv"}, {"deployed_at", 1}});
  for (auto _ : state) {
    // Every image was pushed, so no warning is expected; one ends the benchmark, as a failed check
    // is not the work being measured.
    auto warnings = kyv_daemon::daemon::stack_deploy::stack_images::check(def, nullptr, reg.opts);
    if (!warnings.empty()) return state.SkipWithError(warnings.front().c_str());
  }
}
BENCHMARK(BM_StackImagesCheck)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SkopeoInspectLoop(benchmark::State& state) {
  if (!registry().ready) return state.SkipWithError("no registry");
  fs::path list = registry().dir / "refs.txt";
  write(list, refs_list());
  // fmt halves doubled braces, so skopeo receives {{.Digest}}. --no-tags spares it listing the
  // repository's tags, and `|| exit 1` stops at the first failure so that sh() sees it.
  std::string cmd = fmt::format(
      "while read r; do skopeo inspect --no-creds --no-tags --format '{{{{.Digest}}}}' \"$r\" >/dev/null || exit 1; "
      "done < {}",
      list.string());
  for (auto _ : state) {
    if (sh(cmd) != 0) return state.SkipWithError("skopeo failed");
  }
}
BENCHMARK(BM_SkopeoInspectLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_SkopeoInspectXargsP8(benchmark::State& state) {
  if (!registry().ready) return state.SkipWithError("no registry");
  fs::path list = registry().dir / "refs.txt";
  write(list, refs_list());
  // -n1 gives each skopeo one reference and -P8 runs up to eight at once. xargs exits non-zero if
  // one of them fails, so the check in the loop covers all 16.
  std::string cmd = fmt::format(
      "xargs -P8 -n1 skopeo inspect --no-creds --no-tags --format '{{{{.Digest}}}}' < {} >/dev/null", list.string());
  for (auto _ : state) {
    if (sh(cmd) != 0) return state.SkipWithError("skopeo failed");
  }
}
BENCHMARK(BM_SkopeoInspectXargsP8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Three supervised services, as kyv up and stack_deploy both run them.
std::string three(bool named) {
  // `kyv up` reads the stack's name from the file, while stack_deploy gets it as a separate
  // argument and needs no name line.
  std::string out = named ? "name: bench\nservices:\n" : "services:\n";
  for (int i = 0; i < 3; ++i) out += fmt::format("  svc{}:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n", i);
  return out;
}

void BM_StackDeployWait3(benchmark::State& state) {
  kyv_bench::Sim sim;
  if (!sim.ready()) return state.SkipWithError("no simulator");
  // Registers the alias that the services from three() use as their image, so it must come before
  // the first deploy.
  sim.request("POST", "/sim/images", R"({"aliases":["base"]})");
  kyv_bench::Serve serve;
  // The socket and other state live under this directory, so it is set before start().
  serve.state = sim.dir() / "serve";
  fs::create_directories(serve.state / "dns");
  if (!serve.start(sim)) return state.SkipWithError("kyv serve did not start");
  int n = 0;
  for (auto _ : state) {
    // A new name on each pass (b0, b1, b2) makes every deploy create a stack instead of updating
    // the last one. Earlier stacks are left running until the benchmark ends.
    json args = {{"name", fmt::format("b{}", n++)}, {"compose", three(false)}, {"wait", true}, {"timeout", "5m"}};
    std::string body = args.dump();
    // Content-Length counts the bytes of the dumped JSON, so both must come from the same string.
    std::string req = fmt::format(
        "POST /api/v1/tools/stack_deploy HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    std::string answer = kyv_bench::round_trip(kyv_bench::dial_unix(serve.socket()), req);
    // Looks for the flag in the raw answer, so an HTTP error, an empty reply and a stack that
    // missed its timeout all end the benchmark here.
    if (answer.find("\"converged\":true") == std::string::npos) return state.SkipWithError("not converged");
  }
  serve.stop();
}
BENCHMARK(BM_StackDeployWait3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_KyvUp3(benchmark::State& state) {
  kyv_bench::Sim sim;
  if (!sim.ready()) return state.SkipWithError("no simulator");
  sim.request("POST", "/sim/images", R"({"aliases":["base"]})");
  int n = 0;
  for (auto _ : state) {
    // Each pass gets its own project directory and, through the name put in the file below, its
    // own stack.
    fs::path d = sim.dir() / fmt::format("p{}", n++);
    fs::create_directories(d);
    std::string file = three(true);
    // find() returns the first match, which is the name line at the top, so "name: bench" becomes
    // "name: p0" on the first pass.
    file.replace(file.find("bench"), 5, d.filename().string());
    std::ofstream(d / "kyv.yaml") << file;
    std::vector<std::string> env = {"INCUS_SOCKET=" + sim.socket().string(), "HOME=" + sim.dir().string(),
                                    "XDG_RUNTIME_DIR=" + (sim.dir() / "run").string(),
                                    "XDG_STATE_HOME=" + (sim.dir() / "xdg-state").string(), "PATH=/usr/bin:/bin"};
    // The time runs from the spawn to the exit that waitpid collects, so process start is
    // included, unlike in the deploy benchmark, where the daemon is already up.
    pid_t pid = kyv_bench::spawn_with({KYV_BINARY, "up", "-d", "-f", (d / "kyv.yaml").string()}, env, "/dev/null",
                                      "/dev/null");
    int st = 0;
    ::waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return state.SkipWithError("kyv up failed");
  }
  state.SetLabel("not a ratio with StackDeployWait3: returns at readiness, no command run");
}
BENCHMARK(BM_KyvUp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

KYV_BENCH_MAIN()
