// `kyv app previews` in process: the grammar, the table and detail lines
// over answer fixtures, and each flow and the log follower over scripted
// answers.
#include <gtest/gtest.h>

#include "kyv/cli.h"
#include "kyv/preview.h"
#include "support/errors.h"

namespace kyv {
namespace {

using apps::PreviewCmd;
using nlohmann::json;

struct Parsed {
  int status = 0;
  std::string text;
  std::optional<PreviewCmd> cmd;
};

Parsed parse(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"kyv", "app", "previews"});
  Parsed p;
  try {
    auto m = args::parse(Cli::command(), argv, [](const std::string&) { return std::nullopt; });
    p.cmd = apps::read_previews(*m.sub_matches()->sub_matches());
  } catch (const args::ParseError& e) {
    p.status = e.exit_code();
    p.text = e.text;
  }
  return p;
}

TEST(PreviewGrammar, ReadsEachSubcommandAndRefusesBadNumbers) {
  using Sub = PreviewCmd::Sub;
  struct Good {
    std::vector<std::string> argv;
    Sub sub;
    std::optional<std::string> name;
    std::uint64_t number;
    std::optional<std::uint64_t> deployment;
    bool json, follow, detach;
  } good[] = {
      {{"ls"}, Sub::Ls, std::nullopt, 0, std::nullopt, false, false, false},
      {{"list", "web", "--json"}, Sub::Ls, "web", 0, std::nullopt, true, false, false},
      {{"get", "web", "12", "--json"}, Sub::Show, "web", 12, std::nullopt, true, false, false},
      {{"logs", "web", "12"}, Sub::Logs, "web", 12, std::nullopt, false, false, false},
      {{"logs", "web", "12", "3", "-f"}, Sub::Logs, "web", 12, 3, false, true, false},
      {{"logs", "web", "18446744073709551615", "--follow"}, Sub::Logs, "web", 18446744073709551615u, std::nullopt,
       false, true, false},
      {{"redeploy", "web", "4", "-d"}, Sub::Redeploy, "web", 4, std::nullopt, false, false, true},
      {{"remove", "web", "4"}, Sub::Rm, "web", 4, std::nullopt, false, false, false},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(::testing::PrintToString(g.argv));
    auto p = parse(g.argv);
    ASSERT_TRUE(p.cmd) << p.text;
    EXPECT_EQ(p.cmd->sub, g.sub);
    EXPECT_EQ(p.cmd->name, g.name);
    EXPECT_EQ(p.cmd->number, g.number);
    EXPECT_EQ(p.cmd->deployment, g.deployment);
    EXPECT_EQ(p.cmd->json, g.json);
    EXPECT_EQ(p.cmd->follow, g.follow);
    EXPECT_EQ(p.cmd->detach, g.detach);
  }
  struct Bad {
    std::vector<std::string> argv;
    std::string says;
  } bad[] = {
      {{}, "Preview deployments per pull request"},
      {{"show", "web"}, "<NUMBER>"},
      {{"show", "web", "x"}, "'x'"},
      {{"rm", "web", "-1"}, "-1"},
      {{"logs", "web", "1", "18446744073709551616"}, "18446744073709551616"},
      {{"redeploy"}, "<NAME>"},
      {{"ls", "--follow"}, "--follow"},
      {{"show", "web", "1", "-d"}, "-d"},
  };
  for (const auto& b : bad) {
    auto p = parse(b.argv);
    EXPECT_EQ(p.status, 2) << ::testing::PrintToString(b.argv);
    EXPECT_NE(p.text.find(b.says), std::string::npos) << p.text;
  }
}

TEST(PreviewText, TheTableAndTheDetailsReadAnswersLeniently) {
  const json answer = {
      {"previews",
       {{{"app", "web"},
         {"number", 12},
         {"fork", true},
         {"status", "done"},
         {"head_ref", "feature"},
         {"sha", "0123456789abcdef"},
         {"head_sha", "ffffffffffff"},
         {"url", "https://pr-12.example"}},
        {{"app", 7}, {"number", 3}, {"head_sha", "abc"}, {"fork", "yes"}},
        {{"app", "api"}, {"title", "x"}, {"head_ref", "evil\x1b]52;c;AAAA\x07"}}}}};
  EXPECT_EQ(apps::previews_text(answer),
            "APP  PR          STATUS  HEAD              COMMIT    URL\n"
            "web  #12 (fork)  done    feature           01234567  https://pr-12.example\n"
            "     #3                                    abc\n"
            "api  #null               evil\xef\xbf\xbd]52;c;AAAA\xef\xbf\xbd\n");
  EXPECT_EQ(apps::previews_text(json{{"previews", "none"}}), "APP  PR  STATUS  HEAD  COMMIT  URL\n");
  EXPECT_EQ(apps::previews_text(json::array()), "APP  PR  STATUS  HEAD  COMMIT  URL\n");

  const json fork = {{"app", "web"},
                     {"number", 12},
                     {"provider", "github"},
                     {"fork", true},
                     {"title", "Fix\x1b[2J\rit"},
                     {"head_ref", "feature"},
                     {"base_ref", "main"},
                     {"stack", "web-pr-12"},
                     {"status", "done"},
                     {"head_sha", "abc"},
                     {"image", "registry:web:pr-12"},
                     {"deployments",
                      {{{"id", 2}, {"status", "done"}, {"by", "webhook"}},
                       {{"id", 1}, {"status", "failed"}, {"by", "alice"}, {"error", "build\nfailed"}}}}};
  EXPECT_EQ(apps::preview_text(fork),
            "preview:     #12 of web (github, from a fork)\n"
            "title:       Fix\xef\xbf\xbd[2J\xef\xbf\xbdit\n"
            "branches:    feature -> main\n"
            "stack:       web-pr-12\n"
            "status:      done\n"
            "commit:      -\n"
            "image:       registry:web:pr-12\n"
            "url:         -\n"
            "  2 done webhook \n"
            "  1 failed alice build\xef\xbf\xbd" "failed\n");
  EXPECT_EQ(apps::preview_text(json("junk")),
            "preview:     #null of  ()\n"
            "title:       \n"
            "branches:     -> \n"
            "stack:       \n"
            "status:      \n"
            "commit:      -\n"
            "image:       -\n"
            "url:         -\n");
}

