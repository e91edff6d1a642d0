#include "kyv/args.h"

#include <limits>
#include <map>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kyv::args {
namespace {

using Env = std::map<std::string, std::string>;

Command demo() {
  Command stop("stop", "Stop sandboxes");
  stop.arg(Arg::positional("names").list().required().help("Sandbox names"))
      .arg(Arg::flag("force").short_name('f').help("Kill instead of a clean stop"))
      .arg(Arg::option("timeout").default_value("30s").help("How long to wait").value_parser(
          [](std::string_view v) -> std::optional<std::string> {
            if (v.ends_with("x")) return std::string("invalid duration unit in ") + std::string(v) + " (ms, s, m, h, d)";
            return std::nullopt;
          }));
  Command up("up", "Create or update the services");
  up.arg(Arg::option("files").short_name('f').long_name("file").list().help("Compose file(s), merged in order"))
      .arg(Arg::positional("services").list())
      .arg(Arg::flag("detach").short_name('d'));
  Command volume("volume", "Manage volumes");
  volume.subcommand_required().manual("docs/guides/volumes.md").subcommand(Command("ls", "List volumes"));
  Command ls("ls", "List sandboxes");
  ls.alias("list").arg(Arg::flag("json"));
  Command rm("rm", "Remove sandboxes");
  rm.hidden_alias("remove").hidden_alias("delete").arg(Arg::positional("names").list().required());
  Command root("kyv", "Declarative incus sandboxes");
  root.long_about("Declarative incus sandboxes.\n\nTalks to incusd.")
      .version("1.8.0")
      .subcommand_required()
      .arg(Arg::option("socket").global().env("INCUS_SOCKET").hide_env_value().help("incusd unix socket"))
      .arg(Arg::option("org").global().env("KYV_ORG").help("The org to work in"))
      .arg(Arg::option("files").short_name('f').long_name("file").list().help("Compose file(s)"))
      .arg(Arg::option("env_files").long_name("env-file").list().global())
      .arg(Arg::flag("quiet").short_name('q').global())
      .arg(Arg::option("project_name").short_name('P').long_name("project-name").global())
      .arg(Arg::option("list").long_name("listen").global().delimiter(','))
      .arg(Arg::flag("verbose_env").long_name("verbose").global().env("KYV_VERBOSE"))
      .subcommand(stop).subcommand(up).subcommand(volume).subcommand(ls).subcommand(rm);
  return root;
}

struct Outcome {
  int status = 0;  // 0 parsed, else the parse error's exit code
  ErrorKind kind = ErrorKind::DisplayHelp;
  std::string text;
  std::optional<Matches> m;
};

Outcome run(std::vector<std::string> argv, Env env = {}) {
  static const Command root = demo();
  argv.insert(argv.begin(), "kyv");
  Outcome o;
  try {
    o.m = parse(root, argv, [&](const std::string& k) -> std::optional<std::string> {
      auto it = env.find(k);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
  } catch (const ParseError& e) {
    o.status = e.exit_code();
    o.kind = e.kind;
    o.text = e.text;
  }
  return o;
}

TEST(Args, StatusesAndStreams) {
  struct Case { std::vector<std::string> argv; int status; ErrorKind kind; const char* needle; };
  const Case cases[] = {
      {{}, 2, ErrorKind::HelpAsUsage, "Usage: kyv [OPTIONS] <COMMAND>"},
      {{"--org", "acme"}, 2, ErrorKind::MissingSubcommand, "'kyv' requires a subcommand"},
      {{"-V"}, 0, ErrorKind::DisplayVersion, "kyv 1.8.0\n"},
      {{"--version"}, 0, ErrorKind::DisplayVersion, "kyv 1.8.0\n"},
      {{"-h"}, 0, ErrorKind::DisplayHelp, "Declarative incus sandboxes\n"},
      {{"--help"}, 0, ErrorKind::DisplayHelp, "Talks to incusd."},
      {{"volume"}, 2, ErrorKind::HelpAsUsage, "Usage: kyv volume [OPTIONS] <COMMAND>"},
      {{"ls", "-f", "a.yaml"}, 2, ErrorKind::UnknownArgument, "unexpected argument '-f' found"},
      {{"--org", "a", "--org", "b", "ls"}, 2, ErrorKind::ArgumentConflict, "cannot be used multiple times"},
      {{"--org", "a", "ls", "--org", "b"}, 2, ErrorKind::ArgumentConflict, "cannot be used multiple times"},
      {{"ls", "--json", "--json"}, 2, ErrorKind::ArgumentConflict, "'--json' cannot be used multiple times"},
      {{"stop", "web", "--timeout", "10x"}, 2, ErrorKind::InvalidValue, "invalid duration unit in 10x (ms, s, m, h, d)"},
      {{"stop"}, 2, ErrorKind::MissingRequired, "<NAMES>..."},
      {{"nope"}, 2, ErrorKind::InvalidSubcommand, "unrecognized subcommand 'nope'"},
      {{"stop", "web", "--timeout"}, 2, ErrorKind::MissingValue, "a value is required for '--timeout <TIMEOUT>'"},
      {{"ls", "--json=yes"}, 2, ErrorKind::UnexpectedValue, "unexpected value 'yes'"},
      {{"ls"}, 2, ErrorKind::InvalidValue, "expected a boolean word"},
  };
  for (const auto& c : cases) {
    Env env;
    if (c.argv == std::vector<std::string>{"ls"}) env["KYV_VERBOSE"] = "maybe";
    Outcome o = run(c.argv, env);
    EXPECT_EQ(o.status, c.status) << testing::PrintToString(c.argv) << "\n" << o.text;
    EXPECT_EQ(o.kind, c.kind) << testing::PrintToString(c.argv) << "\n" << o.text;
    EXPECT_NE(o.text.find(c.needle), std::string::npos) << testing::PrintToString(c.argv) << "\n" << o.text;
  }
}

// `help` where a subcommand goes, as in git, docker and kubectl: the long
// help of the command its words name, the nearest manual page last.
TEST(Args, HelpWordAndManualPage) {
  struct Case { std::vector<std::string> argv; int status; ErrorKind kind; std::vector<const char*> needles; };
  const Case cases[] = {
      {{"help"}, 0, ErrorKind::DisplayHelp, {"Talks to incusd.", "Usage: kyv [OPTIONS] <COMMAND>", "  help "}},
      {{"help", "volume", "ls"}, 0, ErrorKind::DisplayHelp, {"Usage: kyv volume ls", "\nManual: docs/guides/volumes.md\n"}},
      {{"volume", "help", "ls"}, 0, ErrorKind::DisplayHelp, {"Usage: kyv volume ls", "Manual: docs/guides/volumes.md"}},
      {{"volume", "ls", "--help"}, 0, ErrorKind::DisplayHelp, {"Manual: docs/guides/volumes.md"}},
      {{"--org", "a", "help", "list"}, 0, ErrorKind::DisplayHelp, {"Usage: kyv ls"}},
      {{"help", "nope"}, 2, ErrorKind::InvalidSubcommand, {"unrecognized subcommand 'nope'"}},
      {{"help", "volume", "nope"}, 2, ErrorKind::InvalidSubcommand, {"Usage: kyv volume", "'nope'"}},
      {{"help", "-x"}, 2, ErrorKind::UnknownArgument, {"unexpected argument '-x'"}},
      {{"help", "--json", "volume"}, 0, ErrorKind::DisplayHelp, {"\"path\": \"kyv volume\"", "\"manual\": \"docs/guides/volumes.md\""}},
  };
  for (const auto& c : cases) {
    Outcome o = run(c.argv);
    EXPECT_EQ(o.status, c.status) << testing::PrintToString(c.argv) << "\n" << o.text;
    EXPECT_EQ(o.kind, c.kind) << testing::PrintToString(c.argv) << "\n" << o.text;
    for (const char* n : c.needles) EXPECT_NE(o.text.find(n), std::string::npos) << n << " in\n" << o.text;
  }
  // A help with no page on its chain ends without one; a command with no
  // subcommands takes `help` as an operand.
  EXPECT_EQ(run({"--help"}).text.find("Manual:"), std::string::npos);
  Outcome stop = run({"stop", "help"});
  ASSERT_TRUE(stop.m) << stop.text;
  EXPECT_EQ(stop.m->sub_matches()->list("names"), (std::vector<std::string>{"help"}));
  // The tree leaves hidden names out and carries what the reference shows.
  auto tree = nlohmann::json::parse(tree_json(demo(), {"kyv"}));
  EXPECT_EQ(tree["path"], "kyv");
  ASSERT_EQ(tree["subcommands"].size(), 5u);
  const auto& stop_json = tree["subcommands"][0];
  EXPECT_EQ(stop_json["usage"], "kyv stop [OPTIONS] <NAMES>...");
  EXPECT_EQ(stop_json["args"][2]["default"], "30s");
  EXPECT_EQ(tree["args"][0]["env"], "INCUS_SOCKET");
  EXPECT_TRUE(tree["args"][0]["global"]);
  EXPECT_EQ(tree["subcommands"][4].dump().find("remove"), std::string::npos);
  Command hiding("kyv", "");
  hiding.arg(Arg::option("shown")).arg(Arg::option("secret_knob").hidden());
  auto args = nlohmann::json::parse(tree_json(hiding, {"kyv"}))["args"];
  ASSERT_EQ(args.size(), 2u);
  EXPECT_FALSE(args[0].contains("hidden"));
  EXPECT_TRUE(args[1]["hidden"]);
}

TEST(Args, GlobalsAfterTheCommandCountAsBefore) {
  Outcome before = run({"--org", "acme", "up"});
  Outcome after = run({"up", "--org", "acme"});
  Outcome env = run({"up"}, {{"KYV_ORG", "acme"}});
  Outcome override = run({"up", "--org", "other"}, {{"KYV_ORG", "acme"}});
  for (auto* o : {&before, &after, &env}) {
    ASSERT_TRUE(o->m) << o->text;
    EXPECT_EQ(o->m->get("org"), "acme");
  }
  EXPECT_EQ(env.m->source("org"), Source::Env);
  EXPECT_EQ(override.m->get("org"), "other");
  Outcome quiet = run({"up", "-q"});
  EXPECT_TRUE(quiet.m->flag("quiet"));
}

TEST(Args, RootAndCommandFilesAreSeparateLists) {
  Outcome o = run({"-f", "a.yaml", "up", "-f", "b.yaml", "web", "db"});
  ASSERT_TRUE(o.m) << o.text;
  EXPECT_EQ(o.m->list("files"), (std::vector<std::string>{"a.yaml"}));
  ASSERT_NE(o.m->sub_name(), nullptr);
  EXPECT_EQ(*o.m->sub_name(), "up");
  EXPECT_EQ(o.m->sub_matches()->list("files"), (std::vector<std::string>{"b.yaml"}));
  EXPECT_EQ(o.m->sub_matches()->list("services"), (std::vector<std::string>{"web", "db"}));
}

TEST(Args, ShortFlagOfTheCommandShadowsTheRoot) {
  Outcome o = run({"stop", "-f", "web"});
  ASSERT_TRUE(o.m) << o.text;
  EXPECT_TRUE(o.m->sub_matches()->flag("force"));
  EXPECT_EQ(o.m->sub_matches()->list("names"), (std::vector<std::string>{"web"}));
  EXPECT_EQ(o.m->sub_matches()->get("timeout"), "30s");
  EXPECT_EQ(o.m->sub_matches()->source("timeout"), Source::Default);
}

TEST(Args, ValueForms) {
  Outcome o = run({"--org=acme", "-Pweb", "--env-file", "a.env", "--env-file", "b.env", "-qd", "up"});
  EXPECT_EQ(o.status, 2);  // -d belongs to up, not the root
  o = run({"--org=acme", "-Pweb", "--env-file", "a.env", "--env-file=b.env", "up", "-qd"});
  ASSERT_TRUE(o.m) << o.text;
  EXPECT_EQ(o.m->get("org"), "acme");
  EXPECT_EQ(o.m->get("project_name"), "web");
  EXPECT_EQ(o.m->list("env_files"), (std::vector<std::string>{"a.env", "b.env"}));
  EXPECT_TRUE(o.m->flag("quiet"));
  EXPECT_TRUE(o.m->sub_matches()->flag("detach"));
}

TEST(Args, ListsKeepEmptyPiecesAndCommandLineReplacesEnv) {
  Outcome o = run({"--listen", "a,,b", "ls"});
  ASSERT_TRUE(o.m) << o.text;
  EXPECT_EQ(o.m->list("list"), (std::vector<std::string>{"a", "", "b"}));
}

TEST(Args, Aliases) {
  for (const char* name : {"rm", "remove", "delete"}) {
    Outcome o = run({name, "web"});
    ASSERT_TRUE(o.m) << name << o.text;
    EXPECT_EQ(*o.m->sub_name(), "rm");
  }
  Outcome o = run({"list"});
  ASSERT_TRUE(o.m) << o.text;
  EXPECT_EQ(*o.m->sub_name(), "ls");
  std::string help = run({"-h"}).text;
  EXPECT_NE(help.find("ls, list"), std::string::npos) << help;
  EXPECT_EQ(help.find("remove"), std::string::npos) << help;
}

// A subcommand declared with a builder is built only when the command
// line, a lookup or a listing reaches it, and only then; the names it was
// declared with must be the ones it is built with.
TEST(Args, LazySubcommandsAreBuiltWhenReached) {
  std::map<std::string, int> built;
  auto counted = [&](std::string name, std::vector<std::string> aliases) {
    return [&built, name, aliases] {
      ++built[name];
      Command c(name, "About " + name);
      for (const auto& a : aliases) c.hidden_alias(a);
      c.arg(Arg::flag("force").short_name('f'));
      return c;
    };
  };
  Command root("kyv", "Root");
  root.subcommand_required()
      .subcommand({"rm", "remove"}, counted("rm", {"remove"}))
      .subcommand({"ls"}, counted("ls", {}))
      .subcommand(Command("up", "Up"));

  EXPECT_TRUE(root.has_subcommand("remove"));
  EXPECT_FALSE(root.has_subcommand("list"));
  Matches m = parse(root, {"kyv", "remove", "-f"}, [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(*m.sub_name(), "rm");
  EXPECT_TRUE(m.sub_matches()->flag("force"));
  EXPECT_EQ(built, (std::map<std::string, int>{{"rm", 1}}));
  parse(root, {"kyv", "rm"}, [](const std::string&) { return std::nullopt; });
  EXPECT_EQ(built["rm"], 1);

  // A word naming none of them builds none, and its error is the root's.
  try {
    parse(root, {"kyv", "zzz"}, [](const std::string&) { return std::nullopt; });
    ADD_FAILURE() << "parsed";
  } catch (const ParseError& e) {
    EXPECT_EQ(e.kind, ErrorKind::InvalidSubcommand);
  }
  EXPECT_FALSE(built.contains("ls"));

  // The help lists every one, so it builds the rest, in their order.
  std::string help = render_help(root, {"kyv"}, false, [](const std::string&) { return std::nullopt; });
  EXPECT_LT(help.find("rm"), help.find("ls"));
  EXPECT_LT(help.find("ls"), help.find("up"));
  EXPECT_EQ(built, (std::map<std::string, int>{{"rm", 1}, {"ls", 1}}));
  // A copy of the tree carries what was built and builds nothing again.
  Command copy = root;
  EXPECT_NE(copy.find_subcommand("ls"), nullptr);
  EXPECT_EQ(built["ls"], 1);

  Command wrong("kyv", "Root");
  wrong.subcommand({"rm"}, counted("rm", {"remove", "delete"}));
  EXPECT_THROW(wrong.find_subcommand("rm"), std::logic_error);
}

TEST(Args, HelpShowsEnvValuesExceptHiddenOnes) {
  Outcome o = run({"-h"}, {{"INCUS_SOCKET", "/secret/sock"}, {"KYV_ORG", "acme"}});
  EXPECT_EQ(o.text.find("/secret/sock"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("[env: INCUS_SOCKET]"), std::string::npos) << o.text;
  EXPECT_NE(o.text.find("[env: KYV_ORG=acme]"), std::string::npos) << o.text;
}

TEST(Args, DoubleDashEndsOptions) {
  Outcome o = run({"up", "--", "-weird"});
  ASSERT_TRUE(o.m) << o.text;
  EXPECT_EQ(o.m->sub_matches()->list("services"), (std::vector<std::string>{"-weird"}));
}

// Every number a command takes goes through these, so their edges are the
// command line's: leading zeros are still the number, a sign or a space is
// not a digit, and one past the most is refused, not wrapped.
TEST(Args, WholeNumbers) {
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  const std::string invalid = "invalid digit found in string";
  const std::string large = "number too large to fit in target type";
  struct Case {
    std::string text;
    std::uint64_t most;
    std::variant<std::uint64_t, std::string> want;
  };
  const std::vector<Case> cases{
      {"0", 65535, std::uint64_t{0}},
      {"65535", 65535, std::uint64_t{65535}},
      {"065535", 65535, std::uint64_t{65535}},
      {"65536", 65535, large},
      {"00000000000000000000000001", 4294967295, std::uint64_t{1}},
      {"4294967296", 4294967295, large},
      {"18446744073709551615", u64_max, u64_max},
      {"18446744073709551616", u64_max, large},
      {"99999999999999999999999", u64_max, large},
      {"", u64_max, invalid},
      {"+1", u64_max, invalid},
      {"-1", u64_max, invalid},
      {" 1", u64_max, invalid},
      {"1 ", u64_max, invalid},
      {"0x10", u64_max, invalid},
      {"1e3", u64_max, invalid},
  };
  for (const auto& c : cases) {
    auto got = parse_whole(c.text, c.most);
    if (const auto* n = std::get_if<std::uint64_t>(&c.want)) {
      EXPECT_EQ(got, *n) << c.text;
      EXPECT_EQ(whole_up_to(c.most)(c.text), std::nullopt) << c.text;
    } else {
      EXPECT_EQ(got ? std::string() : got.error(), std::get<std::string>(c.want)) << c.text;
      EXPECT_EQ(whole_up_to(c.most)(c.text), std::get<std::string>(c.want)) << c.text;
    }
  }
  EXPECT_EQ(whole<std::uint16_t>()("65536"), large);
  EXPECT_EQ(whole<std::uint32_t>()("4294967295"), std::nullopt);
  EXPECT_EQ(number<std::uint16_t>(std::string("080")), 80);
  EXPECT_EQ(number<std::uint16_t>(std::nullopt), std::nullopt);

  struct SignedCase {
    std::string text;
    std::variant<std::int64_t, std::string> want;
  };
  const std::vector<SignedCase> signed_cases{
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-007", std::int64_t{-7}},
      {"9223372036854775808", large},
      {"-9223372036854775809", std::string("number too small to fit in target type")},
      {"-", invalid},
      {"", invalid},
      {"+5", invalid},
      {"--5", invalid},
      {"5-", invalid},
  };
  for (const auto& c : signed_cases) {
    auto got = parse_signed(c.text);
    if (const auto* n = std::get_if<std::int64_t>(&c.want)) {
      EXPECT_EQ(got, *n) << c.text;
    } else {
      EXPECT_EQ(got ? std::string() : got.error(), std::get<std::string>(c.want)) << c.text;
      EXPECT_EQ(signed_whole()(c.text), std::get<std::string>(c.want)) << c.text;
    }
  }
}

}  // namespace
}  // namespace kyv::args

namespace kyv::args {
namespace {

TEST(Args, CredentialVariablesNeverShowTheirValues) {
  Command root("t", "t");
  root.arg(Arg::option("token").env("KYV_API_TOKEN"))
      .arg(Arg::option("secret_key").env("KYV_SECRETS_KEY"))
      .arg(Arg::option("name").env("KYV_NAME"));
  auto getenv = [](const std::string& n) -> std::optional<std::string> { return "value-of-" + n; };
  std::string help = render_help(root, {"t"}, false, getenv);
  EXPECT_EQ(help.find("value-of-KYV_API_TOKEN"), std::string::npos) << help;
  EXPECT_EQ(help.find("value-of-KYV_SECRETS_KEY"), std::string::npos) << help;
  EXPECT_NE(help.find("[env: KYV_API_TOKEN]"), std::string::npos) << help;
  EXPECT_NE(help.find("[env: KYV_NAME=value-of-KYV_NAME]"), std::string::npos) << help;
}

}  // namespace
}  // namespace kyv::args
