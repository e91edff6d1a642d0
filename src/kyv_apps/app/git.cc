#include "kyv_apps/app/git.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

namespace kyv_apps::app::git {

namespace {

using kyv_core::error::Error;
namespace record = kyv_core::record;

// Unicode white space, or a C0 or C1 control character, anywhere.
bool has_white_or_control(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
    if ((c & 0xC0) == 0x80) continue;  // inside a sequence
    std::string_view rest = s.substr(i);
    if (kyv_core::flex::trim_white(rest).data() != rest.data()) return true;
  }
  return false;
}

[[noreturn]] void bad_url(std::string_view url, std::string_view why) {
  throw Error::invalid(fmt::format("git URL {}: {}", kyv_core::text::quote(url), why));
}

// Every component a plain name: no "..", no leading ".", not absolute.
bool relative_inside(std::string_view p) {
  if (p.empty() || p[0] == '/') return false;
  bool first = true;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view c = p.substr(i, j - i);
    if (!c.empty()) {
      if (c == "..") return false;
      if (c == "." && first) return false;
      first = false;
    }
    i = j + 1;
  }
  return true;
}

struct TokenForm {
  std::string token_secret;
  std::optional<std::string> username;
  static const record::Table<TokenForm>& table() {
    static const record::Table<TokenForm> t("TokenForm", record::Unknown::Skip,
                                            {
                                                record::field("token_secret", &TokenForm::token_secret).require(),
                                                record::field("username", &TokenForm::username),
                                            });
    return t;
  }
};

struct KeyForm {
  std::string ssh_key_secret;
  static const record::Table<KeyForm>& table() {
    static const record::Table<KeyForm> t("KeyForm", record::Unknown::Skip,
                                          {record::field("ssh_key_secret", &KeyForm::ssh_key_secret).require()});
    return t;
  }
};

}  // namespace

const record::Table<GitSource>& GitSource::table() {
  static const record::Table<GitSource> t(
      "GitSource", {
                       record::field("url", &GitSource::url).require(),
                       record::field("ref", &GitSource::ref),
                       record::field("subdir", &GitSource::subdir),
                       record::field("auth", &GitSource::auth),
                       record::field("submodules", &GitSource::submodules).omit_if([](const GitSource& g) {
                         return !g.submodules;
                       }),
                   });
  return t;
}

std::string_view default_ref() { return "main"; }

bool is_sha(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

GitTransport transport(std::string_view url) {
  if (url.empty() || url.size() > 2048) bad_url(url, "empty or too long");
  if (url[0] == '-' || has_white_or_control(url)) bad_url(url, "must not start with '-' or contain whitespace");
  if (auto sep = url.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = url.substr(0, sep);
    std::string_view after = url.substr(sep + 3);
    std::string_view authority = after.substr(0, after.find_first_of("/?#"));
    std::string_view host = authority;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
    if (host.empty() || host[0] == '-') bad_url(url, "no host");
    bool creds = authority.find('@') != std::string_view::npos;
    if (creds && (scheme == "https" || scheme == "http")) {
      bad_url(url, "credentials in the URL; store a token as an org secret instead");
    }
    if (scheme == "https") return GitTransport::Https;
    if (scheme == "http") return GitTransport::Http;
    if (scheme == "ssh" || scheme == "git+ssh") return GitTransport::Ssh;
    if (scheme == "git") return GitTransport::Git;
    bad_url(url, "only https, http, ssh and git URLs");
  }
  if (url.find("::") != std::string_view::npos) bad_url(url, "transport helpers (ext::, fd::) are not allowed");
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == url.size() ||
      url.substr(0, colon).find('/') != std::string_view::npos) {
    bad_url(url, "a local path; only remote repositories can be fetched");
  }
  std::string_view host = url.substr(0, colon);
  if (auto at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.empty() || host[0] == '-') bad_url(url, "no host");
  return GitTransport::Ssh;
}

