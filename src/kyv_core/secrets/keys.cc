/*
 * Finds the secret store's age key and reads the extra recipients from a TOML file. Key sources
 * are gathered from the environment first, then tried in a fixed order in which the first one
 * present decides, even when it turns out to be malformed. The daemon's lookup builds on that
 * loading and adds warnings about open file modes and, if allowed, generation of a new key file.
 * Both key files and the configuration go through one size-limited reader, which tells a missing
 * file apart from an unreadable one. Buffers that held key text are wiped at several points along
 * the way.
 */
#include "kyv_core/secrets/keys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <optional>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/text.h"
#include "kyv_core/process.h"

namespace kyv_core::secrets::keys {

namespace {

namespace fs = std::filesystem;
using error::Error;

constexpr std::size_t kMaxFile = 1 << 20;

using process::env;

// The file's bytes; nothing when it does not exist, an error text otherwise.
struct Read {
  std::optional<std::string> bytes;
  std::optional<std::string> problem;
};

Read read_small(const fs::path& path) {
  fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    if (errno == ENOENT) return {};
    return {std::nullopt, error::IoError::from_errno(errno).text};
  }
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first, since the calls that follow may change errno.
      int err = errno;
      OPENSSL_cleanse(out.data(), out.size());
      return {std::nullopt, error::IoError::from_errno(err).text};
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory use stays within 8192 bytes of the limit even for an
    // endless source such as a device. A file of exactly 1048576 bytes still passes.
    if (out.size() > kMaxFile) {
      OPENSSL_cleanse(out.data(), out.size());
      return {std::nullopt, "larger than 1 MiB"};
    }
  }
  OPENSSL_cleanse(buf, sizeof buf);
  return {std::move(out), std::nullopt};
}

// Takes the text by value so that it has its own copy to wipe, both on success and when parsing
// fails. The source name is put in front of the parse error, so the user learns which variable or
// file is wrong.
std::vector<age::Identity> identities_of(std::string text, std::string_view source) {
  try {
    auto out = age::parse_identities(text);
    OPENSSL_cleanse(text.data(), text.size());
    return out;
  } catch (const Error& e) {
    OPENSSL_cleanse(text.data(), text.size());
    throw Error::invalid(fmt::format("{}: {}", source, e.message()));
  }
}

}  // namespace

KeySources KeySources::from_env() {
  KeySources s;
  s.key = env("KYV_AGE_KEY");
  if (auto f = env("KYV_AGE_KEY_FILE")) s.key_file = fs::path(*f);
  if (auto d = env("CREDENTIALS_DIRECTORY")) s.credentials_dir = fs::path(*d);
  return s;
}

std::vector<age::Identity> KeySources::load(const fs::path& state_dir) const {
  // A key in the variable ends the search: if it does not parse, this throws instead of trying the
  // files.
  if (key) return identities_of(*key, "KYV_AGE_KEY");
  // `required` matters only for a file that does not exist: it either throws or yields nothing so
  // the next place is tried. Any other read problem, such as denied permission, throws in both
  // cases.
  auto from_file = [](const fs::path& path, bool required) -> std::optional<std::vector<age::Identity>> {
    Read r = read_small(path);
    if (r.problem) throw Error::invalid(fmt::format("{}: {}", path.string(), *r.problem));
    if (!r.bytes) {
      if (!required) return std::nullopt;
      throw Error::invalid(fmt::format("{}: {}", path.string(), error::IoError::from_errno(ENOENT).text));
    }
    return identities_of(std::move(*r.bytes), path.string());
  };
  // The error at the end is reached only when both variables are unset, so they are listed from
  // the start; the file paths join as each one is found missing.
  std::vector<std::string> looked{"KYV_AGE_KEY", "KYV_AGE_KEY_FILE"};
  if (key_file) return *from_file(*key_file, true);
  if (credentials_dir) {
    fs::path cred = *credentials_dir / kCredentialName;
    if (auto ids = from_file(cred, false)) return std::move(*ids);
    looked.push_back(cred.string());
  }
  fs::path state_key = state_dir / kStateKeyFile;
  if (auto ids = from_file(state_key, false)) return std::move(*ids);
  looked.push_back(state_key.string());
  std::string list;
  for (std::size_t i = 0; i < looked.size(); ++i) {
    // Three places read "KYV_AGE_KEY, KYV_AGE_KEY_FILE or /state/age.txt": nothing before index 0,
    // a comma before index 1, and " or " before index 2, where i + 1 equals the size.
    list += (i == 0 ? "" : i + 1 == looked.size() ? " or " : ", ") + looked[i];
  }
  throw Error::invalid(fmt::format("no secrets key: none in {}", list));
}

