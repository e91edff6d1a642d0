/*
 * Tests the Registry service from its setup to its lasting state: pushing, listing and resolving
 * images, the push index file, the shared instance, and the wait for a registry to answer. The
 * registry itself keeps no push times, so the service records them in an index file in its state
 * directory and joins them with the live tags when it lists. Some tests therefore write to the
 * registry behind the service's back to make the two disagree. The waiting tests use a fake clock,
 * so a minute's wait takes no real minute.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/registry.h"
#include "kyv_core/registry/retention.h"
#include "kyv_core/registry/tls.h"
#include "support/local_server.h"
#include "support/test_tls.h"
#include "registry_fixture.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace {

using kyv_core::org::OrgId;
using kyv_core::registry::ImageRef;
using kyv_core::registry::PushIndex;
using kyv_core::registry::Registry;
using kyv_test::registry::must;
using kyv_test::registry::sh_quote;
using nlohmann::json;

// Returns the exact bytes, which the checks for a stable index file rely on; a missing file reads
// as empty.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Each test has its own registry, daemon and state directory, and so begins with no pushes and no
// index file. The two archives are built once for the suite.
class RegistryService : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    work = new kyv_test::TempDir();
    kyv_test::registry::make_umoci_layout(work->path() / "a", 1, 5000);
    kyv_test::registry::archive(work->path() / "a", work->path() / "a.tar");
    kyv_test::registry::make_umoci_layout(work->path() / "b", 1, 5000);
    kyv_test::registry::archive(work->path() / "b", work->path() / "b.tar");
  }
  static void TearDownTestSuite() {
    delete work;
    work = nullptr;
  }
  void SetUp() override {
    sim.create_project("kyv-system", {{"user.kyv.registry.addr", reg.addr()}, {"user.kyv.registry.ca", reg.ca()}});
    client.socket = sim.socket();
    // The client works in another project than the one that holds the registry's settings, so
    // opening must not depend on the client's own project.
    client.project = "kyv-acme";
    auto opened = Registry::open(client, state.path());
    // A fatal failure here ends SetUp before the empty result is dereferenced, and the test body
    // is then skipped.
    ASSERT_TRUE(opened);
    r = *opened;
  }
  std::filesystem::path index_path() const { return state.path() / "registry" / "pushes.json"; }
  // Writes straight to the registry, so the tag changes while the push index stays as it was.
  void skopeo_push(const std::string& archive, const std::string& ref) {
    must(fmt::format("skopeo copy --dest-cert-dir {} oci-archive:{} docker://{}/{}", sh_quote(reg.cert_dir().string()),
                     sh_quote(archive), reg.addr(), ref));
  }

  static kyv_test::TempDir* work;
  kyv_test::registry::DebianRegistry reg;
  kyv_test::Sim sim;
  kyv_test::TempDir state;
  kyv_core::client::Client client;
  std::shared_ptr<Registry> r;
};
kyv_test::TempDir* RegistryService::work = nullptr;

TEST_F(RegistryService, PushesListAndResolve) {
  const OrgId acme = OrgId::parse("acme");
  EXPECT_EQ(r->status_json(), (json{{"addr", reg.addr()}, {"url", "https://" + reg.addr()}}));
  // The archive path does not exist, yet the error is about the name: names are checked before the
  // archive is opened.
  EXPECT_EQ(kyv_test::message_of([&] { r->push(acme, "Web", "t", "/nonexistent", {}); }),
            "app name \"Web\": [a-z0-9][a-z0-9._-]*");
  EXPECT_EQ(kyv_test::message_of([&] { r->push(acme, "web", ".t", "/nonexistent", {}); }),
            "tag \".t\": [A-Za-z0-9_][A-Za-z0-9_.-]*");

  std::string a = r->push(acme, "web", "v1", work->path() / "a.tar", {});
  std::string b = r->push(acme, "web", "v2", work->path() / "b.tar", {});
  // An organization whose name begins with "acme", to show that listing acme matches the whole
  // name and not a prefix.
  r->push(OrgId::parse("acme2"), "web", "v1", work->path() / "a.tar", {});
  PushIndex idx = r->load_index();
  ASSERT_EQ(idx.repos["acme/web"]["v1"].first, a);
  EXPECT_GT(idx.repos["acme/web"]["v1"].second, 1700000000u);

  // Push times decide the order; equal times go by tag.
  idx.repos["acme/web"]["v1"].second = 100;
  idx.repos["acme/web"]["v2"].second = 200;
  r->save_index(idx);
  // Tags image a again through the bare client, which records no push time. The tag v0 must still
  // be listed, with time 0 and therefore last.
  r->remote().put_manifest("acme/web", "v0", kyv_core::registry::oci::kOciManifest,
                           r->remote().get_manifest("acme/web", a)->second);
  skopeo_push((work->path() / "b.tar").string(), "solo:t");  // no org: never listed
  auto listed = r->list(acme);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].repo, "acme/web");
  EXPECT_EQ(listed[0].org, "acme");
  EXPECT_EQ(listed[0].app, "web");
  ASSERT_EQ(listed[0].tags.size(), 3u);
  // Newest first: 200, then 100, then the tag without a record.
  EXPECT_EQ(listed[0].tags[0], (kyv_core::registry::TagInfo{"v2", b, 200}));
  EXPECT_EQ(listed[0].tags[1], (kyv_core::registry::TagInfo{"v1", a, 100}));
  EXPECT_EQ(listed[0].tags[2], (kyv_core::registry::TagInfo{"v0", a, 0}));
  // Without an organization both acme/web and acme2/web are listed; "solo" has no organization
  // part and stays out.
  EXPECT_EQ(r->list(std::nullopt).size(), 2u);

  // A tag moved by someone else has no push time of ours.
  skopeo_push((work->path() / "b.tar").string(), "acme/web:v1");
  listed = r->list(acme);
  EXPECT_EQ(listed[0].tags[0].tag, "v2");
  // v1 now points to image b while the index still records a, so the recorded time no longer
  // applies. v0 and v1 then both have time 0, so v1 is looked up by name and not by position.
  for (const auto& t : listed[0].tags) {
    if (t.tag == "v1") {
      EXPECT_EQ(t.pushed_at, 0u);
    }
  }

  EXPECT_EQ(r->resolve(acme, ImageRef::parse("web:v2")), b);
  // The reference names a tag that does not exist, but its digest decides.
  EXPECT_EQ(r->resolve(acme, ImageRef::parse("web:nope@" + a)), a);
  // A reference without a tag means "latest", as the message shows.
  auto e = kyv_test::error_of([&] { r->resolve(acme, ImageRef::parse("web")); });
  EXPECT_TRUE(e.is_not_found());
  EXPECT_EQ(e.message(), "image registry:web in org acme (no acme/web:latest in the local registry) not found");
}

TEST_F(RegistryService, TheIndexFileIsStableAndACorruptOneIsKept) {
  // The entries go in as b/x and then a/x, while the file must hold them sorted, so equal contents
  // always give equal bytes.
  PushIndex idx;
  idx.repos["b/x"]["t"] = {"sha256:1", 5};
  idx.repos["a/x"]["z"] = {"sha256:2", 6};
  r->save_index(idx);
  std::string first = slurp(index_path());
  EXPECT_NE(first.back(), '\n');
  EXPECT_LT(first.find("a/x"), first.find("b/x"));
  // Loading and saving again must reproduce the file byte for byte.
  r->save_index(r->load_index());
  EXPECT_EQ(slurp(index_path()), first);

  std::ofstream(index_path()) << "{not json";
  // Capture has to start before the load, which is what prints the warning.
  testing::internal::CaptureStderr();
  EXPECT_EQ(r->load_index(), PushIndex{});
  std::string warned = testing::internal::GetCapturedStderr();
  EXPECT_NE(warned.find("kyv: warning: the push index"), std::string::npos) << warned;
  // The damaged file was moved aside, not copied, so its old name is free for the next save.
  EXPECT_FALSE(std::filesystem::exists(index_path()));
  std::vector<std::filesystem::path> kept;
  // The rest of the new name is not fixed, so the file is found by its prefix.
  for (const auto& e : std::filesystem::directory_iterator(index_path().parent_path())) {
    if (e.path().filename().string().starts_with("pushes.json.corrupt-")) kept.push_back(e.path());
  }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(slurp(kept[0]), "{not json");
  // Retention will not judge tags without their push times.
  std::string refused = kyv_test::message_of([&] { r->gc(10, {}, false, {}); });
  EXPECT_NE(refused.find("pushes.json.corrupt-"), std::string::npos) << refused;
  // A dry run deletes nothing, so it is still allowed.
  EXPECT_NO_THROW(r->gc(10, {}, true, {}));

  // Missing: silently empty.
  std::filesystem::remove(kept[0]);
  // Neither the index nor a damaged copy exists now, which is the ordinary first start, so no
  // warning may appear.
  testing::internal::CaptureStderr();
  EXPECT_EQ(r->load_index(), PushIndex{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A leftover temporary file from a crash does not stop the next save.
  std::ofstream(index_path().parent_path() / "pushes.tmp") << "junk";
  r->save_index(idx);
  // Equal bytes show that nothing of the leftover junk reached the index.
  EXPECT_EQ(slurp(index_path()), first);
}

TEST_F(RegistryService, SharedUsesTheServeStateDirAndInstallWinsOnce) {
  kyv_test::TempDir other;
  kyv_test::ScopedEnv env;
  // Must be set before the first call to shared(), which takes its directory from it.
  env.set("KYV_SERVE_STATE_DIR", other.path().string());
  auto s = Registry::shared(client);
  EXPECT_EQ(s->dir(), other.path() / "registry");
  EXPECT_NE(Registry::shared(client), s);  // opened afresh, not installed
  // The first installed instance stays and the second call is ignored. It also outlives this test,
  // so a later test in the same process that calls shared() would get this one.
  kyv_core::registry::install(r);
  kyv_core::registry::install(s);
  EXPECT_EQ(Registry::shared(client), r);
}

}  // namespace

namespace {

TEST(RegistryWaitUp, GivesUpAfterAMinuteWithTheLastFailure) {
  kyv_core::clock::FakeClock clk;
  kyv_test::TempDir tmp;
  auto ca = kyv_core::registry::tls::ensure(tmp.path(), *kyv_core::net::parse_ip("127.0.0.1"), false).ca_cert;
  // Nothing listens on a port that was just found free, so each attempt is refused at once.
  std::string addr = fmt::format("127.0.0.1:{}", kyv_test::free_port());
  std::string m = kyv_test::message_of([&] { kyv_core::registry::wait_up({addr, ca}, clk); });
  EXPECT_TRUE(m.starts_with(fmt::format("registry https://{} not answering after 60s: ", addr))) << m;
  EXPECT_NE(m.find("refused"), std::string::npos) << m;
  // The fake clock adds up the sleeps, so this checks that the waits come to exactly 60 seconds.
  EXPECT_EQ(clk.slept(), std::chrono::seconds(60));
  // Waiting cannot mend a bad CA, so the error is the CA's own and not the timeout message.
  EXPECT_TRUE(kyv_test::message_of([&] { kyv_core::registry::wait_up({addr, "junk"}, clk); }).starts_with("registry CA: "));
}

}  // namespace

namespace {

TEST(RegistryWaitUp, AnAnswerOtherThan200IsTheLastFailure) {
  kyv_core::clock::FakeClock clk;
  // The self-signed certificate is also passed as the CA, so the TLS handshake succeeds and only
  // the HTTP status can be at fault.
  auto cert = kyv_test::make_self_signed({}, {"127.0.0.1"});
  kyv_test::LocalServer server([&](int fd) {
    // The handler runs for every connection, as wait_up keeps trying until its minute is over.
    kyv_test::serve_tls(fd, cert, [](ssl_st* ssl) {
      kyv_test::tls_read_request(ssl);
      kyv_test::tls_write_all(ssl, "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
  });
  std::string addr = fmt::format("127.0.0.1:{}", server.port());
  // The status line of the last answer, reason phrase included, must end the message.
  EXPECT_EQ(kyv_test::message_of([&] { kyv_core::registry::wait_up({addr, cert.cert_pem}, clk); }),
            fmt::format("registry https://{} not answering after 60s: HTTP 401 Unauthorized", addr));
}

}  // namespace
