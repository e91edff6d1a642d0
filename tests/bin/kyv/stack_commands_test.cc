// kyv stack as a user runs it: the real binary in a project directory,
// against kyv serve on the simulator, over its socket and over KYV_URL.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/org.h"
#include "kyv_daemon/serve_support.h"
#include "kyv_server/auth/store.h"
#include "support/paths.h"

namespace {

namespace fs = std::filesystem;
using daemon_test::Serve;
using daemon_test::shell_quote;
using kyv_test::KyvRun;
using nlohmann::json;

const char* const kShop =
    "name: shop\n"
    "services:\n"
    "  web:\n"
    "    image: base\n"
    "    command: [\"sleep\", \"infinity\"]\n"
    "    environment:\n"
    "      PORT: ${PORT}\n"
    "      GREETING: ${GREETING:-hello}\n"
    "    secrets: [cert, api]\n"
    "  db:\n"
    "    image: base\n"
    "    command: [\"sleep\", \"infinity\"]\n"
    "secrets:\n"
    "  cert:\n"
    "    file: ./cert.pem\n"
    "  api:\n"
    "    environment: API_KEY\n";

class StackCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    sim_.add_image({"base"});
    {
      auto store = kyv_server::auth::AuthStore::open_with(serve_.state() / "kyv.db", {});
      auto org = kyv_core::org::OrgId::default_org();
      store->ensure_org(org);
      auto member = store->create_user("member@example.com", "member", std::nullopt, false);
      store->set_member(org, member.id, kyv_server::auth::Role::Member);
      member_token_ = store->create_api_token_scoped(member.id, org, "m", std::nullopt, {}).secret;
      ci_token_ = store->create_api_token_scoped(member.id, org, "ci", std::nullopt, {"tool:stack_deploy"}).secret;
    }
    fs::create_directories(serve_.state() / "dns");
    ASSERT_TRUE(serve_.start()) << serve_.err();
    project("kyv.yaml", kShop);
    project(".env", "PORT=8080\n");
    project("cert.pem", "CERT-1");
  }

  void project(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir_.path() / name, std::ios::binary) << bytes;
  }
  std::string env() const {
    return "env -u KYV_ORG -u KYV_URL -u KYV_TOKEN API_KEY=key-1 INCUS_SOCKET=" + shell_quote(sim_.socket().string()) +
           " KYV_SERVE_SOCKET=" + shell_quote(serve_.socket().string());
  }
  // Over the daemon's listener instead of its socket.
  std::string url_env(const std::string& token) const {
    return "env -u KYV_ORG API_KEY=key-1 KYV_SERVE_SOCKET=" + shell_quote((dir_.path() / "none.sock").string()) +
           fmt::format(" KYV_URL=http://127.0.0.1:{} KYV_TOKEN={}", serve_.port(), token);
  }
  // kyv in the project directory, standard input from the bytes.
  KyvRun kyv(const std::string& args, const std::string& input = "", const std::string& env_text = "") {
    auto in = dir_.path() / ("in" + std::to_string(n_++));
    std::ofstream(in, std::ios::binary) << input;
    return kyv_test::run_kyv("cd " + shell_quote(dir_.path().string()) + " && " + (env_text.empty() ? env() : env_text),
                             args + " <" + shell_quote(in.string()));
  }
  // What python3-yaml reads of a command's output: the script's output.
  std::string yaml(const std::string& args, const std::string& script) {
    auto r = kyv(args);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.err;
    auto file = dir_.path() / ("yaml" + std::to_string(n_++));
    std::ofstream(file, std::ios::binary) << r.out;
    auto py = kyv_test::run_command(kyv_test::python().string() + " -c " + shell_quote("import sys, yaml; " + script) +
                                    " <" + shell_quote(file.string()) + " 2>&1");
    EXPECT_EQ(py.status, 0) << py.out << "\n" << r.out;
    return py.out;
  }
  // The calls of the tool that ended (a change also leaves its "started" row).
  int audit_count(const std::string& action) const {
    return std::atoi(
        serve_.sql(fmt::format("SELECT count(*) FROM audit WHERE action = '{}' AND outcome != 'started'", action))
            .c_str());
  }

  kyv_test::Sim sim_;
  Serve serve_{sim_};
  kyv_test::TempDir dir_;
  std::string member_token_, ci_token_;
  int n_ = 0;
};

