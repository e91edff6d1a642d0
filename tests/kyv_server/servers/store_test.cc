// The fleet's record files and the agent's org list on disk.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kyv_core/error.h"
#include "kyv_server/servers/store.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
namespace store = kyv_server::servers::store;
using kyv_core::error::Error;
using kyv_core::org::OrgId;

// Compares the fleet's record files byte for byte with what they should hold, and feeds
// hand-written files back in to see what is accepted. A Store is changed through its servers and
// placement maps and reaches the disk only with save(). AgentOrgs has no such step: each change is
// in its file once set() returns, so its test reads the file between calls. Both are reopened on
// the same directory to check what was kept.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A sample server that is not a VM. The port, cert_not_after, allow_from and vm are left at their
// defaults, so the golden text below also fixes how those are written.
store::ServerRecord record(const std::string& name) {
  store::ServerRecord r;
  r.name = name;
  r.address = "10.0.0.2";
  r.ssh = "root@10.0.0.2";
  r.ssh_port = 22;
  r.added_at = 1700000000;
  r.fingerprint = std::string(64, 'a');
  r.kyv_version = "1.8.0";
  return r;
}

TEST(FleetStore, GoldensRoundTrip) {
  kyv_test::TempDir tmp;
  const fs::path dir = tmp.path() / "servers";
  auto s = store::Store::open(dir);
  EXPECT_TRUE(fs::is_directory(dir));
  EXPECT_TRUE(fs::is_empty(dir)) << "opening writes nothing";
  // Saving writes both files even when there is nothing to record.
  s.save();
  EXPECT_EQ(slurp(dir / "servers.json"), "{}");
  EXPECT_EQ(slurp(dir / "placement.json"), "{}");

  auto a = record("s1");
  // The two records take opposite sides of each optional field: s1 has an expiry and an allowed
  // range but no vm, while vm-acme has a vm and neither of the others.
  a.cert_not_after = 1734300800;
  a.allow_from = {"10.0.0.0/8"};
  auto vm = record("vm-acme");
  vm.ssh = "";
  vm.ssh_port = 0;
  vm.vm = store::VmRecord{OrgId::parse("acme"), "kyv-system", "vm-acme", 2, "2GiB", "20GiB"};
  s.servers = {{"s1", a}, {"vm-acme", vm}};
  // Given as beta then acme, yet the file lists acme first: entries are written in sorted order,
  // which keeps the output stable.
  s.placement = {{OrgId::parse("beta"), "s1"}, {OrgId::parse("acme"), "vm-acme"}};
  s.save();
  // An unset expiry is written as null and an empty list as [], but an absent vm has no key at
  // all.
  EXPECT_EQ(slurp(dir / "servers.json"), R"({
  "s1": {
    "name": "s1",
    "address": "10.0.0.2",
    "port": 7443,
    "ssh": "root@10.0.0.2",
    "ssh_port": 22,
    "added_at": 1700000000,
    "fingerprint": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "cert_not_after": 1734300800,
    "kyv_version": "1.8.0",
    "allow_from": [
      "10.0.0.0/8"
    ]
  },
  "vm-acme": {
    "name": "vm-acme",
    "address": "10.0.0.2",
    "port": 7443,
    "ssh": "",
    "ssh_port": 0,
    "added_at": 1700000000,
    "fingerprint": "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
    "cert_not_after": null,
    "kyv_version": "1.8.0",
    "allow_from": [],
    "vm": {
      "org": "acme",
      "project": "kyv-system",
      "instance": "vm-acme",
      "cpus": 2,
      "memory": "2GiB",
      "disk": "20GiB"
    }
  }
})");
  EXPECT_EQ(slurp(dir / "placement.json"), "{\n  \"acme\": \"vm-acme\",\n  \"beta\": \"s1\"\n}");
  struct stat st {};
  ::stat((dir / "servers.json").c_str(), &st);
  // Only the owner may read or write the file, whatever the umask allows.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Reading back must give equal maps, so no field is lost between writing and reading.
  auto back = store::Store::open(dir);
  EXPECT_EQ(back.servers, s.servers);
  EXPECT_EQ(back.placement, s.placement);
}

