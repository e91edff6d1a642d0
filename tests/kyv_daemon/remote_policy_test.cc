#include "kyv_daemon/remote_policy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "kyv_core/record.h"
#include "support/errors.h"

namespace kyv_daemon::daemon::policy {
namespace {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::spec::ComposeFile;
using kyv_core::spec::SandboxSpec;

std::string refused(const std::string& reason) {
  return "refused for a remote caller: " + reason + " (see `kyv serve --help` for the flag that allows it)";
}

// A bind root with a directory inside, a directory outside, and a link
// from inside to outside.
class RemotePolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kyv-policy-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl);
    root_ = dir_ / "root";
    fs::create_directories(root_ / "data");
    fs::create_directories(root_ / "proj");
    fs::create_directories(dir_ / "outside");
    fs::create_directory_symlink(dir_ / "outside", root_ / "escape");
    fs::create_directory_symlink(root_ / "data", root_ / "link");
    fs::create_directories(dir_ / "rootish");
  }
  void TearDown() override { fs::remove_all(dir_); }

  RemotePolicy policy() const {
    RemotePolicy p;
    p.bind_roots = {root_.string()};
    return p;
  }

  fs::path dir_, root_;
};

SandboxSpec spec(const std::string& yaml) { return kyv_core::record::from_yaml<SandboxSpec>("image: nginx\n" + yaml); }

