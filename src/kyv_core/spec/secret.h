// Secrets in the declarative model: what a new version of a secret does to the
// services using it, how an environment secret reaches the program, where a
// top-level secret's value comes from, and a service's use of a secret as
// a file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/record.h"

namespace kyv_core::spec::secret {

// Ordered weakest first: a service naming one secret with two modes gets
// the greater.
enum class OnChange { None, Restart, Roll };
const record::WordList<OnChange>& word_list(OnChange);

enum class SecretAs { Env, File };
const record::WordList<SecretAs>& word_list(SecretAs);

// One entry of the document's top-level `secrets`: exactly one source
// (`file`, `environment`, `external`, `age` or `driver`), the rest
// qualifying it. The reader checks shapes only; `validate` checks the rules.
struct SecretDef {
  std::optional<std::string> file;
  std::optional<std::string> environment;
  bool external = false;
  std::optional<std::string> name;
  std::optional<std::string> age;
  std::optional<std::string> driver;
  std::optional<std::string> refresh;  // a duration text
  std::optional<OnChange> on_change;
  std::optional<std::vector<std::string>> rotate;  // an argv

  bool operator==(const SecretDef&) const = default;
  static const record::Table<SecretDef>& table();

  // The first rule the definition breaks, as a plain message without the
  // key (callers write "secret {}: {}").
  std::expected<void, std::string> validate() const;
};

}  // namespace kyv_core::spec::secret

namespace kyv_core::spec {

namespace env {
struct Environment;
}

// A service's use of a top-level secret as a file in its guest. Written
// always as a mapping; read from a plain name too.
struct SecretRef {
  std::string source;
  std::optional<std::string> target;  // under /run/secrets/, or absolute
  std::optional<std::uint32_t> uid;
  std::optional<std::uint32_t> gid;
  std::optional<std::string> mode;  // as written; read as octal by file_mode
  std::optional<secret::OnChange> on_change;

  // The file's mode: 0400 without `mode`, else `mode` as octal up to 07777,
  // or the message saying why it is not one.
  std::expected<std::uint32_t, std::string> file_mode() const;

  // The writer's (and the schema's) declaration of the long form.
  static const record::Table<SecretRef>& long_form();
};

// The top-level secrets a service uses, through its `secrets` list and its
// environment, in byte order, each once; the texts are borrowed from both.
std::set<std::string_view> secret_keys(const std::vector<SecretRef>& secrets, const env::Environment& environment);

// The strongest change mode the service's own references to the secret and
// its environment entries taking it set; nothing when none sets one.
std::optional<secret::OnChange> secret_on_change(const std::vector<SecretRef>& secrets,
                                                 const env::Environment& environment, std::string_view name);

}  // namespace kyv_core::spec

namespace kyv_core::record {

// A plain name or the long form; refused with one message either way.
template <>
struct Codec<spec::SecretRef> {
  static spec::SecretRef read(const Node& n, Reader& r);
  static Node write(const spec::SecretRef& v) { return spec::SecretRef::long_form().write(v); }
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
