// A bare box becomes a fleet server in one server_add through `kyv serve`:
// the control plane's own ssh client reaches the box's sshd with a key (as
// root, or as an account with passwordless sudo), checks it, uploads kyv,
// runs the real install script, and registers the box once its agent
// answers with the certificate just issued. The box is a guest of the
// simulator (its own /etc, accounts, systemctl and address on the bridge)
// made from an image with the stand-ins and files of `box_image.h`, sshd
// started by a unit at boot; its incusd is a second simulator bound at
// /var/lib/incus. The control plane runs in the simulator's network
// namespace, where the box's address is.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include "box_image.h"
#include "kyv_core/json_parse.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"
#include "serve_support.h"
#include "support/poll.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using daemon_test::image_file;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& text, fs::perms mode) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, mode);
}

// An ELF header for `arch` and nothing after it: enough for every check
// that comes before the agent runs.
std::string fake_kyv(const std::string& arch) {
  std::string bytes(4096, '\0');
  bytes.replace(0, 4, "\x7f" "ELF");
  bytes[18] = arch == "x86_64" ? 62 : static_cast<char>(183);
  return bytes;
}

class BootstrappedBox : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto keys = kyv_test::run_command(fmt::format(
        "ssh-keygen -q -t ed25519 -N '' -f {0}/id && ssh-keygen -q -t ed25519 -N '' -f {0}/host 2>&1",
        keys_.path().string()));
    ASSERT_EQ(keys.status, 0) << keys.out;
    // Root logs in with the key, and so do two accounts: one with
    // passwordless sudo, one whose sudo asks for a password.
    json files = daemon_test::ssh_box_files(
        slurp(keys_.path() / "id.pub"), slurp(keys_.path() / "host"),
        "admin:x:1001:1001:Admin:/home/admin:/bin/bash\nnopw:x:1002:1002:No password:/home/nopw:/bin/bash\n",
        "admin:x:1001:\nnopw:x:1002:\n");
    files.push_back(image_file("/etc/sudoers.d/admin", "admin ALL=(ALL:ALL) NOPASSWD: ALL\n", "0440"));
    files.push_back(image_file("/etc/sudoers.d/nopw", "nopw ALL=(ALL:ALL) ALL\n", "0440"));
    for (const std::string user : {"admin", "nopw"}) {
      const unsigned id = user == "admin" ? 1001 : 1002;
      files.push_back(json{{"path", "/home/" + user}, {"type", "directory"}, {"mode", "0755"}, {"uid", id}, {"gid", id}});
      files.push_back(
          json{{"path", "/home/" + user + "/.ssh"}, {"type", "directory"}, {"mode", "0700"}, {"uid", id}, {"gid", id}});
      json key = image_file("/home/" + user + "/.ssh/authorized_keys", slurp(keys_.path() / "id.pub"), "0600");
      key["uid"] = id;
      key["gid"] = id;
      files.push_back(key);
    }
    netns_ = sim_.get("/sim/netns").at("path").get<std::string>();
    // The box's address, and its sshd answering there.
    address_ = daemon_test::start_box(sim_, box_incus_, files, [&](const std::string& a) {
      address_ = a;
      return box_answers("/dev/null");
    });
    ASSERT_FALSE(address_.empty());
    control_.wrapper = {"/usr/bin/nsenter", "--net=" + netns_};
  }

  void start_control(std::vector<std::string> env = {}) {
    ASSERT_TRUE(control_.start({}, false, std::move(env))) << control_.err();
  }

  // The box's sshd lets root in; with a known-hosts file, only under the
  // key that file holds.
  bool box_answers(const std::string& known_hosts) const {
    return kyv_test::run_command(
               fmt::format("nsenter --net={} ssh -q -i {}/id -o BatchMode=yes -o UserKnownHostsFile={} -o "
                           "StrictHostKeyChecking={} root@{} true",
                           netns_, keys_.path().string(), known_hosts, known_hosts == "/dev/null" ? "no" : "yes",
                           address_))
               .status == 0;
  }

  std::pair<int, json> tool(const std::string& name, const json& args) {
    const auto r = control_.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
    json j = kyv_core::json_parse::parse_or_discarded(r.body);
    if (j.is_object() && j.contains("result")) j = j["result"];
    return {r.status, j};
  }

  // server_add in the background (the arguments over these), followed
  // through its run to its end: the run's last view and the steps in the
  // order they started.
  std::pair<json, std::vector<std::string>> add(const json& over = json::object(), const std::string& user = "root") {
    json args = {{"name", "box1"},
                 {"ssh", user + "@" + address_},
                 {"key", (keys_.path() / "id").string()},
                 {"self_binary", true},
                 {"allow_from", {"10.122.0.1", "10.99.0.0/24"}},
                 {"wait", false}};
    args.merge_patch(over);
    const auto [status, started] = tool("server_add", args);
    EXPECT_EQ(status, 200) << started.dump() << control_.err();
    json view;
    std::vector<std::string> seen;
    EXPECT_TRUE(kyv_test::eventually(
        [&] {
          view = tool("server_provision_get", {{"name", "box1"}}).second;
          for (const auto& s : view.value("steps", json::array())) {
            if (s["state"] != "pending" && std::find(seen.begin(), seen.end(), s["id"]) == seen.end()) {
              seen.push_back(s["id"]);
            }
          }
          return view.value("state", "") != "running";
        },
        std::chrono::minutes(10), std::chrono::milliseconds(200)))
        << view.dump();
    return {view, seen};
  }

  fs::path box_root() const { return sim_.rootfs("box1"); }
  fs::path usr_local() const { return box_root().parent_path() / "usr-local"; }
  std::string standins_log() const { return slurp(box_root() / "var/log/kyv-standins.log"); }

  // The box's uploads still lying in its /tmp.
  std::vector<std::string> uploads_left() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(box_root() / "tmp")) {
      if (e.path().filename().string().starts_with("kyv-agent.")) out.push_back(e.path().filename().string());
    }
    return out;
  }

  // A command run as root in the box through the simulator.
  int box_exec(const std::vector<std::string>& command) {
    const auto r = sim_.request("POST", "/1.0/instances/box1/exec",
                                json{{"command", command}, {"wait-for-websocket", false}, {"interactive", false}}.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    if (r.status != 202) return -1;
    return sim_.wait(r.json().at("operation")).value("metadata", json::object()).value("return", -1);
  }

  // A finished run added `login`'s box: each step in order, the log, the
  // record, and on the box everything the install script puts there.
  void expect_installed(const json& view, const std::vector<std::string>& seen, const std::string& login) {
    ASSERT_EQ(view["state"], "done") << view.dump(2) << control_.err() << standins_log();
    EXPECT_EQ(seen, (std::vector<std::string>{"check", "binary", "upload", "install", "agent"}));
    const std::vector<std::string> log = view["log"];
    auto at = [&](const std::string& prefix) {
      return std::find_if(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(prefix); });
    };
    EXPECT_EQ(*at("checking the box"), "checking the box: ssh " + login + ":22");
    EXPECT_LT(at("waiting for the agent on " + address_ + ":7443"), at("server box1 is up")) << view.dump(2);
    EXPECT_NE(at("server box1 is up"), log.end()) << view.dump(2);

    // The record: the issued certificate, the agent's version, the sources
    // let through.
    const auto [shown_status, shown] = tool("server_show", {{"name", "box1"}});
    ASSERT_EQ(shown_status, 200) << shown.dump();
    EXPECT_EQ(shown["kind"], "ssh");
    EXPECT_EQ(shown["ssh"], login);
    EXPECT_EQ(shown["address"], address_);
    EXPECT_EQ(shown["kyv_version"], "1.8.0");
    EXPECT_EQ(shown["allow_from"], json::array({"10.122.0.1", "10.99.0.0/24"}));
    EXPECT_EQ(shown["fingerprint"].get<std::string>().size(), 64u);
    EXPECT_FALSE(fs::exists(control_.state() / "servers" / "tmp-box1"));

    // On the box.
    EXPECT_EQ(
        kyv_test::run_command("cmp " + (usr_local() / "bin/kyv").string() + " " + kyv_test::kyv_binary().string())
            .status,
        0);
    EXPECT_EQ(uploads_left(), std::vector<std::string>{});
    const std::string passwd = slurp(box_root() / "etc/passwd");
    const auto line = passwd.find("\nkyv:");
    ASSERT_NE(line, std::string::npos) << passwd;
    uid_ = passwd.substr(passwd.find(':', passwd.find(':', line + 1) + 1) + 1, 3);
    for (const char* f : {"etc/subuid", "etc/subgid"}) {
      EXPECT_EQ(slurp(box_root() / f), "root:1000000:1000000000\nroot:" + uid_ + ":1\n") << f;
    }
    struct stat st {};
    ASSERT_EQ(::stat((box_root() / "etc/kyv-agent/ca.crt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    for (const char* f : {"etc/kyv-agent/tls.crt", "etc/kyv-agent/tls.key"}) {
      ASSERT_EQ(::stat((box_root() / f).c_str(), &st), 0);
      EXPECT_EQ(std::to_string(st.st_uid), uid_) << f;
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
    }
    EXPECT_EQ(slurp(box_root() / "etc/systemd/system/kyv-agent.service"),
              kyv_server::servers::bootstrap::render_unit(7443, false));
    std::vector<std::string> ufw;
    {
      std::istringstream in(standins_log());
      for (std::string l; std::getline(in, l);) {
        if (l.starts_with("ufw ") && l != "ufw status") ufw.push_back(l);
      }
    }
    EXPECT_EQ(ufw,
              (std::vector<std::string>{"ufw allow 22/tcp", "ufw allow proto tcp from 10.122.0.1 to any port 7443",
                                        "ufw allow proto tcp from 10.99.0.0/24 to any port 7443",
                                        "ufw --force enable"}));
    expect_no_private_key(view);
  }

  // The agent's key went to the box over ssh's input alone.
  void expect_no_private_key(const json& view) {
    for (const std::string& text : {view.dump(), control_.err(), standins_log()}) {
      EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
    }
  }

  kyv_test::Sim sim_;
  kyv_test::Sim box_incus_{"unix.socket"};
  kyv_test::TempDir keys_;
  daemon_test::Serve control_{sim_};
  std::string netns_;
  std::string address_;
  std::string uid_;  // the agent user's, once installed
};

TEST_F(BootstrappedBox, ABareBoxBecomesAServerAndASecondBootstrapReplacesItsCertificate) {
  ASSERT_NO_FATAL_FAILURE(start_control());
  const auto [view, seen] = add();
  ASSERT_NO_FATAL_FAILURE(expect_installed(view, seen, "root@" + address_));
  const std::string fingerprint = tool("server_show", {{"name", "box1"}}).second["fingerprint"];

  // Again, after the record is gone: a new certificate, and the agent
  // restarted to answer with it.
  const auto removed = tool("server_remove", {{"name", "box1"}});
  ASSERT_EQ(removed.first, 200) << removed.second.dump();
  const auto [again, again_seen] = add();
  ASSERT_EQ(again["state"], "done") << again.dump(2) << control_.err();
  const auto [now_status, now] = tool("server_show", {{"name", "box1"}});
  ASSERT_EQ(now_status, 200);
  EXPECT_NE(now["fingerprint"], fingerprint);
  EXPECT_EQ(slurp(box_root() / "etc/subuid"), "root:1000000:1000000000\nroot:" + uid_ + ":1\n");
}

// The same bootstrap through an account that is not root: the upload is
// the account's own, every step of the install runs under sudo.
TEST_F(BootstrappedBox, AnAccountWithPasswordlessSudoBootstrapsItTheSameWay) {
  ASSERT_NO_FATAL_FAILURE(start_control());
  const auto [view, seen] = add(json::object(), "admin");
  ASSERT_NO_FATAL_FAILURE(expect_installed(view, seen, "admin@" + address_));
}

// Each refusal on the box ends the run at the step that was running, with
// nothing recorded and no scratch directory left. One box serves every
// case: each case puts its stand-ins in the box's /usr/local and the box's
// own are put back after it. (Nothing large goes up: the suite keeps the
// ordinary test limit, outside the bootstraps' longer one.)
class BoxRefusals : public BootstrappedBox {};

TEST_F(BoxRefusals, OnTheBoxEachFailsItsStepAndRecordsNothing) {
  // The install's limit, cut so that a hanging install ends in the test.
  ASSERT_NO_FATAL_FAILURE(start_control({"KYV_SERVER_INSTALL_LIMIT_MS=20000"}));
  const std::string own = kyv_server::servers::upgrade::own_arch();
  const std::string other = own == "x86_64" ? "aarch64" : "x86_64";
  write_file(keys_.path() / "kyv", fake_kyv(own), fs::perms(0644));
  write_file(keys_.path() / "kyv-other", fake_kyv(other), fs::perms(0644));
  const json small = {{"self_binary", false}, {"kyv_binary", (keys_.path() / "kyv").string()}};
  using daemon_test::standin;

  struct Case {
    std::string name;
    std::string user;
    json args;                                 // over the add's own
    std::map<std::string, std::string> files;  // the box's /usr/local: path -> script
    std::function<void()> before;
    std::string error_starts, error_ends;  // the run's error
    std::string step;                      // the step that failed
  };
  const std::vector<Case> cases = {
      {"a Mac", "root", small, {{"bin/uname", standin("uname", "echo Darwin arm64\n")}}, nullptr,
       "server box1: kyv agents run on Linux x86_64 or aarch64, not Darwin arm64", "", "check"},
      {"sudo that asks for a password", "nopw", small, {}, nullptr,
       "nopw@" + address_ + ": the user needs passwordless sudo (or connect as root)", "", "check"},
      // Refused before anything goes up: the box's mktemp records a call.
      {"a build for the other architecture",
       "root",
       {{"self_binary", false}, {"kyv_binary", (keys_.path() / "kyv-other").string()}},
       {{"bin/mktemp", standin("mktemp", "exec /usr/bin/mktemp \"$@\"\n")}},
       nullptr,
       fmt::format("the kyv binary is for {}; the box is {}", other, own),
       "",
       "binary"},
      {"an odd upload path", "admin", small, {{"bin/mktemp", standin("mktemp", "echo '/tmp/kyv-agent.ab$c'\n")}},
       nullptr, "upload kyv: unexpected path \"/tmp/kyv-agent.ab$c\"", "", "upload"},
      {"an install that exits 1", "root", small,
       {{"sbin/ufw", standin("ufw", "for i in 1 2 3; do echo \"ufw: no firewall here ($i)\" >&2; done\nexit 1\n")}},
       nullptr, "install the agent failed: exit 1: ",
       "ufw: no firewall here (1)\nufw: no firewall here (2)\nufw: no firewall here (3)", "install"},
      {"an install that hangs", "admin", small, {{"sbin/ufw", standin("ufw", "exec sleep 3600\n")}}, nullptr,
       "install the agent failed: timed out after 20s", "", "install"},
      // The box's host key is another from now on: the known one was
      // learned by the first case. (ssh ends its messages' lines with
      // "\r\n".)
      {"a changed host key", "root", small, {},
       [&] {
         ASSERT_EQ(kyv_test::run_command(fmt::format("ssh-keygen -q -t ed25519 -N '' -f {}/host2 2>&1",
                                                     keys_.path().string()))
                       .status,
                   0);
         write_file(box_root() / "etc/kyv-box/host", slurp(keys_.path() / "host2"), fs::perms(0600));
         std::istringstream pub(slurp(keys_.path() / "host2.pub"));
         std::string type, key;
         pub >> type >> key;
         write_file(keys_.path() / "known2", address_ + " " + type + " " + key + "\n", fs::perms(0644));
         ASSERT_EQ(box_exec({"systemctl", "restart", "box-sshd.service"}), 0);
         ASSERT_TRUE(kyv_test::eventually([&] { return box_answers((keys_.path() / "known2").string()); },
                                          std::chrono::seconds(60), std::chrono::milliseconds(200)));
       },
       "check the box failed: exit 255: ", "Host key verification failed.\r", "check"},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::optional<std::string>> kept;
    for (const auto& [path, text] : c.files) {
      const fs::path p = usr_local() / path;
      kept[path] = fs::exists(p) ? std::optional(slurp(p)) : std::nullopt;
      write_file(p, text, fs::perms(0755));
    }
    fs::remove(box_root() / "var/log/kyv-standins.log");
    if (c.before) {
      ASSERT_NO_FATAL_FAILURE(c.before());
    }

    const auto [view, seen] = add(c.args, c.user);
    EXPECT_EQ(view["state"], "failed") << view.dump(2);
    const std::string error = view.value("error", "");
    EXPECT_TRUE(error.starts_with(c.error_starts) && error.ends_with(c.error_ends)) << error;
    // The steps up to the refused one ran; it failed, none after it began.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), c.step);
    for (const auto& s : view["steps"]) {
      const std::string want = s["id"] == c.step ? "failed"
                               : std::find(seen.begin(), seen.end(), s["id"]) != seen.end() ? "done"
                                                                                           : "pending";
      EXPECT_EQ(s["state"], want) << s.dump();
    }
    const auto [shown_status, shown] = tool("server_show", {{"name", "box1"}});
    EXPECT_NE(shown_status, 200) << shown.dump();
    EXPECT_EQ(tool("server_list", json::object()).second["servers"], json::array());
    EXPECT_FALSE(fs::exists(control_.state() / "servers" / "tmp-box1"));
    expect_no_private_key(view);
    if (c.step == "binary") {
      for (const std::string line : view["log"]) {
        EXPECT_FALSE(line.starts_with("uploading kyv")) << line;
      }
      EXPECT_EQ(standins_log().find("mktemp"), std::string::npos) << standins_log();
      EXPECT_EQ(uploads_left(), std::vector<std::string>{});
    }

    for (const auto& [path, text] : kept) {
      if (text) {
        write_file(usr_local() / path, *text, fs::perms(0755));
      } else {
        fs::remove(usr_local() / path);
      }
    }
    for (const auto& u : uploads_left()) fs::remove(box_root() / "tmp" / u);
  }
}

}  // namespace
