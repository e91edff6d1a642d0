/*
 * Drives the registry client, Remote, against a live docker-registry and, for answers that one
 * does not give, against a scripted HTTP server. Image layouts are built once for the suite in a
 * shared temporary directory, while each test gets a registry of its own. A typical test opens an
 * archive as a Layout, pushes it, then compares the registry's access log with the requests the
 * push should have made and reads the image back. The log is marked just before the calls under
 * study, since exact request counts hold only from that point. The scripted server picks its
 * answer from the request line and records each line for later checks.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/registry/oci.h"
#include "kyv_core/registry/tls.h"
#include "registry_fixture.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/paths.h"

namespace {

using kyv_core::registry::oci::digest_of;
using kyv_core::registry::oci::Layout;
using kyv_core::registry::oci::Remote;
using kyv_test::registry::DebianRegistry;
using kyv_test::registry::must;
using kyv_test::registry::sh_quote;
using nlohmann::json;

// Reads in binary so that digests and byte comparisons see the stored bytes. A file that cannot be
// opened gives an empty string, so the failure shows at the caller's parse or comparison.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fixture whose registry is a plain member and so starts empty for each test; the exact request
// counts and the catalog check depend on that. The layouts under work are shared by the suite, so
// a test that wants to alter one must copy it first.
class RemoteOnDebianRegistry : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    work = new kyv_test::TempDir();
    kyv_test::registry::make_umoci_layout(work->path() / "img", 2, 100000);
    kyv_test::registry::archive(work->path() / "img", work->path() / "img.tar");
    kyv_test::registry::make_two_platform_archive(work->path() / "multi", work->path() / "multi.tar");
  }
  static void TearDownTestSuite() {
    delete work;
    work = nullptr;
  }
  // Passes the base URL with a trailing slash, so the tests that use this helper also cover its
  // removal.
  Remote remote() const { return Remote::create(reg.base() + "/", reg.ca(), std::chrono::seconds(60)); }
  // Gives the manifest exactly as the registry serves it, with --raw keeping skopeo from
  // reformatting it, so it can be compared byte for byte with the layout's blob. A failing skopeo
  // fails the test through must().
  std::string skopeo_raw(const std::string& ref) const {
    return must(fmt::format("skopeo inspect --raw --cert-dir {} docker://{}/{}", sh_quote(reg.cert_dir().string()),
                            reg.addr(), ref));
  }

  static kyv_test::TempDir* work;
  DebianRegistry reg;
};
kyv_test::TempDir* RemoteOnDebianRegistry::work = nullptr;

TEST_F(RemoteOnDebianRegistry, TrustsOnlyTheGivenCa) {
  // Request paths begin with a slash, so a base that kept its own would give "//v2/...".
  EXPECT_NE(remote().base().back(), '/');
  // Without a CA the registry's certificate has no trusted issuer, so resolve fails in the TLS
  // handshake; the error must still name the registry and the step.
  auto no_ca = Remote::create(reg.base(), std::nullopt, std::chrono::seconds(10));
  std::string m = kyv_test::message_of([&] { no_ca.resolve("acme/web", "t"); });
  EXPECT_TRUE(m.starts_with(fmt::format("registry {}: resolve acme/web:t: ", reg.base()))) << m;
  EXPECT_NE(m.find("certificate"), std::string::npos) << m;
  kyv_test::TempDir other;
  // A second CA from the same certificate code shows that trust is tied to the one CA given, not
  // to having some CA at all.
  auto other_ca = kyv_core::registry::tls::ensure(other.path(), *kyv_core::net::parse_ip("127.0.0.1"), false).ca_cert;
  auto wrong = Remote::create(reg.base(), other_ca, std::chrono::seconds(10));
  EXPECT_NE(kyv_test::message_of([&] { wrong.resolve("acme/web", "t"); }).find("certificate"), std::string::npos);
  // Text that holds no certificate is refused by create itself, before any request is made.
  EXPECT_TRUE(kyv_test::message_of([&] { Remote::create(reg.base(), std::string("junk"), std::chrono::seconds(1)); })
                  .starts_with("registry CA: "));
  // The control for the failures above: with the right CA the request goes through, and a
  // repository that does not exist gives an empty result, not an error.
  EXPECT_FALSE(remote().resolve("acme/web", "t"));
}

TEST_F(RemoteOnDebianRegistry, PushesBlobsTheManifestLastAndPullsBackIntact) {
  Layout layout = Layout::open(work->path() / "img.tar");
  auto top = layout.top();
  auto m = kyv_core::registry::oci::parse_manifest(layout.read_blob(top));
  Remote r = remote();
  std::vector<std::string> lines;
  // From here the log holds the push alone, which the count of ten below needs.
  reg.mark();
  std::string digest = r.push(layout, "acme/web", "t", [&](const std::string& l) { lines.push_back(l); });
  EXPECT_EQ(digest, top.digest);
  // Blobs go several at once, so only each blob's own steps keep their
  // order; the manifest that names them is stored after all of them.
  auto got = reg.requests();
  // Three blobs (the config and two layers) take HEAD, POST and PUT each, which makes 9, and the
  // manifest PUT is the tenth.
  ASSERT_EQ(got.size(), 10u) << fmt::format("{}", fmt::join(got, "\n"));
  EXPECT_TRUE(got.back().starts_with("PUT /v2/acme/web/manifests/t")) << got.back();
  std::vector<std::string> want_lines;
  for (const auto& blob : {m.config, m.layers[0], m.layers[1]}) {
    // Gives the position of the first request that matches both parts. With no match it gives
    // got.size(), here 10, which then fails the check against 9 below instead of passing unseen.
    auto at = [&](std::string_view prefix, std::string_view needle) {
      auto it = std::find_if(got.begin(), got.end(), [&](const std::string& q) {
        return q.starts_with(prefix) && q.find(needle) != std::string::npos;
      });
      return it - got.begin();
    };
    auto head = at("HEAD /v2/acme/web/blobs/", blob.digest);
    auto put = at("PUT ", "digest=" + blob.digest);
    EXPECT_LT(head, put) << blob.digest;
    // Position 9 is the manifest PUT, so a smaller position means the blob was stored before the
    // manifest that names it.
    EXPECT_LT(put, 9) << blob.digest;
    // The progress line shortens the digest to 19 characters: the 7 of "sha256:" and 12 hex
    // digits.
    want_lines.push_back(fmt::format("pushed blob {} ({} bytes)", blob.digest.substr(0, 19), blob.size));
  }
  EXPECT_EQ(std::count_if(got.begin(), got.end(),
                          [](const std::string& q) { return q.starts_with("POST /v2/acme/web/blobs/uploads/"); }),
            3);
  // One line for each uploaded blob, then the closing line for the tag.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], fmt::format("pushed acme/web:t ({})", digest));
  // Parallel uploads may finish in any order, so the three blob lines are compared sorted; only
  // the closing line has a fixed place.
  std::vector<std::string> blob_lines(lines.begin(), lines.begin() + 3);
  std::sort(blob_lines.begin(), blob_lines.end());
  std::sort(want_lines.begin(), want_lines.end());
  EXPECT_EQ(blob_lines, want_lines);
  // Connections were kept across the push.
  EXPECT_LT(r.dials(), r.requests());

  EXPECT_EQ(skopeo_raw("acme/web:t"), layout.read_blob(top));
  kyv_test::TempDir back;
  // A full pull into a new layout makes skopeo fetch the config and layers too, and the equal
  // digest shows that the manifest was not converted on the way.
  must(fmt::format("skopeo copy --src-cert-dir {} docker://{}/acme/web:t oci:{}:t", sh_quote(reg.cert_dir().string()),
                   reg.addr(), sh_quote((back.path() / "o").string())));
  json idx = json::parse(slurp(back.path() / "o" / "index.json"));
  EXPECT_EQ(idx["manifests"][0]["digest"], digest);

  // Unchanged: one HEAD per blob and the manifest PUT, nothing uploaded.
  lines.clear();
  reg.mark();
  EXPECT_EQ(r.push(layout, "acme/web", "t2", [&](const std::string& l) { lines.push_back(l); }), digest);
  got = reg.requests();
  ASSERT_EQ(got.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(got[i].starts_with("HEAD ")) << got[i];
  // Blobs that were already there give no progress line, so the tag's line is the only one.
  EXPECT_EQ(lines, std::vector<std::string>{fmt::format("pushed acme/web:t2 ({})", digest)});

  EXPECT_EQ(r.resolve("acme/web", "t"), digest);
  auto fetched = r.get_manifest("acme/web", digest);
  ASSERT_TRUE(fetched);
  EXPECT_EQ(fetched->first, "application/vnd.oci.image.manifest.v1+json");
  EXPECT_EQ(fetched->second, layout.read_blob(top));
  EXPECT_EQ(r.tags("acme/web"), (std::vector<std::string>{"t", "t2"}));
  // An unknown repository lists as empty instead of raising the registry's 404.
  EXPECT_TRUE(r.tags("acme/none").empty());
  EXPECT_EQ(r.paged("/v2/_catalog", "repositories", "list repositories"), std::vector<std::string>{"acme/web"});
  // Deletion is by digest, and both t and t2 name this one, so the tag t resolves to nothing
  // afterwards.
  r.delete_manifest("acme/web", digest);
  r.delete_manifest("acme/web", digest);  // already gone
  EXPECT_FALSE(r.resolve("acme/web", "t"));
  EXPECT_FALSE(r.get_manifest("acme/web", digest));
  // A manifest is fetched by digest only; a tag is refused with an error that quotes it.
  EXPECT_EQ(kyv_test::message_of([&] { r.get_manifest("acme/web", "t"); }),
            fmt::format("registry {}: get manifest: not a digest: \"t\"", reg.base()));
  // Malformed names are reported without the "registry ...:" label that failed requests carry.
  EXPECT_EQ(kyv_test::message_of([&] { r.resolve("Acme/web", "t"); }), "invalid repository name \"Acme/web\"");
  EXPECT_EQ(kyv_test::message_of([&] { r.resolve("acme/web", "-t"); }), "invalid tag or digest \"-t\"");
}

TEST_F(RemoteOnDebianRegistry, AManifestWithoutItsTypeIsRefusedSoPushesSendTheType) {
  Layout layout = Layout::open(work->path() / "img.tar");
  auto top = layout.top();
  Remote r = remote();
  // Puts the blobs in the registry first, so the refusal below can only concern the manifest's
  // type and not missing content.
  r.push(layout, "acme/web", "t", {});
  std::string bytes = layout.read_blob(top);
  std::string m = kyv_test::message_of([&] { r.put_manifest("acme/web", "bare", "", bytes); });
  EXPECT_NE(m.find("HTTP 400 MANIFEST_INVALID"), std::string::npos) << m;
  // index.json without mediaType: the manifest's own type is sent.
  std::string index = slurp(work->path() / "img" / "index.json");
  json j = json::parse(index);
  j["manifests"][0].erase("mediaType");
  kyv_test::TempDir copy;
  // The layout under work serves the other tests of the suite, so the edit is made in a copy.
  must(fmt::format("cp -r {} {}", sh_quote((work->path() / "img").string()), sh_quote((copy.path() / "img").string())));
  // The unnamed stream closes at the end of this statement, so the new index.json is fully written
  // before archive() reads it.
  std::ofstream(copy.path() / "img" / "index.json") << j.dump();
  kyv_test::registry::archive(copy.path() / "img", copy.path() / "img.tar");
  Layout untyped = Layout::open(copy.path() / "img.tar");
  // Whether the manifest states its own type depends on what umoci wrote, so both outcomes are
  // covered. Where it does, the digest stays the same, because only index.json changed and the
  // manifest blob did not.
  if (json::parse(bytes).contains("mediaType")) {
    EXPECT_EQ(r.push(untyped, "acme/web", "untyped", {}), top.digest);
  } else {
    EXPECT_NE(kyv_test::message_of([&] { r.push(untyped, "acme/web", "untyped", {}); }).find("unsupported media type \"\""),
              std::string::npos);
  }
}

TEST_F(RemoteOnDebianRegistry, ATwoPlatformIndexPushesChildrenFirst) {
  Layout layout = Layout::open(work->path() / "multi.tar");
  auto top = layout.top();
  auto index = kyv_core::registry::oci::parse_index(layout.read_blob(top));
  ASSERT_EQ(index.manifests.size(), 2u);
  Remote r = remote();
  reg.mark();
  EXPECT_EQ(r.push(layout, "acme/multi", "t", {}), top.digest);
  std::vector<std::string> puts;
  for (const auto& q : reg.requests()) {
    // Keeps each request on manifests, whatever its method, so the count of three also shows that
    // the push made no other manifest request.
    if (q.find("/manifests/") != std::string::npos) puts.push_back(q);
  }
  ASSERT_EQ(puts.size(), 3u);
  // The platform manifests go up under their digests, in index order, and the index comes last
  // under the tag. A registry can refuse an index whose manifests it does not hold yet.
  EXPECT_EQ(puts[0], "PUT /v2/acme/multi/manifests/" + index.manifests[0].digest);
  EXPECT_EQ(puts[1], "PUT /v2/acme/multi/manifests/" + index.manifests[1].digest);
  EXPECT_EQ(puts[2], "PUT /v2/acme/multi/manifests/t");
  kyv_test::TempDir back;
  // Without --all skopeo would pick the image of one platform, and the digest in the new layout
  // would be that image's instead of the index's.
  must(fmt::format("skopeo copy --all --src-cert-dir {} docker://{}/acme/multi:t oci:{}:t",
                   sh_quote(reg.cert_dir().string()), reg.addr(), sh_quote((back.path() / "o").string())));
  EXPECT_EQ(json::parse(slurp(back.path() / "o" / "index.json"))["manifests"][0]["digest"], top.digest);
}

TEST_F(RemoteOnDebianRegistry, ListingsPageByAThousand) {
  Layout layout = Layout::open(work->path() / "img.tar");
  Remote r = remote();
  r.push(layout, "acme/many", "t0000", {});
  std::string bytes = layout.read_blob(layout.top());
  // With t0000 this makes 1001 tags, one more than the 1000 a listing asks for at a time. Four
  // digits make text order equal to number order, and reusing one manifest means that no further
  // blobs are uploaded.
  for (int i = 1; i <= 1000; ++i) r.put_manifest("acme/many", fmt::format("t{:04}", i), kyv_core::registry::oci::kOciManifest, bytes);
  reg.mark();
  auto tags = r.tags("acme/many");
  ASSERT_EQ(tags.size(), 1001u);
  EXPECT_TRUE(std::is_sorted(tags.begin(), tags.end()));
  // This registry does not page tags: it answers all 1001 at once, and
  // the listing asks no second time.
  auto got = reg.requests();
  ASSERT_EQ(got.size(), 1u) << fmt::format("{}", fmt::join(got, "\n"));
  EXPECT_EQ(got[0], "GET /v2/acme/many/tags/list?n=1000");
}

// A stand-in for answers the registry never gives.
class StandIn {
 public:
  // Answers one request per connection. The line is recorded before the answer is written, so once
  // a client has its reply, seen() includes that request. The lock covers only the list: route
  // runs outside it and must not change data it shares.
  StandIn()
      : server_([this](int fd) {
          std::string req = kyv_test::read_http_request(fd);
          std::string line = req.substr(0, req.find("\r\n"));
          {
            std::lock_guard lock(mu_);
            seen_.push_back(line);
          }
          kyv_test::write_all(fd, answer(line));
        }) {}
  std::string base() const { return fmt::format("http://127.0.0.1:{}", server_.port()); }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Must be set before the first request, because calling an empty std::function throws. It gets
  // the whole request line with the trailing HTTP version, so routes match on prefixes.
  std::function<std::string(const std::string&)> route;

 private:
  std::string answer(const std::string& line) { return route(line); }
  std::mutex mu_;
  std::vector<std::string> seen_;
  // Declared last, so the mutex and the list exist before a connection can reach the handler, and
  // the server is the first member destroyed.
  kyv_test::LocalServer server_;
};

// Each header in `extra` must end in its own CRLF, because the blank line that ends the headers
// follows directly. "Connection: close" matches a server that reads one request per connection.
std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\nConnection: close\r\n{}\r\n{}", status, body.size(), extra,
                     body);
}

TEST(RemoteStandIn, AnswersTheRegistryNeverSends) {
  StandIn s;
  // The digest of the very bytes that Src yields below.
  const std::string d = digest_of("blob");
  s.route = [&](const std::string& line) -> std::string {
    if (line.starts_with("GET /v2/e2/")) {
      // The second error has no message, so the joined text must be "A one; B" with nothing after
      // the B.
      return reply(500, R"({"errors":[{"code":"A","message":"one"},{"code":"B"}]})");
    }
    if (line.starts_with("GET /v2/e0/")) return reply(500, R"({"errors":[]})");
    if (line.starts_with("GET /v2/plain/")) return reply(503, "  down for now \n");
    // Must be tested before the shorter prefix below, which matches this request as well and would
    // send the full page again.
    if (line.starts_with("GET /v2/unsorted/tags/list?n=1000&last=")) return reply(200, R"({"tags":[]})");
    if (line.starts_with("GET /v2/unsorted/tags/list")) {
      json tags = json::array();
      // Sends t999 down to t000: 1000 tags fill a page of n=1000, so the client has to ask for a
      // second one.
      for (int i = 999; i >= 0; --i) tags.push_back(fmt::format("t{:03}", i));
      return reply(200, json{{"tags", tags}}.dump());
    }
    // Reports every blob as absent, so put_blob goes on to start an upload.
    if (line.starts_with("HEAD ")) return reply(404, "");
    // This upload location already has a query, so the digest has to be added with "&", as the PUT
    // route below expects.
    if (line.starts_with("POST /v2/q/")) return reply(202, "", "Location: /v2/q/blobs/uploads/u1?state=abc\r\n");
    if (line.starts_with("POST /v2/away/")) return reply(202, "", "Location: http://elsewhere.example/up\r\n");
    if (line.starts_with("PUT /v2/q/blobs/uploads/u1?state=abc&digest=")) return reply(201, "");
    if (line.starts_with("GET /v2/moved/")) return reply(302, "", "Location: https://elsewhere.example/\r\n");
    if (line.starts_with("PUT /v2/ok200/")) return reply(200, "");
    return reply(404, "");
  };
  Remote r = Remote::create(s.base(), std::nullopt, std::chrono::seconds(10));
  auto label = [&](const std::string& what) { return fmt::format("registry {}: {}: ", s.base(), what); };
  EXPECT_EQ(kyv_test::message_of([&] { r.tags("e2"); }), label("list tags of e2") + "HTTP 500 A one; B");
  EXPECT_EQ(kyv_test::message_of([&] { r.tags("e0"); }), label("list tags of e0") + "HTTP 500 ");
  // A body that is not JSON is quoted as it is, with the white space around it trimmed.
  EXPECT_EQ(kyv_test::message_of([&] { r.tags("plain"); }), label("list tags of plain") + "HTTP 503 down for now");
  auto tags = r.tags("unsorted");
  ASSERT_EQ(tags.size(), 1000u);
  EXPECT_EQ(tags.front(), "t000");
  // "last" is the last tag as the registry sent it, not as sorted.
  EXPECT_EQ(s.seen().back(), "GET /v2/unsorted/tags/list?n=1000&last=t000 HTTP/1.1");

  // Notes whether it was read at all. Near the end of the data the length is cut to what is left,
  // so the read after the last byte returns 0.
  struct Src : kyv_core::client::stream::ByteSource {
    std::string data = "blob";
    std::size_t at = 0;
    bool touched = false;
    std::size_t read(char* buf, std::size_t n) override {
      touched = true;
      n = std::min(n, data.size() - at);
      std::memcpy(buf, data.data() + at, n);
      at += n;
      return n;
    }
  } src;
  EXPECT_TRUE(r.put_blob("q", d, 4, src));
  EXPECT_TRUE(s.seen().back().starts_with("PUT /v2/q/blobs/uploads/u1?state=abc&digest=" + d)) << s.seen().back();
  Src src2;
  EXPECT_EQ(kyv_test::message_of([&] { r.put_blob("away", d, 4, src2); }),
            label("start upload of " + d) + "refusing to upload to http://elsewhere.example/up");
  // The foreign upload address is refused before a byte of the blob is read.
  EXPECT_FALSE(src2.touched);
  // The redirect is reported as a failure and not followed. The answer has no body, so nothing
  // stands after the status.
  EXPECT_EQ(kyv_test::message_of([&] { r.get_manifest("moved", d); }), label("get moved@" + d) + "HTTP 302 ");
  // A 200 does not count as success for storing a manifest.
  EXPECT_EQ(kyv_test::message_of([&] { r.put_manifest("ok200", "t", "x", "{}"); }),
            label("put manifest ok200:t") + "HTTP 200 ");
}

TEST_F(RemoteOnDebianRegistry, AFailedBlobUploadStopsThePushBeforeItsManifest) {
  Layout layout = Layout::open(work->path() / "img.tar");
  auto m = kyv_core::registry::oci::parse_manifest(layout.read_blob(layout.top()));
  // Only the second layer fails; the config and the first layer are accepted.
  const std::string bad = m.layers[1].digest;
  StandIn s;
  s.route = [&](const std::string& line) -> std::string {
    if (line.starts_with("HEAD ")) return reply(404, "");
    // All uploads share this location, so the digest in the PUT's query is what tells the blobs
    // apart.
    if (line.starts_with("POST ")) return reply(202, "", "Location: /v2/acme/web/blobs/uploads/u\r\n");
    if (line.starts_with("PUT ") && line.find("digest=" + bad) != std::string::npos) {
      return reply(500, R"({"errors":[{"code":"BLOB_UPLOAD_INVALID","message":"no room"}]})");
    }
    if (line.starts_with("PUT /v2/acme/web/blobs/")) return reply(201, "");
    return reply(404, "");
  };
  Remote r = Remote::create(s.base(), std::nullopt, std::chrono::seconds(10));
  std::string msg = kyv_test::message_of([&] { r.push(layout, "acme/web", "t", {}); });
  EXPECT_NE(msg.find(fmt::format("upload {} ({} bytes): HTTP 500 BLOB_UPLOAD_INVALID no room", bad, m.layers[1].size)),
            std::string::npos)
      << msg;
  // With no manifest request at all, the tag cannot come to name an image that lacks a layer.
  for (const auto& line : s.seen()) EXPECT_EQ(line.find("/manifests/"), std::string::npos) << line;
}

}  // namespace
