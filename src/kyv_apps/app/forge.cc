#include "kyv_apps/app/forge.h"

#include <fmt/format.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "kyv_apps/app.h"
#include "kyv_apps/apps/files.h"
#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_apps::app::forge {

namespace {

using kyv_core::error::Error;
namespace record = kyv_core::record;

// The public GitHub service: its web host and its API endpoint.
constexpr std::string_view kGitHubHost = "github.com";
constexpr std::string_view kGitHubApi = "https://api.github.com";
constexpr std::string_view kContext = "kyv/preview";
// The system's bundle, which the operator's certificates are added to.
constexpr std::string_view kSystemBundle = "/etc/ssl/certs/ca-certificates.crt";

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && ascii_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// Whitespace or a control character anywhere, in the Unicode sense for
// the characters a URL may spell out.
bool has_space_or_control(std::string_view s) {
  const std::string text = kyv_core::text::lossy_utf8(s);
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    i += len;
    if (c <= 0x20 || (c >= 0x7f && c <= 0xa0) || c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 ||
        c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000) {
      return true;
    }
  }
  return false;
}

}  // namespace

const record::WordList<ForgeKind>& word_list(ForgeKind) {
  static const record::WordList<ForgeKind> w("ForgeKind",
                                             {
                                                 {ForgeKind::GitHub, "GitHub", "", true},
                                                 {ForgeKind::GitHub, "github", "GitHub's API (Bearer tokens)."},
                                                 {ForgeKind::Gitea, "forgejo", "", true},
                                                 {ForgeKind::Gitea, "gitea", "Gitea's or Forgejo's API (token)."},
                                             },
                                             "The forge's API dialect.");
  return w;
}

const record::Table<StatusSettings>& StatusSettings::table() {
  static const record::Table<StatusSettings> t(
      "StatusSettings", {
                            record::field("token_secret", &StatusSettings::token_secret).require(),
                            record::field("kind", &StatusSettings::kind),
                            record::field("api_url", &StatusSettings::api_url),
                        });
  return t;
}

void StatusSettings::validate() const {
  const std::string& n = token_secret;
  bool ok = !n.empty() && n.size() <= 128 && n.front() != '.';
  for (char c : n) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
    if (!word) ok = false;
  }
  if (!ok) {
    throw Error::invalid(fmt::format("secret name {}: 1-128 characters of [A-Za-z0-9_.-], not starting with '.'",
                                     kyv_core::text::quote(n)));
  }
  if (api_url) {
    const std::string& u = *api_url;
    const bool scheme = u.starts_with("http://") || u.starts_with("https://");
    const bool creds = u.size() > 8 && u.find('@', 8) != std::string::npos;
    if (!scheme || has_space_or_control(u) || creds) {
      throw Error::invalid(fmt::format("previews.status.api_url {}: an http(s) URL without credentials",
                                       kyv_core::text::quote(u)));
    }
  }
}

