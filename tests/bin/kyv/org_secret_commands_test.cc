// kyv org and kyv secret as a user runs them: the real binary against
// kyv serve on the simulator, and without a daemon.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"
#include "kyv_daemon/serve_support.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_test::KyvRun;
using nlohmann::json;

// Each test gets its own simulator, daemon and temporary directory. Commands run as shell lines,
// and the tests then look at their output, at the state directory and at the daemon's socket.
class OrgSecretCommands : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so no test runs against a daemon that did
  // not start.
  void SetUp() override {
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start({}, false)) << serve_.err();
  }

  // Builds the environment prefix for a command. The three variables are unset so that the
  // settings of whoever runs the tests cannot choose an org or a daemon. With daemon false only
  // the socket changes, to a path where nothing listens; the state directory and simulator stay
  // the same, so both ways of running act on the same orgs.
  std::string env(bool daemon = true) const {
    std::string sock = daemon ? serve_.socket().string() : (dir_.path() / "no-daemon.sock").string();
    return "env -u KYV_ORG -u KYV_URL -u KYV_TOKEN INCUS_SOCKET=" + shell_quote(sim_.socket().string()) +
           " KYV_SERVE_SOCKET=" + shell_quote(sock) + " KYV_SERVE_STATE_DIR=" + shell_quote(serve_.state().string()) +
           " KYV_DNS_DIR=" + shell_quote((serve_.state() / "dns").string());
  }
  // kyv with its standard input from the bytes.
  KyvRun kyv(const std::string& args, const std::string& input = "", const std::string& extra = "",
             bool daemon = true) {
    // The counter gives each input file a fresh name, shared with file(), so no call overwrites
    // the bytes of another.
    auto in = dir_.path() / ("in" + std::to_string(n_++));
    // The stream is a temporary that closes at the end of the statement, so the bytes are on disk
    // before the command starts.
    std::ofstream(in, std::ios::binary) << input;
    // The extra settings follow the unset options, so a test can put KYV_ORG back for one run.
    // Input always comes from a file, so an empty string means immediate end of input, not a wait
    // on the terminal.
    return kyv_test::run_kyv(env(daemon) + " " + extra, args + " <" + shell_quote(in.string()));
  }
  fs::path file(const std::string& bytes) {
    auto p = dir_.path() / ("f" + std::to_string(n_++));
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  std::string read(const fs::path& p) const {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Queries a database under the state directory with the sqlite3 tool, so a check rests on what
  // was stored and not on what kyv reports. The result keeps its final newline.
  std::string sql(const std::string& db, const std::string& q) const {
    return kyv_test::run_command("sqlite3 " + shell_quote((serve_.state() / db).string()) + " " + shell_quote(q)).out;
  }
  // Writes a stack definition straight into the store without deploying anything. That is enough
  // for org rm to count the stack as deployed.
  void stack_file(const std::string& org, const std::string& name) const {
    kyv_core::stack::StackDef def;
    def.name = name;
    def.org = kyv_core::org::OrgId::parse(org);
    kyv_core::stack::Store::open(serve_.state()).save(def);
  }

  // The order matters: serve_ is built from sim_, and members are destroyed in reverse, so the
  // daemon goes before the simulator it uses.
  kyv_test::Sim sim_;
  Serve serve_{sim_};
  kyv_test::TempDir dir_;
  int n_ = 0;
};

TEST_F(OrgSecretCommands, SecretsGoInAndComeOutAsTheyWere) {
  ASSERT_EQ(kyv("org create acme").status, 0);

  // Without a path the value comes from standard input, with one from that file. The version
  // message goes to stderr.
  auto set = kyv("--org acme secret set db", "pw");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.err, "db: version 1\n");
  auto again = kyv("--org acme secret set db " + file("line\n").string());
  EXPECT_EQ(again.err, "db: version 2\n");
  // The newline at the end of the file belongs to the value and is not trimmed.
  EXPECT_EQ(kyv("--org acme secret get db").out, "line\n");

  // Bytes that are no text come back exactly, with nothing added.
  const std::string raw("\xff\xfe\x00z\n\x80", 6);
  // The string is built with an explicit length of 6 because it holds a zero byte, where a plain C
  // string would end after two bytes.
  ASSERT_EQ(kyv("--org acme secret create blob " + file(raw).string()).status, 0);
  auto out = dir_.path() / "blob.out";
  // The redirection is part of the shell line and sends the raw bytes to a file for comparison.
  ASSERT_EQ(kyv("--org acme secret get blob >" + out.string()).status, 0);
  EXPECT_EQ(read(out), raw);

  // An entry with an empty err checks the status alone. In the second case standard input holds
  // "x" but the named file is empty, which shows that the file is what counts.
  struct Failure {
    std::string args, input, err;
  } failures[] = {
      {"--org acme secret set empty", "", "kyv: the value is empty\n"},
      {"--org acme secret create empty " + file("").string(), "x", "kyv: the value is empty\n"},
      {"--org acme secret create lab -l K=V -l nolabel", "v", "kyv: label \"nolabel\": expected k=v\n"},
      {"--org acme secret set gone /nonexistent/value", "", "kyv: cannot read /nonexistent/value: No such file or directory\n"},
      {"--org acme secret create db", "dup", ""},
  };
  for (const auto& f : failures) {
    auto r = kyv(f.args, f.input);
    EXPECT_EQ(r.status, 1) << f.args;
    if (!f.err.empty()) {
      EXPECT_EQ(r.err, f.err) << f.args;
    }
  }
  // The refused values made no call: no such secrets.
  auto list = kyv("--org acme secret ls --json");
  ASSERT_EQ(list.status, 0) << list.err;
  std::vector<std::string> names;
  for (const auto& s : json::parse(list.out)) names.push_back(s["name"]);
  // The names come back sorted, though db was stored first. Since lab was refused along with its
  // bad label, the create below can still use that name.
  EXPECT_EQ(names, (std::vector<std::string>{"blob", "db"}));

  // A label splits at its first "=", so K=V1=V2 has the value V1=V2 and E= has an empty one. For a
  // repeated key the last value wins: K2 ends as b.
  auto labelled = kyv("--org acme secret create lab -l K=V1=V2 -l E= -l K2=a -l K2=b", "v");
  ASSERT_EQ(labelled.status, 0) << labelled.err;
  EXPECT_EQ(labelled.err, "created lab (version 1)\n");
  auto inspect = kyv("--org acme secret inspect lab");
  ASSERT_EQ(inspect.status, 0) << inspect.err;
  std::istringstream lines(inspect.out);
  std::vector<std::string> got;
  for (std::string l; std::getline(lines, l);) got.push_back(l);
  // Nine lines are six of fixed fields and three of labels. The count must hold before the
  // indexing below, hence the ASSERT.
  ASSERT_EQ(got.size(), 9u) << inspect.out;
  EXPECT_EQ(got[0], "org      acme");
  EXPECT_EQ(got[1], "name     lab");
  EXPECT_EQ(got[2], "driver   local");
  EXPECT_EQ(got[3], "version  1");
  EXPECT_TRUE(got[4].starts_with("created  20")) << got[4];
  // Starts at the seventh line; got[5] is left unchecked. Labels are sorted by key, not in the
  // order given.
  EXPECT_EQ(std::vector<std::string>(got.begin() + 6, got.end()),
            (std::vector<std::string>{"label    E=", "label    K=V1=V2", "label    K2=b"}));
  auto ls = kyv("--org acme secret ls");
  EXPECT_TRUE(ls.out.starts_with("NAME  DRIVER  VERSION  UPDATED               LABELS\nblob  local   1        20"))
      << ls.out;
  EXPECT_NE(ls.out.find("E=,K=V1=V2,K2=b\n"), std::string::npos) << ls.out;
  // "line" is the stored value of db, and no name or label here contains it.
  EXPECT_EQ(ls.out.find("line"), std::string::npos) << "a value in the listing";

  // rm stops at the first name that fails; the ones before it are gone.
  auto rm = kyv("--org acme secret rm blob missing lab");
  EXPECT_EQ(rm.status, 1);
  EXPECT_EQ(rm.err, "kyv: secret missing in org acme not found\n");
  EXPECT_EQ(kyv("--org acme secret inspect blob").status, 1);
  EXPECT_EQ(kyv("--org acme secret inspect lab").status, 0);
}

