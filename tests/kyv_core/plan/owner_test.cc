/*
 * Checks how the ownership of a mounted volume is settled. for_mount turns the mount's owner and
 * mode, or failing an owner the sandbox's user, into config keys for a new volume and into fixups
 * to run later. actions then picks the fixups that apply, given which devices are attached and
 * which volumes were just created. The last test fixes the JSON form of a fixup.
 */
#include "kyv_core/plan/owner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/errors.h"

namespace kyv_core::plan {
namespace {

using kyv_test::error_of;

struct OwnerCase {
  const char* label;
  std::optional<std::string> owner;  // on the mount
  std::optional<std::string> mode;   // on the mount
  std::optional<std::string> user;   // of the sandbox
  bool initial_owner;                // incusd has storage_initial_owner
  // Expected volume config. An owner given by name adds no initial.uid or initial.gid, and without
  // the extension the map stays empty.
  Props config;
  std::vector<OwnerFixup> fixups;
};

const VolumeKey kVol{"default", "data"};

// Passing fresh ties the fixup to a volume that has just been created. Leaving it out gives one
// that applies whenever the device is attached.
OwnerFixup fix(std::optional<std::string> owner, std::optional<std::string> mode,
               std::optional<VolumeKey> fresh = std::nullopt) {
  return OwnerFixup{"data", "/srv/data", std::move(owner), std::move(mode), std::move(fresh)};
}

TEST(ForMount, CreationKeysAndFixups) {
  // Modes come out as four octal digits: 750 becomes 0750, 7 becomes 0007 and 0o700 becomes 0700.
  // A lone number such as 33 serves as both uid and gid. An explicit owner beats the sandbox's
  // user and keeps its fixup even when the creation keys are set, while a numeric user needs no
  // fixup once those keys can carry it.
  const std::vector<OwnerCase> cases = {
      {"numeric owner and mode",
       "1000:1000",
       "750",
       std::nullopt,
       true,
       {{"initial.uid", "1000"}, {"initial.gid", "1000"}, {"initial.mode", "0750"}},
       {fix("1000:1000", "0750")}},
      {"same without the extension", "1000:1000", "750", std::nullopt, false, {}, {fix("1000:1000", "0750")}},
      {"owner by name", "app:staff", std::nullopt, "1000", true, {}, {fix("app:staff", std::nullopt)}},
      {"single number owner",
       "33",
       "4755",
       std::nullopt,
       true,
       {{"initial.uid", "33"}, {"initial.gid", "33"}, {"initial.mode", "4755"}},
       {fix("33", "4755")}},
      {"user by name", std::nullopt, std::nullopt, "app", true, {}, {fix("app", std::nullopt, kVol)}},
      {"numeric user with the extension",
       std::nullopt,
       std::nullopt,
       "1000",
       true,
       {{"initial.uid", "1000"}, {"initial.gid", "1000"}},
       {}},
      {"numeric user without the extension",
       std::nullopt,
       std::nullopt,
       "1000",
       false,
       {},
       {fix("1000", std::nullopt, kVol)}},
      {"user by name and a mode",
       std::nullopt,
       "0o700",
       "app",
       true,
       {{"initial.mode", "0700"}},
       {fix("app", std::nullopt, kVol), fix(std::nullopt, "0700")}},
      {"mode alone", std::nullopt, "7", std::nullopt, true, {{"initial.mode", "0007"}}, {fix(std::nullopt, "0007")}},
      {"nothing asked", std::nullopt, std::nullopt, std::nullopt, true, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    spec::SandboxSpec sandbox;
    sandbox.user = c.user;
    spec::mount::VolumeSpec m;
    m.source = "data";
    // The trailing slash is deliberate input: the fixups must carry the path without it.
    m.target = "/srv/data/";
    m.owner = c.owner;
    m.mode = c.mode;
    HostFacts facts;
    facts.storage_initial_owner = c.initial_owner;
    auto got = owner::for_mount("web", sandbox, m, nullptr, facts, {"data", "/srv/data", "default", "data"});
    EXPECT_EQ(got.config, c.config);
    EXPECT_EQ(got.fixups, c.fixups);
  }
}

TEST(ForMount, NamedVolumeConfigWinsOverCreationKeys) {
  spec::SandboxSpec sandbox;
  spec::mount::VolumeSpec m;
  m.target = "/srv/data";
  m.owner = "1000";
  m.mode = "0750";
  spec::NamedVolumeSpec named;
  // The volume's own initial.mode of 0700 stays, although the mount asks for 0750. The ids, which
  // the volume leaves open, are filled in, and the fixup still carries the mount's 0750.
  named.config = {{"initial.mode", "0700"}, {"size", "1GiB"}};
  HostFacts facts;
  facts.storage_initial_owner = true;
  auto got = owner::for_mount("web", sandbox, m, &named, facts, {"data", "/srv/data", "default", "data"});
  EXPECT_EQ(got.config,
            (Props{{"initial.mode", "0700"}, {"size", "1GiB"}, {"initial.uid", "1000"}, {"initial.gid", "1000"}}));
  EXPECT_EQ(got.fixups, (std::vector<OwnerFixup>{fix("1000", "0750")}));
}

TEST(ForMount, ModeThatIsNotOctalFailsWithNameAndTarget) {
  // 8 is not an octal digit, 10000 is octal but has one digit too many, and rwx is no number at
  // all.
  for (const char* mode : {"8", "10000", "rwx"}) {
    SCOPED_TRACE(mode);
    spec::mount::VolumeSpec m;
    m.target = "/srv/data/";
    m.mode = mode;
    auto e = error_of([&] {
      owner::for_mount("web", {}, m, nullptr, HostFacts{}, {"data", "/srv/data", "default", "data"});
    });
    EXPECT_EQ(e.kind(), error::Kind::Invalid);
    EXPECT_EQ(e.message(), fmt::format("web: /srv/data/: mode \"{}\" is not an octal mode like 0770", mode));
  }
}

TEST(OwnerActions, SelectionByAttachedDeviceAndCreatedVolume) {
  const std::vector<OwnerFixup> owners = {
      OwnerFixup{"a", "/a", "1000", "0750", std::nullopt},
      OwnerFixup{"b", "/b", "app", std::nullopt, VolumeKey{"default", "b"}},
      OwnerFixup{"a", "/a", std::nullopt, "0700", std::nullopt},
      OwnerFixup{"c", "/c", "app", std::nullopt, VolumeKey{"default", "c"}},
  };
  auto all = [](std::string_view) { return true; };
  auto only_a = [](std::string_view d) { return d == "a"; };
  // Both a and c pass the device test, but so does b, which is dropped because its volume is not
  // among the created ones. The two fixups for a stay separate and in order.
  EXPECT_EQ(owner::actions(owners, all, {{"default", "c"}}),
            (std::vector<Action>{FixOwner{"/a", "1000", "0750", false}, FixOwner{"/a", std::nullopt, "0700", false},
                                 FixOwner{"/c", "app", std::nullopt, true}}));
  // Here b and c are dropped even though their volumes are new, since their devices are not
  // attached. A fixup tied to a volume needs both conditions.
  EXPECT_EQ(owner::actions(owners, only_a, {{"default", "b"}, {"default", "c"}}),
            (std::vector<Action>{FixOwner{"/a", "1000", "0750", false}, FixOwner{"/a", std::nullopt, "0700", false}}));
  EXPECT_TRUE(owner::actions(owners, [](std::string_view) { return false; }, {{"default", "b"}}).empty());
}

TEST(OwnerFixupJson, MembersOnlyWhenPresent) {
  EXPECT_EQ(fix("app", std::nullopt, kVol).serialize().dump(),
            R"({"device":"data","path":"/srv/data","owner":"app","new_volume":["default","data"]})");
  EXPECT_EQ(fix(std::nullopt, "0700").serialize().dump(), R"({"device":"data","path":"/srv/data","mode":"0700"})");
}

}  // namespace
}  // namespace kyv_core::plan
