// The grammars of `kyv org` and `kyv secret`, the records read from them,
// and what the org and secret commands print.
#include <gtest/gtest.h>

#include "kyv/cli.h"
#include "kyv/commands_org.h"
#include "kyv/commands_secret.h"
#include "support/errors.h"

namespace kyv {
namespace {

using nlohmann::json;

// What parse() hands back. Exactly one of secret and org is set when a command line is read, and
// neither when the parser throws; then text holds the message the exception carried.
struct Parsed {
  int status = 0;  // the parser's exit status; 0 when a record was read
  std::string text;
  std::optional<secret::SecretCmd> secret;
  std::optional<org::OrgCmd> org;
};

// Runs one command line through the real grammar and the reader of its group, with no command
// executed. Callers leave out the program name, which is put in front here as argv[0]. The lambda
// answers every lookup with nothing, so no value from outside argv comes in that way.
Parsed parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), "kyv");
  Parsed p;
  try {
    auto m = args::parse(Cli::command(), argv, [](const std::string&) { return std::nullopt; });
    // Both dereferences need a subcommand to be there. A bare `kyv secret` or `kyv org` is
    // expected to end in the catch below, which the usage tests see as status 2.
    const auto& cmd = *m.sub_matches();
    if (*m.sub_name() == "secret") {
      // The last argument tells read() whether --org was given, looked for in the matches of
      // `secret` and in those of the top level.
      p.secret = secret::read(*cmd.sub_name(), *cmd.sub_matches(), cmd.contains("org") || m.contains("org"));
    } else {
      p.org = org::read(*cmd.sub_name(), *cmd.sub_matches());
    }
  } catch (const args::ParseError& e) {
    // Only this branch sets a nonzero status, so a row that the grammar wrongly accepts shows up
    // as 0 in the usage tests.
    p.status = e.exit_code();
    p.text = e.text;
  }
  return p;
}

// The rows fail for different reasons: a missing subcommand, name or option value, an option the
// subcommand lacks, --all together with --org, an unknown word, and a flag given twice.
TEST(SecretGrammar, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> bad = {
      {"secret"},
      {"secret", "rm"},
      {"secret", "get"},
      {"secret", "get", "x", "--json"},
      {"secret", "create"},
      {"secret", "create", "x", "--driver"},
      {"secret", "reencrypt", "--all", "--org", "acme"},
      {"secret", "frobnicate"},
      {"secret", "ls", "--json", "--json"},
  };
  for (const auto& argv : bad) EXPECT_EQ(parse(argv).status, 2) << ::testing::PrintToString(argv);
  // A bare group name is a usage error too, but its text is the group's help page.
  auto help = parse({"secret"});
  EXPECT_NE(help.text.find("Manage an org's secrets"), std::string::npos) << help.text;
  // This searches the whole page, so the word may not turn up in a description either, or the test
  // fails although the alias is hidden.
  EXPECT_EQ(help.text.find("list"), std::string::npos) << "hidden alias listed";
  EXPECT_EQ(help.text.find("remove"), std::string::npos) << "hidden alias listed";
}

