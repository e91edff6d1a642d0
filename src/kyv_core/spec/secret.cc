/*
 * Declares how secret definitions and a service's references to them are read, written and
 * described, and works out what those references add up to. A definition's keys are read through
 * its table and the rules between them are checked separately by `validate`. A reference arrives
 * as a plain name or a mapping; the mapping passes through an intermediate record whose loosely
 * typed ids and mode are converted afterwards, and the mode stays text until `file_mode` parses
 * it. The last two functions of the spec namespace merge a service's secret list with its
 * environment. The word lists and tables are function-local statics, built on first use and then
 * shared.
 */
#include "kyv_core/spec/secret.h"

#include <fmt/format.h>

#include <algorithm>

#include "kyv_core/flex.h"
#include "kyv_core/secrets.h"
#include "kyv_core/spec/env.h"

namespace kyv_core::spec::secret {

using record::field;

// The unnamed argument carries no information: its type alone picks this overload over the one for
// `SecretAs`.
const record::WordList<OnChange>& word_list(OnChange) {
  // The order here is for readers of the description. The comparison in `secret_on_change` uses
  // the enumerators' own order, so a new mode must also take its place by strength in the enum.
  static const record::WordList<OnChange> w(
      "OnChange",
      {
          {OnChange::None, "none",
           "Nothing is restarted: files under `/run/secrets` (and the variables a\n"
           "later start reads) get the new value, and the replicas are reported\n"
           "stale until they next start."},
          {OnChange::Restart, "restart",
           "The replicas keep their instances: each gets the new value and its\n"
           "app is restarted in place, one batch (`update_config.parallelism`)\n"
           "at a time, each waiting until healthy."},
          {OnChange::Roll, "roll",
           "A new revision: the replicas are replaced by a rolling update per\n"
           "`update_config` (order, parallelism, health, `failure_action`)."},
      },
      "What a new version of a secret does to the stack services using it.\n"
      "Ordered weakest first: a service that uses a secret twice with different\n"
      "settings gets the stronger one.");
  return w;
}

const record::WordList<SecretAs>& word_list(SecretAs) {
  static const record::WordList<SecretAs> w(
      "SecretAs",
      {
          {SecretAs::Env, "env",
           "The variable `KEY` holds the value. An OCI image's variables are\n"
           "instance config (`environment.KEY`), readable by anyone with access\n"
           "to the incus project."},
          {SecretAs::File, "file",
           "The value is the file `/run/secrets/NAME` (mode 0400, owned by the\n"
           "user the app starts as) and the variable `KEY_FILE` holds its path:\n"
           "the `_FILE` convention of postgres, mariadb and many other images."},
      },
      "How an `environment` secret reaches the app (`KEY: {secret: NAME, as: ...}`).");
  return w;
}

// ---- definitions ----

const record::Table<SecretDef>& SecretDef::table() {
  // `external` is the one member that is not optional, so `omit_if` is what marks its false value
  // as absent. Reading through this table does not enforce the single source; a caller needs
  // `validate` for that.
  static const record::Table<SecretDef> t(
      "SecretDef",
      {
          field("file", &SecretDef::file).describe("A host file holding the value (relative to the compose file)."),
          field("environment", &SecretDef::environment)
              .describe("An environment variable of whoever deploys the file (`kyv up`, or the\n"
                        "client calling `kyv stack deploy`)."),
          field("external", &SecretDef::external, flex::bool_)
              .omit_if([](const SecretDef& d) { return !d.external; })
              .describe("The secret already exists in the org's secret store (`kyv secret\n"
                        "create`), under `name` (default: the key)."),
          field("name", &SecretDef::name)
              .describe("With `external`: the store's name for it. With `driver`: the\n"
                        "driver's reference (a 1Password `op://` path, say)."),
          field("age", &SecretDef::age)
              .describe("The value, age-encrypted to the daemon's recipients (`kyv secret\n"
                        "encrypt`): ASCII-armored, or base64 of the binary format."),
          field("driver", &SecretDef::driver).describe("Read through this secrets driver, from `name`."),
          field("refresh", &SecretDef::refresh)
              .describe("With `driver`: how often `kyv serve` checks the driver for a new\n"
                        "version (`30m`, `1h`; default 1h). A new version rolls the services\n"
                        "using it."),
          field("on_change", &SecretDef::on_change)
              .describe("What a new version does to the services using it under `kyv serve`:\n"
                        "`roll` (default), `restart` or `none`. A service's own reference\n"
                        "(`secrets: [{source, on_change}]`, `{secret, on_change}`) overrides it."),
          field("rotate", &SecretDef::rotate)
              .describe("Under `kyv serve`: argv run in one running replica of each service\n"
                        "using the secret when it gets a new version, before any replica is\n"
                        "given it, to make the new value take effect where the old one is\n"
                        "stored (a database user's password). It reads the new value on stdin\n"
                        "and runs with the replica's own environment, which still holds the\n"
                        "old one. A failure stops the change: `kyv secret set` stores nothing,\n"
                        "and a driver's new version is not taken up."),
      },
      "Where a secret's value comes from. Exactly one source.");
  return t;
}

// The rules run in a fixed order and the first broken one is returned, so later checks can rely on
// earlier ones: past the count, exactly one source is set.
std::expected<void, std::string> SecretDef::validate() const {
  using Fail = std::unexpected<std::string>;
  // Presence is counted, not content: an empty `file` text is still a source, while `external:
  // false` is none. `file` with `age` gives 2 and a lone `name` gives 0; both are refused.
  int sources = int(file.has_value()) + int(environment.has_value()) + int(external) + int(age.has_value()) +
                int(driver.has_value());
  if (sources != 1) return Fail("needs exactly one of file, environment, external, age, or driver (with name)");
  if (name && !external && !driver) return Fail("name goes with external or driver");
  if (driver && (!name || name->empty())) return Fail("driver needs name: the driver's reference to the secret");
  // An external secret without `name` passes, since the key then serves as its name and this
  // record does not know the key.
  if (external && name) {
    // The store reports a bad name by throwing. Catching it here keeps to this method's way of
    // returning a message.
    try {
      secrets::validate_name(*name);
    } catch (const error::Error& e) {
      return Fail(e.message());  // the store's own wording of its rule
    }
  }
  // Only blank text is refused here; whether the rest is valid encrypted data is not examined.
  if (age && flex::trim_white(*age).empty()) return Fail("age is empty");
  // An empty argv and an empty program name are both refused. Later arguments may be empty, since
  // a command can take an empty argument.
  if (rotate && (rotate->empty() || rotate->front().empty())) return Fail("rotate needs a command: [argv...]");
  if (refresh) {
    if (!driver) return Fail("refresh goes with driver");
    auto d = flex::parse_duration(*refresh);
    if (!d) return Fail(fmt::format("refresh: {}", d.error()));
    // The limit is inclusive: a duration of 9 seconds is refused and one of 10 passes. The message
    // quotes the text as the document has it.
    if (d->secs < 10) return Fail(fmt::format("refresh {}: at least 10s", record::message::quoted(*refresh)));
  }
  return {};
}

}  // namespace kyv_core::spec::secret

