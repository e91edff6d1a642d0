// The files API against a running Debian guest: links resolved as the guest
// sees them (/var/run is /run), the CA bundle and the guest's own
// /usr/local, and a large file streamed rather than held in memory.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "incusd_sim/namespaces.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using nlohmann::json;

long peak_rss_kib(int pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(SimGuestFiles, DebianGuestsLinksUsrLocalAndLargeFiles) {
  KYV_NEED_GUEST_NAMESPACES();
  kyv_test::Sim sim;
  auto r = sim.request("POST", "/1.0/instances",
                       json{{"name", "web"}, {"source", {{"type", "image"}, {"alias", "debian/12"}}}, {"start", true}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_EQ(sim.wait(r.json().at("operation")).value("status_code", 0), 200);

  auto [o1, e1, c1] = kyv_test::run_exec(sim, "web", {"sh", "-c", "echo from-run > /run/x && readlink /var/run"});
  ASSERT_EQ(c1, 0) << e1;
  EXPECT_EQ(o1, "/run\n");
  // /run is the guest's tmpfs-like directory; through the link the files
  // API reaches the guest's /run/x, not the host's.
  auto got = sim.request("GET", "/1.0/instances/web/files?path=%2Fvar%2Frun%2Fx");
  EXPECT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(got.body, "from-run\n");

  if (std::filesystem::exists("/etc/ssl/certs/ca-certificates.crt")) {
    auto head = sim.request("HEAD", "/1.0/instances/web/files?path=%2Fetc%2Fssl%2Fcerts%2Fca-certificates.crt");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length").value_or(""),
              std::to_string(std::filesystem::file_size("/etc/ssl/certs/ca-certificates.crt")));
  }

  // The guest's own /usr/local: writable, and not the host's.
  const std::string name = fmt::format("kyv-sim-probe-{}", ::getpid());
  auto [o2, e2, c2] = kyv_test::run_exec(sim, "web", {"sh", "-c", "touch /usr/local/bin/" + name + " && ls /usr/local/bin"});
  EXPECT_EQ(c2, 0) << e2;
  EXPECT_NE(o2.find(name), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists("/usr/local/bin/" + name));

  // An ordinary user's temporary files go to /tmp; root's home is root's.
  kyv_test::Exec as_debian = kyv_test::start_exec(
      sim, {{"command", {"sh", "-c", "mktemp /tmp/probe.XXXXXX && ls /root"}}, {"user", 1000}, {"group", 1000}}, "web");
  auto [o3, e3, c3] = kyv_test::finish_exec(sim, as_debian);
  EXPECT_EQ(c3, 2) << o3 << e3;
  EXPECT_TRUE(o3.starts_with("/tmp/probe.")) << o3 << e3;
  EXPECT_TRUE(e3.starts_with("ls: cannot open directory ") && e3.find("/root") != std::string::npos &&
              e3.ends_with(": Permission denied\n"))
      << e3;

  // 1 GiB streams out: the simulator's peak memory barely moves.
  const int pid = sim.get("/1.0").at("environment").value("server_pid", 0);
  ASSERT_GT(pid, 0);
  {
    std::ofstream(sim.rootfs("web") / "root" / "big");
  }
  std::filesystem::resize_file(sim.rootfs("web") / "root" / "big", std::uintmax_t{1} << 30);
  const long before = peak_rss_kib(pid);
  auto fetched = kyv_test::run_command(fmt::format(
      "curl -s --unix-socket {} -o /dev/null -w '%{{size_download}}' 'http://incus/1.0/instances/web/files?path=/root/big'",
      sim.socket().string()));
  EXPECT_EQ(fetched.out, std::to_string(1 << 30));
  EXPECT_LT(peak_rss_kib(pid) - before, 128 * 1024) << "peak memory grew from " << before << " KiB";
}

TEST(SimGuestFiles, ThePkiImageRebuildsItsBundleWithUpdateCaTrust) {
  KYV_NEED_GUEST_NAMESPACES();
  kyv_test::Sim sim;
  auto r = sim.request("POST", "/1.0/instances",
                       json{{"name", "alma"},
                            {"source", {{"type", "image"}, {"server", "https://images.linuxcontainers.org"},
                                        {"alias", "almalinux/9"}}},
                            {"start", true}}
                           .dump());
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_EQ(sim.wait(r.json().at("operation")).value("status_code", 0), 200);
  auto [out, err, code] = kyv_test::run_exec(
      sim, "alma",
      {"sh", "-c",
       "printf -- '-----BEGIN CERTIFICATE-----\\nkyv-test-anchor\\n-----END CERTIFICATE-----\\n' "
       "> /etc/pki/ca-trust/source/anchors/kyv.pem && update-ca-trust && "
       "grep -c kyv-test-anchor /etc/pki/tls/certs/ca-bundle.crt"});
  EXPECT_EQ(code, 0) << err;
  EXPECT_EQ(out, "1\n");
}

}  // namespace

// A push longer than any body the simulator holds in memory (as incusd
// streams a push whatever its size): 300 MiB with a length and again
// chunked, each landing whole with its mode, the simulator's peak memory
// barely moving, and no spooled copy left behind.
TEST(SimGuestFiles, LongPushesStreamToTheGuest) {
  KYV_NEED_GUEST_NAMESPACES();
  kyv_test::Sim sim;
  kyv_test::TempDir tmp;
  auto r = sim.request("POST", "/1.0/instances",
                       json{{"name", "web"}, {"source", {{"type", "image"}, {"alias", "debian/12"}}}}.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_EQ(sim.wait(r.json().at("operation")).value("status_code", 0), 200);
  const auto src = tmp.path() / "src";
  {
    std::ofstream out(src, std::ios::binary);
    out << "head";
    out.seekp((std::streamoff{300} << 20) - 4);
    out << "tail";
  }
  const int pid = sim.get("/1.0").at("environment").value("server_pid", 0);
  ASSERT_GT(pid, 0);
  const long before = peak_rss_kib(pid);
  struct Case {
    std::string name;
    std::string how;  // curl's upload options
  };
  for (const Case& c : {Case{"with a length", "-T " + src.string()}, Case{"chunked", "-T - <" + src.string()}}) {
    SCOPED_TRACE(c.name);
    const auto pushed = kyv_test::run_command(fmt::format(
        "curl -s --unix-socket {} -X POST -H 'X-Incus-mode: 0700' {} -w ' %{{http_code}}' "
        "'http://incus/1.0/instances/web/files?path=/root/kyv'",
        sim.socket().string(), c.how));
    EXPECT_EQ(pushed.out.substr(pushed.out.size() - 4), " 200") << pushed.out;
    const auto dest = sim.rootfs("web") / "root/kyv";
    EXPECT_EQ(kyv_test::run_command("sha256sum <" + dest.string()).out,
              kyv_test::run_command("sha256sum <" + src.string()).out);
    EXPECT_EQ(std::filesystem::status(dest).permissions(), std::filesystem::perms::owner_all);
    std::filesystem::remove(dest);
  }
  EXPECT_LT(peak_rss_kib(pid) - before, 128 * 1024) << "peak memory grew from " << before << " KiB";
  for (const auto& e : std::filesystem::recursive_directory_iterator(sim.state_dir())) {
    EXPECT_FALSE(e.is_regular_file() && e.file_size() > (100 << 20)) << e.path();
  }
}