// The hidden aliases `remove` and `list` are used on purpose: they must fill the same records as
// `rm` and `ls`. std::get throws if the command was read into another record type.
TEST(SecretGrammar, ReadsEachSubcommandIntoItsRecord) {
  auto rm = parse({"secret", "remove", "a", "b", "c"});
  // An assertion, not an expectation, because the next line dereferences the optional.
  ASSERT_TRUE(rm.secret) << rm.text;
  EXPECT_EQ(std::get<secret::Rm>(*rm.secret).names, (std::vector<std::string>{"a", "b", "c"}));
  auto ls = parse({"secret", "list", "--json"});
  ASSERT_TRUE(ls.secret);
  EXPECT_TRUE(std::get<secret::Ls>(*ls.secret).json);

  // Left out, the file stays unset while the driver falls back to "local".
  auto plain = std::get<secret::Create>(*parse({"secret", "create", "db"}).secret);
  EXPECT_FALSE(plain.file);
  EXPECT_EQ(plain.driver, "local");
  // "-" is kept as a path and is not the same as no file. -l and --label add to one list in the
  // order typed, and a comma does not split: "K2=V2,K3=V3" stays one entry.
  auto dashed = std::get<secret::Create>(
      *parse({"secret", "create", "db", "-", "--driver", "1password", "-l", "K1=V1", "--label", "K2=V2,K3=V3"}).secret);
  EXPECT_EQ(dashed.file, std::filesystem::path("-"));
  EXPECT_EQ(dashed.driver, "1password");
  EXPECT_EQ(dashed.labels, (std::vector<std::string>{"K1=V1", "K2=V2,K3=V3"}));
  // The grammar lets a label without an equals sign through; labels_object() is what refuses it,
  // as the label test below checks.
  auto nolabel = std::get<secret::Create>(*parse({"secret", "create", "db", "-l", "nolabel"}).secret);
  EXPECT_EQ(nolabel.labels, std::vector<std::string>{"nolabel"});

  // The short and long spellings collect into one list here as well, in the order typed.
  auto enc = std::get<secret::Encrypt>(*parse({"secret", "encrypt", "-r", "KEY1", "--recipient", "KEY2", "f"}).secret);
  EXPECT_EQ(enc.recipients, (std::vector<std::string>{"KEY1", "KEY2"}));
  EXPECT_EQ(enc.file, std::filesystem::path("f"));
  auto bare = std::get<secret::Encrypt>(*parse({"secret", "encrypt"}).secret);
  EXPECT_TRUE(bare.recipients.empty());
  EXPECT_FALSE(bare.file);
  EXPECT_TRUE(std::get<secret::Reencrypt>(*parse({"secret", "reencrypt", "--all"}).secret).all);
  EXPECT_TRUE(std::get<secret::Inspect>(*parse({"secret", "inspect", "db", "--json"}).secret).json);
  EXPECT_EQ(std::get<secret::Refresh>(*parse({"secret", "refresh", "db"}).secret).name, "db");
  EXPECT_EQ(std::get<secret::Set>(*parse({"secret", "set", "db", "v.txt"}).secret).file, std::filesystem::path("v.txt"));
}

TEST(SecretLabels, SplitAtTheFirstEqualsSign) {
  // Only the first sign separates, so "K=V1=V2" gives key K with value "V1=V2". "E=" gives an
  // empty value, and of two labels with the same key the later wins, leaving K2 as "b".
  EXPECT_EQ(secret::labels_object({"K=V1=V2", "E=", "K2=a", "K2=b"}), (json{{"K", "V1=V2"}, {"E", ""}, {"K2", "b"}}));
  // An empty key is accepted.
  EXPECT_EQ(secret::labels_object({"=v"}), (json{{"", "v"}}));
  // One bad label fails the whole call even after a good one. The message shows the tab as a
  // backslash and a t, so a control character in a label is not printed raw.
  EXPECT_EQ(kyv_test::error_of([] { secret::labels_object({"ok=1", "no\tequals"}); }).message(),
            "label \"no\\tequals\": expected k=v");
}