void validate_ref(std::string_view ref) {
  auto bad = [&] { throw Error::invalid(fmt::format("git ref {}", kyv_core::text::quote(ref))); };
  if (ref.empty() || ref.size() > 255) bad();
  if (ref[0] == '-' || ref[0] == '/' || ref[0] == '.') bad();
  if (ref.back() == '.' || ref.back() == '/') bad();
  if (ref.ends_with(".lock")) bad();
  for (std::string_view no : {"..", "@{", "//"}) {
    if (ref.find(no) != std::string_view::npos) bad();
  }
  for (unsigned char c : ref) {
    if (c < 0x21 || c == 0x7F) bad();
    for (char no : std::string_view("*:?[\\^~")) {
      if (c == static_cast<unsigned char>(no)) bad();
    }
  }
}

GitTransport GitSource::validate() const {
  GitTransport t = transport(url);
  validate_ref(ref);
  if (subdir && !relative_inside(*subdir)) {
    throw Error::invalid(fmt::format("subdir {}: a relative path inside the repository", kyv_core::text::quote(*subdir)));
  }
  if (auth && auth->kind == GitAuth::Kind::Token) {
    if (t != GitTransport::Https) throw Error::invalid("token auth needs an https:// URL (a token is never sent in clear)");
    kyv_core::secrets::validate_name(auth->secret);
    if (auth->username) {
      const std::string& u = *auth->username;
      if (u.empty() || u.find_first_of("\r\n:") != std::string::npos) {
        throw Error::invalid(fmt::format("git username {}", kyv_core::text::quote(u)));
      }
    }
  } else if (auth) {
    if (t != GitTransport::Ssh) {
      throw Error::invalid("a deploy key needs an SSH URL (ssh://... or git@host:owner/repo)");
    }
    kyv_core::secrets::validate_name(auth->secret);
  }
  return t;
}

bool GitSource::matches_push(std::string_view pushed) const {
  if (is_sha(ref)) return false;
  if (ref.starts_with("refs/")) return pushed == ref;
  return pushed == "refs/heads/" + ref || pushed == "refs/tags/" + ref;
}

std::string random_hex(std::size_t n) {
  std::vector<unsigned char> bytes(n);
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(bytes.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw Error::io(kyv_core::error::IoError::from_errno(errno));
    }
    if (r == 0) {
      throw Error::io(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other, "the kernel gave no random bytes"));
    }
    got += static_cast<std::size_t>(r);
  }
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace kyv_apps::app::git

namespace kyv_core::record {

using kyv_apps::app::git::GitAuth;

GitAuth Codec<GitAuth>::read(const Node& n, Reader& r) {
  using kyv_apps::app::git::KeyForm;
  using kyv_apps::app::git::TokenForm;
  return untagged<GitAuth>(
      n, r, "GitAuth",
      [](const Node& v, Reader& in) {
        TokenForm t = TokenForm::table().read(v, in);
        return GitAuth{.kind = GitAuth::Kind::Token, .secret = std::move(t.token_secret), .username = std::move(t.username)};
      },
      [](const Node& v, Reader& in) {
        KeyForm k = KeyForm::table().read(v, in);
        return GitAuth{.kind = GitAuth::Kind::SshKey, .secret = std::move(k.ssh_key_secret)};
      });
}

Node Codec<GitAuth>::write(const GitAuth& a) {
  Node n = Node::map();
  if (a.kind == GitAuth::Kind::Token) {
    n.add("token_secret", Node::string(a.secret));
    if (a.username) n.add("username", Node::string(*a.username));
  } else {
    n.add("ssh_key_secret", Node::string(a.secret));
  }
  return n;
}

Json Codec<GitAuth>::schema(Schema& s) {
  return s.ref("GitAuth", [](Schema&) {
    return Json{{"description", "Credentials by org secret name: a token (https) or an SSH deploy key."},
                {"anyOf",
                 {Json{{"type", "object"},
                       {"properties", {{"token_secret", {{"type", "string"}}}, {"username", {{"type", "string"}}}}},
                       {"required", {"token_secret"}}},
                  Json{{"type", "object"},
                       {"properties", {{"ssh_key_secret", {{"type", "string"}}}}},
                       {"required", {"ssh_key_secret"}}}}}};
  });
}

}  // namespace kyv_core::record