TEST_F(OrgSecretCommands, EncryptsForOneOrgWithOrWithoutTheDaemon) {
  ASSERT_EQ(kyv("org create acme").status, 0);
  ASSERT_EQ(kyv("org create beta").status, 0);
  auto enc = kyv("--org acme secret encrypt", "s3cret");
  ASSERT_EQ(enc.status, 0) << enc.err;
  EXPECT_TRUE(enc.out.starts_with("-----BEGIN AGE ENCRYPTED FILE-----\n")) << enc.out;
  // The armored value opens in its own org only.
  auto resolve = [&](const std::string& org) {
    // Passes the encrypted text to the daemon as an inline secret called pw, to be opened on
    // behalf of the given org.
    json args = {{"org", org}, {"secrets", {{"pw", {{"age", enc.out}}}}}};
    return serve_.curl_unix("POST", "/api/v1/tools/secret_resolve", args.dump());
  };
  auto own = resolve("acme");
  ASSERT_EQ(own.status, 200) << own.body;
  // Values travel as base64 in the tool's answer; this is the encoding of s3cret.
  EXPECT_EQ(json::parse(own.body)["result"]["values"]["pw"], "czNjcmV0");
  EXPECT_NE(resolve("beta").status, 200);

  // The org's public recipient is fetched from the running daemon first. With it given as -r,
  // encrypting needs neither a daemon nor an org.
  auto recipients = serve_.curl_unix("POST", "/api/v1/tools/secret_recipients", R"({"org":"acme"})");
  const std::string key = json::parse(recipients.body)["result"]["recipients"][0];
  auto offline = kyv("secret encrypt -r " + key, "v", "", false);
  ASSERT_EQ(offline.status, 0) << offline.err;
  EXPECT_TRUE(offline.out.starts_with("-----BEGIN AGE ENCRYPTED FILE-----\n"));
  // Both the recipient and the input are bad here, so the error that appears tells which was
  // looked at first.
  auto bad = kyv("secret encrypt -r not-a-key", "", "", false);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.find("the value is empty"), std::string::npos) << "read stdin before the recipients";

  // The org comes from the environment here, which is refused with status 1 and a message. The
  // same conflict written on the command line below ends with status 2.
  auto both = kyv("secret reencrypt --all", "", "KYV_ORG=acme");
  EXPECT_EQ(both.status, 1);
  EXPECT_EQ(both.err, "kyv: pass --all or --org, not both\n");
  EXPECT_EQ(kyv("secret reencrypt --all --org acme").status, 2);
  // Without --all the org is the given one, else "default".
  EXPECT_EQ(kyv("secret reencrypt").status, 0);
  EXPECT_EQ(kyv("--org ghost secret reencrypt").err, "kyv: org ghost not found\n");
  auto all = kyv("secret reencrypt --all");
  ASSERT_EQ(all.status, 0) << all.err;
  // The number of values is left open; only the text around it and the single recipient are fixed.
  EXPECT_TRUE(all.err.starts_with("re-encrypted ")) << all.err;
  EXPECT_TRUE(all.err.ends_with(" value(s) to 1 recipient(s)\n")) << all.err;
}

