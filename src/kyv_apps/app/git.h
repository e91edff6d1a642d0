// Git sources of apps: the record naming a repository, its ref and the
// credentials by org secret name, the checks of URLs and refs, which pushes
// concern a source, and random hex from the kernel.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kyv_core/clock.h"
#include "kyv_core/net.h"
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

// ---- Running git ----------------------------------------------------------

using EnvPairs = std::vector<std::pair<std::string, std::string>>;
using Progress = std::function<void(const std::string&)>;

// The wall-clock limit of one run; a run is over it only when strictly
// more time has passed.
inline constexpr std::chrono::seconds run_limit{600};
inline bool over_limit(kyv_core::clock::Duration elapsed) { return elapsed > run_limit; }

// What is kept of a run's output: the first part of standard output and
// the last part of standard error (both pipes are drained to their end).
inline constexpr std::size_t kept_stdout = 1 << 20;
inline constexpr std::size_t kept_stderr = 256 << 10;

// The configuration overrides every run gets before the caller's
// arguments, as "-c" and the setting.
const std::vector<std::string>& hardened_args();

// Runs `KYV_GIT_BIN` (or "git" from PATH) in `cwd` with the hardened
// options, then `args` (the subcommand first, which names the run in
// messages). The environment is cleared and set to a fixed table, then the
// caller's pairs. Git runs in a process group of its own; past the limit
// the whole group is killed. Standard error lines reach `progress` as
// "git: LINE" once git has ended. Returns standard output, lossily decoded;
// Invalid "git {} failed: {}" on an unsuccessful exit.
std::string git(const std::filesystem::path& cwd, const std::vector<std::string>& args, const EnvPairs& env,
                const std::filesystem::path& home, const Progress& progress,
                kyv_core::clock::Clock& clock = kyv_core::clock::system());

// The URL without the user information of an http(s) URL; any other form
// unchanged.
std::string redact(std::string_view url);

// A private directory ".tmp-<16 hex>" (mode 0700) inside a parent, removed
// with everything in it when dropped.
class TempDir {
 public:
  static TempDir make(const std::filesystem::path& parent);
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, {})) {}
  TempDir& operator=(TempDir&&) = delete;
  TempDir(const TempDir&) = delete;
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit TempDir(std::filesystem::path p) : path_(std::move(p)) {}
  std::filesystem::path path_;
};

// ---- Credentials and fetch -----------------------------------------------

// Resolved secrets of a source, built just before a fetch and never stored.
struct Credentials {
  struct Token {
    std::string username = "x-access-token";
    std::string token;
  };
  struct SshKey {
    std::string key;  // the private key's bytes
  };
  std::variant<std::monostate, Token, SshKey> value{};

  // The environment pairs git gets for these credentials: a token as an
  // HTTP header scoped to the URL's origin, a key as a 0600 file "key" in
  // `tmp`. Every SSH URL gets an ssh command that offers no identity of the
  // host's own.
  EnvPairs env(std::string_view url, const std::filesystem::path& tmp, const std::filesystem::path& known_hosts) const;
};

// The GIT_SSH_COMMAND text: no ssh configuration, only `key` offered (none
// without one), no agent, no prompt, host keys pinned on first contact.
std::string ssh_command(const std::optional<std::filesystem::path>& key, const std::filesystem::path& known_hosts);

struct Fetched {
  std::string sha;
  std::string subject;
  std::filesystem::path dir;  // the working tree
};

struct FetchOptions {
  // Let sources be on loopback, private and link-local addresses.
  bool allow_private = false;
  kyv_core::net::Dialer dialer{};
  // A CA bundle for HTTPS, or empty for git's own.
  std::filesystem::path ca_file{};
  // The known-hosts file; empty: "known_hosts" in the checkout directory.
  std::filesystem::path known_hosts{};
  // Whether submodule runs get the credentials' environment.
  bool submodule_credentials = true;
  kyv_core::clock::Clock* clock = nullptr;  // null: the system clock
};

// The source's commit fetched shallowly into "repo" inside `dir` and
// checked out detached; only one fetch per directory at a time.
Fetched fetch(const GitSource& src, const Credentials& creds, const std::filesystem::path& dir, const Progress& progress,
              const FetchOptions& options = {});

struct DeployKey {
  std::string private_key;
  std::string public_key;
};

// A fresh ed25519 key pair made by ssh-keygen inside a temporary directory
// of `work`.
DeployKey generate_deploy_key(const std::filesystem::path& work, const std::string& comment);

}  // namespace kyv_apps::app::git

namespace kyv_core::record {

template <>
struct Codec<kyv_apps::app::git::GitAuth> {
  static kyv_apps::app::git::GitAuth read(const Node& n, Reader& r);
  static Node write(const kyv_apps::app::git::GitAuth& a);
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
