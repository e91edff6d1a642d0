// Webhook deliveries: each forge's proof of origin and the events read
// from their payloads.
#include "kyv_apps/app/webhook.h"

#include <gtest/gtest.h>

#include <map>

#include "kyv_core/net.h"

namespace kyv_apps::app::webhook {
namespace {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The route's lookup: ASCII case-insensitive, the first header wins.
Headers lookup(const HeaderList& list) {
  return [list](std::string_view name) -> std::optional<std::string> {
    for (const auto& [k, v] : list) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (std::size_t i = 0; i < k.size(); ++i) {
        same = same && std::tolower(static_cast<unsigned char>(k[i])) == name[i];
      }
      if (same) return v;
    }
    return std::nullopt;
  };
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(WebhookVerify, EachProvidersProof) {
  const std::string secret = "s3cret";
  const std::string body = R"({"ref":"refs/heads/main"})";
  const std::string sig = kyv_core::net::hmac_sha256_hex(secret, body);
  const std::string bad = kyv_core::net::hmac_sha256_hex("other", body);
  struct Case {
    const char* name;
    HeaderList headers;
    std::optional<std::string> token;
    Verified want;
  };
  const Case cases[] = {
      {"github", {{"X-Hub-Signature-256", "sha256=" + sig}, {"X-Hub-Signature", "sha1=00"}}, {}, Provider::GitHub},
      {"github upper hex", {{"x-hub-signature-256", " sha256=" + upper(sig) + " "}}, {}, Provider::GitHub},
      {"github wrong", {{"X-Hub-Signature-256", "sha256=" + bad}}, {}, Refusal::Wrong},
      {"github prefix alone", {{"X-Hub-Signature-256", "sha256="}}, {}, Refusal::Wrong},
      {"github no prefix", {{"X-Hub-Signature-256", sig}}, {}, Refusal::Wrong},
      {"first header wins", {{"X-Hub-Signature-256", "sha256=" + bad}, {"x-hub-signature-256", "sha256=" + sig}}, {},
       Refusal::Wrong},
      // Gitea also sends GitHub-style copies: its own header decides.
      {"gitea with copies", {{"X-Hub-Signature-256", "sha256=" + bad}, {"X-Gitea-Signature", sig}}, {}, Provider::Gitea},
      {"gitea wrong beside a right copy", {{"X-Hub-Signature-256", "sha256=" + sig}, {"X-Gitea-Signature", bad}}, {},
       Refusal::Wrong},
      {"forgejo only", {{"X-Forgejo-Signature", sig}}, {}, Provider::Gitea},
      {"odd hex", {{"X-Gitea-Signature", sig.substr(1)}}, {}, Refusal::Wrong},
      {"not hex", {{"X-Gitea-Signature", "zz" + sig.substr(2)}}, {}, Refusal::Wrong},
      {"short hex", {{"X-Gitea-Signature", sig.substr(2)}}, {}, Refusal::Wrong},
      {"empty signature", {{"X-Gitea-Signature", ""}}, {}, Refusal::Wrong},
      {"gitlab", {{"X-Gitlab-Token", " s3cret "}}, {}, Provider::GitLab},
      {"gitlab wrong, token right", {{"X-Gitlab-Token", "nope"}}, "s3cret", Refusal::Wrong},
      {"generic", {}, "s3cret", Provider::Generic},
      {"generic wrong", {}, "s3cre", Refusal::Wrong},
      {"empty token is presented", {}, "", Refusal::Wrong},
      {"nothing", {{"Content-Type", "application/json"}}, {}, Refusal::NothingPresented},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify(secret, lookup(c.headers), c.token, body), c.want) << c.name;
  }
}

TEST(WebhookEvent, ReadsPayloads) {
  const std::string zeros(40, '0');
  struct Case {
    const char* name;
    Provider provider;
    HeaderList headers;
    std::string body;
    WebhookEvent want;
  };
  auto pr = [](std::uint64_t n, PullRequestAction a, std::string text, bool fork) {
    PullRequest p;
    p.number = n;
    p.action = a;
    p.action_text = std::move(text);
    p.fork = fork;
    return p;
  };
  PullRequest full = pr(5, PullRequestAction::Opened, "opened", false);
  full.head_ref = "feat";
  full.base_ref = "main";
  full.title = "Add it";
  full.head_sha = "abc";
  PullRequest lab = pr(7, PullRequestAction::Synchronized, "update", false);
  lab.head_ref = "feat";
  lab.base_ref = "main";
  lab.title = "MR";
  lab.head_sha = "def";
  std::string deep(10000, '[');
  const Case cases[] = {
      {"ping", Provider::GitHub, {{"X-GitHub-Event", "ping"}}, "{}", Ping{}},
      {"github push", Provider::GitHub, {{"X-GitHub-Event", "push"}},
       R"({"ref":"refs/heads/main","after":"abc","head_commit":{"message":"one\r\ntwo"}})",
       Push{"refs/heads/main", "abc", "one", false, std::nullopt, false}},
      {"github forced push", Provider::GitHub, {{"X-GitHub-Event", "push"}},
       R"({"ref":"refs/heads/main","before":"0A1","after":"abc","forced":true})",
       Push{"refs/heads/main", "abc", std::nullopt, false, "0a1", true}},
      {"github deletion", Provider::GitHub, {{"X-GitHub-Event", "push"}},
       R"({"ref":"refs/heads/dev","after":")" + zeros + R"(","deleted":true,"head_commit":null})",
       Push{"refs/heads/dev", std::nullopt, std::nullopt, true, std::nullopt, false}},
      {"gitlab deletion without the flag", Provider::GitLab, {{"X-Gitlab-Event", "Push Hook"}},
       R"({"ref":"refs/heads/dev","after":")" + zeros + R"("})",
       Push{"refs/heads/dev", std::nullopt, std::nullopt, true, std::nullopt, false}},
      {"gitlab message fallback", Provider::GitLab, {{"X-Gitlab-Event", "Tag Push Hook"}},
       R"({"ref":"refs/tags/v1","before":"b0","after":5,"checkout_sha":"c1","commits":[{"message":"a"},{"message":"last\nmore"}]})",
       Push{"refs/tags/v1", "c1", "last", false, "b0", false}},
      {"push without ref", Provider::GitHub, {{"X-GitHub-Event", "push"}}, "{}", Ignored{"push without a ref"}},
      {"generic empty", Provider::Generic, {}, "", Deploy{}},
      {"generic ref", Provider::Generic, {}, R"({"ref":"refs/heads/main"})",
       Push{"refs/heads/main", std::nullopt, std::nullopt, false, std::nullopt, false}},
      {"too deep is no body", Provider::Generic, {}, deep, Deploy{}},
      {"unknown", Provider::GitHub, {}, "{}", Ignored{"unknown"}},
      {"empty word", Provider::GitHub, {{"X-GitHub-Event", ""}}, "{}", Ignored{""}},
      {"note hook", Provider::GitLab, {{"X-Gitlab-Event", "Note Hook"}}, "{}", Ignored{"note hook"}},
      {"forgejo word", Provider::Gitea, {{"X-Forgejo-Event", "ping"}}, "{}", Ping{}},
      {"gitea word first", Provider::Gitea, {{"X-Forgejo-Event", "ping"}, {"X-Gitea-Event", "issues"}}, "{}",
       Ignored{"issues"}},
      {"pr full", Provider::GitHub, {{"X-GitHub-Event", "pull_request"}},
       R"({"action":"opened","number":5,"pull_request":{"title":"Add it","head":{"sha":"abc","ref":"feat","repo":{"full_name":"O/R"}},"base":{"ref":"main","repo":{"full_name":"o/r"}}}})",
       full},
      {"pr merged", Provider::GitHub, {{"X-GitHub-Event", "pull_request"}},
       R"({"action":"closed","pull_request":{"number":3,"merged":true}})", pr(3, PullRequestAction::Merged, "closed", true)},
      {"pr closed", Provider::GitHub, {{"X-GitHub-Event", "pull_request"}},
       R"({"action":"closed","number":3,"pull_request":{"merged":false}})", pr(3, PullRequestAction::Closed, "closed", true)},
      {"pr labeled", Provider::GitHub, {{"X-GitHub-Event", "pull_request"}},
       R"({"action":"labeled","number":3,"pull_request":{}})", pr(3, PullRequestAction::Other, "labeled", true)},
      {"gitea synchronized, fork by repository", Provider::Gitea, {{"X-Gitea-Event", "pull_request"}},
       R"({"action":"synchronized","number":4,"pull_request":{"head":{"repo":{"full_name":"f/r"}}},"repository":{"full_name":"o/r"}})",
       pr(4, PullRequestAction::Synchronized, "synchronized", true)},
      {"number 5.0", Provider::GitHub, {{"X-GitHub-Event", "pull_request"}}, R"({"number":5.0,"pull_request":{}})",
       Ignored{"pull request without a number"}},
      {"number -5", Provider::GitHub, {{"X-GitHub-Event", "pull_request"}}, R"({"number":-5,"pull_request":{}})",
       Ignored{"pull request without a number"}},
      {"pr not json", Provider::GitHub, {{"X-GitHub-Event", "pull_request"}}, "nope",
       Ignored{"pull request without a number"}},
      {"mr update with oldrev", Provider::GitLab, {{"X-Gitlab-Event", "merge request HOOK"}},
       R"({"object_kind":"merge_request","object_attributes":{"iid":7,"action":"update","oldrev":"x","source_project_id":1,"target_project_id":1,"last_commit":{"id":"def"},"source_branch":"feat","target_branch":"main","title":"MR"}})",
       lab},
      {"mr update without oldrev", Provider::GitLab, {{"X-Gitlab-Event", "Merge Request Hook"}},
       R"({"object_attributes":{"iid":7,"action":"update","source_project_id":1,"target_project_id":2}})",
       pr(7, PullRequestAction::Other, "update", true)},
      {"mr merge", Provider::GitLab, {{"X-Gitlab-Event", "Merge Request Hook"}},
       R"({"object_attributes":{"iid":2,"action":"merge"}})", pr(2, PullRequestAction::Merged, "merge", true)},
      {"mr close", Provider::GitLab, {{"X-Gitlab-Event", "Merge Request Hook"}},
       R"({"object_attributes":{"iid":2,"action":"close"}})", pr(2, PullRequestAction::Closed, "close", true)},
      {"mr open", Provider::GitLab, {{"X-Gitlab-Event", "Merge Request Hook"}},
       R"({"object_attributes":{"iid":2,"action":"open"}})", pr(2, PullRequestAction::Opened, "open", true)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(event(c.provider, lookup(c.headers), c.body), c.want) << c.name;
  }
  EXPECT_EQ(PullRequest::head_ref_in_base(Provider::GitLab, 7), "refs/merge-requests/7/head");
  EXPECT_EQ(PullRequest::head_ref_in_base(Provider::Gitea, 7), "refs/pull/7/head");
}

}  // namespace
}  // namespace kyv_apps::app::webhook
