/*
 * Tests the removal of instances whose labelled host path no longer exists. path_is_gone decides
 * from a failed look at the path, and an answer that leaves doubt counts as still there, since the
 * result leads to deletion. prune_missing_path lists the instances, reads the path from the label
 * the caller names, reports each match through the progress callback and, unless it is a dry run,
 * force-deletes it. The fixture seeds one instance per kind of path, and two of them qualify.
 */
#include "kyv_core/sandbox/prune.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/paths.h"
#include "support/sim.h"

namespace kyv_core::sandbox {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(PathIsGone, OnlyMissingPathsAreGone) {
  kyv_test::TempDir dir;
  fs::path base = dir.path();
  std::ofstream(base / "file") << "x";
  fs::create_directory(base / "here");
  // Two links that point at each other never resolve, so a look at either fails without showing
  // whether anything is missing.
  fs::create_symlink(base / "loop-b", base / "loop-a");
  fs::create_symlink(base / "loop-a", base / "loop-b");
  fs::create_symlink(base / "nowhere", base / "dangling");

  EXPECT_TRUE(path_is_gone((base / "missing").string()));
  EXPECT_TRUE(path_is_gone((base / "file/sub").string()));   // ENOTDIR
  EXPECT_TRUE(path_is_gone((base / "dangling").string()));   // the link's target is gone
  EXPECT_FALSE(path_is_gone((base / "here").string()));
  EXPECT_FALSE(path_is_gone((base / "loop-a").string()));    // ELOOP: cannot be examined
  // The single component of 5000 characters is over the system's name limit, so the look fails for
  // a reason other than absence.
  EXPECT_FALSE(path_is_gone("/" + std::string(5000, 'x')));  // ENAMETOOLONG
}

TEST(PathIsGone, PathThatCannotBeExaminedIsNotGone) {
  kyv_test::TempDir dir;
  fs::path locked = dir.path() / "locked";
  fs::create_directory(locked);
  // The project exists, but its parent has mode 0700, so another user cannot search it. The outer
  // directory is opened up so that the refusal comes from the locked one.
  fs::create_directory(locked / "project");
  ::chmod(locked.c_str(), 0700);
  ::chmod(dir.path().c_str(), 0755);
  // Root is never refused, so the look runs as an unprivileged user.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child reports by exit code: 0 for not gone, 1 for gone, 3 if privileges could not be
  // dropped and 4 if the look was not refused. It leaves through _exit so that the parent's test
  // state and temporary directory are not torn down twice.
  if (pid == 0) {
    // The group ids must change first, because after giving up root the process may no longer
    // change them.
    if (::geteuid() == 0 && (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
      ::_exit(3);
    }
    struct stat st{};
    if (::stat((locked / "project").c_str(), &st) == 0 || errno != EACCES) ::_exit(4);  // no EACCES to test
    ::_exit(path_is_gone((locked / "project").string()) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Run as an ordinary user, the child owns the directory and is not refused, so the test is
  // skipped instead of passing without proof.
  if (WEXITSTATUS(status) == 3 || WEXITSTATUS(status) == 4) GTEST_SKIP() << "cannot provoke EACCES here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a path refused with EACCES counted as gone";
}

class Prune : public ::testing::Test {
 protected:
  void SetUp() override {
    client.socket = sim.socket();
    base = fs::canonical(dir.path());
    fs::create_directory(base / "kept");
    std::ofstream(base / "file") << "x";
    fs::create_symlink(base / "loop-b", base / "loop-a");
    fs::create_symlink(base / "loop-a", base / "loop-b");
    // a-gone and e-notdir are the two to be pruned. The others have a relative path, a path that
    // exists, one that cannot be examined, an empty one, no label, or a gone path under a
    // different label.
    add("a-gone", (base / "gone").string(), "Running");
    add("b-relative", "gone");
    add("c-kept", (base / "kept").string());
    add("d-loop", (base / "loop-a").string());
    add("e-notdir", (base / "file/sub").string());
    add("f-empty", "");
    sim.add_instance("g-nolabel");
    sim.add_instance("h-other", "default", "Stopped", "container",
                     json{{"config", {{"user.other", (base / "gone").string()}}}});
  }
  // The path goes into the config key user.src, which the tests select by passing "src".
  void add(const std::string& name, const std::string& path, const std::string& status = "Stopped") {
    sim.add_instance(name, "default", status, "container", json{{"config", {{"user.src", path}}}});
  }
  // Sorted, so that comparisons do not depend on the order in which the server lists instances.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& i : sim.get("/1.0/instances?recursion=1")) out.push_back(i["name"]);
    std::sort(out.begin(), out.end());
    return out;
  }

  kyv_test::Sim sim;
  client::Client client;
  kyv_test::TempDir dir;
  fs::path base;
  std::vector<std::string> lines;
  // Copies the text of each line, because a string_view need not stay valid after the callback
  // returns.
  Progress progress = [this](std::string_view l) { lines.emplace_back(l); };
};

TEST_F(Prune, DryRunListsAndDeletesNothing) {
  auto before = names();
  auto items = prune_missing_path(client, "src", true, progress);
  EXPECT_EQ(items, (std::vector<PruneItem>{{"a-gone", (base / "gone").string(), false},
                                           {"e-notdir", (base / "file/sub").string(), false}}));
  EXPECT_EQ(lines, (std::vector<std::string>{"would delete a-gone  (src=" + (base / "gone").string() + " is gone)",
                                             "would delete e-notdir  (src=" + (base / "file/sub").string() +
                                                 " is gone)"}));
  EXPECT_EQ(names(), before);
  EXPECT_TRUE(sim.requests("DELETE").empty());
  EXPECT_TRUE(sim.requests("PUT").empty());
  // The members come out as name, path, deleted. A plain json object would sort them and put
  // deleted first.
  EXPECT_EQ(items[0].serialize().dump(), R"({"name":"a-gone","path":")" + (base / "gone").string() +
                                             R"(","deleted":false})");
}

TEST_F(Prune, RealRunStopsAndDeletesOnlyTheGone) {
  auto items = prune_missing_path(client, "src", false, progress);
  // An assertion rather than an expectation, since the next lines index into the list.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].deleted && items[1].deleted);
  EXPECT_EQ(lines[0], "deleting a-gone  (src=" + (base / "gone").string() + " is gone)");
  EXPECT_EQ(names(), (std::vector<std::string>{"b-relative", "c-kept", "d-loop", "f-empty", "g-nolabel", "h-other"}));
  // The running one was stopped with force first.
  auto stops = sim.requests("PUT", "/1.0/instances/a-gone/state");
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(json::parse(stops[0]["body"].get<std::string>()),
            (json{{"action", "stop"}, {"force", true}, {"timeout", 5}}));
  // It was stopped already, so the forced delete had no need to send a stop.
  EXPECT_TRUE(sim.requests("PUT", "/1.0/instances/e-notdir/state").empty());

  // A second run finds no candidates left, so pruning can be repeated without an error.
  EXPECT_TRUE(prune_missing_path(client, "src", false, progress).empty());
}

TEST_F(Prune, ListingAndDeleteFailuresEndThePrune) {
  // Only the second candidate's delete fails, which shows that work done on the first is not
  // undone.
  sim.add_fault(json{{"kind", "error"}, {"method", "DELETE"}, {"path", "/1.0/instances/e-notdir"}, {"status", 500},
                     {"message", "boom"}});
  // The forced delete retries for a minute, which the fake clock lets pass without real waiting.
  clock::FakeClock fake;
  auto e = kyv_test::error_of([&] { prune_missing_path(client, "src", false, progress, fake); });
  EXPECT_EQ(e.kind(), error::Kind::Api);
  auto left = names();
  EXPECT_EQ(std::count(left.begin(), left.end(), "a-gone"), 0);  // deleted before the failure, stays deleted
  EXPECT_EQ(std::count(left.begin(), left.end(), "e-notdir"), 1);
  EXPECT_GT(sim.requests("DELETE", "/1.0/instances/e-notdir").size(), 1u);  // retried for a minute of fake time

  sim.clear_faults();
  // If the instances cannot be listed there is nothing to judge, so even a dry run throws instead
  // of returning an empty list.
  sim.add_fault(json{{"kind", "error"}, {"path", "/1.0/instances"}, {"status", 500}, {"message", "boom"}});
  EXPECT_EQ(kyv_test::error_of([&] { prune_missing_path(client, "src", true, progress); }).kind(), error::Kind::Api);
}

}  // namespace
}  // namespace kyv_core::sandbox
