// Commit statuses: the settings, the API base and repository read from a
// repository URL, and statuses posted to the forge stand-in in both
// dialects.
#include "kyv_apps/app/forge.h"

#include <gtest/gtest.h>

#include <fstream>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/text.h"
#include "kyv_core/record.h"
#include "support/errors.h"
#include "support/forge_standin.h"
#include "support/paths.h"

namespace kyv_apps::app::forge {
namespace {

using kyv_test::message_of;

TEST(ForgeSettings, ReadsWritesAndValidates) {
  auto s = kyv_core::record::from_json<StatusSettings>(R"({"token_secret":"gh","kind":"forgejo"})");
  EXPECT_EQ(s.kind, ForgeKind::Gitea);
  EXPECT_EQ(kyv_core::record::to_json(s), R"({"token_secret":"gh","kind":"gitea"})");
  EXPECT_EQ(kyv_core::record::from_json<StatusSettings>(R"({"token_secret":"a","kind":"GitHub"})").kind,
            ForgeKind::GitHub);
  EXPECT_EQ(kyv_core::record::from_json<StatusSettings>(R"({"token_secret":"a","kind":null})").kind, std::nullopt);
  EXPECT_EQ(kyv_core::record::from_json<StatusSettings>(R"(["a","github","https://x/api"])").api_url, "https://x/api");
  const std::string bad_kind =
      message_of([] { kyv_core::record::from_json<StatusSettings>(R"({"token_secret":"a","kind":"gitlab"})"); });
  EXPECT_NE(bad_kind.find("`GitHub`, `github`, `forgejo`, `gitea`"), std::string::npos) << bad_kind;
  EXPECT_NE(message_of([] { kyv_core::record::from_json<StatusSettings>(R"({"token_secret":"a","x":1})"); })
                .find("token_secret"),
            std::string::npos);

  struct Case {
    std::string secret;
    std::optional<std::string> api_url;
    std::string error;  // empty: valid
  };
  const std::string secret_rule = ": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'";
  const std::string url_rule = ": an http(s) URL without credentials";
  const std::vector<Case> cases = {
      {"gh_token-1.x", std::nullopt, ""},
      {std::string(128, 'a'), "https://forge.example/api/v1", ""},
      {"", std::nullopt, "secret name \"\"" + secret_rule},
      {".hidden", std::nullopt, "secret name \".hidden\"" + secret_rule},
      {std::string(129, 'a'), std::nullopt, "secret name \"" + std::string(129, 'a') + "\"" + secret_rule},
      {"a", "ftp://forge.example", "previews.status.api_url \"ftp://forge.example\"" + url_rule},
      {"a", "https://user@forge.example", "previews.status.api_url \"https://user@forge.example\"" + url_rule},
      {"a", "https://forge.example/a b", "previews.status.api_url \"https://forge.example/a b\"" + url_rule},
      // An "@" in the first eight bytes is the scheme's, not credentials.
      {"a", "http://@", ""},
  };
  for (const auto& c : cases) {
    StatusSettings st{c.secret, std::nullopt, c.api_url};
    std::string got = message_of([&] { st.validate(); });
    EXPECT_EQ(got, c.error.empty() ? "(no error)" : c.error) << c.secret << " " << c.api_url.value_or("-");
  }
}

TEST(ForgeRepo, RepoOfAndApiBase) {
  struct Case {
    std::string url;
    std::optional<RepoRef> repo;
    std::string gitea;   // api_base with kind gitea, or the error
    std::string github;  // with kind github
  };
  const std::string not_https = " is not HTTPS: set previews.status.api_url to send the token anyway";
  const std::vector<Case> cases = {
      {"https://forge.example/acme/widget.git", RepoRef{"https", "forge.example", "acme/widget"},
       "https://forge.example/api/v1", "https://forge.example/api/v3"},
      {"git@forge.example:acme/widget.git", RepoRef{"ssh", "forge.example", "acme/widget"},
       "https://forge.example/api/v1", "https://forge.example/api/v3"},
      {"ssh://git@Forge.Example:2222/acme/widget", RepoRef{"ssh", "Forge.Example:2222", "acme/widget"},
       "https://forge.example/api/v1", "https://forge.example/api/v3"},
      {"https://Forge.Example:3000/acme/widget", RepoRef{"https", "Forge.Example:3000", "acme/widget"},
       "https://Forge.Example:3000/api/v1", "https://forge.example/api/v3"},
      {"http://forge.example/acme/widget", RepoRef{"http", "forge.example", "acme/widget"},
       "http://forge.example/acme/widget" + not_https, "https://forge.example/api/v3"},
      {"https://GitHub.com/acme/widget.git.git/", RepoRef{"https", "GitHub.com", "acme/widget"},
       "https://GitHub.com/api/v1", "https://api.github.com"},
      {"https://forge.example/group/acme/widget", RepoRef{"https", "forge.example", "acme/widget"},
       "https://forge.example/api/v1", "https://forge.example/api/v3"},
      {"https://forge.example/widget", std::nullopt, "", ""},
      {"https://forge.example", std::nullopt, "", ""},
      {"https://forge.example//widget", std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(repo_of(c.url), c.repo) << c.url;
    std::string unknown = "cannot tell the repository of " + c.url;
    auto base = [&](ForgeKind k) {
      try {
        return api_base(k, c.url, std::nullopt);
      } catch (const kyv_core::error::Error& e) {
        return e.message();
      }
    };
    EXPECT_EQ(base(ForgeKind::Gitea), c.repo ? c.gitea : unknown) << c.url;
    EXPECT_EQ(base(ForgeKind::GitHub), c.repo ? c.github : unknown) << c.url;
  }
  EXPECT_EQ(api_base(ForgeKind::Gitea, "not a url", std::string("https://forge.example/api/v1///")),
            "https://forge.example/api/v1");
}

TEST(ForgeDescription, CutAtCharacters) {
  EXPECT_EQ(status_description("pending", ""), "pending");
  EXPECT_EQ(status_description("success", std::string(300, 'x')), std::string(139, 'x'));
  // Two-byte characters: 139 of them, never half of one.
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(status_description("success", wide), wide.substr(0, 278));
}

class ForgeStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    forge_.emplace(repos_.path());
    forge_->control({{"tokens", {{"github", "gh-tok"}, {"gitea", "gt-tok"}}},
                     {"status_repos", {"acme/widget", "my org/my repo"}}});
    auto roots = kyv_core::net::RootStore::from_pem(forge_->ca_pem());
    ASSERT_TRUE(roots);
    access_.tls = kyv_core::net::tls_with_roots(*roots);
    access_.allow_private = true;
  }
  std::string base(const char* dialect) const { return forge_->https_base() + dialect; }
  nlohmann::json last() {
    auto all = forge_->requests();
    return all.empty() ? nlohmann::json() : all.back();
  }
  static std::string header(const nlohmann::json& req, const std::string& name) {
    for (const auto& h : req["headers"]) {
      if (kyv_core::text::iequals_ascii(h[0].get<std::string>(), name)) return h[1];
    }
    return "";
  }

  kyv_test::TempDir repos_;
  std::optional<kyv_test::ForgeStandin> forge_;
  ForgeAccess access_;
  const std::string sha_ = std::string(40, 'a');
};

TEST_F(ForgeStatus, BothDialectsSendTheRequestExactly) {
  struct Case {
    ForgeKind kind;
    const char* dialect;
    const char* token;
    const char* authorization;
  };
  for (const Case& c : {Case{ForgeKind::GitHub, "/api/v3", "gh-tok\n", "Bearer gh-tok"},
                        Case{ForgeKind::Gitea, "/api/v1", " gt-tok", "token gt-tok"}}) {
    post_status(c.kind, base(c.dialect), "acme/widget", c.token, sha_,
                {"success", "built", std::string("https://preview.example/")}, access_);
    auto req = last();
    EXPECT_EQ(req["path"], std::string(c.dialect) + "/repos/acme/widget/statuses/" + sha_);
    EXPECT_EQ(header(req, "Authorization"), c.authorization);
    EXPECT_EQ(header(req, "Accept"), "application/json");
    EXPECT_EQ(header(req, "Content-Type"), "application/json");
    EXPECT_EQ(header(req, "User-Agent"), "kyv/1.8.0");
    EXPECT_EQ(req["body"],
              R"({"context":"kyv/preview","description":"built","state":"success","target_url":"https://preview.example/"})");
  }
  // Owner and repository are percent-encoded, the id sent as given, and an
  // empty description becomes the state word.
  const std::string upper(40, 'A');
  post_status(ForgeKind::Gitea, base("/api/v1"), "my org/my repo", "gt-tok", upper, {"pending", ""}, access_);
  auto req = last();
  EXPECT_EQ(req["path"], "/api/v1/repos/my%20org/my%20repo/statuses/" + upper);
  EXPECT_EQ(req["body"], R"({"context":"kyv/preview","description":"pending","state":"pending"})");
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xe2\x82\xac";  // three bytes each
  post_status(ForgeKind::GitHub, base("/api/v3"), "acme/widget", "gh-tok", sha_, {"failure", wide}, access_);
  auto sent = kyv_core::json_parse::parse(last()["body"].get<std::string>());
  EXPECT_EQ(sent["description"], wide.substr(0, 139 * 3));
}

TEST_F(ForgeStatus, RefusalsAndFailures) {
  const std::string gh = base("/api/v3");
  const std::string label = "post a commit status to " + gh + " failed: ";
  auto post = [&](std::string_view repo, std::string_view token, std::string_view sha) {
    return message_of([&] { post_status(ForgeKind::GitHub, gh, repo, token, sha, {"success", "ok"}, access_); });
  };
  const std::size_t before = forge_->requests().size();
  EXPECT_EQ(post("acme/widget", "gh-tok", std::string(39, 'a')), "not a commit SHA: " + std::string(39, 'a'));
  EXPECT_EQ(post("acme/widget", "gh-tok", std::string(40, 'g')), "not a commit SHA: " + std::string(40, 'g'));
  EXPECT_EQ(post("acmewidget", "gh-tok", sha_), "not owner/repo: acmewidget");
  EXPECT_EQ(post("acme/widget", "gh\ntok", sha_), "the forge token holds a line break");
  EXPECT_EQ(forge_->requests().size(), before) << "nothing is sent for a refusal";

  EXPECT_EQ(post("acme/widget", "wrong", sha_), label + R"(HTTP 401: {"message": "Bad credentials"})");
  EXPECT_EQ(post("acme/nothing", "gh-tok", sha_), label + R"(HTTP 404: {"message": "Not Found"})");

  const std::string path = "/api/v3/repos/acme/widget/statuses/" + sha_;
  forge_->control({{"answers", {{path, {{"status", 422}, {"body", std::string(250, 'e') + "\nsecond line"}}}}}});
  EXPECT_EQ(post("acme/widget", "gh-tok", sha_), label + "HTTP 422: " + std::string(200, 'e'));
  forge_->control({{"answers", {{path, {{"status", 500}, {"size", 70 * 1024}}}}}});
  EXPECT_EQ(post("acme/widget", "gh-tok", sha_), label + "HTTP 500: ");

  // A redirect is an answer like any other: nothing reaches its Location.
  kyv_test::TempDir other_repos;
  kyv_test::ForgeStandin other(other_repos.path());
  forge_->control({{"answers", nlohmann::json::object()}, {"status_redirect", {{path, other.http_port()}}}});
  EXPECT_EQ(post("acme/widget", "gh-tok", sha_), label + "HTTP 307: ");
  EXPECT_TRUE(other.requests().empty());

  // A forge slower than the limit fails with the client's error, never the token.
  forge_->control({{"status_redirect", nlohmann::json::object()}, {"delay", 2}});
  access_.timeout = std::chrono::milliseconds(300);
  std::string slow = post("acme/widget", "gh-tok", sha_);
  EXPECT_EQ(slow.rfind(label, 0), 0u) << slow;
  EXPECT_EQ(slow.find("gh-tok"), std::string::npos);
}

TEST_F(ForgeStatus, TheAddressGuardHoldsUnlessAllowed) {
  access_.allow_private = false;
  std::string got = message_of(
      [&] { post_status(ForgeKind::Gitea, base("/api/v1"), "acme/widget", "gt-tok", sha_, {"success", "ok"}, access_); });
  EXPECT_NE(got.find("refusing 127.0.0.1"), std::string::npos) << got;
  EXPECT_NE(got.find("private targets are off"), std::string::npos) << got;
  EXPECT_TRUE(forge_->requests().empty());
}

TEST(ForgeAccessFile, SystemRootsAndTheOperatorsInOneFile) {
  kyv_test::TempDir dir;
  kyv_test::TempDir repos;
  kyv_test::ForgeStandin forge(repos.path());
  ForgeAccess a = prepare_access(dir.path(), true, {forge.ca_file().string()});
  EXPECT_EQ(a.ca_file, dir.path() / "forge-ca.pem");
  std::ifstream in(a.ca_file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find(forge.ca_pem()), std::string::npos);
  EXPECT_TRUE(a.tls);
  EXPECT_TRUE(prepare_access(dir.path(), false, {}).ca_file.empty());
  std::ofstream(dir.path() / "junk.pem") << "not a certificate";
  EXPECT_NE(message_of([&] { prepare_access(dir.path(), false, {(dir.path() / "junk.pem").string()}); })
                .find("--forge-ca"),
            std::string::npos);
}

}  // namespace
}  // namespace kyv_apps::app::forge