TEST(SecretDisplay, ListsAndInspectsInColumns) {
  // Times are seconds since 1970, so 86400 is the start of January 2. The second secret lacks a
  // version and a time, which print as null and as second 0, and its label value 5 is no string
  // and prints as nothing. Labels come out sorted by key, whatever order they were written in.
  json list = {{"secrets",
                {{{"name", "db"}, {"driver", "local"}, {"version", 3}, {"updated_at", 86400}, {"labels", {{"b", "2"}, {"a", "1"}}}},
                 {{"name", "old"}, {"driver", "local"}, {"labels", {{"n", 5}}}}}}};
  EXPECT_EQ(secret::list_text(list),
            "NAME  DRIVER  VERSION  UPDATED               LABELS\n"
            "db    local   3        1970-01-02 00:00:00Z  a=1,b=2\n"
            "old   local   null     1970-01-01 00:00:00Z  n=\n");
  // With no secrets the header is still printed, and its columns shrink to the width of the
  // titles.
  EXPECT_EQ(secret::list_text({{"secrets", json::array()}}), "NAME  DRIVER  VERSION  UPDATED  LABELS\n");
  json meta = {{"org", "acme"}, {"name", "db"}, {"driver", "local"}, {"version", 2}, {"created_at", 0}, {"updated_at", 60}};
  EXPECT_EQ(secret::inspect_text(meta),
            "org      acme\n"
            "name     db\n"
            "driver   local\n"
            "version  2\n"
            "created  1970-01-01 00:00:00Z\n"
            "updated  1970-01-01 00:01:00Z\n");
  // Labels follow the fixed lines, one line each and sorted by key, so n precedes team; the number
  // 1 prints as an empty value. Without labels, as above, there is no label line at all.
  meta["labels"] = {{"team", "core"}, {"n", 1}};
  EXPECT_TRUE(secret::inspect_text(meta).ends_with("label    n=\nlabel    team=core\n"));
}

TEST(RolledReport, SaysWhatEachServiceDoes) {
  // One service for each action. The lines keep the order of the services array and print each
  // entry's own key, "DB" or "db"; skipped entries follow. The names under rolled add no lines of
  // their own while services are listed.
  json a = {{"version", 4},
            {"services",
             {{{"stack", "web"}, {"service", "app"}, {"key", "DB"}, {"from", 3}, {"to", 4}, {"action", "restart"}},
              {{"stack", "api"}, {"service", "srv"}, {"key", "db"}, {"from", 3}, {"to", 4}, {"action", "roll"}},
              {{"stack", "jobs"}, {"service", "cron"}, {"key", "db"}, {"from", 3}, {"to", 4}, {"action", "none"}}}},
            {"rolled", {"api", "web"}},
            {"skipped", {{{"kind", "app"}, {"name", "blog"}, {"reason", "not deployed"}}}}};
  EXPECT_EQ(stack::rolled_text("db", a),
            "db: version 4\n"
            "web/app: DB v3 -> v4: restarting its replicas in place\n"
            "api/srv: db v3 -> v4: rolling its replicas\n"
            "jobs/cron: db v3 -> v4: not cycled (on_change: none): files updated, the app keeps v3 until it next "
            "starts\n"
            "app blog: not deployed\n");
  // With no services array the report falls back to the names under rolled. A missing version
  // prints as null, and the entry 7, not being a string, prints as an empty name.
  EXPECT_EQ(stack::rolled_text("db", {{"rolled", {"web", 7}}}),
            "db: version null\nweb: rolling to the new version\n: rolling to the new version\n");
}

// For create, --cpus must fit an unsigned 32-bit number: 4294967296 is 2^32, one past the largest.
// --vm excludes --server, and --vm-cpus and --vm-disk are refused without --vm. `none` is refused
// for --default-cpus, though update takes it for --cpus.
TEST(OrgGrammar, UsageErrorsEndWithStatusTwo) {
  const std::vector<std::vector<std::string>> bad = {
      {"org"},
      {"org", "create"},
      {"org", "create", "acme", "--cpus", "none"},
      {"org", "create", "acme", "--cpus", "4294967296"},
      {"org", "create", "acme", "--cpus", "-1"},
      {"org", "create", "acme", "--vm", "--server", "s1"},
      {"org", "create", "acme", "--vm-cpus", "2"},
      {"org", "create", "acme", "--vm-disk", "20GiB"},
      {"org", "update", "acme", "--default-cpus", "none"},
      {"org", "nesting", "acme", "yes"},
      {"org", "ls", "--json", "--json"},
      {"org", "rm"},
  };
  for (const auto& argv : bad) EXPECT_EQ(parse(argv).status, 2) << ::testing::PrintToString(argv);
  auto help = parse({"org"});
  EXPECT_NE(help.text.find("Orgs: isolated tenants"), std::string::npos);
  EXPECT_EQ(help.text.find("list"), std::string::npos);
  EXPECT_EQ(help.text.find("remove"), std::string::npos);
}