TEST(FleetStore, ReadingCases) {
  // The required fields except kyv_version, without braces, so a case can leave that one out or
  // append to the rest. Appending a port repeats the one already here, which gives the duplicate
  // case.
  const std::string full =
      R"("name":"s1","address":"a","port":7443,"ssh":"","ssh_port":0,"added_at":1,"fingerprint":"f")";
  struct Case {
    std::string servers;
    std::string placement;
    std::string failure;  // the file named; empty: it reads
  } cases[] = {
      {"{\"s1\":{" + full + R"(,"kyv_version":"1.8.0","vm":null,"unknown":1}})", "{}", ""},
      {"{\"s1\":{" + full + "}}", "{}", "servers.json: missing field `kyv_version`"},
      {"{\"s1\":{" + full + R"(,"kyv_version":"","port":1}})", "{}", "servers.json: duplicate field `port`"},
      {"{\"s1\":{" + full + R"(,"kyv_version":"","vm":{"org":"Acme","project":"p","instance":"i","cpus":1,"memory":"m","disk":"d"}}})",
       "{}", "servers.json: invalid org name"},
      {R"({"s1":{"name":"s1","address":"a","port":70000,"ssh":"","ssh_port":0,"added_at":1,"fingerprint":"f","kyv_version":""}})",
       "{}", "servers.json: invalid value for `port`"},
      {"{}", R"({"Acme":"s1"})", "placement.json: invalid org name"},
      {"{}", R"({"system":"s1"})", "placement.json: invalid org name"},
      {"{}", R"({"acme":"nowhere"})", ""},
      {"{", "{}", "servers.json: "},
  };
  // Port 70000 is above the largest port, 65535, and is refused, not cut down. An unknown key is
  // ignored, and an org placed on a server without a record still reads.
  for (const auto& c : cases) {
    kyv_test::TempDir tmp;
    // The stream is a temporary, so the text is flushed and the file closed at the end of this
    // statement, before open() reads it.
    std::ofstream(tmp.path() / "servers.json") << c.servers;
    std::ofstream(tmp.path() / "placement.json") << c.placement;
    try {
      auto s = store::Store::open(tmp.path());
      // Reached only if open() did not throw, so a case that names a failure is reported here.
      EXPECT_TRUE(c.failure.empty()) << c.servers << c.placement;
      // Picks out the case with a null vm, which must read like an absent one and lose its key on
      // the next save.
      if (c.servers.find("vm\":null") != std::string::npos) {
        EXPECT_FALSE(s.servers.at("s1").vm);
        EXPECT_TRUE(s.servers.at("s1").allow_from.empty());
        s.save();
        EXPECT_EQ(slurp(tmp.path() / "servers.json").find("\"vm\""), std::string::npos);
        EXPECT_NE(slurp(tmp.path() / "servers.json").find("\"allow_from\": []"), std::string::npos);
      }
    } catch (const Error& e) {
      // A case meant to read must not land here; the assertion ends the test with the error's
      // text.
      ASSERT_FALSE(c.failure.empty()) << e.message();
      EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid);
      EXPECT_NE(e.message().find(c.failure), std::string::npos) << e.message();
      // The message has to start with the directory's path, so an operator sees which file to
      // mend.
      EXPECT_EQ(e.message().rfind(tmp.path().string(), 0), 0u) << "names the file: " << e.message();
    }
  }
}

TEST(FleetStore, OrgsOnComparesWholeNames) {
  kyv_test::TempDir tmp;
  auto s = store::Store::open(tmp.path());
  // The name s10 starts with s1, so a comparison by prefix would wrongly add org b to the orgs of
  // s1.
  s.placement = {{OrgId::parse("a"), "s1"}, {OrgId::parse("b"), "s10"}, {OrgId::parse("c"), "s1"},
                 {OrgId::parse("d"), "gone"}};
  EXPECT_EQ(s.orgs_on("s1"), (std::vector<OrgId>{OrgId::parse("a"), OrgId::parse("c")}));
  // A server known only from the placement still reports its orgs; no record is needed.
  EXPECT_EQ(s.orgs_on("gone"), std::vector<OrgId>{OrgId::parse("d")});
  EXPECT_TRUE(s.orgs_on("s").empty());
}

TEST(AgentOrgs, SetListAndAFailedWrite) {
  kyv_test::TempDir tmp;
  auto orgs = store::AgentOrgs::open(tmp.path());
  const fs::path file = tmp.path() / "agent" / "orgs.json";
  EXPECT_TRUE(orgs.list().empty());
  orgs.set(OrgId::parse("zeta"), true);
  orgs.set(OrgId::parse("acme"), true);
  // Setting an org twice keeps one copy, and acme comes before zeta although it was added later.
  orgs.set(OrgId::parse("acme"), true);
  EXPECT_EQ(slurp(file), "[\n  \"acme\",\n  \"zeta\"\n]");
  // Taking off an org that is not in the list changes nothing and is no error.
  orgs.set(OrgId::parse("other"), false);
  EXPECT_EQ(slurp(file), "[\n  \"acme\",\n  \"zeta\"\n]");
  orgs.set(OrgId::parse("zeta"), false);
  orgs.set(OrgId::parse("acme"), false);
  // The emptied list is written as an empty array; the file is not removed.
  EXPECT_EQ(slurp(file), "[]");

  // Read as found (order and repeats kept); taking off drops every copy.
  std::ofstream(file) << R"(["b","a","b"])";
  auto again = store::AgentOrgs::open(tmp.path());
  EXPECT_EQ(again.list(), (std::vector<OrgId>{OrgId::parse("b"), OrgId::parse("a"), OrgId::parse("b")}));
  again.set(OrgId::parse("b"), false);
  EXPECT_EQ(again.list(), std::vector<OrgId>{OrgId::parse("a")});

  // A write that fails keeps the list as the file has it.
  fs::create_directory(tmp.path() / "agent" / "orgs.tmp");
  EXPECT_THROW(again.set(OrgId::parse("new"), true), Error);
  EXPECT_FALSE(again.contains(OrgId::parse("new")));
  EXPECT_EQ(again.list(), std::vector<OrgId>{OrgId::parse("a")});
  // Taking off must hold to the same rule as adding: the list in memory changes only if the file
  // did.
  EXPECT_THROW(again.set(OrgId::parse("a"), false), Error);
  EXPECT_TRUE(again.contains(OrgId::parse("a")));

  // An upper-case letter makes the org name invalid, and one bad entry fails the whole open
  // instead of being skipped.
  std::ofstream(file) << R"(["Bad"])";
  EXPECT_THROW(store::AgentOrgs::open(tmp.path()), Error);
}

}  // namespace
