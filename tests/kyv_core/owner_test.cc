#include "kyv_core/owner.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "kyv_core/error.h"

namespace kyv_core::owner {
namespace {

TEST(Owner, ParseMode) {
  struct Case { std::string in; std::optional<std::uint32_t> want; };
  const Case cases[] = {
      {"0770", 0770}, {"770", 0770}, {"0o770", 0770}, {" 0770 ", 0770}, {"0o0o7", 07}, {"+755", 0755},
      {"7777", 07777}, {"0", 0},     {"10000", {}},   {"888", {}},      {"0o", {}},     {"", {}},
      {"-1", {}},      {"0x1ff", {}}, {"7 7", {}},    {"++7", {}},
  };
  for (const auto& c : cases) {
    auto got = parse_mode(c.in);
    if (c.want) {
      EXPECT_EQ(got, *c.want) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
  EXPECT_EQ(parse_mode("888").error(), "mode \"888\" is not an octal mode like 0770");
  EXPECT_EQ(parse_mode(" 9\t").error(), "mode \" 9\\t\" is not an octal mode like 0770");
}

TEST(Owner, NumericIdsAndParent) {
  using P = std::pair<std::uint32_t, std::uint32_t>;
  EXPECT_EQ(numeric_ids("1000"), (P{1000, 1000}));
  EXPECT_EQ(numeric_ids("1000:100"), (P{1000, 100}));
  EXPECT_EQ(numeric_ids("+1:+2"), (P{1, 2}));
  for (const char* none : {"1000:", ":100", "app", "1000:staff", "-1", "4294967296", " 1", ""}) {
    EXPECT_FALSE(numeric_ids(none)) << none;
  }
  EXPECT_EQ(parent("/srv/app/data/"), "/srv/app");
  EXPECT_EQ(parent("/srv"), "/");
  EXPECT_EQ(parent("/"), "/");
  EXPECT_EQ(parent("data"), "/");
  EXPECT_EQ(parent("a/b"), "a");
}

// A guest in memory: account files, paths with owner and mode, and the log
// of every change and connection.
class FakeGuest final : public Guest {
 public:
  std::map<std::string, std::string> files;
  std::optional<std::string> broken_file;  // reading it fails
  std::map<std::string, sftp::Stat> paths;
  std::vector<std::string> log;
  int open_sessions = 0;

  std::optional<std::string> read_file(std::string_view path) override {
    log.push_back("read " + std::string(path));
    if (broken_file == path) throw error::Error::invalid("disk on fire");
    auto it = files.find(std::string(path));
    if (it == files.end()) return std::nullopt;
    return it->second;
  }

  std::unique_ptr<Session> connect() override {
    struct S final : Session {
      FakeGuest& g;
      explicit S(FakeGuest& g) : g(g) { ++g.open_sessions; }
      ~S() override { --g.open_sessions; }
      std::optional<sftp::Stat> stat(std::string_view p) override {
        auto it = g.paths.find(std::string(p));
        if (it == g.paths.end()) return std::nullopt;
        return it->second;
      }
      void chown(std::string_view p, std::uint32_t u, std::uint32_t gid) override {
        g.log.push_back(fmt::format("chown {}:{} {}", u, gid, p));
        auto& st = g.paths.at(std::string(p));
        st.uid = u;
        st.gid = gid;
      }
      void chmod(std::string_view p, std::uint32_t mode) override {
        if (g.paths.count("/fail-chmod")) throw error::Error(error::OperationFailed{"chmod", "denied"});
        g.log.push_back(fmt::format("chmod {:o} {}", mode, p));
        g.paths.at(std::string(p)).mode = mode;
      }
    };
    log.push_back("connect");
    return std::make_unique<S>(*this);
  }

  std::vector<std::string> changes() const {
    std::vector<std::string> out;
    for (const auto& l : log) {
      if (l.starts_with("chown") || l.starts_with("chmod")) out.push_back(l);
    }
    return out;
  }
};

FakeGuest image() {
  FakeGuest g;
  g.files["/etc/passwd"] =
      "root:x:0:0:root:/root:/bin/bash\n"
      "app:x:1001:1001:App:/home/app/:/bin/sh\n"
      "short:x:1002:1002:/home/short\n"
      "slash:x:1003:1003::/:/bin/sh\n"
      "nohome:x:1004:1004:::/bin/sh\n"
      "badu:x:u:1:::\n"
      "badg:x:1:g:::\n";
  g.files["/etc/group"] = "root:x:0:\ndev:x:50:app\nbad:x:zz:\n";
  g.paths["/home/app/work/src"] = {0, 0, 0711};
  g.paths["/home/app/work"] = {0, 0, 0755};
  g.paths["/home/app"] = {0, 0, 0755};
  g.paths["/srv/data"] = {0, 0, 0711};
  g.paths["/srv"] = {0, 0, 0755};
  g.paths["/root/x"] = {0, 0, 0711};
  return g;
}

using V = std::vector<std::string>;

TEST(OwnerResolve, NamesAndNumbers) {
  struct Case { std::string owner; std::expected<Resolved, std::string> want; bool reads_group; };
  const Case cases[] = {
      {"app", Resolved{1001, 1001, "/home/app/"}, false},
      {"app:", Resolved{1001, 1001, "/home/app/"}, true},
      {"app:dev", Resolved{1001, 50, "/home/app/"}, true},
      {"app:7", Resolved{1001, 7, "/home/app/"}, false},
      {"0", Resolved{0, 0, "/root"}, false},
      {"1001", Resolved{1001, 1001, "/home/app/"}, false},
      {"1005", Resolved{1005, 1005, std::nullopt}, false},
      {"1005:50", Resolved{1005, 50, std::nullopt}, false},
      {"alice", std::unexpected("no such user in the image's /etc/passwd: alice"), false},
      {"short", std::unexpected("no such user in the image's /etc/passwd: short"), false},
      {"badu", std::unexpected("bad uid for badu in /etc/passwd"), false},
      {"badg", std::unexpected("bad gid for badg in /etc/passwd"), false},
      {"app:ops", std::unexpected("no such group in the image's /etc/group: ops"), true},
      {"app:bad", std::unexpected("no such group in the image's /etc/group: bad"), true},
  };
  for (const auto& c : cases) {
    FakeGuest g = image();
    EXPECT_EQ(resolve(g, c.owner), c.want) << c.owner;
    EXPECT_EQ(g.log, c.reads_group ? (V{"read /etc/passwd", "read /etc/group"}) : (V{"read /etc/passwd"})) << c.owner;
  }
  // An image without /etc/passwd: names fail, numbers work.
  FakeGuest bare;
  EXPECT_EQ(resolve(bare, "app").error(), "no such user in the image's /etc/passwd: app");
  EXPECT_EQ(resolve(bare, "7:8"), (Resolved{7, 8, std::nullopt}));
  // A file that cannot be read.
  FakeGuest broken = image();
  broken.broken_file = "/etc/group";
  EXPECT_EQ(resolve(broken, "app:").error(), "read /etc/group: disk on fire");
  EXPECT_EQ(resolve(broken, "app:1"), (Resolved{1001, 1, "/home/app/"}));
}

std::string failure(FakeGuest& g, const Fixup& f) {
  try {
    apply(g, "web", f);
  } catch (const error::Error& e) {
    return e.message();
  }
  return "(applied)";
}

TEST(OwnerApply, HomeDirectoriesBetween) {
  FakeGuest g = image();
  EXPECT_TRUE(apply(g, "web", Fixup{"/home/app/work/src", "app", 0750, false}));
  EXPECT_EQ(g.changes(), (V{"chown 1001:1001 /home/app/work/src", "chown 1001:1001 /home/app/work",
                            "chmod 750 /home/app/work/src"}));
  EXPECT_EQ(g.open_sessions, 0);

  FakeGuest owned = image();
  owned.paths["/home/app/work"].uid = 1001;
  EXPECT_TRUE(apply(owned, "web", Fixup{"/home/app/work/src", "app", std::nullopt, false}));
  EXPECT_EQ(owned.changes(), (V{"chown 1001:1001 /home/app/work/src"}));

  // Home "/" or empty, or a path outside the home: the mount point only.
  for (const char* who : {"slash", "nohome", "1005"}) {
    FakeGuest h = image();
    h.paths["/home/app/work/src"] = {0, 0, 0711};
    EXPECT_TRUE(apply(h, "web", Fixup{"/home/app/work/src", who, std::nullopt, false}));
    EXPECT_EQ(h.changes().size(), 1u) << who;
  }
  FakeGuest out = image();
  EXPECT_TRUE(apply(out, "web", Fixup{"/srv/data", "app", std::nullopt, false}));
  EXPECT_EQ(out.changes(), (V{"chown 1001:1001 /srv/data"}));
  // Root's home applies to owner 0; the walk stops at the home itself.
  FakeGuest root = image();
  EXPECT_TRUE(apply(root, "web", Fixup{"/root/x", "0", std::nullopt, false}));
  EXPECT_EQ(root.changes(), (V{"chown 0:0 /root/x"}));
}

TEST(OwnerApply, FreshOnly) {
  struct Case { sftp::Stat st; std::optional<std::uint32_t> mode; bool want; };
  const Case cases[] = {
      {{0, 0, 0711}, std::nullopt, true},
      {{0, 0, 0755}, 0755, true},
      {{0, 0, 0755}, std::nullopt, false},
      {{1001, 0, 0711}, std::nullopt, false},
      {{0, 0, 0755}, 0750, false},
  };
  for (const auto& c : cases) {
    FakeGuest g = image();
    g.paths["/srv/data"] = c.st;
    EXPECT_EQ(apply(g, "web", Fixup{"/srv/data", "app", c.mode, true}), c.want);
    EXPECT_EQ(g.changes().empty(), !c.want);
  }
}

TEST(OwnerApply, Failures) {
  FakeGuest g = image();
  EXPECT_EQ(failure(g, Fixup{"/srv/data", "alice:dev", std::nullopt, false}),
            "chown alice:dev /srv/data in web failed: no such user in the image's /etc/passwd: alice");
  EXPECT_EQ(failure(g, Fixup{"/srv/data", "app:ops", std::nullopt, false}),
            "chown app:ops /srv/data in web failed: no such group in the image's /etc/group: ops");
  EXPECT_EQ(std::count(g.log.begin(), g.log.end(), "connect"), 0);  // nothing touched before resolving

  FakeGuest broken = image();
  broken.broken_file = "/etc/group";
  EXPECT_EQ(failure(broken, Fixup{"/srv/data", "app:", std::nullopt, false}),
            "chown app: /srv/data in web failed: read /etc/group: disk on fire");

  FakeGuest missing = image();
  EXPECT_EQ(failure(missing, Fixup{"/srv/none", std::nullopt, std::nullopt, false}),
            "stat /srv/none in web failed: the mount point does not exist");
  EXPECT_EQ(missing.open_sessions, 0);

  // Nothing asked, mount point present: done, nothing changed.
  FakeGuest idle = image();
  EXPECT_TRUE(apply(idle, "web", Fixup{"/srv/data", std::nullopt, std::nullopt, false}));
  EXPECT_TRUE(idle.changes().empty());

  // A failed mode change leaves the owner change in place.
  FakeGuest half = image();
  half.paths["/fail-chmod"] = {};
  EXPECT_EQ(failure(half, Fixup{"/srv/data", "app", 0700, false}), "chmod failed: denied");
  EXPECT_EQ(half.paths["/srv/data"].uid, 1001u);
  EXPECT_EQ(half.open_sessions, 0);
}

}  // namespace
}  // namespace kyv_core::owner