TEST(OrgGrammar, ReadsEachSubcommandIntoItsRecord) {
  // Zero is a valid count. Repeated --allow-egress values are kept whole, commas included, and
  // "./data" stays relative as typed.
  auto c = std::get<org::Create>(*parse({"org", "create", "acme", "--cpus", "0", "--allow-egress", "10.0.0.1/32:5432/tcp",
                                         "--allow-egress", "10.0.0.2,10.0.0.3", "--bind-root", "./data"})
                                      .org);
  EXPECT_EQ(c.cpus, 0u);
  EXPECT_EQ(c.allow_egress, (std::vector<std::string>{"10.0.0.1/32:5432/tcp", "10.0.0.2,10.0.0.3"}));
  EXPECT_EQ(c.bind_root, std::vector<std::string>{"./data"});
  // The same --vm-cpus that is a usage error alone is accepted once --vm is present.
  auto vm = std::get<org::Create>(*parse({"org", "create", "acme", "--vm", "--vm-cpus", "4", "--vm-memory", "8GiB"}).org);
  EXPECT_TRUE(vm.vm);
  EXPECT_EQ(vm.vm_cpus, 4u);
  // Update keeps limits as text, unlike create, so "none" passes and "-1" is read as the option's
  // value, not as another option. limit_arg() later decides what is sent.
  auto u = std::get<org::Update>(*parse({"org", "update", "acme", "--cpus", "none", "--instances", "-1"}).org);
  EXPECT_EQ(u.cpus, "none");
  EXPECT_EQ(u.instances, "-1");
  EXPECT_TRUE(std::get<org::Ls>(*parse({"org", "list", "--json"}).org).json);
  auto rm = std::get<org::Rm>(*parse({"org", "remove", "acme", "--force", "--delete-vm"}).org);
  EXPECT_TRUE(rm.force && rm.delete_vm);
  // With no word after the org, state stays unset and is not defaulted to "off".
  EXPECT_FALSE(std::get<org::Nesting>(*parse({"org", "nesting", "acme"}).org).state);
  EXPECT_EQ(std::get<org::Nesting>(*parse({"org", "nesting", "acme", "off"}).org).state, "off");
}

// A whole number, with blanks around it or a leading plus, becomes a JSON number: " 8 " and "+8"
// both give 8. "-1", "8x" and the empty text go out as strings, unchanged. A JSON 8 and a JSON "8"
// compare unequal, so the rows check the type as well as the value.
TEST(OrgUpdate, SendsNumbersAsNumbersAndEverythingElseAsTyped) {
  struct Row {
    std::string text;
    json sent;
  } rows[] = {{"none", "none"}, {" 8 ", 8}, {"+8", 8}, {"-1", "-1"}, {"0", 0}, {"8x", "8x"}, {"", ""}};
  for (const auto& r : rows) EXPECT_EQ(org::limit_arg(r.text), r.sent) << r.text;
}

TEST(OrgDisplay, LimitLinesShowBudgetsLimitsAndDefaults) {
  EXPECT_EQ(org::limit_lines(json::object()),
            (std::vector<std::string>{"instances  0", "cpus       unlimited", "memory     unlimited",
                                      "disk       unlimited",
                                      "defaults   1 CPU, 512MiB memory per instance whose spec sets none"}));
  // Input that is no object is treated like an empty one, not refused.
  EXPECT_EQ(org::limit_lines("not an object"), org::limit_lines(json::object()));
  // Memory has an allocation and gets the long form: 17179869184 is 16 times 2^30, shown as 16GiB,
  // and 1610612736 is 1.5GiB. CPUs have only a limit, so just that is shown. The line explaining
  // "allocated" is there because an allocation is.
  json o = {{"instances", 3},
            {"instances_limit", "10"},
            {"cpus", "8"},
            {"allocation", {{"memory", {{"limit", 17179869184LL}, {"allocated", 1610612736LL}, {"free", 15569256448LL}}}}},
            {"default_disk", "20GiB"}};
  EXPECT_EQ(org::limit_lines(o),
            (std::vector<std::string>{
                "instances  3 of 10, stopped ones included", "cpus       8",
                "memory     1.5GiB of 16GiB allocated, 14.5GiB free", "disk       unlimited",
                "           (allocated: the sum of every instance's limit, stopped ones included)",
                "defaults   1 CPU, 512MiB memory, 20GiB root disk per instance whose spec sets none"}));
  // The allocation is keyed "cpu" while the plain limit is keyed "cpus". Index 1 is the CPU line,
  // right after instances.
  json cpu = {{"allocation", {{"cpu", {{"limit", 8}, {"allocated", 3}, {"free", 5}}}}}};
  EXPECT_EQ(org::limit_lines(cpu)[1], "cpus       3 of 8 allocated, 5 free");
}