std::optional<RepoRef> repo_of(std::string_view url) {
  RepoRef out;
  std::string_view path;
  if (std::size_t sep = url.find("://"); sep != std::string_view::npos) {
    out.scheme = std::string(url.substr(0, sep));
    std::string_view after = url.substr(sep + 3);
    std::size_t slash = after.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = after.substr(0, slash);
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    out.host = std::string(authority);
    path = after.substr(slash + 1);
  } else {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = url.substr(0, colon);
    if (std::size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    out.host = std::string(host);
    out.scheme = "ssh";
    path = url.substr(colon + 1);
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  while (path.ends_with(".git")) path.remove_suffix(4);
  std::size_t last = path.rfind('/');
  if (last == std::string_view::npos) return std::nullopt;
  std::string_view repo = path.substr(last + 1);
  std::string_view head = path.substr(0, last);
  std::size_t before = head.rfind('/');
  std::string_view owner = before == std::string_view::npos ? head : head.substr(before + 1);
  if (owner.empty() || repo.empty() || out.host.empty()) return std::nullopt;
  out.owner_repo = fmt::format("{}/{}", owner, repo);
  return out;
}

std::string api_base(ForgeKind kind, std::string_view repo_url, const std::optional<std::string>& api_url) {
  if (api_url) {
    std::string_view u = *api_url;
    while (u.ends_with('/')) u.remove_suffix(1);
    return std::string(u);
  }
  auto repo = repo_of(repo_url);
  if (!repo) throw Error::invalid(fmt::format("cannot tell the repository of {}", repo_url));
  const std::string bare = lower_ascii(std::string_view(repo->host).substr(0, repo->host.find(':')));
  if (kind == ForgeKind::GitHub) {
    if (bare == kGitHubHost) return std::string(kGitHubApi);
    return fmt::format("https://{}/api/v3", bare);
  }
  if (repo->scheme == "https") return fmt::format("https://{}/api/v1", repo->host);
  if (repo->scheme == "ssh" || repo->scheme == "git+ssh" || repo->scheme == "ssh+git") {
    return fmt::format("https://{}/api/v1", bare);
  }
  throw Error::invalid(
      fmt::format("{} is not HTTPS: set previews.status.api_url to send the token anyway", repo_url));
}

ForgeAccess prepare_access(const std::filesystem::path& root, bool allow_private,
                           const std::vector<std::string>& ca_files) {
  ForgeAccess access;
  access.allow_private = allow_private;
  if (ca_files.empty()) return access;
  std::string bundle = kyv_apps::apps::files::read(std::filesystem::path(kSystemBundle)).value_or("");
  if (!bundle.empty() && !bundle.ends_with('\n')) bundle += '\n';
  for (const auto& file : ca_files) {
    auto text = kyv_apps::apps::files::read(file);
    if (!text) throw Error::invalid(fmt::format("--forge-ca {}: cannot read it", kyv_core::text::quote(file)));
    if (auto one = kyv_core::net::RootStore::from_pem(*text); !one) {
      throw Error::invalid(fmt::format("--forge-ca {}: {}", kyv_core::text::quote(file), one.error()));
    }
    bundle += *text;
    if (!bundle.ends_with('\n')) bundle += '\n';
  }
  auto roots = kyv_core::net::RootStore::from_pem(bundle);
  if (!roots) throw Error::invalid(fmt::format("--forge-ca: {}", roots.error()));
  access.ca_file = root / "forge-ca.pem";
  write_atomic(access.ca_file, bundle);
  access.tls = kyv_core::net::tls_with_roots(*roots);
  return access;
}

namespace {

// The first `n` characters of a text, never splitting a UTF-8 sequence.
std::string first_chars(std::string_view bytes, std::size_t n) {
  const std::string text = kyv_core::text::lossy_utf8(bytes);
  std::size_t end = 0;
  for (std::size_t i = 0; i < n && end < text.size(); ++i) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

}  // namespace

std::string status_description(std::string_view state, std::string_view description) {
  std::string cut = first_chars(description, 139);
  if (cut.empty()) return kyv_core::text::lossy_utf8(state);
  return cut;
}

void post_status(ForgeKind kind, std::string_view api_base, std::string_view owner_repo, std::string_view token,
                 std::string_view sha, const CommitStatus& status, const ForgeAccess& access) {
  if ((sha.size() != 40 && sha.size() != 64) || !std::all_of(sha.begin(), sha.end(), is_hex)) {
    throw Error::invalid(fmt::format("not a commit SHA: {}", sha));
  }
  const std::size_t slash = owner_repo.find('/');
  if (slash == std::string_view::npos) throw Error::invalid(fmt::format("not owner/repo: {}", owner_repo));
  const std::string target =
      fmt::format("{}/repos/{}/{}/statuses/{}", api_base, kyv_core::client::encode_query(owner_repo.substr(0, slash)),
                  kyv_core::client::encode_query(owner_repo.substr(slash + 1)), sha);
  const std::string label = fmt::format("post a commit status to {}", api_base);
  const std::string_view tok = trim(token);
  const std::string authorization = fmt::format("{} {}", kind == ForgeKind::GitHub ? "Bearer" : "token", tok);
  if (authorization.find_first_of("\r\n") != std::string::npos) {
    throw Error::invalid("the forge token holds a line break");
  }
  // The header value may hold no other control character either; say so
  // without showing the token.
  for (char c : authorization) {
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) {
      throw Error(kyv_core::error::OperationFailed{label, "the token holds a control character"});
    }
  }
  nlohmann::ordered_json body;
  body["context"] = kContext;
  body["description"] = status_description(status.state, status.description);
  body["state"] = kyv_core::text::lossy_utf8(status.state);
  if (status.target_url) body["target_url"] = kyv_core::text::lossy_utf8(*status.target_url);

  kyv_core::net::HttpOptions options;
  options.tls = access.tls;
  options.allow_private = access.allow_private;
  options.dialer = access.dialer;
  options.timeout = access.timeout;
  options.user_agent = "kyv/1.8.0";
  kyv_core::net::HttpClient client(std::move(options));
  kyv_core::net::HttpRequest req;
  req.method = "POST";
  req.url = target;
  req.headers = {{"Authorization", authorization},
                 {"Accept", "application/json"},
                 {"Content-Type", "application/json"}};
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.body_cap = 65536;
  auto reply = client.send(req);
  if (!reply) throw Error(kyv_core::error::OperationFailed{label, reply.error().message});
  if (reply->status >= 200 && reply->status <= 299) return;
  std::string_view body_text = reply->body_error ? std::string_view() : std::string_view(reply->body);
  body_text = body_text.substr(0, body_text.find('\n'));
  if (body_text.ends_with('\r')) body_text.remove_suffix(1);
  const std::string text = first_chars(body_text, 200);
  throw Error(kyv_core::error::OperationFailed{label, fmt::format("HTTP {}: {}", reply->status, text)});
}

}  // namespace kyv_apps::app::forge
