/*
 * Checks which images retention removes and which it must leave. Table tests first cover the
 * choice itself on made-up tags; the rest run Registry against a live docker-registry, with a
 * simulated daemon supplying the registry's address and CA. Those tests push archives, rewrite the
 * push times in the saved index to give the tags definite ages, then run a deletion and compare
 * its log with what the registry and the index still hold. Blob files go only when the registry's
 * own collector runs, which the tests start separately through the fixture.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/registry.h"
#include "kyv_core/registry/retention.h"
#include "registry_fixture.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using kyv_core::org::OrgId;
using kyv_core::registry::keep_tag;
using kyv_core::registry::preview_tag_number;
using kyv_core::registry::Registry;
using kyv_core::registry::select_deletions;
using kyv_core::registry::TagInfo;
using kyv_test::registry::must;
using kyv_test::registry::sh_quote;

// Makes a digest that is easy to tell apart and has the right length. Some callers go past 'f', so
// the result need not be valid hex and suits only code that treats digests as text.
std::string dg(char c) { return "sha256:" + std::string(64, c); }

// A number needs a non-empty suffix after it and must fit 64 bits: 18446744073709551615 is the
// largest value and passes, while 21 nines overflow and give nothing. Leading zeros are accepted,
// so "pr-007-x" gives 7.
TEST(Retention, PreviewTagNumbers) {
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"pr-12-abc", 12},      {"pr-12-", std::nullopt}, {"pr-ab-x", std::nullopt},
      {"pr-" + std::string(21, '9') + "-x", std::nullopt}, {"pr-007-x", 7}, {"pr-", std::nullopt},
      {"pr--x", std::nullopt}, {"v1", std::nullopt}, {"pr-18446744073709551615-x", 18446744073709551615ull},
  };
  for (const auto& [tag, want] : cases) EXPECT_EQ(preview_tag_number(tag), want) << tag;
  // The keep tag takes the first 12 hex digits after "sha256:".
  EXPECT_EQ(keep_tag("sha256:0123456789abcdef" + std::string(48, '0')), "kyv-keep-0123456789ab");
}

TEST(Retention, SelectDeletions) {
  // `want` is a list and not a set, so each case also fixes the order in which digests are given.
  struct Case {
    std::string label;
    std::vector<TagInfo> tags;
    std::size_t keep;
    std::set<std::string> protect;
    std::vector<std::string> want;
  };
  // The main tag is older than all ten previews, yet with keep 1 it must survive: if previews took
  // up places, the one place would go to a preview.
  std::vector<TagInfo> previews = {{"main", dg('a'), 1}};
  std::vector<std::string> preview_digests;
  for (int i = 0; i < 10; ++i) {
    char c = static_cast<char>('b' + i);
    previews.push_back({fmt::format("pr-{}-x", i), dg(c), 50});
    // Equal times: the larger tag first.
    preview_digests.insert(preview_digests.begin(), dg(c));
  }
  // In the first case the times are 30, 20 and 10 and keep is 2, so a and b stay and c's digest
  // goes. In the second, keep 1 saves "new", and "old" names the same digest, so only "mid" goes.
  // Where several digests go they are given newest first: the preview at time 9 comes before the
  // keep tag at time 5.
  const Case cases[] = {
      {"oldest beyond keep", {{"c", dg('3'), 10}, {"a", dg('1'), 30}, {"b", dg('2'), 20}}, 2, {}, {dg('3')}},
      {"a digest of a kept tag stays", {{"new", dg('1'), 30}, {"old", dg('1'), 1}, {"mid", dg('2'), 20}}, 1, {}, {dg('2')}},
      {"special tags do not count", previews, 1, {}, preview_digests},
      {"equal times keep the tags that sort last", {{"a", dg('1'), 0}, {"b", dg('2'), 0}, {"c", dg('3'), 0}}, 1, {},
       {dg('2'), dg('1')}},
      {"protected never chosen", {{"a", dg('1'), 30}, {"b", dg('2'), 1}}, 1, {dg('2')}, {}},
      {"fewer than keep still lose special tags",
       {{"a", dg('1'), 3}, {"kyv-keep-" + dg('9').substr(7, 12), dg('9'), 5}, {"pr-1-x", dg('8'), 9}}, 10, {},
       {dg('8'), dg('9')}},
      {"a keep tag of a protected image stays", {{"kyv-keep-x", dg('9'), 5}, {"a", dg('1'), 3}}, 0, {dg('9')}, {dg('1')}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(select_deletions(c.tags, c.keep, c.protect), c.want);
  }
}

TEST(Retention, ProtectedByReadsPinsAndRollbacks) {
  using kyv_core::registry::DeployedImages;
  // Each entry pairs an organization with the images of one definition. The two acme entries name
  // the same image with different digests, and both digests must survive the merge.
  std::vector<DeployedImages> defs = {
      {OrgId::parse("acme"),
       {{"registry:web", dg('1')},                // pinned at deploy
        {"registry:api@" + dg('2'), dg('9')},     // its own digest wins
        {"registry:bad name", dg('3')},           // does not parse
        {"registry:cache:v1", std::nullopt},      // nothing to protect
        {"docker:nginx", dg('4')}}},              // not ours
      {OrgId::parse("acme"), {{"registry:web", dg('5')}}},  // the rollback target
  };
  // Three of the six references count. Each is written as repository@digest, so the protection
  // holds for that repository alone.
  EXPECT_EQ(kyv_core::registry::protected_by(defs),
            (std::set<std::string>{"acme/api@" + dg('2'), "acme/web@" + dg('1'), "acme/web@" + dg('5')}));
}

// The registry, the simulated daemon and the state directory are made anew for each test, so
// pushes and index edits do not carry over. Only the image archives are shared, and the tests just
// read them.
class RetentionOnDebianRegistry : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    work = new kyv_test::TempDir();
    for (const char* n : {"a", "b", "c"}) {
      // The layers hold random bytes, so the three images get different digests although they are
      // built alike.
      kyv_test::registry::make_umoci_layout(work->path() / n, 1, 20000);
      kyv_test::registry::archive(work->path() / n, work->path() / (std::string(n) + ".tar"));
    }
    kyv_test::registry::make_two_platform_archive(work->path() / "multi", work->path() / "multi.tar");
  }
  static void TearDownTestSuite() {
    delete work;
    work = nullptr;
  }
  void SetUp() override {
    // Must come before Registry::open, which is given only the client and a directory and so has
    // to find the address and CA in this project's settings.
    sim.create_project("kyv-system", {{"user.kyv.registry.addr", reg.addr()}, {"user.kyv.registry.ca", reg.ca()}});
    client.socket = sim.socket();
    r = *Registry::open(client, state.path());
  }
  std::string tar(const char* n) const { return (work->path() / (std::string(n) + ".tar")).string(); }
  // Counts stored blobs by their content files: the registry's storage keeps each blob in a file
  // named "data" under blobs/, while repositories refer to blobs through files with another name.
  std::size_t blob_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(reg.root())) {
      if (e.path().filename() == "data" && e.path().string().find("/blobs/") != std::string::npos) ++n;
    }
    return n;
  }
  // Lists every path below the storage root with its size, sorted because find promises no order.
  // Comparing two listings shows files added, removed or resized.
  std::string tree() const {
    return must(fmt::format("cd {} && find . -printf '%p %s\\n' | sort", sh_quote(reg.root().string())));
  }
  // Uses run_command and not must(), since a failed pull is an expected answer here. With --all
  // each platform image of an index has to be present for the pull to succeed.
  bool pulls(const std::string& ref) const {
    kyv_test::TempDir out;
    auto res = kyv_test::run_command(fmt::format("skopeo copy --all --src-cert-dir {} docker://{}/{} oci:{}:x 2>&1",
                                                 sh_quote(reg.cert_dir().string()), reg.addr(), ref,
                                                 sh_quote((out.path() / "o").string())));
    return res.status == 0;
  }

  static kyv_test::TempDir* work;
  kyv_test::registry::DebianRegistry reg;
  kyv_test::Sim sim;
  kyv_test::TempDir state;
  kyv_core::client::Client client;
  std::shared_ptr<Registry> r;
};
kyv_test::TempDir* RetentionOnDebianRegistry::work = nullptr;

TEST_F(RetentionOnDebianRegistry, DeleteTagsChoosesWholeDigests) {
  const OrgId acme = OrgId::parse("acme");
  std::string a = r->push(acme, "web", "pr-1-aaa", tar("a"), {});
  // One digest now has a tag the filter matches and one it does not. Deleting works on the digest
  // and would take both tags, so the image has to stay.
  r->push(acme, "web", "pr-2-aaa", tar("a"), {});  // shares a with preview 2
  std::string b = r->push(acme, "web", "pr-1-bbb", tar("b"), {});
  std::string c = r->push(acme, "web", "pr-1-ccc", tar("c"), {});
  // A tag without a preview number gives an empty optional, which never equals 1, so ordinary tags
  // do not match.
  auto preview1 = [](const std::string& t) { return preview_tag_number(t) == 1u; };
  // The protected set holds bare digests here, as the repository is given separately; gc takes
  // repository@digest instead.
  auto lines = r->delete_tags(acme, "web", preview1, {c});
  EXPECT_EQ(lines, std::vector<std::string>{b + " (pr-1-bbb)"});
  EXPECT_TRUE(r->remote().resolve("acme/web", "pr-1-aaa"));
  EXPECT_TRUE(r->remote().resolve("acme/web", "pr-1-ccc"));
  EXPECT_FALSE(r->remote().resolve("acme/web", "pr-1-bbb"));
  // The push index must lose the entry as well, and must keep those of the images that stayed.
  EXPECT_FALSE(r->load_index().repos["acme/web"].contains("pr-1-bbb"));
  EXPECT_TRUE(r->load_index().repos["acme/web"].contains("pr-1-aaa"));
  (void)a;
}

TEST_F(RetentionOnDebianRegistry, ADryRunChangesNothing) {
  const OrgId acme = OrgId::parse("acme");
  std::string a = r->push(acme, "web", "v1", tar("a"), {});
  std::string b = r->push(acme, "web", "v2", tar("b"), {});
  auto idx = r->load_index();
  // Both pushes can fall within the same second, so fixed times make v1 the older one. The pair
  // holds the digest first and the push time second.
  idx.repos["acme/web"]["v1"].second = 1;
  idx.repos["acme/web"]["v2"].second = 2;
  r->save_index(idx);
  // Taken after the index was saved and before the run, so a difference later can only come from
  // the run.
  std::string before = tree();
  std::string index_before = r->load_index().dump();
  std::vector<std::string> log;
  // Keep 1 leaves v2 and selects v1. The protected digest was never pushed; naming it must neither
  // fail the run nor create anything.
  auto report = r->gc(1, {"acme/web@" + dg('f')}, true, [&](const std::string& l) { log.push_back(l); });
  EXPECT_TRUE(report.dry_run);
  EXPECT_EQ(report.deleted, std::vector<std::string>{"acme/web@" + a + " (v1)"});
  EXPECT_EQ(report.kept, 1u);
  // A dry run does not start the collector, so there is no output to report.
  EXPECT_EQ(report.collect, "");
  EXPECT_EQ(log, std::vector<std::string>{"would delete acme/web@" + a + " (v1)"});
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(r->load_index().dump(), index_before);
  EXPECT_EQ(report.to_json(), (nlohmann::json{{"deleted", report.deleted}, {"kept", 1}, {"dry_run", true}, {"collect", ""}}));
  (void)b;
}

TEST_F(RetentionOnDebianRegistry, ARunKeepTagsProtectedImagesAndDeletesTheRest) {
  const OrgId acme = OrgId::parse("acme");
  std::string old = r->push(acme, "web", "v1", tar("a"), {});
  std::string multi = r->push(acme, "web", "v2", tar("multi"), {});
  std::string fresh = r->push(acme, "web", "v3", tar("c"), {});
  // An old index nothing protects: it goes with its platform images.
  std::string old_multi = r->push(acme, "old", "v1", tar("multi"), {});
  r->push(acme, "old", "v2", tar("c"), {});
  // Read before the run, because the index manifest can no longer be fetched once it is deleted.
  auto children = kyv_core::registry::oci::parse_index(r->remote().get_manifest("acme/old", old_multi)->second).manifests;
  auto idx = r->load_index();
  // With keep 1 in each repository, v3 stays as the newest in acme/web, v2 stays only because it
  // is protected, and v1 goes. In acme/old v2 stays and the index at v1 goes.
  idx.repos["acme/web"]["v1"].second = 1;
  idx.repos["acme/web"]["v2"].second = 2;
  idx.repos["acme/web"]["v3"].second = 3;
  idx.repos["acme/old"]["v1"].second = 1;
  idx.repos["acme/old"]["v2"].second = 2;
  r->save_index(idx);
  // The same multi-platform archive is in both repositories, but only the copy in acme/web is
  // named, so the one in acme/old may still be deleted.
  std::set<std::string> protect = {"acme/web@" + multi, "acme/web@" + dg('e')};  // the second is gone already
  std::vector<std::string> log;
  // The collection itself runs in the registry container; this registry is
  // the host's, so the run stops at finding no container (the setup tests
  // run the whole collection in one).
  std::string m = kyv_test::message_of([&] { r->gc(1, protect, false, [&](const std::string& l) { log.push_back(l); }); });
  EXPECT_NE(m.find("registry"), std::string::npos) << m;
  // The protected image gets a second tag derived from its digest, so it remains tagged even if v2
  // is later moved.
  EXPECT_EQ(r->remote().resolve("acme/web", keep_tag(multi)), multi);
  EXPECT_FALSE(r->remote().resolve("acme/web", "v1"));
  EXPECT_EQ(r->remote().resolve("acme/web", "v2"), multi);
  EXPECT_EQ(r->remote().resolve("acme/web", "v3"), fresh);
  EXPECT_FALSE(r->load_index().repos["acme/web"].contains("v1"));
  EXPECT_FALSE(r->remote().resolve("acme/old", "v1"));
  for (const auto& child : children) {
    // Platform images have no tags of their own, so the run has to delete them by digest along
    // with their index.
    EXPECT_FALSE(r->remote().get_manifest("acme/old", child.digest));
    EXPECT_TRUE(r->remote().get_manifest("acme/web", child.digest));  // the protected copy's own
  }
  // The order is fixed: acme/old before acme/web, and an index before its platform images. The
  // collecting line is logged before the run stops for want of a container.
  std::vector<std::string> want_log = {"deleting acme/old@" + old_multi + " (v1)"};
  for (const auto& child : children) {
    want_log.push_back("deleting acme/old@" + child.digest + " (a platform image of a deleted index)");
  }
  want_log.push_back("deleting acme/web@" + old + " (v1)");
  want_log.push_back("collecting untagged manifests and unreferenced blobs");
  EXPECT_EQ(log, want_log);

  // A second run writes no keep tags (each resolves already) and deletes nothing.
  reg.mark();
  // It still ends in the missing-container error, so the log is what shows that nothing was
  // written or deleted before it.
  EXPECT_THROW(r->gc(1, protect, false, {}), kyv_core::error::Error);
  for (const auto& q : reg.requests()) {
    EXPECT_FALSE(q.starts_with("PUT ")) << q;
    EXPECT_FALSE(q.starts_with("DELETE ")) << q;
  }

  // The collector the container runs, without --delete-untagged: the
  // deleted image's blobs go, the protected index pulls whole.
  std::size_t blobs_before = blob_files();
  auto collected = reg.garbage_collect(false);
  ASSERT_EQ(collected.status, 0) << collected.out;
  EXPECT_LT(blob_files(), blobs_before);
  EXPECT_TRUE(pulls("acme/web:v2"));
  EXPECT_TRUE(pulls("acme/web:v3"));
}

TEST_F(RetentionOnDebianRegistry, DeleteUntaggedWouldDestroyAnIndexInUse) {
  // Why the collection runs without --delete-untagged: the children of an
  // index are stored untagged, and that switch deletes them.
  std::string multi = r->push(OrgId::parse("acme"), "multi", "t", tar("multi"), {});
  auto index = kyv_core::registry::oci::parse_index(r->remote().get_manifest("acme/multi", multi)->second);
  const std::string child = index.manifests[0].digest;
  // Shows that the platform image is there at the start, so its absence at the end can be put down
  // to the collector.
  ASSERT_TRUE(r->remote().get_manifest("acme/multi", child));
  // First without the switch, as the control: the same data must come through this collection
  // whole.
  ASSERT_EQ(reg.garbage_collect(false).status, 0);
  EXPECT_TRUE(r->remote().get_manifest("acme/multi", child));
  EXPECT_TRUE(pulls("acme/multi:t"));
  ASSERT_EQ(reg.garbage_collect(true).status, 0);
  EXPECT_FALSE(r->remote().get_manifest("acme/multi", child));
  // The tag still has its index, but one of the images it names is gone, so a pull of all
  // platforms fails.
  EXPECT_FALSE(pulls("acme/multi:t"));
}

}  // namespace