TEST_F(StackCommands, DeployFromTheProjectDirectoryThenWithTheDaemonsEnvironment) {
  auto first = kyv("stack deploy --timeout 3m");
  ASSERT_EQ(first.status, 0) << first.err << first.out;
  EXPECT_NE(first.err.find("stack shop: project shop, environment production\n"), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("web: create (rev "), std::string::npos) << first.err;
  EXPECT_NE(first.err.find("db: create (rev "), std::string::npos) << first.err;
  EXPECT_TRUE(first.out.starts_with("SERVICE  STATE")) << first.out;
  EXPECT_NE(first.out.find("converged"), std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("kyv:"), std::string::npos) << "notes belong on stderr";

  // The stack as the daemon runs it, read back as YAML.
  EXPECT_EQ(yaml("stack config shop",
                 "d = yaml.safe_load(sys.stdin); print(sorted(d['services']), d['services']['web']['environment']['PORT'])"),
            "['db', 'web'] 8080\n");

  // Values stored on the daemon: the next deploy sends the file as it is
  // and the daemon's PORT wins over the shell's.
  project("stack.env", "PORT=9090\nGREETING=hi\n");
  auto set = kyv("stack env-set shop stack.env");
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(kyv("stack env shop").out, "PORT=9090\nGREETING=hi\n");
  auto again = kyv("stack deploy --timeout 3m", "", env() + " PORT=7070");
  ASSERT_EQ(again.status, 0) << again.err << again.out;
  std::string resolved = yaml("stack config shop", "print(yaml.safe_load(sys.stdin)['services']['web']['environment'])");
  EXPECT_NE(resolved.find("'PORT': '9090'"), std::string::npos) << resolved;
  EXPECT_NE(resolved.find("'GREETING': 'hi'"), std::string::npos) << resolved;

  // Listing: the ORG column unless --org names the only org there is.
  auto ls = kyv("stack ls");
  ASSERT_EQ(ls.status, 0) << ls.err;
  EXPECT_TRUE(ls.out.starts_with("ORG      NAME  SERVICES  CONVERGED  DEPLOYED BY\ndefault  shop  2         true"))
      << ls.out;
  auto in_org = kyv("--org default stack ls");
  EXPECT_TRUE(in_org.out.starts_with("NAME  SERVICES  CONVERGED  DEPLOYED BY\nshop  2")) << in_org.out;
  auto ls_json = kyv("stack ls --json");
  EXPECT_EQ(json::parse(ls_json.out)[0]["name"], "shop");

  auto ps = kyv("stack ps shop");
  ASSERT_EQ(ps.status, 0) << ps.err;
  EXPECT_NE(ps.out.find("shop-web-1"), std::string::npos) << ps.out;
  EXPECT_EQ(kyv("stack status shop").out, ps.out);
  EXPECT_EQ(json::parse(kyv("stack ps shop --json").out)["name"], "shop");

  auto logs = kyv("stack logs shop web --tail 5");
  EXPECT_EQ(logs.status, 0) << logs.err;

  // A read of the environment the daemon refuses is no "no environment":
  // the deploy stops there, before anything is sent.
  int deploys = audit_count("stack_deploy");
  auto ci = kyv("stack deploy", "", url_env(ci_token_));
  EXPECT_EQ(ci.status, 1);
  EXPECT_TRUE(ci.err.starts_with("kyv: ")) << ci.err;
  EXPECT_NE(ci.err.find("stack_env_get"), std::string::npos) << ci.err;
  EXPECT_EQ(audit_count("stack_deploy"), deploys);

  // A member's token over the URL deploys (without this machine's paths;
  // the daemon takes no `file:` secret from a remote caller, so this file
  // has none).
  project("remote.yaml",
          "services:\n  web:\n    image: base\n    command: [\"sleep\", \"infinity\"]\n    secrets: [api]\n"
          "secrets:\n  api:\n    environment: API_KEY\n");
  auto remote = kyv("-f remote.yaml stack deploy blog --timeout 3m", "", url_env(member_token_));
  EXPECT_EQ(remote.status, 0) << remote.err << remote.out;
  EXPECT_EQ(audit_count("stack_deploy"), deploys + 1);
  auto remote_ps = kyv("stack ps blog", "", url_env(member_token_));
  EXPECT_EQ(remote_ps.status, 0) << remote_ps.err;
  EXPECT_EQ(remote_ps.out, kyv("stack ps blog").out);
  EXPECT_NE(remote_ps.out.find("converged"), std::string::npos) << remote_ps.out;
  EXPECT_EQ(kyv("stack rm blog", "", url_env(member_token_)).status, 0);

  auto rm = kyv("stack rm shop --volumes");
  EXPECT_EQ(rm.status, 0) << rm.err;
  EXPECT_EQ(kyv("stack ls --json").out, "[]\n");
}

