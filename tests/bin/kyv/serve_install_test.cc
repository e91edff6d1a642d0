#include "kyv/serve_install.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv::serve::service {
namespace {

namespace fs = std::filesystem;
using kyv_core::error::Error;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(ServiceFiles, PathsAreEscapedForSystemd) {
  EXPECT_EQ(escape_env_path("/home/a b/50%\\x\t.env"), "/home/a\\x20b/50%%\\x5cx\\x09.env");
  EXPECT_EQ(quote_exec_path("/opt/k \"v\"/$HOME/100%\\kyv"), "\"/opt/k \\\"v\\\"/$$HOME/100%%\\\\kyv\"");
  EXPECT_EQ(render_unit("/usr/local/bin/kyv", "/home/u/.config/kyv/serve.env", std::nullopt),
            "[Unit]\n"
            "Description=kyv serve: incus app stacks and MCP server\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "EnvironmentFile=-/home/u/.config/kyv/serve.env\n"
            "ExecStart=\"/usr/local/bin/kyv\" serve\n"
            "Restart=always\n"
            "RestartSec=2\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");
}

TEST(ServiceFiles, ListenAddressInTheSettings) {
  const std::string first = render_env("127.0.0.1:9000");
  EXPECT_EQ(env_value(first), "127.0.0.1:9000");
  const struct {
    const char* text;
    std::optional<std::string> value;
  } reads[] = {
      {"KYV_SERVE_LISTEN=a\nKYV_SERVE_LISTEN=b\n", "b"},
      {"  export KYV_SERVE_LISTEN = \"127.0.0.1:1\" \n", "127.0.0.1:1"},
      {"#KYV_SERVE_LISTEN=x\nKYV_SERVE_LISTENER=y\n", std::nullopt},
      {"KYV_SERVE_LISTEN='q'\r\n", "q"},
  };
  for (const auto& r : reads) EXPECT_EQ(env_value(r.text), r.value) << r.text;

  EXPECT_EQ(set_env_value("# c\nKYV_SERVE_LISTEN=a\nX=1\r\nexport KYV_SERVE_LISTEN=b", "n"),
            "# c\nKYV_SERVE_LISTEN=n\nX=1\nKYV_SERVE_LISTEN=n\n");
  EXPECT_EQ(set_env_value("X=1\n", "n"), "X=1\nKYV_SERVE_LISTEN=n\n");
}

TEST(ServiceFiles, WriteAtomicReplacesWholeFilesOnly) {
  kyv_test::TempDir tmp;
  const fs::path p = tmp.path() / "a/b/file";
  write_atomic(p, "one", 0600);
  EXPECT_EQ(slurp(p), "one");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The same bytes: the file is left alone, its mode included.
  ::chmod(p.c_str(), 0640);
  write_atomic(p, "one", 0600);
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A link at the path is replaced, not written through.
  const fs::path target = tmp.path() / "target";
  std::ofstream(target) << "keep";
  fs::remove(p);
  fs::create_symlink(target, p);
  write_atomic(p, "two", 0644);
  EXPECT_EQ(slurp(target), "keep");
  EXPECT_EQ(slurp(p), "two");
  EXPECT_FALSE(fs::is_symlink(p));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(p.parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"file"});
}

// A user service manager stand-in that records its calls, and a daemon
// answering its health route.
class InstallService : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp_.path() / "path");
    std::ofstream(tmp_.path() / "path/systemctl")
        << "#!/bin/sh\necho \"$@\" >> '" << (tmp_.path() / "calls").string() << "'\n"
        << "case \"$*\" in *restart*) [ -e '" << (tmp_.path() / "fail").string()
        << "' ] && { echo 'Unit kyv.service failed' >&2; exit 1; } ;; esac\nexit 0\n";
    fs::permissions(tmp_.path() / "path/systemctl", fs::perms::owner_all);
    env_.set("PATH", (tmp_.path() / "path").string() + ":/usr/bin:/bin")
        .set("XDG_CONFIG_HOME", (tmp_.path() / "config").string())
        .set("USER", "nobody-kyv-test");
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(health_.port()); }

  kyv_test::TempDir tmp_;
  kyv_test::ScopedEnv env_;
  kyv_test::LocalServer health_{[](int fd) {
    kyv_test::read_http_request(fd);
    kyv_test::write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}");
  }};
};

TEST_F(InstallService, WritesTheUnitAndSettingsAndStartsIt) {
  InstalledService r = install_user_service(address(), std::chrono::seconds(5));
  const fs::path config = tmp_.path() / "config";
  EXPECT_EQ(r.unit, (config / "systemd/user/kyv.service").string());
  EXPECT_EQ(r.settings, (config / "kyv/serve.env").string());
  EXPECT_EQ(r.health, "http://" + address() + "/healthz");
  EXPECT_EQ(slurp(config / "kyv/serve.env"), render_env(address()));
  EXPECT_NE(slurp(config / "systemd/user/kyv.service").find("ExecStart=\"" + r.program + "\" serve\n"),
            std::string::npos);
  EXPECT_EQ(slurp(tmp_.path() / "calls"), "--user daemon-reload\n--user enable kyv.service\n--user restart kyv.service\n");
  struct stat st;
  ASSERT_EQ(::stat((config / "kyv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((config / "kyv/serve.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(r.notes, std::vector<std::string>{
                         "lingering is off for nobody-kyv-test, so the service stops when you log out; run `loginctl "
                         "enable-linger nobody-kyv-test` to keep it running"});

  // Without --listen the settings' own address is kept, and the file too.
  std::ofstream(config / "kyv/serve.env", std::ios::app) << "EXTRA=1\n";
  r = install_user_service(std::nullopt, std::chrono::seconds(5));
  EXPECT_EQ(r.health, "http://" + address() + "/healthz");
  EXPECT_NE(slurp(config / "kyv/serve.env").find("EXTRA=1\n"), std::string::npos);
}

TEST_F(InstallService, Refusals) {
  const struct {
    std::string listen;
    std::string message;
  } cases[] = {
      {"192.0.2.1:80", "listen address \"192.0.2.1:80\" is not loopback; expose it through a Cloudflare Tunnel instead"},
      {"0.0.0.0:80", "listen address \"0.0.0.0:80\" is not loopback; expose it through a Cloudflare Tunnel instead"},
  };
  for (const auto& c : cases) {
    try {
      install_user_service(c.listen, std::chrono::seconds(1));
      ADD_FAILURE() << c.listen;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / "config/systemd/user/kyv.service"));

  std::ofstream(tmp_.path() / "fail");
  try {
    install_user_service(address(), std::chrono::seconds(1));
    ADD_FAILURE() << "restart failed silently";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "systemctl --user restart kyv.service failed: Unit kyv.service failed");
  }
}

}  // namespace
}  // namespace kyv::serve::service