TEST_F(RemotePolicyTest, CheckSpecRefusesWhatTheFlagsDoNotGrant) {
  RemotePolicy all = policy();
  all.allow_privileged = all.allow_raw = true;
  all.publish_addresses = {"0.0.0.0", "192.0.2.4"};
  const std::string bind = "volumes: [\"" + (root_ / "data").string() + ":/d\"]\n";
  struct Row {
    const char* what;
    std::string yaml;
    bool every_flag;
    std::string refusal;  // empty: accepted
  } rows[] = {
      {"plain", "", false, ""},
      {"privileged", "privileged: true\n", false, refused("privileged")},
      {"privileged false", "privileged: false\n", false, ""},
      {"privileged allowed", "privileged: true\n", true, ""},
      {"raw_config", "raw_config: {limits.kernel.nofile: '1'}\n", false, refused("raw_config")},
      {"root size", "raw_devices: {root: {size: 20GiB}}\n", false, ""},
      {"root with a path", "raw_devices: {root: {size: 20GiB, path: /}}\n", false, refused("raw_devices")},
      {"another device", "raw_devices: {gpu: {size: 1}}\n", false, refused("raw_devices")},
      {"raw allowed", "raw_devices: {gpu: {type: gpu}}\nraw_config: {a: b}\n", true, ""},
      {"empty profiles", "incus_profiles: []\n", false, refused("incus_profiles")},
      {"idmap auto", "idmap: auto\n", false, ""},
      {"idmap none", "idmap: none\n", false, ""},
      {"idmap always", "idmap: always\n", false, refused("an idmap other than auto or none")},
      {"idmap map", "idmap: {host_uid: 0}\n", false, refused("an idmap other than auto or none")},
      {"idmap with raw", "idmap: {host_uid: 0}\n", true, ""},
      {"kyv label", "labels: {kyv.owner: me}\n", true, refused("label \"kyv.owner\" (kyv.* labels are kyv's own)")},
      {"kyv deploy label", "deploy: {labels: {kyv.stack: x}}\n", true,
       refused("label \"kyv.stack\" (kyv.* labels are kyv's own)")},
      {"kyvx label", "labels: {kyvx: me, kyv: me}\n", false, ""},
      {"bind in a root", bind, false, ""},
      {"volume mount", "volumes: [\"cache:/c\"]\n", false, ""},
      {"bind outside", "volumes: [\"" + (dir_ / "outside").string() + ":/d\"]\n", false,
       refused("bind mount " + (dir_ / "outside").string() + " (outside every --bind-root)")},
      {"bind through a link out", "volumes: [\"" + (root_ / "escape").string() + ":/d\"]\n", true,
       refused("bind mount " + (dir_ / "outside").string() + " (outside every --bind-root)")},
      {"a sibling sharing the prefix", "volumes: [\"" + (dir_ / "rootish").string() + ":/d\"]\n", false,
       refused("bind mount " + (dir_ / "rootish").string() + " (outside every --bind-root)")},
      {"relative bind", "volumes: [\"./data:/d\"]\n", false, ""},
      {"port without host", "ports: [\"8080:80\"]\n", false, ""},
      {"port on loopback", "ports: [\"127.0.0.2:8080:80\"]\n", false, ""},
      {"port on ::1", "ports: [\"[::1]:8080:80\"]\n", false, ""},
      {"port on any address", "ports: [\"0.0.0.0:8080:80\"]\n", false, refused("publishing on 0.0.0.0")},
      {"port on a listed address", "ports: [\"0.0.0.0:8080:80\"]\n", true, ""},
      {"port on another IPv6", "ports: [\"[2001:db8::1]:8080:80\"]\n", true, refused("publishing on 2001:db8::1")},
      {"guest-bound port", "ports: [{listen: \"8080\", connect: \"80\", bind: guest}]\n", false,
       refused("a guest-bound port (bind: guest) reaching into the host")},
      {"guest-bound with raw", "ports: [{listen: \"0.0.0.0:8080\", connect: \"80\", bind: guest}]\n", true, ""},
      {"unix listener", "ports: [{listen: \"unix:/tmp/s.sock\", connect: \"tcp:127.0.0.1:80\"}]\n", true,
       refused("a unix-socket listener on the host")},
      // The first refusal in order wins.
      {"privileged before labels", "privileged: true\nlabels: {kyv.x: y}\n", false, refused("privileged")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    SandboxSpec s = spec(r.yaml);
    const RemotePolicy& p = r.every_flag ? all : policy();
    if (r.refusal.empty()) {
      EXPECT_NO_THROW(check_spec(p, s, root_));
    } else {
      EXPECT_EQ(kyv_test::message_of([&] { check_spec(p, s, root_); }), r.refusal);
    }
  }
}

TEST_F(RemotePolicyTest, WithoutBindRootsOnlyVolumesPass) {
  SandboxSpec vol = spec("volumes: [\"cache:/c\"]\n");
  EXPECT_NO_THROW(check_spec(RemotePolicy{}, vol, root_));
  SandboxSpec b = spec("volumes: [\"./data:/d\"]\n");
  EXPECT_EQ(kyv_test::message_of([&] { check_spec(RemotePolicy{}, b, root_); }),
            refused("bind mount \"./data\" (no --bind-root is set)"));
}

TEST_F(RemotePolicyTest, BindSourcesBecomeTheCheckedCanonicalPath) {
  SandboxSpec s = spec("volumes: [\"./link:/d\", \"cache:/c\"]\n");
  check_spec(policy(), s, root_);
  ASSERT_EQ(s.volumes.size(), 2u);
  EXPECT_EQ(s.volumes[0].source, (root_ / "data").string());
  EXPECT_EQ(s.volumes[1].source, "cache");
  // Repointed at "/" after the check: what is mounted is still what was checked.
  fs::remove(root_ / "link");
  fs::create_directory_symlink("/", root_ / "link");
  EXPECT_EQ(s.volumes[0].source, (root_ / "data").string());

  // A refusal later in the spec leaves the sources as they came.
  SandboxSpec later = spec("volumes: [\"./data:/d\"]\nports: [\"0.0.0.0:1:1\"]\n");
  EXPECT_THROW(check_spec(policy(), later, root_), Error);
  EXPECT_EQ(later.volumes[0].source, "./data");
}

TEST_F(RemotePolicyTest, CheckBindAndBaseDir) {
  EXPECT_EQ(check_bind({root_.string()}, root_.string(), "/"), root_.string());
  EXPECT_EQ(check_bind({"/nonexistent-root", root_.string() + "/"}, "data", root_), (root_ / "data").string());
  EXPECT_EQ(check_bind({"/"}, (dir_ / "outside").string(), "/"), (dir_ / "outside").string());
  // A root named through a link is compared as its canonical path.
  EXPECT_EQ(check_bind({(root_ / "escape").string()}, (dir_ / "outside").string(), "/"),
            (dir_ / "outside").string());
  Error missing = kyv_test::error_of([&] { check_bind({root_.string()}, "nope", root_); });
  EXPECT_NE(missing.get<kyv_core::error::Invalid>(), nullptr);
  EXPECT_NE(missing.message().find((root_ / "nope").string()), std::string::npos) << missing.message();

  EXPECT_EQ(check_base_dir(policy(), root_ / "link"), root_ / "data");
  EXPECT_EQ(kyv_test::message_of([&] { check_base_dir(policy(), dir_ / "outside"); }),
            refused("bind mount " + (dir_ / "outside").string() + " (outside every --bind-root)"));
  EXPECT_EQ(kyv_test::message_of([&] { check_base_dir(RemotePolicy{}, root_); }),
            refused("bind mount \"" + root_.string() + "\" (no --bind-root is set)"));
}

TEST_F(RemotePolicyTest, CheckFileNamesTheRefusedService) {
  auto file = [](const std::string& yaml) { return ComposeFile::from_yaml_text(yaml); };
  struct Row {
    const char* what;
    std::string yaml;
    std::string refusal;
  } rows[] = {
      {"fine", "services:\n  a: {image: x}\n  b: {image: y, volumes: [\"./data:/d\"]}\n", ""},
      {"second service", "services:\n  a: {image: x}\n  b: {image: y, privileged: true}\n",
       "service \"b\": " + refused("privileged")},
      {"project", "incus_project: other\nservices:\n  a: {image: x, privileged: true}\n", refused("incus_project")},
      {"host file secret",
       "services:\n  a: {image: x}\nsecrets:\n  z: {file: /etc/shadow}\n  k: {environment: K}\n  m: {file: ./m}\n",
       refused("secret \"m\" from a host file; pass its value in `secrets`")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ComposeFile f = file(r.yaml);
    if (r.refusal.empty()) {
      EXPECT_NO_THROW(check_file(policy(), f, root_));
      EXPECT_EQ(f.services.at("b").volumes.at(0).source, (root_ / "data").string());
    } else {
      EXPECT_EQ(kyv_test::message_of([&] { check_file(policy(), f, root_); }), r.refusal);
    }
  }
}

}  // namespace
}  // namespace kyv_daemon::daemon::policy
