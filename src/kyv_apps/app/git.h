// Git sources of apps: the record naming a repository, its ref and the
// credentials by org secret name, the checks of URLs and refs, which pushes
// concern a source, and random hex from the kernel.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/record.h"

namespace kyv_apps::app::git {

// Credentials named by org secret: a token (tried first) or an SSH key.
struct GitAuth {
  enum class Kind { Token, SshKey };
  Kind kind = Kind::Token;
  std::string secret;                       // token_secret or ssh_key_secret
  std::optional<std::string> username{};    // tokens only

  bool operator==(const GitAuth&) const = default;
};

enum class GitTransport { Https, Http, Ssh, Git };

struct GitSource {
  std::string url;
  std::string ref = "main";
  std::optional<std::string> subdir{};
  std::optional<GitAuth> auth{};
  bool submodules = false;

  bool operator==(const GitSource&) const = default;
  static const kyv_core::record::Table<GitSource>& table();

  // The URL's transport once the URL, ref, sub-directory and credentials
  // pass their checks; Invalid with the first failing check's message.
  GitTransport validate() const;

  // Whether a push of `pushed` (e.g. refs/heads/main) concerns the source.
  bool matches_push(std::string_view pushed) const;
};

// "main".
std::string_view default_ref();

// The URL's transport, or Invalid "git URL {}: {}" with the reason.
GitTransport transport(std::string_view url);

// Invalid "git ref {}" unless the ref is one git and the fetch take.
void validate_ref(std::string_view ref);

// A full 40- or 64-digit hexadecimal commit id, either case.
bool is_sha(std::string_view s);

// `n` bytes of the kernel's random source as 2n lower-case hex digits; an
// error when the kernel gives none.
std::string random_hex(std::size_t n);

}  // namespace kyv_apps::app::git

namespace kyv_core::record {

template <>
struct Codec<kyv_apps::app::git::GitAuth> {
  static kyv_apps::app::git::GitAuth read(const Node& n, Reader& r);
  static Node write(const kyv_apps::app::git::GitAuth& a);
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