TEST(OrgDisplay, ShowPageAndListTable) {
  kyv_core::org::OrgInfo bare;
  bare.name = "acme";
  bare.project = "kyv-acme";
  bare.ingress = "caddy";
  // An org with nearly nothing set shows what each line says by default. The network line ends in
  // a blank because the empty subnet still follows the dash, and no nesting line appears.
  EXPECT_EQ(org::show_text(bare),
            "org        acme\n"
            "project    kyv-acme\n"
            "network    - \n"
            "instances  0\n"
            "cpus       unlimited\n"
            "memory     unlimited\n"
            "disk       unlimited\n"
            "defaults   1 CPU, 512MiB memory per instance whose spec sets none\n"
            "bind roots none\n"
            "egress     internet only\n"
            "domains    any name, no wildcards\n"
            "udp        none\n"
            "ingress    caddy\n"
            "names      instances only (service names are off: run `sudo kyv host setup`, then `kyv org create` "
            "again)\n");
  // Starts as a copy, so the name acme carries over into the DNS line checked below.
  kyv_core::org::OrgInfo full = bare;
  full.network = "kyvbr-acme";
  full.subnet = "10.1.2.1/24";
  full.bind_roots = {"/srv/a", "/srv/b"};
  full.egress = {"10.0.0.5/32:5432/tcp"};
  full.domains = {"example.com"};
  full.udp = {"203.0.113.7:3478"};
  full.ingress = "cloudflare-tunnel";
  full.cloudflare_account = "a1";
  full.cloudflare_zone = "z9";
  full.allow_nesting = true;
  full.dns_dir = "/run/kyv/dns/acme";
  full.instances = 3;
  full.instances_limit = "10";
  full.cpus = "8";
  std::string page = org::show_text(full);
  // Each text ends in its newline, so anything extra at the end of a line fails the search. The
  // limit lines have their own test above.
  for (const char* line : {"network    kyvbr-acme 10.1.2.1/24\n", "bind roots /srv/a, /srv/b\n",
                           "egress     internet, 10.0.0.5/32:5432/tcp\n", "domains    example.com\n",
                           "udp        203.0.113.7:3478\n", "ingress    cloudflare-tunnel (account a1) (zone z9)\n",
                           "nesting    allowed for its workspace (Docker; more of the host kernel is exposed)\n",
                           "names      <service>.<stack>.acme.kyv (from /run/kyv/dns/acme)\n"}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << page;
  }
  // Account and zone each add their own parentheses, so the zone must still show when the account
  // is gone.
  full.cloudflare_account.reset();
  EXPECT_NE(org::show_text(full).find("ingress    cloudflare-tunnel (zone z9)\n"), std::string::npos);
  // NETWORK shows the subnet, not the bridge name. INSTANCES is "3/10" with a limit and a plain
  // "0" without one, and unset values print as a dash.
  EXPECT_EQ(org::list_text({bare, full}),
            "ORG   PROJECT   NETWORK      INSTANCES  CPUS  MEMORY\n"
            "acme  kyv-acme  -            0          -     -\n"
            "acme  kyv-acme  10.1.2.1/24  3/10       8     -\n");
}

}  // namespace
}  // namespace kyv