// A scripted daemon: each call is recorded and answered in turn.
struct Script {
  std::vector<std::pair<std::string, json>> answers;
  std::vector<std::pair<std::string, json>> calls;
  kyv_core::clock::FakeClock clock;
  std::vector<kyv_core::clock::Duration> at;
  apps::Call call() {
    auto start = clock.now();
    return [this, start](const std::string& tool, const json& a, Duration) -> json {
      at.push_back(clock.now() - start);
      calls.emplace_back(tool, a);
      if (calls.size() > answers.size()) throw kyv_core::error::Error::invalid("script ran out");
      const auto& [want, answer] = answers[calls.size() - 1];
      EXPECT_EQ(tool, want);
      if (answer.is_string() && answer.get<std::string>().starts_with("error:")) {
        throw kyv_core::error::Error::invalid(answer.get<std::string>().substr(6));
      }
      return answer;
    };
  }
};

struct Ran {
  int status = 0;
  std::string out, err, error;
};

Ran run(Script& s, const std::vector<std::string>& argv, std::optional<std::string> org = std::nullopt) {
  auto p = parse(argv);
  Ran r;
  if (!p.cmd) {
    ADD_FAILURE() << p.text;
    return r;
  }
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  try {
    r.status = apps::previews(org, *p.cmd, s.call(), s.clock);
  } catch (const kyv_core::error::Error& e) {
    r.status = 1;
    r.error = e.message();
  } catch (const std::exception& e) {
    r.status = -1;
    r.error = e.what();
  }
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

TEST(PreviewFlows, EachSubcommandSendsItsArgumentsAndPrintsItsLines) {
  const json log_done = {{"log", "built\n"}, {"offset", 6}, {"finished", true}, {"status", "done"}};
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::vector<std::pair<std::string, json>> answers;
    std::vector<json> sent;  // the argument objects, in order
    int status;
    std::string out, err, error;
  } cases[] = {
      {"ls of every app",
       {"ls", "--json"},
       {{"preview_list", json::object()}},
       {json{{"org", "acme"}}},
       0,
       "null\n",
       "",
       ""},
      {"ls of one app",
       {"ls", "web"},
       {{"preview_list", {{"previews", json::array()}}}},
       {{{"name", "web"}, {"org", "acme"}}},
       0,
       "APP  PR  STATUS  HEAD  COMMIT  URL\n",
       "",
       ""},
      {"show as JSON is the whole answer",
       {"show", "web", "12", "--json"},
       {{"preview_get", {{"number", 12}}}},
       {{{"name", "web"}, {"number", 12}, {"org", "acme"}}},
       0,
       "{\n  \"number\": 12\n}\n",
       "",
       ""},
      {"logs without a deployment reads the newest, once, even while it runs",
       {"logs", "web", "12"},
       {{"preview_get", {{"deployments", {{{"id", 9}}, {{"id", 8}}}}}},
        {"preview_log", {{"log", "step 1\n"}, {"offset", 7}, {"finished", false}}}},
       {{{"name", "web"}, {"number", 12}, {"org", "acme"}},
        {{"name", "web"}, {"number", 12}, {"deployment", 9}, {"offset", 0}, {"org", "acme"}}},
       0,
       "step 1\n",
       "",
       ""},
      {"logs of a preview without deployments",
       {"logs", "web", "12"},
       {{"preview_get", {{"deployments", json::array()}}}},
       {{{"name", "web"}, {"number", 12}, {"org", "acme"}}},
       1,
       "",
       "",
       "preview #12 has no deployments"},
      {"logs of a deployment whose id is no number",
       {"logs", "web", "12"},
       {{"preview_get", {{"deployments", {{{"id", "9"}}}}}}},
       {{{"name", "web"}, {"number", 12}, {"org", "acme"}}},
       1,
       "",
       "",
       "preview #12 has no deployments"},
      {"logs -f of a failed deployment",
       {"logs", "web", "12", "3", "-f"},
       {{"preview_log", {{"log", "a\n"}, {"offset", 2}, {"finished", false}}},
        {"preview_log", {{"log", 5}}},
        {"preview_log", {{"log", "b\n"}, {"offset", 4}, {"finished", true}, {"status", "failed"}}}},
       {{{"name", "web"}, {"number", 12}, {"deployment", 3}, {"offset", 0}, {"org", "acme"}},
        {{"name", "web"}, {"number", 12}, {"deployment", 3}, {"offset", 2}, {"org", "acme"}},
        {{"name", "web"}, {"number", 12}, {"deployment", 3}, {"offset", 2}, {"org", "acme"}}},
       1,
       "a\nb\n",
       "",
       ""},
      {"logs -f finished with no status",
       {"logs", "web", "12", "3", "-f"},
       {{"preview_log", {{"finished", true}}}},
       {{{"name", "web"}, {"number", 12}, {"deployment", 3}, {"offset", 0}, {"org", "acme"}}},
       1,
       "",
       "",
       ""},
      {"redeploy follows the queued deployment",
       {"redeploy", "web", "12"},
       {{"preview_redeploy", {{"deployment", {{"id", 4}}}}}, {"preview_log", log_done}},
       {{{"name", "web"}, {"number", 12}, {"wait", false}, {"org", "acme"}},
        {{"name", "web"}, {"number", 12}, {"deployment", 4}, {"offset", 0}, {"org", "acme"}}},
       0,
       "built\n",
       "preview #12: deployment 4 queued\n",
       ""},
      {"redeploy -d returns once queued",
       {"redeploy", "web", "12", "-d"},
       {{"preview_redeploy", {{"deployment", "x"}}}},
       {{{"name", "web"}, {"number", 12}, {"wait", false}, {"org", "acme"}}},
       0,
       "",
       "preview #12: deployment 0 queued\n",
       ""},
      {"redeploy keeps its queued line when the log fails",
       {"redeploy", "web", "12"},
       {{"preview_redeploy", {{"deployment", {{"id", 4}}}}}, {"preview_log", "error:app web not found"}},
       {{{"name", "web"}, {"number", 12}, {"wait", false}, {"org", "acme"}},
        {{"name", "web"}, {"number", 12}, {"deployment", 4}, {"offset", 0}, {"org", "acme"}}},
       1,
       "",
       "preview #12: deployment 4 queued\n",
       "app web not found"},
      {"rm waits and names the app as typed",
       {"rm", "Web", "12"},
       {{"preview_delete", {{"removed", true}}}},
       {{{"name", "Web"}, {"number", 12}, {"wait", true}, {"org", "acme"}}},
       0,
       "",
       "preview #12 of Web removed\n",
       ""},
      {"a failed call prints nothing",
       {"show", "web", "12"},
       {{"preview_get", "error:preview of pull request 12 of app web not found"}},
       {{{"name", "web"}, {"number", 12}, {"org", "acme"}}},
       1,
       "",
       "",
       "preview of pull request 12 of app web not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s;
    s.answers = c.answers;
    auto r = run(s, c.argv, "acme");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.error, c.error);
    ASSERT_EQ(s.calls.size(), c.sent.size());
    for (std::size_t i = 0; i < s.calls.size(); ++i) EXPECT_EQ(s.calls[i].second, c.sent[i]) << i;
  }
}