// Follows the same order as `load`, so a source that wins there also decides here. A configured
// key file is returned without checking that it exists, while age.txt must be a regular file.
std::optional<fs::path> KeySources::key_file_in(const fs::path& state_dir) const {
  if (key) return std::nullopt;
  if (key_file) return key_file;
  if (credentials_dir) {
    std::error_code ec;
    if (fs::exists(*credentials_dir / kCredentialName, ec)) return std::nullopt;
  }
  fs::path state_key = state_dir / kStateKeyFile;
  std::error_code ec;
  if (fs::is_regular_file(state_key, ec)) return state_key;
  return std::nullopt;
}

Lookup lookup_identity(const KeySources& sources, const fs::path& state_dir, bool may_generate) {
  std::vector<std::string> notes;
  // Needs a non-empty list, as front() of an empty vector is undefined.
  auto first_of = [](std::vector<age::Identity> ids) { return std::move(ids.front()); };
  auto warn_if_open = [&](const fs::path& path) {
    struct stat st{};
    // 0044 is the read bit of group and of others: mode 0640 leaves 0040 and warns, mode 0600
    // leaves 0 and does not. A failing stat adds no note, since this is only advice.
    if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 0044) != 0) {
      notes.push_back(
          fmt::format("WARNING: {} is readable by others (mode {:o}); chmod 600 it", path.string(), st.st_mode & 0777));
    }
  };
  const fs::path state_key = state_dir / kStateKeyFile;
  // An explicitly set source never leads to generation: when its file is missing, `load` throws,
  // so a typo in the path cannot quietly produce a new key.
  if (sources.key || sources.key_file) {
    auto key = first_of(sources.load(state_dir));
    if (!sources.key) warn_if_open(*sources.key_file);
    return {std::move(key), std::move(notes)};
  }
  bool from_credential = false;
  if (sources.credentials_dir) {
    std::error_code ec;
    from_credential = fs::exists(*sources.credentials_dir / kCredentialName, ec);
  }
  std::error_code ec;
  // Existence is tested before loading so that a key which is present but broken raises its own
  // error. Only a key that is absent goes on to the generation below.
  if (from_credential || fs::exists(state_key, ec)) {
    auto key = first_of(sources.load(state_dir));
    if (!from_credential) warn_if_open(state_key);
    return {std::move(key), std::move(notes)};
  }
  if (!may_generate) {
    std::string cred = sources.credentials_dir ? (*sources.credentials_dir / kCredentialName).string()
                                                : fmt::format("$CREDENTIALS_DIRECTORY/{}", kCredentialName);
    throw Error::invalid(fmt::format("no secrets key: not in $KYV_AGE_KEY, $KYV_AGE_KEY_FILE, {} or {}", cred,
                                     state_key.string()));
  }
  age::Identity key = age::Identity::generate();
  // A state directory made here is private; an existing one keeps its mode.
  if (fs::create_directories(state_dir, ec)) ::chmod(state_dir.c_str(), 0700);
  if (ec) throw Error(error::IoError::from_errno(ec.value()));
  std::string text = identity_file_text(key);
  // Written whole under a private name, then linked into place: link never
  // replaces a file, so of two first starts racing one key wins, and the
  // other reads it complete.
  const fs::path tmp = state_dir / fmt::format(".{}.{}.{:x}.tmp", kStateKeyFile, ::getpid(), std::random_device{}());
  {
    fd::UniqueFd f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!f) {
      OPENSSL_cleanse(text.data(), text.size());
      throw Error(error::IoError::from_errno(errno));
    }
    std::string_view left = text;
    while (!left.empty()) {
      ssize_t n = ::write(f.get(), left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      // A write of 0 bytes has no errno, so it is reported as EIO; simply retrying could loop
      // forever.
      if (n <= 0) {
        int err = n < 0 ? errno : EIO;
        OPENSSL_cleanse(text.data(), text.size());
        ::unlink(tmp.c_str());
        throw Error(error::IoError::from_errno(err));
      }
      left.remove_prefix(static_cast<std::size_t>(n));
    }
    // The bytes are flushed before the link gives them their final name, so age.txt is not
    // published ahead of its contents.
    if (::fsync(f.get()) != 0) {
      int err = errno;
      OPENSSL_cleanse(text.data(), text.size());
      ::unlink(tmp.c_str());
      throw Error(error::IoError::from_errno(err));
    }
  }
  OPENSSL_cleanse(text.data(), text.size());
  const int linked = ::link(tmp.c_str(), state_key.c_str());
  // Kept before the unlink below, which may overwrite errno.
  const int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    // EEXIST is the lost race: the key generated here is dropped and the winner's is loaded,
    // without the note about a new key.
    if (link_err != EEXIST) throw Error(error::IoError::from_errno(link_err));
    // Another start made the key first: that one is the key.
    return {first_of(sources.load(state_dir)), std::move(notes)};
  }
  notes.push_back(fmt::format(
      "generated a new secrets key at {}: exclude it from unencrypted backups, and add a break-glass recipient "
      "(recipients = [...] in {}) so secrets survive losing it",
      state_key.string(), SecretsConfig::default_path().string()));
  return {std::move(key), std::move(notes)};
}

