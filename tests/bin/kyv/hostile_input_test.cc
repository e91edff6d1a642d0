// Hostile input through the real binary: each case ends with its message
// and status, never by a signal, and within a fixed memory bound; library
// mode answers the line after a hostile one.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "support/sim.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// What a case may take at its peak beyond what the program takes to print
// its version: these inputs need a few tens of MiB; without the bounds they
// took gigabytes.
constexpr long kMaxGrowthKib = 256 * 1024;
// The address-space cap where no sanitizer reserves its shadow memory.
constexpr std::size_t kAddressSpace = std::size_t{512} << 20;

struct Outcome {
  int status = -1;  // the exit status; -1 when ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
  long max_rss_kib = 0;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

class HostileInput : public ::testing::Test {
 protected:
  // kyv with `args` in the simulator's directory, `input` on its standard
  // input; its peak memory from the kernel's account of the child.
  Outcome kyv(const std::vector<std::string>& args, const std::string& input = "") const {
    const fs::path& d = sim.dir();
    write(d / "stdin", input);
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string_view v = *e;
      if (v.starts_with("KYV_") || v.starts_with("INCUS_") || v.starts_with("XDG_")) continue;
      env.emplace_back(v);
    }
    env.push_back("INCUS_SOCKET=" + sim.socket().string());
    env.push_back("XDG_RUNTIME_DIR=" + (d / "run").string());
    env.push_back("XDG_STATE_HOME=" + (d / "state").string());
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer keeps freed memory back to catch late uses; that is its
    // memory, not the program's.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "quarantine_size_mb=16");
#endif
    std::vector<std::string> argv = {kyv_test::kyv_binary().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    const std::string in = (d / "stdin").string(), out = (d / "stdout").string(), err = (d / "stderr").string();

    pid_t pid = ::fork();
    if (pid == 0) {
      int i = ::open(in.c_str(), O_RDONLY);
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (i < 0 || o < 0 || e < 0 || ::chdir(d.c_str()) != 0) ::_exit(127);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
#if !defined(__SANITIZE_ADDRESS__)
      // Without the sanitizer's reserved shadow memory, an address-space
      // cap makes a blow-up fail at once rather than swap.
      rlimit as{kAddressSpace, kAddressSpace};
      ::setrlimit(RLIMIT_AS, &as);
#endif
      // A guard against a hang (an endless read), far beyond what a case
      // takes: it turns into a failure by signal, not a stuck test.
      ::alarm(120);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
    Outcome r;
    int st = 0;
    rusage ru{};
    if (pid < 0 || ::wait4(pid, &st, 0, &ru) != pid) return r;
    if (WIFEXITED(st)) r.status = WEXITSTATUS(st);
    if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
    r.max_rss_kib = ru.ru_maxrss;
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }

  // The peak that a case may reach.
  long max_rss_kib() {
    if (!baseline_) {
      Outcome v = kyv({"--version"});
      EXPECT_EQ(v.status, 0) << v.err;
      baseline_ = v.max_rss_kib;
    }
    return baseline_ + kMaxGrowthKib;
  }

  kyv_test::Sim sim;
  long baseline_ = 0;
};

std::string line(const nlohmann::json& v) { return v.dump() + "\n"; }
std::string line_text(std::string_view text) { return std::string(text) + "\n"; }

TEST_F(HostileInput, EachCaseEndsWithItsMessageAndStatusInBoundedMemory) {
  const fs::path& d = sim.dir();
  const std::string mib(1 << 20, 'x');
  // One long text anchored once and aliased 10,000 times (a 1 MB file).
  std::string aliases = "x-big: &big '" + mib + "'\nservices:\n  web:\n    image: images:debian/12\n    command: [";
  for (int i = 0; i < 10000; ++i) aliases += "*big,";
  aliases += "]\n";
  write(d / "aliases.yaml", aliases);
  // A large variable named 2,000 times from a small file.
  write(d / "big.env", "BIGV=" + mib + "\n");
  std::string refs = "services:\n  web:\n    image: images:debian/12\n    environment:\n";
  for (int i = 0; i < 2000; ++i) refs += fmt::format("      V{}: ${{BIGV}}\n", i);
  write(d / "refs.yaml", refs);
  write(d / "kyv.yaml", "services:\n  web:\n    image: images:debian/12\n");
  write(d / "port.yaml", "services:\n  web:\n    image: images:debian/12\n    ports: [65536]\n");
  write(d / "secret.yaml",
        "services:\n  web:\n    image: images:debian/12\n    secrets: [tok]\nsecrets:\n  tok:\n    file: /dev/zero\n");

  const std::string version = line({{"id", 2}, {"method", "version"}});
  const std::string version_reply = R"({"id":2,"result":{"kyv":"1.8.0","protocol":1}})";
  auto nested = [](int depth) {
    return R"({"method":"version","id":)" + std::string(depth, '[') + std::string(depth, ']') + "}\n";
  };

  struct Case {
    std::string what;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string message;  // a part of standard error (commands) or output (rpc)
  };
  const Case cases[] = {
      {"compose file /dev/zero", {"config", "-f", "/dev/zero"}, "", 1, "/dev/zero: larger than 8 MiB"},
      {"env file /dev/zero", {"config", "--env-file", "/dev/zero"}, "", 1, "/dev/zero: larger than 8 MiB"},
      {"env file /dev/zero, plan", {"plan", "--env-file", "/dev/zero"}, "", 1, "/dev/zero: larger than 8 MiB"},
      {"secret file /dev/zero", {"up", "-d", "-f", "secret.yaml"}, "", 1, "/dev/zero: larger than 8 MiB"},
      {"aliases", {"config", "-f", "aliases.yaml"}, "", 1, "aliases expand to more than 64 MiB of text"},
      {"aliases, plan", {"plan", "-f", "aliases.yaml"}, "", 1, "aliases expand to more than 64 MiB of text"},
      {"interpolation", {"config", "-f", "refs.yaml", "--env-file", "big.env"}, "", 1,
       "refs.yaml: interpolation: variables expand to more than 64 MiB of text at line 69"},
      {"port past the range", {"config", "-f", "port.yaml"}, "", 1, "port \"65536\": target \"65536\" is not a port"},
      {"1e999 in an id", {"rpc"}, line_text(R"({"id":1e999,"method":"version"})") + version, 0,
       "not a request: number overflow parsing '1e999'"},
      {"1e999 in params", {"rpc"}, line_text(R"({"id":1,"method":"version","params":{"n":1e999}})") + version, 0,
       "not a request: number overflow parsing '1e999'"},
      {"id nested 129 deep", {"rpc"}, nested(129) + version, 0, "not a request: recursion limit exceeded"},
      {"id nested 30,000 deep", {"rpc"}, nested(30000) + version, 0, "not a request: recursion limit exceeded"},
  };
  for (const auto& c : cases) {
    Outcome r = kyv(c.args, c.input);
    EXPECT_EQ(r.signal, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.err;
    const std::string& text = c.args[0] == "rpc" ? r.out : r.err;
    EXPECT_NE(text.find(c.message), std::string::npos) << c.what << ": " << text;
    EXPECT_LT(r.max_rss_kib, max_rss_kib()) << c.what;
    if (c.args[0] == "rpc") {
      EXPECT_NE(r.out.find(version_reply), std::string::npos) << c.what << ": " << r.out;
    }
  }
}

TEST_F(HostileInput, AnIncusdAnswerNoDoubleHoldsIsAProtocolError) {
  write(sim.dir() / "kyv.yaml", "services:\n  web:\n    image: images:debian/12\n");
  sim.add_fault({{"kind", "raw_body"},
                 {"path", "/1.0"},
                 {"prefix", true},
                 {"status", 200},
                 {"message", R"({"type":"sync","status_code":200,"metadata":{"cpu":-1e400}})"}});
  const std::string undecodable = "undecodable body (number overflow parsing '-1e400')";
  Outcome plan = kyv({"plan"});
  EXPECT_EQ(plan.signal, 0) << plan.err;
  EXPECT_EQ(plan.status, 1) << plan.err;
  EXPECT_NE(plan.err.find(undecodable), std::string::npos) << plan.err;
  EXPECT_LT(plan.max_rss_kib, max_rss_kib());

  Outcome rpc = kyv({"rpc"}, line({{"id", 1}, {"method", "sandbox.get"}, {"params", {{"name", "web"}}}}) +
                              line({{"id", 2}, {"method", "version"}}));
  EXPECT_EQ(rpc.signal, 0) << rpc.err;
  EXPECT_EQ(rpc.status, 0) << rpc.err;
  std::istringstream lines(rpc.out);
  std::map<int, nlohmann::json> by_id;
  for (std::string l; std::getline(lines, l);) {
    auto v = nlohmann::json::parse(l);
    if (v.contains("id") && v["id"].is_number()) by_id[v["id"].get<int>()] = v;
  }
  EXPECT_EQ(by_id[1]["error"]["code"], "protocol") << rpc.out;
  EXPECT_NE(by_id[1]["error"]["message"].get<std::string>().find(undecodable), std::string::npos) << rpc.out;
  EXPECT_EQ(by_id[2]["result"]["protocol"], 1) << rpc.out;
}

}  // namespace