TEST_F(StackCommands, AServiceThatNeverComesUpExitsOne) {
  project("kyv.yaml",
          "services:\n"
          "  bad:\n"
          "    image: base\n"
          "    command: [\"sh\", \"-c\", \"echo broken-start; exit 1\"]\n");
  auto r = kyv("stack deploy shop --timeout 20s");
  EXPECT_EQ(r.status, 1) << r.err << r.out;
  EXPECT_EQ(r.err.find("kyv: "), std::string::npos) << "no error line for a rollout that did not converge\n" << r.err;
  EXPECT_NE(r.out.find("bad "), std::string::npos) << r.out;
  // The controller keeps the failed replica's output once it has deleted
  // it; the status then names the command that shows it.
  KyvRun ps;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
       std::chrono::steady_clock::now() < until;) {
    ps = kyv("stack ps shop");
    if (ps.err.find("--failed") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(ps.status, 0) << "ps reports, it does not judge";
  EXPECT_NE(ps.err.find("bad: the last replica that failed to come up, "), std::string::npos) << ps.err;
  EXPECT_NE(ps.err.find("kyv stack logs shop bad --failed\n"), std::string::npos) << ps.err;
  auto failed = kyv("stack logs shop bad --failed");
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_NE(failed.err.find("failed to come up"), std::string::npos) << failed.err;
  EXPECT_NE(failed.out.find("broken-start"), std::string::npos) << failed.out << failed.err;

  // Detached: accepted is enough.
  auto detached = kyv("stack deploy shop -d");
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_EQ(detached.out, "");
}

TEST_F(StackCommands, LocalRefusalsMakeNoCall) {
  ASSERT_EQ(kyv("stack deploy --timeout 3m").status, 0);
  int scales = audit_count("stack_scale");
  int env_sets = audit_count("stack_env_set");
  int deploys = audit_count("stack_deploy");
  struct Case {
    std::string args, input, err;
  } cases[] = {
      {"stack scale shop web=2 db=x", "", "kyv: \"db=x\": replicas must be a number\n"},
      {"stack scale shop web", "", "kyv: \"web\": expected SERVICE=REPLICAS\n"},
      {"stack deploy --timeout soon", "", ""},
      {"stack deploy --timeout 9000000000000s", "", "kyv: --timeout 9000000000000s: too long\n"},
      {"stack env-set shop", std::string((4 << 20) + 1, 'x'),
       "kyv: stdin: larger than 4 MiB, more than kyv serve takes in one request\n"},
      {"stack env-set shop /nonexistent/env", "", "kyv: /nonexistent/env: No such file or directory\n"},
      {"stack exec shop web -i -- cat", std::string(2 << 20, 'x'),
       "kyv: stdin: more than 1 MiB, the most the daemon feeds a command\n"},
  };
  sim_.clear_log();
  for (const auto& c : cases) {
    auto r = kyv(c.args, c.input);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.err;
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << c.args;
    }
  }
  EXPECT_EQ(audit_count("stack_scale"), scales);
  EXPECT_EQ(audit_count("stack_env_set"), env_sets);
  EXPECT_EQ(audit_count("stack_deploy"), deploys);
  // The controller's own health checks exec too; the refused command never ran.
  for (const auto& req : sim_.log()) {
    if (req["path"].get<std::string>().find("/exec") == std::string::npos) continue;
    EXPECT_EQ(req["body"].get<std::string>().find("[\"cat\"]"), std::string::npos) << req.dump();
  }

  // Usage errors exit 2 before anything runs.
  EXPECT_EQ(kyv("stack deploy --env prod").status, 2);
  EXPECT_EQ(kyv("stack exec shop web ls").status, 2);

  // No daemon at all: the hint to start one.
  auto none = kyv("stack ls", "",
                  "env -u KYV_URL -u KYV_TOKEN KYV_SERVE_SOCKET=" + shell_quote((dir_.path() / "none.sock").string()));
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("start it with `kyv serve`"), std::string::npos) << none.err;
}