TEST_F(OrgSecretCommands, AnOrgIsMadeChangedAndRemovedThroughTheDaemon) {
  auto made = kyv("org create acme");
  ASSERT_EQ(made.status, 0) << made.err;
  // The check stops at "10." so that it does not depend on which subnet the org was given.
  EXPECT_TRUE(made.out.starts_with("acme (project kyv-acme, network kyvbr-acme 10.")) << made.out;
  EXPECT_EQ(sql("kyv.db", "SELECT name FROM orgs"), "acme\n");
  auto shown = kyv("org show acme");
  EXPECT_TRUE(shown.out.starts_with("org        acme\nproject    kyv-acme\nnetwork    kyvbr-acme 10.")) << shown.out;
  EXPECT_NE(shown.out.find("names      <service>.<stack>.acme.kyv (from "), std::string::npos) << shown.out;
  // The leading newline ties the match to the start of a row.
  EXPECT_NE(kyv("org ls").out.find("\nacme     kyv-acme "), std::string::npos);

  // A leading plus sign is accepted: +10 sets the limit to 10.
  auto limited = kyv("org update acme --cpus 4 --memory 8GiB --instances +10");
  ASSERT_EQ(limited.status, 0) << limited.err;
  EXPECT_NE(limited.out.find("instances  0 of 10, stopped ones included\n"), std::string::npos) << limited.out;
  auto lifted = kyv("org update acme --cpus none --memory none --instances none");
  ASSERT_EQ(lifted.status, 0) << lifted.err;
  // Once its limit is lifted, instances shows the bare count without "of".
  EXPECT_TRUE(lifted.out.starts_with("org        acme\ninstances  0\ncpus       unlimited\nmemory     unlimited\n"))
      << lifted.out;
  auto negative = kyv("org update acme --cpus -1");
  EXPECT_EQ(negative.status, 1);
  EXPECT_EQ(negative.err, "kyv: cpus must be at least 1 (\"none\" lifts the limit)\n");
  // Bind roots go as real paths; one that does not resolve fails first.
  fs::create_directory(dir_.path() / "data");
  // The link shows that the resolved target is recorded, not the path as typed. The expected text
  // goes through canonical too, since the temporary directory may itself lie behind a link.
  fs::create_directory_symlink(dir_.path() / "data", dir_.path() / "data-link");
  // The org already exists, so create also succeeds a second time and applies the new bind roots
  // to it.
  auto rooted = kyv("org create acme --bind-root " + (dir_.path() / "data-link").string());
  ASSERT_EQ(rooted.status, 0) << rooted.err;
  EXPECT_NE(kyv("org show acme").out.find("bind roots " + fs::canonical(dir_.path() / "data").string() + "\n"),
            std::string::npos);
  auto missing = kyv("org create acme --bind-root /nonexistent/root");
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "kyv: /nonexistent/root: No such file or directory\n");
  // An org placed elsewhere takes no bind roots from here, whatever the daemon.
  auto fleet = kyv("org create acme --server s1 --bind-root " + (dir_.path() / "data").string());
  EXPECT_EQ(fleet.status, 1);
  EXPECT_EQ(fleet.err,
            "kyv: --server, --vm: bind roots, domains and the ingress provider of an org on a server are not set from "
            "here yet\n");

  auto on = kyv("org nesting acme on");
  ASSERT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "org acme: nesting allowed for its workspace\n");
  EXPECT_NE(kyv("org show acme").out.find("nesting    allowed for its workspace"), std::string::npos);
  EXPECT_EQ(kyv("org nesting acme off").out, "org acme: nesting blocked\n");
  // Without on or off the command reports the current setting.
  EXPECT_EQ(kyv("org nesting acme").out, "org acme: nesting blocked\n");

  // A stored secret is needed so that the count of 0 after the removal means something.
  ASSERT_EQ(kyv("--org acme secret set db", "pw").status, 0);
  stack_file("acme", "web");
  auto refused = kyv("org rm acme");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kyv: org acme has stacks deployed (web); remove them first\n");
  // Takes the definition out of the store directly, which clears the way for the second rm.
  kyv_core::stack::Store::open(serve_.state()).remove(kyv_core::org::OrgId::parse("acme"), "web");
  // The content does not matter, only that the file is gone once the org is removed.
  std::ofstream(serve_.state() / "orgs/acme/metrics.db") << "x";
  auto removed = kyv("org rm acme");
  ASSERT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(sql("secrets/store.db", "SELECT count(*) FROM secret_versions WHERE org = 'acme'"), "0\n");
  EXPECT_FALSE(fs::exists(serve_.state() / "orgs/acme/metrics.db"));
  EXPECT_EQ(sql("kyv.db", "SELECT count(*) FROM orgs"), "0\n");
  // Removing an org twice is an error, not a silent success.
  auto ghost = kyv("org rm acme");
  EXPECT_EQ(ghost.status, 1);
  EXPECT_EQ(ghost.err, "kyv: org acme not found\n");
}

