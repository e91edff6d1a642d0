// `kyv server ls` over 100 servers, a whole run (process start, one
// server_list call over the daemon's socket, the table), beside the peer
// that prints the same rows: curl of the same tool on the same socket piped
// through jq -r and column -t. The daemon is a stand-in in this process that
// answers both with one canned listing (every server with a heartbeat), so
// only the command lines differ. Figures only: the ratio is read off the
// report.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/main.h"
#include "support/run.h"

namespace {

namespace fs = std::filesystem;
using kyv_bench::shell_quote;
using nlohmann::json;

constexpr int kServers = 100;

json listing() {
  json servers = json::array();
  for (int i = 0; i < kServers; ++i) {
    json orgs = json::array();
    for (int o = 0; o < i % 4; ++o) orgs.push_back(fmt::format("org{}-{}", i, o));
    servers.push_back(
        {{"name", fmt::format("box{:03}", i)},
         {"kind", i % 10 == 0 ? "vm" : "ssh"},
         {"address", fmt::format("10.0.{}.{}", i / 250, i % 250 + 1)},
         {"port", 7443},
         {"kyv_version", "1.8.0"},
         {"fingerprint", std::string(95, 'a')},
         {"orgs", orgs},
         {"health",
          {{"state", "up"},
           {"heartbeat",
            {{"kyv", i % 7 == 0 ? "1.7.2" : "1.8.0"},
             {"incus", "6.0.1"},
             {"host",
              {{"cpu_pct", 12.6 + i},
               {"cpus", 4 + i % 4},
               {"mem_used", 8589934592LL + i * 1048576LL},
               {"mem_total", 17179869184LL}}}}}}},
         {"version", {{"skew", i % 7 == 0}}}});
  }
  return {{"servers", servers}, {"provisions", json::array()}, {"dedicated_vm", {{"supported", false}}},
          {"suggested_allow_from", json::array()}};
}

// Answers every request on the socket: a JSON-RPC tools/call on /mcp (what
// kyv sends) or the REST tools route (what curl sends), one at a time.
struct StandIn {
  fs::path dir;
  fs::path socket;
  int fd = -1;
  std::thread thread;
  std::string mcp_body, rest_body;

  StandIn() {
    char tmpl[] = "/tmp/kyv-bench-server-ls-XXXXXX";
    dir = ::mkdtemp(tmpl);
    socket = dir / "serve.sock";
    const json answer = listing();
    rest_body = json{{"result", answer}}.dump();
    mcp_body = json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"structuredContent", answer}}}}.dump();
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socket.c_str());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) return;
    thread = std::thread([this] {
      while (true) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        serve(c);
        ::close(c);
      }
    });
  }
  ~StandIn() {
    ::shutdown(fd, SHUT_RDWR);
    if (thread.joinable()) thread.join();
    ::close(fd);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  void serve(int c) const {
    std::string got;
    char buf[8192];
    std::size_t body_at = std::string::npos, len = 0;
    while (body_at == std::string::npos || got.size() < body_at + len) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
      if (body_at != std::string::npos) continue;
      auto end = got.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body_at = end + 4;
      std::string head = got.substr(0, end);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      auto cl = head.find("content-length: ");
      len = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
    }
    const std::string& body = got.starts_with("POST /mcp ") ? mcp_body : rest_body;
    std::string resp = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        body.size(), body);
    for (std::size_t done = 0; done < resp.size();) {
      ssize_t n = ::write(c, resp.data() + done, resp.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
};

StandIn& standin() {
  static auto* s = new StandIn();
  return *s;
}

// The rows kyv prints, cell for cell.
const char* const kRowsJq =
    R"jq(.result | (["SERVER","KIND","ADDRESS","STATE","KYV","CPU","MEMORY","ORGS"] | @tsv), )jq"
    R"jq((.servers[] | .health.heartbeat as $b | $b.host as $h | [.name, )jq"
    R"jq((if .kind == "vm" then "dedicated vm" else "ssh" end), "\(.address):\(.port)", .health.state, )jq"
    R"jq((if ($b.kyv|type) == "string" then $b.kyv + (if .version.skew == true then " (differs)" else "" end) else "-" end), )jq"
    R"jq((if ($h.cpu_pct|type) == "number" then "\($h.cpu_pct|round)% of \($h.cpus)" else "-" end), )jq"
    R"jq("\($h.mem_used/1073741824*10|round/10)/\($h.mem_total/1073741824*10|round/10) GiB", )jq"
    R"jq(([.orgs[] | strings] | if length == 0 then "-" else join(",") end)] | @tsv))jq";

bool sh(const std::string& line) { return kyv_bench::capture(line + " >/dev/null 2>&1").second; }

void run_case(benchmark::State& state, const std::string& line) {
  // Both print the header and one row per server.
  auto [out, ok] = kyv_bench::capture(line + " 2>/dev/null");
  if (!ok || std::count(out.begin(), out.end(), '\n') != kServers + 1) {
    state.SkipWithError(("failed or short: " + line).c_str());
    return;
  }
  for (auto _ : state) sh(line);
}

void BM_KyvServerLs(benchmark::State& state) {
  run_case(state, fmt::format("env -u KYV_ORG -u KYV_URL -u KYV_TOKEN KYV_SERVE_SOCKET={} {} server ls",
                              shell_quote(standin().socket.string()), KYV_BINARY));
}
BENCHMARK(BM_KyvServerLs)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

void BM_PeerServerLs(benchmark::State& state) {
  run_case(state, fmt::format("curl -sf --unix-socket {} -H 'Content-Type: application/json' --data-binary '{{}}' "
                              "http://localhost/api/v1/tools/server_list | jq -r {} | column -t -s \"$(printf "
                              "'\\t')\"",
                              shell_quote(standin().socket.string()), shell_quote(kRowsJq)));
}
BENCHMARK(BM_PeerServerLs)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

KYV_BENCH_MAIN()