// `load` reads this text back through the identity parser, so the format must stay one that parser
// accepts.
std::string identity_file_text(const age::Identity& key) {
  return fmt::format("# kyv serve's secrets key. Keep it out of unencrypted backups.\n# public key: {}\n{}\n",
                     key.recipient().str(), key.str());
}

// Without any of the three variables the path is relative, so it depends on the working directory.
fs::path SecretsConfig::default_path() {
  if (auto p = env("KYV_SECRETS_CONFIG")) return *p;
  if (auto xdg = env("XDG_CONFIG_HOME")) return fs::path(*xdg) / "kyv" / "secrets.toml";
  if (auto home = env("HOME")) return fs::path(*home) / ".config" / "kyv" / "secrets.toml";
  return fs::path(".config") / "kyv" / "secrets.toml";
}

SecretsConfig SecretsConfig::load(const fs::path& path) {
  const std::string shown = path.string();
  Read r = read_small(path);
  if (r.problem) throw Error::invalid(fmt::format("{}: {}", shown, *r.problem));
  if (!r.bytes) return {};
  toml::table doc;
  try {
    doc = toml::parse(*r.bytes, shown);
  } catch (const toml::parse_error& e) {
    const auto& at = e.source().begin;
    throw Error::invalid(fmt::format("{}: line {}, column {}: {}", shown, at.line, at.column, e.description()));
  }
  SecretsConfig out;
  // Unknown keys are refused before the list is read. Otherwise a misspelt `recipient` would look
  // like an empty configuration, and values would be sealed without the extra recipients.
  for (const auto& [k, _] : doc) {
    if (k.str() != "recipients") {
      throw Error::invalid(fmt::format("{}: unknown key {}", shown, text::quote(k.str())));
    }
  }
  const toml::node* list = doc.get("recipients");
  if (!list) return out;
  const toml::array* items = list->as_array();
  if (!items) throw Error::invalid(fmt::format("{}: recipients: expected a list of age recipients", shown));
  // One bad entry rejects the whole file instead of being skipped. The index in the message counts
  // from zero, so the second entry is shown as recipients[1].
  for (std::size_t i = 0; i < items->size(); ++i) {
    auto text = (*items)[i].value<std::string>();
    if (!(*items)[i].is_string() || !text) {
      throw Error::invalid(fmt::format("{}: recipients[{}]: expected a text", shown, i));
    }
    try {
      out.recipients.push_back(age::Recipient::parse(*text));
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("{}: recipients[{}]: {}", shown, i, e.message()));
    }
  }
  return out;
}

}  // namespace kyv_core::secrets::keys
