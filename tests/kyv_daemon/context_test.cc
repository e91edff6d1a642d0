// The daemon context's own operations.
#include "kyv_daemon/context.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "support/errors.h"
#include "support/paths.h"
#include "support/sim.h"
#include "kyv_core/org/names.h"

namespace {

using namespace kyv_daemon::daemon;
namespace fs = std::filesystem;

TEST(Context, FilesDirsArePrivateAndOnePlainName) {
  kyv_test::TempDir dir;
  Daemon d;
  d.state_dir = dir.path() / "state";
  fs::create_directory(d.state_dir);
  ::umask(022);
  fs::path a = d.files_dir("_sandboxes");
  EXPECT_EQ(a, d.state_dir / "files" / "_sandboxes");
  EXPECT_EQ(d.files_dir("_sandboxes"), a);
  for (const auto& p : {d.state_dir / "files", a}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  for (const char* bad : {"", ".", "..", "a/b", "/etc", "../up"}) {
    EXPECT_EQ(kyv_test::error_of([&] { d.files_dir(bad); }).kind(), kyv_core::error::Kind::Invalid) << bad;
  }
  EXPECT_FALSE(fs::exists(dir.path() / "etc"));
  // A file squatting on the name is not a directory to hand out.
  std::ofstream(d.state_dir / "files" / "squat") << "x";
  EXPECT_EQ(kyv_test::error_of([&] { d.files_dir("squat"); }).kind(), kyv_core::error::Kind::Invalid);
}

TEST(Context, ReachableInstancesByCaller) {
  kyv_core::sandbox::SandboxInfo by_hand, stack, owned;
  stack.config["user.kyv.stack"] = "web";
  owned.config["user.kyv.owner"] = "";
  auto p = std::make_shared<const kyv_server::auth::Principal>(kyv_server::auth::Principal::agent("bot", {}));
  kyv_server::server::http::SocketAddr addr;
  const Caller local{Caller::Local{}}, member{Caller::Principal{p}}, anonymous{Caller::Unauthenticated{addr}},
      edge{Caller::Access{{"sub", "e@example.com", std::nullopt}}};
  struct Case {
    const Caller* caller;
    const kyv_core::sandbox::SandboxInfo* info;
    bool any_instance;
    bool reachable;
  };
  const std::vector<Case> cases = {
      {&local, &by_hand, false, true},      {&member, &by_hand, false, true},
      {&anonymous, &by_hand, false, false}, {&edge, &by_hand, false, false},
      {&anonymous, &by_hand, true, true},   {&anonymous, &stack, false, true},
      {&edge, &owned, false, true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Daemon d;
    d.policy.any_instance = cases[i].any_instance;
    EXPECT_EQ(d.reachable(*cases[i].caller, *cases[i].info), cases[i].reachable) << i;
  }
}

TEST(Context, AnInvalidOrgFailsBeforeIncusdIsAsked) {
  Daemon d;
  d.client.socket = "/nonexistent/incusd.sock";
  auto e = kyv_test::error_of([&] { d.oc("Not An Org"); });
  EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid) << e.message();
}

TEST(Context, AnInstanceOutOfReachReadsLikeAMissingOne) {
  kyv_test::Sim sim;
  Daemon d;
  d.client.socket = sim.socket();
  kyv_core::org::names::ensure_default(d.client, [](const std::string&) {});
  sim.add_instance("byhand", "kyv-default", "Running");
  auto p = std::make_shared<const kyv_server::auth::Principal>(kyv_server::auth::Principal::agent("bot", {}));
  const Caller member{Caller::Principal{p}};
  kyv_server::server::http::SocketAddr addr;
  const Caller anonymous{Caller::Unauthenticated{addr}};

  auto c = d.oc(std::nullopt);
  EXPECT_EQ(c.project, d.oc("default").project);
  EXPECT_EQ(d.reach(member, c, "byhand").second.name, "byhand");
  auto hidden = kyv_test::error_of([&] { d.reach(anonymous, c, "byhand"); });
  auto missing = kyv_test::error_of([&] { d.reach(member, c, "nothere"); });
  EXPECT_TRUE(hidden.is_not_found());
  EXPECT_EQ(hidden.message(), "sandbox byhand not found");
  EXPECT_TRUE(missing.is_not_found()) << missing.message();
  d.policy.any_instance = true;
  EXPECT_EQ(d.reach(anonymous, c, "byhand").second.name, "byhand");

  EXPECT_TRUE(kyv_test::error_of([&] { d.oc("acme"); }).is_not_found());
}

}  // namespace
