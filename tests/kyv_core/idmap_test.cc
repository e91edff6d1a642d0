/*
 * Checks how the host's subordinate id files, an idmap setting and the service's user become the
 * text of an id map. Fixture files are loaded into a SubIds, which resolve and plan_container
 * consult for containers. VM plans take another path: plan_vm reads the sandbox's volumes and
 * user, the incus version and the caller's ids, then gives a Plan, warns on a stream or throws.
 * The smaller steps (range lookup, rendering, user parsing, version check) have table tests of
 * their own, so a failing plan can be traced to one of them.
 */
#include "kyv_core/idmap.h"

#include <sstream>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::idmap {
namespace {

using spec::IdmapMap;
using spec::IdmapMode;
using spec::IdmapRaw;
using spec::IdmapSpec;
using spec::mount::MountType;
using spec::mount::VolumeSpec;

// The name "missing" is reserved for a path that does not exist, which exercises the
// unreadable-file case; other names are files in the source tree.
std::string fixture(const char* name) {
  if (std::string_view(name) == "missing") return "/nonexistent/subids";
  return (kyv_test::source_dir() / "tests/kyv_core/idmap" / name).string();
}

// The variable is unset while the files are read, because read_files also takes bind_caller_owned
// from the environment and a developer's own setting would change the Auto results.
SubIds host(const char* subuid, const char* subgid) {
  kyv_test::ScopedEnv env;
  env.unset("KYV_BIND_CALLER_OWNED");
  return SubIds::read_files(fixture(subuid), fixture(subgid));
}

TEST(IdmapHost, ReadFiles) {
  SubIds h = host("ranges.sub", "missing");
  EXPECT_EQ(h.subuid, "kyv:165536:65536\nroot:100000:65536\n");
  EXPECT_EQ(h.subgid, "");
  EXPECT_FALSE(h.bind_caller_owned);
  EXPECT_EQ(host("not_utf8.sub", "not_utf8.sub").subuid, "");  // unreadable as text: no ranges at all
  // The value is compared exactly, with no trimming or number parsing: " 1" and "01" stay false.
  for (auto [value, want] : {std::pair{"1", true}, {"yes", false}, {"true", false}, {" 1", false}, {"01", false}}) {
    kyv_test::ScopedEnv env;
    env.set("KYV_BIND_CALLER_OWNED", value);
    EXPECT_EQ(SubIds::read_files(fixture("missing"), fixture("missing")).bind_caller_owned, want) << value;
  }
}

TEST(IdmapHost, InSubidRange) {
  struct Case { std::string text; std::string owner; std::uint32_t id; bool want; };
  // Lines read owner:start:count and the end is exclusive: 100000 + 65536 = 165536, so 165535 is
  // the last id inside. Owner "0" matches root. Blanks around the line are dropped, but blanks
  // around a field spoil it, and a fourth field is ignored. The row with count
  // 18446744073709551615 guards against overflow: start plus count would wrap to 4294967294 in 64
  // bits, yet id 4294967295 must still be found.
  const Case cases[] = {
      {"root:100000:65536\n", "root", 100000, true},
      {"root:100000:65536\n", "root", 165535, true},
      {"root:100000:65536\n", "root", 165536, false},
      {"root:100000:65536\n", "root", 1000, false},
      {"root:1000:1\n", "root", 1000, false},  // a delegation, not a range
      {"root:1000:2\n", "root", 1001, true},
      {"0:0:2000\n", "root", 1000, true},
      {"0:0:2000\n", "kyv", 1000, false},
      {"root : 0 : 2000\n", "root", 1000, false},
      {"  root:0:2000:x  \r\n", "root", 1000, true},
      {"root:+0:+2000\n", "root", 1000, true},
      {"root:-1:2000\nroot:x:y\nroot\nroot:0\n", "root", 0, false},
      {"root:0:4294967295\n", "root", 4294967294u, true},
      {"root:0:4294967295\n", "root", 4294967295u, false},
      {"root:4294967295:18446744073709551615", "root", 4294967295u, true},
      {"", "root", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(in_subid_range(c.text, c.owner, c.id), c.want) << c.text << " " << c.id;
}

TEST(IdmapPlan, Render) {
  EXPECT_EQ(render(std::nullopt, std::nullopt), std::nullopt);
  // Each pair is host id, then id inside. Pairs that are equal collapse to one "both" line;
  // otherwise a pair that is present gets its own line and an absent one is left out.
  EXPECT_EQ(render(Pair{1000, 1000}, Pair{1000, 1000}), "both 1000 1000");
  EXPECT_EQ(render(Pair{1000, 1000}, Pair{1000, 0}), "uid 1000 1000\ngid 1000 0");
  EXPECT_EQ(render(std::nullopt, Pair{1000, 1000}), "gid 1000 1000");
  EXPECT_EQ(render(Pair{501, 1000}, std::nullopt), "uid 501 1000");
}

TEST(IdmapPlan, ContainerFromFixtureHosts) {
  const IdmapSpec auto_{IdmapMode::Auto};
  const IdmapSpec always{IdmapMode::Always};
  const IdmapSpec none{IdmapMode::None};
  struct Case { const char* subuid; const char* subgid; IdmapSpec setting; std::optional<std::string> want; };
  // Auto decides uid and gid separately: everything.sub with ranges.sub leaves just the gid line.
  // Always gives the map whatever the files hold. IdmapMap lists host uid, host gid, inner uid,
  // inner gid, so 501, 20, 1000, 1000 becomes "uid 501 1000" and "gid 20 1000". Raw text passes
  // through unchanged, not even collapsed to "both".
  const Case cases[] = {
      {"ranges.sub", "ranges.sub", auto_, "both 1000 1000"},
      {"everything.sub", "ranges.sub", auto_, "gid 1000 1000"},
      {"everything.sub", "everything.sub", auto_, std::nullopt},
      {"delegation.sub", "delegation.sub", auto_, "both 1000 1000"},
      {"numeric_owner.sub", "numeric_owner.sub", auto_, std::nullopt},
      {"spaced.sub", "spaced.sub", auto_, "both 1000 1000"},
      {"missing", "missing", auto_, "both 1000 1000"},
      {"everything.sub", "everything.sub", always, "both 1000 1000"},
      {"missing", "missing", none, std::nullopt},
      {"missing", "missing", IdmapSpec{IdmapMap{IdmapMode::Auto, 501, 20, 1000, 1000}}, "uid 501 1000\ngid 20 1000"},
      {"missing", "missing", IdmapSpec{IdmapMap{IdmapMode::Always, 1000, 1000, 1000, 1000}}, "both 1000 1000"},
      {"missing", "missing", IdmapSpec{IdmapMap{IdmapMode::None, 1, 1, 1, 1}}, std::nullopt},
      {"everything.sub", "everything.sub", IdmapSpec{IdmapRaw{"uid 1000 1000\ngid 1000 1000"}},
       "uid 1000 1000\ngid 1000 1000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve(c.setting, host(c.subuid, c.subgid)), c.want) << c.subuid << " " << c.subgid;
  }
  // An unset setting is not the same as Auto here: with these missing files Auto would give "both
  // 1000 1000".
  EXPECT_EQ(plan_container(std::nullopt, host("missing", "missing")), Plan{});
  EXPECT_EQ(plan_container(auto_, host("ranges.sub", "ranges.sub")), (Plan{IdmapMode::Auto, "both 1000 1000"}));
  EXPECT_EQ(plan_container(IdmapSpec{IdmapMap{IdmapMode::Always, 1, 2, 3, 4}}, host("missing", "missing")),
            (Plan{IdmapMode::Always, "uid 1 3\ngid 2 4"}));
  // Raw text carries no mode, so the plan's mode stays empty.
  EXPECT_EQ(plan_container(IdmapSpec{IdmapRaw{"both 5 5"}}, host("missing", "missing")),
            (Plan{std::nullopt, "both 5 5"}));

  // The same missing files give Auto a map when the flag is off, so the empty result comes from
  // the flag alone; Always is not affected by it.
  SubIds caller_owned = host("missing", "missing");
  caller_owned.bind_caller_owned = true;
  EXPECT_EQ(resolve(auto_, caller_owned), std::nullopt);
  EXPECT_EQ(resolve(always, caller_owned), "both 1000 1000");
}

TEST(IdmapPlan, VmServiceIdsAndVersions) {
  struct Ids { std::optional<std::string> user; Pair want; };
  // No user or a blank one means root, 0:0. Names other than root become 1000, as does a number
  // too big for 32 bits. A missing or empty group takes the uid, so "5:" gives 5:5, while an empty
  // user before a group gives 1000.
  const Ids ids[] = {
      {std::nullopt, {0, 0}}, {"  ", {0, 0}},         {"root", {0, 0}},         {"app", {1000, 1000}},
      {"1001", {1001, 1001}}, {"1001:1002", {1001, 1002}}, {" +7:root ", {7, 0}}, {"app:staff", {1000, 1000}},
      {"5:", {5, 5}},         {":5", {1000, 5}},       {"4294967296", {1000, 1000}},
  };
  for (const auto& c : ids) EXPECT_EQ(vm_service_ids(c.user), c.want) << c.user.value_or("(none)");
  // Parts are compared as numbers, so 10.1 counts as later than 7.5, and a leading word is
  // skipped.
  for (const char* v : {"7.5", "7.5.0", "8.0", "10.1", "incus 7.12"}) EXPECT_TRUE(incus_translates_vm_shares(v)) << v;
  // A version without a minor part, such as "8", or with a part too large to parse counts as
  // unknown and is turned down.
  for (const char* v : {"7.4.9", "6.0.3", "8", "", "99999999999.1"}) EXPECT_FALSE(incus_translates_vm_shares(v)) << v;
  EXPECT_FALSE(incus_translates_vm_shares(std::nullopt));
}

// The fields planning reads of a sandbox record.
struct Sandbox {
  std::optional<IdmapSpec> idmap;
  std::optional<std::string> user;
  std::vector<VolumeSpec> volumes;
};

// One bind mount is enough to make plan_vm plan a map; a default VolumeSpec is not a bind.
Sandbox with_bind(std::optional<IdmapSpec> idmap, std::optional<std::string> user) {
  VolumeSpec v;
  v.type = MountType::Bind;
  v.source = "./src";
  v.target = "/src";
  return Sandbox{std::move(idmap), std::move(user), {v}};
}

TEST(IdmapPlan, Vm) {
  std::ostringstream warn;
  // All calls write to the same stream, so the empty check further down covers every plan before
  // it. The defaults stand for a caller with uid and gid 1000.
  auto plan = [&](const Sandbox& s, std::optional<std::string> version = "7.5", std::uint32_t uid = 1000,
                  std::uint32_t gid = 1000) { return plan_vm("web", s, version, uid, gid, warn); };
  EXPECT_EQ(plan(with_bind(std::nullopt, "app")), (Plan{IdmapMode::Auto, "both 1000 1000"}));
  EXPECT_EQ(plan(with_bind(std::nullopt, "root")), (Plan{IdmapMode::Auto, "both 1000 0"}));
  EXPECT_EQ(plan(with_bind(std::nullopt, "1001:1002")), (Plan{IdmapMode::Auto, "uid 1000 1001\ngid 1000 1002"}));
  EXPECT_EQ(plan(with_bind(std::nullopt, "1001")), (Plan{IdmapMode::Auto, "both 1000 1001"}));
  EXPECT_EQ(plan(with_bind(std::nullopt, "app"), "7.5", 501, 20), (Plan{IdmapMode::Auto, "uid 501 1000\ngid 20 1000"}));
  // An explicit map wins over the caller's 501 and 20: its default ids are all 1000.
  EXPECT_EQ(plan(with_bind(IdmapSpec{IdmapMap{}}, "app"), "7.5", 501, 20), (Plan{IdmapMode::Auto, "both 1000 1000"}));
  EXPECT_EQ(plan(with_bind(IdmapSpec{IdmapMode::Always}, "app"), "8.0", 501, 20),
            (Plan{IdmapMode::Always, "uid 501 1000\ngid 20 1000"}));
  EXPECT_EQ(plan(with_bind(IdmapSpec{IdmapRaw{"both 1 1"}}, "app")), (Plan{std::nullopt, "both 1 1"}));
  EXPECT_EQ(warn.str(), "");

  // Only named volumes: nothing, whatever the setting or version.
  Sandbox named{IdmapSpec{IdmapMode::Always}, "app", {VolumeSpec{}}};
  // A missing version would be refused if there were a bind mount, so an empty plan shows that the
  // volumes are checked first.
  EXPECT_EQ(plan(named, std::nullopt), Plan{});
  EXPECT_EQ(plan(Sandbox{}, std::nullopt), Plan{});

  // `none` warns and plans nothing, on any version.
  for (auto setting : {IdmapSpec{IdmapMode::None}, IdmapSpec{IdmapMap{IdmapMode::None, 1, 1, 1, 1}}}) {
    // Clearing the stream makes the comparison below prove exactly one warning per plan.
    warn.str("");
    EXPECT_EQ(plan(with_bind(setting, "app"), std::nullopt), (Plan{IdmapMode::None, std::nullopt}));
    EXPECT_EQ(warn.str(),
              "kyv: warning: web: idmap: none shares host bind mounts into a VM untranslated: guest root creates "
              "root-owned files, and setuid binaries, on the host\n");
  }

  auto refusal = [&](std::optional<std::string> version, std::optional<IdmapSpec> setting) {
    try {
      plan(with_bind(setting, "app"), version);
    } catch (const error::Error& e) {
      EXPECT_EQ(e.kind(), error::Kind::Invalid);
      return e.message();
    }
    // Reached when nothing was thrown; the marker then fails the comparison with the expected
    // message.
    return std::string("(planned)");
  };
  const std::string tail =
      " is not known to translate their ids (needs 7.5 or later): guest root would own files on the host and could "
      "plant setuid binaries. Upgrade incus, or set `idmap: none` to share them untranslated (unsafe for untrusted "
      "code)";
  EXPECT_EQ(refusal("6.0.3", IdmapSpec{IdmapMode::Auto}),
            "web: this VM bind-mounts host directories, and incus 6.0.3" + tail);
  EXPECT_EQ(refusal(std::nullopt, std::nullopt),
            "web: this VM bind-mounts host directories, and incus (unknown version)" + tail);
  // Raw text does not get round the version check, though the same setting is planned as written
  // on 7.5.
  EXPECT_EQ(refusal("7.4", IdmapSpec{IdmapRaw{"both 1 1"}}),
            "web: this VM bind-mounts host directories, and incus 7.4" + tail);
}

}  // namespace
}  // namespace kyv_core::idmap