namespace kyv_core::spec {

using record::field;

// The long form of a secret reference as written: `uid`, `gid` and `mode`
// as any scalar, converted once the map has read.
struct SecretRefRepr {
  // Keeping the ids and the mode as scalars lets the map read succeed on a badly written number,
  // so the later conversion can name the key at fault instead of giving the general message about
  // shapes.
  struct Long {
    std::string source;
    std::optional<std::string> target;
    std::optional<flex::Scalar> uid;
    std::optional<flex::Scalar> gid;
    std::optional<flex::Scalar> mode;
    std::optional<secret::OnChange> on_change;
    static const record::Table<Long>& table();
  };
};

const record::Table<SecretRefRepr::Long>& SecretRefRepr::Long::table() {
  // Besides driving the read, this table's keys decide which entries `Codec<SecretRef>::read`
  // keeps. A key added here must also be copied into the result there and listed in `kRefShapes`.
  static const record::Table<Long> t("SecretRefRepr", {
                                                          field("source", &Long::source).require(),
                                                          field("target", &Long::target),
                                                          field("uid", &Long::uid),
                                                          field("gid", &Long::gid),
                                                          field("mode", &Long::mode),
                                                          field("on_change", &Long::on_change),
                                                      });
  return t;
}

const record::Table<SecretRef>& SecretRef::long_form() {
  static const record::Table<SecretRef> t(
      "SecretRef",
      {
          field("source", &SecretRef::source).require().describe("The top-level secret's key."),
          field("target", &SecretRef::target)
              .describe("File name under `/run/secrets`, or an absolute path. Default: `source`."),
          field("uid", &SecretRef::uid)
              .describe("Owner in the guest: a uid. Default: the service's numeric `user`, else 0."),
          field("gid", &SecretRef::gid),
          field("mode", &SecretRef::mode)
              .schema_with([](record::Schema& s) {
                // The record holds the mode as text, but a document may write it as a number or a
                // string, so the schema has to offer both.
                return record::Schema::nullable(record::Codec<flex::IntOrString>::schema(s));
              })
              .describe("Octal mode, e.g. `0400` (default) or `\"0440\"`."),
          field("on_change", &SecretRef::on_change)
              .describe("What a new version of the secret does to this service (overrides the\n"
                        "top-level secret's `on_change`)."),
      },
      "A service's use of a secret.");
  return t;
}

namespace {

// An unsigned 32-bit number written in base 8 or 10 after an optional '+'.
std::optional<std::uint32_t> unsigned_text(std::string_view t, unsigned base) {
  // The sign is dropped before the test for emptiness, so a lone "+" is refused just like an empty
  // text. A minus sign fails the digit test below.
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    // The upper bound follows the base: in base 8 it is the character '8', so both '8' and '9' are
    // refused.
    if (c < '0' || c >= static_cast<char>('0' + base)) return std::nullopt;
    v = v * base + static_cast<unsigned>(c - '0');
    // Testing after each digit keeps the 64-bit total from wrapping on long input, because the
    // value multiplied next is at most 4294967295. In base 10, "4294967295" is returned and
    // "4294967296" is refused at its last digit.
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// Parsing happens on each call rather than at reading, so a record can hold a mode text that fails
// here.
std::expected<std::uint32_t, std::string> SecretRef::file_mode() const {
  if (!mode) return 0400;
  std::string_view t = flex::trim_white(*mode);
  while (t.starts_with("0o")) t.remove_prefix(2);
  auto v = unsigned_text(t, 8);
  // The bound 07777 covers the permission bits plus setuid, setgid and sticky. "0440" gives 288
  // (4, then 36, then 288), "10000" gives 4096 and is refused, and "0900" already fails on its 9.
  if (!v || *v > 07777) {
    return std::unexpected(
        fmt::format("secret mode {} is not an octal mode like 0400", record::message::quoted(*mode)));
  }
  return *v;
}

std::set<std::string_view> secret_keys(const std::vector<SecretRef>& secrets, const env::Environment& environment) {
  // The set holds views, so changing or destroying the list or the environment while it is in use
  // would leave them dangling.
  std::set<std::string_view> out;
  for (const auto& s : secrets) out.insert(s.source);
  // Both environment tables map a variable to a secret's name, so the mapped value is collected
  // and not the key. Two variables taking one secret add a single entry.
  for (const auto& [var, name] : environment.env_secrets) out.insert(name);
  for (const auto& [var, name] : environment.file_secrets) out.insert(name);
  return out;
}

std::optional<secret::OnChange> secret_on_change(const std::vector<SecretRef>& secrets,
                                                 const env::Environment& environment, std::string_view name) {
  std::optional<secret::OnChange> out;
  // Relies on the enumerators running from weakest to strongest: Restart followed by None stays
  // Restart, and a later Roll replaces it. An explicit None is kept as a value, distinct from no
  // setting at all.
  auto take = [&](secret::OnChange m) { out = out ? std::max(*out, m) : m; };
  for (const auto& s : secrets) {
    if (s.source == name && s.on_change) take(*s.on_change);
  }
  for (const auto* table : {&environment.env_secrets, &environment.file_secrets}) {
    for (const auto& [var, secret] : *table) {
      if (secret != name) continue;
      // Modes are stored per variable, not per secret, so the lookup uses `var`. A variable
      // without an entry leaves the result as it was.
      if (auto it = environment.change_modes.find(var); it != environment.change_modes.end()) take(it->second);
    }
  }
  return out;
}

}  // namespace kyv_core::spec

namespace kyv_core::record {

namespace {

// Given both for a node that is neither string nor map and for a mapping that fails to read, so it
// must describe either form.
constexpr std::string_view kRefShapes = "expected a secret name or {source, target, uid, gid, mode, on_change}";

// Returns the first entry with that key, or null when there is none. The pointer leads into `map`,
// which must outlive its use.
const Node* value_of(const Node& map, std::string_view key) {
  for (const auto& e : map.entries) {
    if (e.key.text == key) return &e.value;
  }
  return nullptr;
}

// Converts a uid or gid. The text is read in base 10 whatever its leading zeros, so "0100" is 100,
// and "-1" is refused. The key must be present in `map`, because the failure path dereferences its
// node.
std::uint32_t id_number(const Node& map, std::string_view key, const flex::Scalar& v, Reader& r) {
  std::string text = v.into_string();
  if (auto n = spec::unsigned_text(flex::trim_white(text), 10)) return *n;
  auto scope = r.key(key);
  r.fail(*value_of(map, key), fmt::format("secret {} must be a number, got {}", key, message::quoted(text)));
}

}  // namespace

spec::SecretRef Codec<spec::SecretRef>::read(const Node& n, Reader& r) {
  spec::SecretRef out;
  // A bare name sets only `source`; the other members stay unset, leaving their defaults to
  // whoever uses the record.
  if (n.is_string()) {
    out.source = n.text;
    return out;
  }
  if (!n.is_map()) r.fail(n, std::string(kRefShapes));
  // Keys beyond the six are ignored, as docker does.
  const auto& keys = spec::SecretRefRepr::Long::table().keys();
  // Entries are copied into a new map because the table should see only keys it declares. Keys
  // that are not strings are dropped too.
  Node known = Node::map();
  for (const auto& e : n.entries) {
    if (e.key.is_string() && std::find(keys.begin(), keys.end(), e.key.text) != keys.end()) known.entries.push_back(e);
  }
  spec::SecretRefRepr::Long l;
  Reader inner = r.buffered();
  try {
    // A missing `source` or a wrongly typed value throws here, and the handler turns it into one
    // failure on the whole node.
    l = spec::SecretRefRepr::Long::table().read(known, inner);
  } catch (const Failure&) {
    r.fail(n, std::string(kRefShapes));  // one message for every fault of the long form
  }
  out.source = std::move(l.source);
  out.target = std::move(l.target);
  // The ids and the mode are converted outside the try block, so their more specific messages
  // reach the user. With several bad values, uid is reported before gid and gid before mode.
  if (l.uid) out.uid = id_number(known, "uid", *l.uid, r);
  if (l.gid) out.gid = id_number(known, "gid", *l.gid, r);
  if (l.mode) {
    // The original node is needed, not the scalar, because the scalar has lost how the number was
    // written. Quoted text is stored unchecked: "0999" is accepted here and refused by
    // `file_mode`.
    const Node& m = *value_of(known, "mode");
    auto scope = r.key("mode");
    // A number is taken only as written in octal digits: 0o400 would
    // otherwise become 256, then the text 256, then octal 0256.
    if (m.kind == Kind::Int || m.kind == Kind::Float)
      out.mode = octal_mode_text(m, r, "secret mode", "0400");
    else
      out.mode = std::move(*l.mode).into_string();
  }
  out.on_change = l.on_change;
  return out;
}

Json Codec<spec::SecretRef>::schema(Schema& s) {
  // The reader also takes a bare secret name, so the schema offers it too:
  // an editor must not flag a document that kyv accepts.
  Json long_form = s.ref("SecretRef", [](Schema& s2) { return spec::SecretRef::long_form().definition(s2); });
  return Json{{"anyOf", Json::array({Json{{"type", "string"}}, std::move(long_form)})}};
}

}  // namespace kyv_core::record
