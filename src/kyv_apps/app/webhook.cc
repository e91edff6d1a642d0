#include "kyv_apps/app/webhook.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <nlohmann/json.hpp>

#include "kyv_core/json_parse.h"

namespace kyv_apps::app::webhook {

namespace {

using nlohmann::json;

std::string_view trim(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

// Equal texts, decided over their digests so the time does not depend on
// where they differ.
bool same_token(std::string_view a, std::string_view b) {
  std::array<unsigned char, 32> da{}, db{};
  SHA256(reinterpret_cast<const unsigned char*>(a.data()), a.size(), da.data());
  SHA256(reinterpret_cast<const unsigned char*>(b.data()), b.size(), db.data());
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The body as JSON; one nested too deep, of more values than a request
// may hold, or not JSON counts as none.
std::optional<json> body_json(std::string_view body) {
  json v = kyv_core::json_parse::parse_or_discarded(body, kyv_core::json_parse::kRequestValues);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

const json* at(const json& v, const char* pointer) {
  json::json_pointer p(pointer);
  if (!v.is_object() || !v.contains(p)) return nullptr;
  return &v.at(p);
}

std::optional<std::string> str_at(const json& v, const char* pointer) {
  const json* x = at(v, pointer);
  if (!x || !x->is_string()) return std::nullopt;
  return x->get<std::string>();
}

std::optional<std::uint64_t> uint_at(const json& v, const char* pointer) {
  const json* x = at(v, pointer);
  if (!x || !x->is_number_unsigned()) return std::nullopt;
  return x->get<std::uint64_t>();
}

bool bool_at(const json& v, const char* pointer) {
  const json* x = at(v, pointer);
  return x && x->is_boolean() && x->get<bool>();
}

std::string lower(std::string s) {
  for (auto& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower(std::string(a)) == lower(std::string(b));
}

WebhookEvent push(Provider p, const std::optional<json>& body) {
  if (!body || !body->is_object() || !body->contains("ref")) {
    if (p == Provider::Generic) return Deploy{};
    return Ignored{"push without a ref"};
  }
  const json& b = *body;
  Push out;
  out.ref = str_at(b, "/ref").value_or("");
  std::optional<std::string> sha = b.contains("after") && b["after"].is_string() ? str_at(b, "/after") : str_at(b, "/checkout_sha");
  bool deletion = false;
  if (sha && sha->find_first_not_of('0') == std::string::npos) {
    sha.reset();
    deletion = true;
  }
  std::optional<std::string> message = str_at(b, "/head_commit/message");
  if (!message) {
    const json* commits = at(b, "/commits");
    if (commits && commits->is_array() && !commits->empty()) {
      const json& last = commits->back();
      if (last.is_object() && last.contains("message") && last["message"].is_string()) {
        message = last["message"].get<std::string>();
      }
    }
  }
  if (message) {
    std::size_t nl = message->find('\n');
    if (nl != std::string::npos) {
      message->resize(nl);
      if (message->ends_with('\r')) message->pop_back();
    }
  }
  out.sha = sha;
  out.message = message;
  out.deleted = deletion || bool_at(b, "/deleted");
  if (auto before = str_at(b, "/before"); before && !before->empty()) out.before = lower(*before);
  out.forced = bool_at(b, "/forced");
  return out;
}

WebhookEvent pull_request(Provider p, const std::optional<json>& body) {
  const Ignored no_number{"pull request without a number"};
  if (!body) return no_number;
  const json& b = *body;
  PullRequest pr;
  if (p == Provider::GitLab || str_at(b, "/object_kind") == "merge_request") {
    auto iid = uint_at(b, "/object_attributes/iid");
    if (!iid) return no_number;
    pr.number = *iid;
    pr.action_text = str_at(b, "/object_attributes/action").value_or("");
    const std::string& a = pr.action_text;
    if (a == "open" || a == "reopen") {
      pr.action = PullRequestAction::Opened;
    } else if (a == "close") {
      pr.action = PullRequestAction::Closed;
    } else if (a == "merge") {
      pr.action = PullRequestAction::Merged;
    } else if (a == "update") {
      pr.action = str_at(b, "/object_attributes/oldrev") ? PullRequestAction::Synchronized : PullRequestAction::Other;
    }
    auto src = uint_at(b, "/object_attributes/source_project_id");
    auto dst = uint_at(b, "/object_attributes/target_project_id");
    pr.fork = !(src && dst && *src == *dst);
    pr.head_sha = str_at(b, "/object_attributes/last_commit/id");
    pr.head_ref = str_at(b, "/object_attributes/source_branch").value_or("");
    pr.base_ref = str_at(b, "/object_attributes/target_branch").value_or("");
    pr.title = str_at(b, "/object_attributes/title").value_or("");
    return pr;
  }
  if (!at(b, "/pull_request")) return no_number;
  auto number = uint_at(b, "/number");
  if (!number) number = uint_at(b, "/pull_request/number");
  if (!number) return no_number;
  pr.number = *number;
  pr.action_text = str_at(b, "/action").value_or("");
  const std::string& a = pr.action_text;
  if (a == "opened" || a == "reopened") {
    pr.action = PullRequestAction::Opened;
  } else if (a == "synchronize" || a == "synchronized") {
    pr.action = PullRequestAction::Synchronized;
  } else if (a == "closed") {
    pr.action = bool_at(b, "/pull_request/merged") ? PullRequestAction::Merged : PullRequestAction::Closed;
  }
  auto head = str_at(b, "/pull_request/head/repo/full_name");
  auto base = str_at(b, "/pull_request/base/repo/full_name");
  if (!base) base = str_at(b, "/repository/full_name");
  pr.fork = !(head && base && ascii_iequal(*head, *base));
  pr.head_sha = str_at(b, "/pull_request/head/sha");
  pr.head_ref = str_at(b, "/pull_request/head/ref").value_or("");
  pr.base_ref = str_at(b, "/pull_request/base/ref").value_or("");
  pr.title = str_at(b, "/pull_request/title").value_or("");
  return pr;
}

}  // namespace

std::string_view debug_name(Provider p) {
  switch (p) {
    case Provider::GitHub: return "GitHub";
    case Provider::Gitea: return "Gitea";
    case Provider::GitLab: return "GitLab";
    case Provider::Generic: return "Generic";
  }
  return "Generic";
}

std::string PullRequest::head_ref_in_base(Provider p, std::uint64_t number) {
  return p == Provider::GitLab ? fmt::format("refs/merge-requests/{}/head", number)
                               : fmt::format("refs/pull/{}/head", number);
}

bool hmac_ok(std::string_view secret, std::string_view body, std::string_view hex) {
  if (hex.size() % 2 != 0) return false;
  std::string sig;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int hi = hex_digit(hex[i]);
    int lo = hex_digit(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    sig.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (sig.size() != 32) return false;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(body.data()),
       body.size(), md, &len);
  return len == 32 && CRYPTO_memcmp(md, sig.data(), 32) == 0;
}

Verified verify(std::string_view secret, const Headers& headers, const std::optional<std::string>& token,
                std::string_view body) {
  auto gitea = headers("x-gitea-signature");
  if (!gitea) gitea = headers("x-forgejo-signature");
  if (gitea) return hmac_ok(secret, body, trim(*gitea)) ? Verified(Provider::Gitea) : Verified(Refusal::Wrong);
  if (auto hub = headers("x-hub-signature-256")) {
    std::string_view v = trim(*hub);
    if (v.size() >= 7 && v.starts_with("sha256=") && hmac_ok(secret, body, v.substr(7))) return Provider::GitHub;
    return Refusal::Wrong;
  }
  if (auto lab = headers("x-gitlab-token")) {
    return same_token(trim(*lab), secret) ? Verified(Provider::GitLab) : Verified(Refusal::Wrong);
  }
  if (token) return same_token(*token, secret) ? Verified(Provider::Generic) : Verified(Refusal::Wrong);
  return Refusal::NothingPresented;
}

WebhookEvent event(Provider p, const Headers& headers, std::string_view body) {
  std::optional<std::string> word;
  switch (p) {
    case Provider::GitHub: word = headers("x-github-event"); break;
    case Provider::Gitea:
      word = headers("x-gitea-event");
      if (!word) word = headers("x-forgejo-event");
      break;
    case Provider::GitLab: word = headers("x-gitlab-event"); break;
    case Provider::Generic:
      word = headers("x-github-event");
      if (!word) word = headers("x-gitea-event");
      if (!word) word = headers("x-gitlab-event");
      break;
  }
  const std::optional<json> parsed = body_json(body);
  if (!word) {
    if (p == Provider::Generic) return push(p, parsed);
    return Ignored{"unknown"};
  }
  const std::string w = lower(*word);
  if (w == "ping") return Ping{};
  if (w == "push" || w == "push hook" || w == "tag push hook") return push(p, parsed);
  if (w == "pull_request" || w == "merge request hook") return pull_request(p, parsed);
  return Ignored{w};
}

}  // namespace kyv_apps::app::webhook