TEST_F(StackCommands, ScaleRedeployRollbackAndHistory) {
  ASSERT_EQ(kyv("stack deploy --timeout 3m").status, 0);
  project(".env", "PORT=8181\n");
  ASSERT_EQ(kyv("stack deploy --timeout 3m").status, 0);

  auto history = kyv("stack deployments shop");
  ASSERT_EQ(history.status, 0) << history.err;
  EXPECT_TRUE(history.out.starts_with("ID  ACTION")) << history.out;
  // CREATED reads as a time, not the stored seconds.
  EXPECT_TRUE(std::regex_search(history.out, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\dZ\n)"))) << history.out;
  auto list = json::parse(kyv("stack deployments shop --json").out);
  ASSERT_GE(list.size(), 2u) << list.dump();
  std::uint64_t first_id = list.back()["id"];

  // A rollback, a scale and a redeploy each return once their rollout has
  // settled, as a deploy does: what follows sees the change in place.
  auto back = kyv(fmt::format("stack rollback shop --to {}", first_id));
  EXPECT_EQ(back.status, 0) << back.err;
  EXPECT_TRUE(back.out.starts_with("SERVICE  STATE")) << back.out;
  EXPECT_TRUE(std::regex_search(back.err, std::regex(R"(deployment \d+: done\n)"))) << back.err;
  EXPECT_EQ(kyv("stack exec shop web -- printenv PORT").out, "8080\n");

  EXPECT_EQ(kyv("stack redeploy shop db").status, 0);

  auto scaled = kyv("stack scale shop web=3");
  EXPECT_EQ(scaled.status, 0) << scaled.err;
  EXPECT_EQ(std::count(scaled.out.begin(), scaled.out.end(), '\n'), 5) << "a header, db and web's three\n"
                                                                         << scaled.out;
  auto third = kyv("stack exec shop web --replica 3 -- true");
  EXPECT_EQ(third.status, 0) << third.err;

  // Detached, a change returns at once; a second change of the same
  // service meanwhile is refused, not interleaved with the first.
  auto detached = kyv("stack redeploy shop web -d");
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_EQ(detached.out, "");
  auto second = kyv("stack scale shop web=2");
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.err.starts_with("kyv: stack shop is still rolling out its last change (web: ")) << second.err;
  auto settled = [&] {
    for (auto until = std::chrono::steady_clock::now() + std::chrono::minutes(3);
         std::chrono::steady_clock::now() < until;) {
      auto ps = json::parse(kyv("stack ps shop --json").out, nullptr, false);
      bool rest = ps.is_object() && ps.contains("services");
      if (rest) {
        for (const auto& sv : ps["services"]) rest = rest && sv["state"] == "converged" && !sv.contains("rollout");
      }
      if (rest) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    return false;
  };
  ASSERT_TRUE(settled());
  scaled = kyv("stack scale shop web=2");
  EXPECT_EQ(scaled.status, 0) << scaled.err;
  int scales = audit_count("stack_scale");
  auto typo = kyv("stack scale shop web=3 db=x");
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(audit_count("stack_scale"), scales) << "a typo changed nothing";

  project("stack.env", "PORT=9191\n");
  auto set = kyv("stack env-set shop stack.env --deploy");
  EXPECT_EQ(set.status, 0) << set.err;
  EXPECT_NE(set.err.find(": kyv stack deployments shop\n"), std::string::npos) << set.err;
}

TEST_F(StackCommands, ExecRelaysOutputAndStatus) {
  ASSERT_EQ(kyv("stack deploy --timeout 3m").status, 0);
  project("stack.env", "PORT=9090\n");
  ASSERT_EQ(kyv("stack env-set shop stack.env").status, 0);
  ASSERT_EQ(kyv("stack deploy --timeout 3m", "", env() + " PORT=7070").status, 0);
  auto env_out = kyv("stack exec shop web -- printenv PORT");
  EXPECT_EQ(env_out.status, 0) << env_out.err;
  EXPECT_EQ(env_out.out, "9090\n");

  EXPECT_EQ(kyv("stack exec shop web -- sh -c 'exit 3'").status, 3);
  EXPECT_EQ(kyv("stack exec shop web --timeout 1s -- sleep 5").status, 124);
  auto piped = kyv("stack exec shop web -- cat", "left unread\n");
  EXPECT_EQ(piped.err, "kyv: stdin is not forwarded without -i (pass -i to feed it, -n to drop it quietly)\n");
  auto fed = kyv("stack exec shop web -i -- cat", "fed\n");
  EXPECT_EQ(fed.out, "fed\n");
  EXPECT_EQ(kyv("stack exec shop web -n -- cat", "x").err, "");
}

}  // namespace