TEST(PreviewFlows, TheFollowerPollsEveryHalfSecondAndOnlyWhenFollowing) {
  using std::chrono::milliseconds;
  Script s;
  s.answers = {{"preview_log", {{"log", "a"}, {"offset", 1}}},
               {"preview_log", {{"log", "b"}, {"offset", 2}}},
               {"preview_log", {{"log", "c\n"}, {"offset", 4}, {"finished", true}, {"status", "done"}}}};
  ::testing::internal::CaptureStdout();
  int status = apps::preview_follow(std::nullopt, "web", 1, 2, true, s.call(), s.clock);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "abc\n");
  EXPECT_EQ(status, 0);
  ASSERT_EQ(s.at.size(), 3u);
  EXPECT_EQ(s.at[0], milliseconds(0));
  EXPECT_EQ(s.at[1], milliseconds(500));
  EXPECT_EQ(s.at[2], milliseconds(1000));
  // Without an org the argument object has none.
  EXPECT_EQ(s.calls[0].second, json({{"name", "web"}, {"number", 1}, {"deployment", 2}, {"offset", 0}}));

  // Already finished: one call, no sleep.
  Script once;
  once.answers = {{"preview_log", {{"log", "all\n"}, {"finished", true}, {"status", "done"}}}};
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(apps::preview_follow(std::nullopt, "web", 1, 2, true, once.call(), once.clock), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "all\n");
  EXPECT_EQ(once.calls.size(), 1u);
  EXPECT_EQ(once.clock.slept(), milliseconds(0));
}

}  // namespace
}  // namespace kyv