TEST_F(OrgSecretCommands, WithoutADaemonTheDirectPathKeepsTheStackCheck) {
  // The daemon from SetUp is still running, but this command is pointed at a socket that does not
  // exist and must do the work itself.
  auto made = kyv("org create solo --cpus 2", "", "", false);
  ASSERT_EQ(made.status, 0) << made.err;
  EXPECT_TRUE(made.out.starts_with("solo (project kyv-solo, network kyvbr-solo 10.")) << made.out;
  EXPECT_EQ(sql("kyv.db", "SELECT name FROM orgs"), "solo\n");
  auto shown = kyv("org show solo", "", "", false);
  EXPECT_NE(shown.out.find("cpus       0 of 2 allocated, 2 free\n"), std::string::npos) << shown.out;
  // The flag is refused before anything is removed: solo is still there for the steps that follow.
  auto vm = kyv("org rm solo --delete-vm", "", "", false);
  EXPECT_EQ(vm.err, "kyv: --delete-vm: org solo runs on this host, not in a dedicated VM\n");
  stack_file("solo", "db");
  auto refused = kyv("org rm solo", "", "", false);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "kyv: org solo has stacks deployed (db); remove them first\n");
  kyv_core::stack::Store::open(serve_.state()).remove(kyv_core::org::OrgId::parse("solo"), "db");
  // The direct path clears the org's secrets and metrics as the daemon would.
  auto stored = serve_.curl_unix("POST", "/api/v1/tools/secret_set", R"({"org":"solo","name":"pw","value":"cHc="})");
  ASSERT_EQ(stored.status, 200) << stored.body;
  std::ofstream(serve_.state() / "orgs/solo/metrics.db") << "x";
  auto removed = kyv("org rm solo", "", "", false);
  ASSERT_EQ(removed.status, 0) << removed.err;
  // The only note says where the org's state went.
  const std::string moved = "\nnote: its state was moved to " + (serve_.state() / "deleted-orgs").string() + "/solo-";
  // The search text ends at "solo-" because the rest of the directory name is not fixed.
  EXPECT_NE(removed.err.find(moved), std::string::npos) << removed.err;
  // The search text begins with a newline, so the note itself starts one character later. Together
  // with the next check, where first and last match coincide, this proves there is exactly one
  // note.
  EXPECT_EQ(removed.err.find("note:"), removed.err.find(moved) + 1) << removed.err;
  EXPECT_EQ(removed.err.rfind("note:"), removed.err.find("note:")) << removed.err;
  EXPECT_EQ(sql("secrets/store.db", "SELECT count(*) FROM secret_versions WHERE org = 'solo'"), "0\n");
  EXPECT_FALSE(fs::exists(serve_.state() / "orgs/solo/metrics.db"));
  EXPECT_EQ(sql("kyv.db", "SELECT count(*) FROM orgs"), "0\n");
  // Asks the simulator itself, to show that the project went away along with the database row.
  EXPECT_EQ(sim_.request("GET", "/1.0/projects/kyv-solo").status, 404);
  // An org no host has: the daemon is asked, and its absence is what fails.
  auto ghost = kyv("org rm ghost", "", "", false);
  EXPECT_EQ(ghost.status, 1);
  // With no daemon to ask, kyv cannot know that the org does not exist, so the error must not
  // claim it.
  EXPECT_EQ(ghost.err.find("org ghost not found"), std::string::npos) << ghost.err;
}

}  // namespace
