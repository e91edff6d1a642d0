#include "kyv/commands_secret.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/ctx.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/named_file.h"
#include "kyv_core/os.h"
#include "kyv_core/rpc.h"
#include "kyv_core/secrets/inline_value.h"
#include "kyv_core/secrets/keys.h"
#include "kyv_core/text.h"
#include "kyv_daemon/secret_args.h"

namespace kyv::secret {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
using nlohmann::json;
namespace hooks = kyv_daemon::daemon::secret_hooks;

namespace {

constexpr auto kCall = std::chrono::seconds(60);
constexpr auto kReencrypt = std::chrono::seconds(600);

std::string text_of(const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }
std::string json_text_of(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "null";
  return obj[key].dump(-1, ' ', false, json::error_handler_t::replace);
}
std::string member_text(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key)) return "null";
  const json& v = obj[key];
  return v.is_string() ? v.get<std::string>() : v.dump(-1, ' ', false, json::error_handler_t::replace);
}
// A non-negative whole number, however the JSON holds it; else 0.
std::uint64_t seconds_of(const json& obj, const char* key) {
  if (!obj.is_object() || !obj.contains(key) || !obj[key].is_number_integer()) return 0;
  if (obj[key].is_number_unsigned()) return obj[key].get<std::uint64_t>();
  std::int64_t v = obj[key].get<std::int64_t>();
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}
std::string labels_text(const json& labels) {
  std::string out;
  if (!labels.is_object()) return out;
  for (const auto& [k, v] : labels.items()) {
    if (!out.empty()) out += ",";
    out += k + "=" + text_of(v);
  }
  return out;
}

std::optional<std::filesystem::path> path_of(const args::Matches& m, const char* id) {
  auto v = m.get(id);
  if (!v) return std::nullopt;
  return std::filesystem::path(*v);
}

// Standard input whole, but never more than a named file may hold: a pipe
// that does not end must not grow until memory runs out.
std::string read_stdin() {
  auto got = kyv_core::os::read_all(0, kyv_core::named_file::kLimit);
  if (!got && got.error() == EFBIG) throw Error::invalid("standard input is larger than 8 MiB");
  if (!got) throw Error::io(kyv_core::error::IoError::from_errno(got.error()));
  return std::move(*got);
}

void write_stdout(const std::string& bytes) {
  std::fflush(stdout);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::io(kyv_core::error::IoError::from_errno(errno));
    }
    done += static_cast<std::size_t>(n);
  }
}

void err_line(const std::string& s) { std::fputs(s.c_str(), stderr); }

}  // namespace

Command secret_command() {
  Command c("secret", "Manage an org's secrets on the `kyv serve` daemon (docs/guides/secrets.md)");
  c.subcommand_required();
  c.subcommand(Command("create", "Create a secret from FILE, or stdin if FILE is - or omitted (fails if it exists)")
                   .arg(Arg::positional("name").value_name("NAME").required())
                   .arg(Arg::positional("file").value_name("FILE"))
                   .arg(Arg::option("driver").value_name("DRIVER").default_value("local").help("Where it is stored"))
                   .arg(Arg::option("labels").short_name('l').long_name("label").value_name("LABELS").list().help(
                       "A label, k=v (repeatable)")));
  c.subcommand(Command("set", "Give a secret a new value (a new version) from FILE or stdin; creates it if missing")
                   .arg(Arg::positional("name").value_name("NAME").required())
                   .arg(Arg::positional("file").value_name("FILE")));
  c.subcommand(Command("get", "Write a secret's value to stdout, as is")
                   .arg(Arg::positional("name").value_name("NAME").required()));
  c.subcommand(Command("ls", "List secrets (metadata only)").hidden_alias("list").arg(Arg::flag("json")));
  c.subcommand(Command("inspect", "A secret's metadata (never its value)")
                   .arg(Arg::positional("name").value_name("NAME").required())
                   .arg(Arg::flag("json")));
  c.subcommand(Command("rm", "Delete secrets (refused while a deployed stack uses one)")
                   .hidden_alias("remove")
                   .arg(Arg::positional("names").value_name("NAMES").list().required()));
  c.subcommand(Command("encrypt",
                       "Encrypt FILE (or stdin) for a compose file's `age:` field, to the daemon's recipients, or to "
                       "--recipient keys without a daemon")
                   .arg(Arg::positional("file").value_name("FILE"))
                   .arg(Arg::option("recipients").short_name('r').long_name("recipient").value_name("RECIPIENTS")
                            .list()
                            .help("An age (age1...) or SSH public key (repeatable)")));
  c.subcommand(Command("reencrypt",
                       "Re-encrypt stored values to the current recipients (after changing "
                       "~/.config/kyv/secrets.toml and restarting the daemon)")
                   .arg(Arg::flag("all").help("Every org")));
  c.subcommand(Command("refresh", "Re-read an externally stored secret from its source now (a no-op for local secrets)")
                   .arg(Arg::positional("name").value_name("NAME").required()));
  return c;
}

SecretCmd read(const std::string& sub, const args::Matches& m, bool org_on_command_line) {
  if (sub == "create") return Create{*m.get("name"), path_of(m, "file"), m.get("driver").value_or("local"), m.list("labels")};
  if (sub == "set") return Set{*m.get("name"), path_of(m, "file")};
  if (sub == "get") return Get{*m.get("name")};
  if (sub == "ls") return Ls{m.flag("json")};
  if (sub == "inspect") return Inspect{*m.get("name"), m.flag("json")};
  if (sub == "rm") return Rm{m.list("names")};
  if (sub == "encrypt") return Encrypt{path_of(m, "file"), m.list("recipients")};
  if (sub == "reencrypt") {
    if (m.flag("all") && org_on_command_line) {
      throw args::usage_error(Cli::command(), args::ErrorKind::ArgumentConflict,
                              "the argument '--all' cannot be used with '--org <ORG>'");
    }
    return Reencrypt{m.flag("all")};
  }
  if (sub == "refresh") return Refresh{*m.get("name")};
  throw args::usage_error(Cli::command(), args::ErrorKind::MissingSubcommand,
                          "a subcommand is required but one was not provided");
}

std::string read_value(const std::optional<std::filesystem::path>& file) {
  std::string value;
  if (file && file->native() != "-") {
    if (!std::ifstream(*file, std::ios::binary)) {
      throw Error::invalid(fmt::format("cannot read {}: {}", file->string(), std::strerror(errno)));
    }
    auto got = kyv_core::named_file::read(*file);
    if (!got) throw Error::invalid(fmt::format("cannot read {}: {}", file->string(), got.error()));
    value = std::move(*got);
  } else {
    if (::isatty(0)) err_line("reading the value from stdin; end it with Ctrl-D\n");
    value = read_stdin();
  }
  if (value.empty()) throw Error::invalid("the value is empty");
  return value;
}

json labels_object(const std::vector<std::string>& labels) {
  json out = json::object();
  for (const auto& l : labels) {
    auto eq = l.find('=');
    if (eq == std::string::npos) throw Error::invalid(fmt::format("label {}: expected k=v", kyv_core::text::quote(l)));
    out[l.substr(0, eq)] = l.substr(eq + 1);
  }
  return out;
}

std::string list_text(const json& answer) {
  std::vector<std::vector<std::string>> rows = {{"NAME", "DRIVER", "VERSION", "UPDATED", "LABELS"}};
  if (answer.is_object() && answer.contains("secrets") && answer["secrets"].is_array()) {
    for (const auto& s : answer["secrets"]) {
      rows.push_back({text_of(s.value("name", json())), text_of(s.value("driver", json())),
                      json_text_of(s, "version"), fmt_time(seconds_of(s, "updated_at")),
                      labels_text(s.is_object() ? s.value("labels", json()) : json())});
    }
  }
  return table_text(rows);
}

std::string inspect_text(const json& answer) {
  std::string out;
  for (const char* key : {"org", "name", "driver", "version"}) out += fmt::format("{:<8} {}\n", key, member_text(answer, key));
  out += fmt::format("created  {}\n", fmt_time(seconds_of(answer, "created_at")));
  out += fmt::format("updated  {}\n", fmt_time(seconds_of(answer, "updated_at")));
  if (answer.is_object() && answer.contains("labels") && answer["labels"].is_object()) {
    for (const auto& [k, v] : answer["labels"].items()) out += fmt::format("label    {}={}\n", k, text_of(v));
  }
  return out;
}

int secret(const std::optional<std::string>& given_org, const SecretCmd& cmd) {
  // Every call names its org, "default" without --org.
  const std::optional<std::string> org = given_org.value_or("default");
  if (const auto* c = std::get_if<Create>(&cmd)) {
    auto labels = labels_object(c->labels).get<std::map<std::string, std::string>>();
    std::string value = read_value(c->file);
    json r = call(hooks::kSecretCreate,
                  {.name = c->name,
                   .org = org,
                   .value = kyv_core::rpc::b64_encode(value),
                   .driver = c->driver,
                   .labels = std::move(labels)},
                  kCall);
    err_line(fmt::format("created {} (version {})\n", c->name, json_text_of(r, "version")));
    return 0;
  }
  if (const auto* c = std::get_if<Set>(&cmd)) {
    std::string value = read_value(c->file);
    json r = call(hooks::kSecretSet, {.name = c->name, .org = org, .value = kyv_core::rpc::b64_encode(value)}, kCall);
    stack::print_rolled(c->name, r);
    return 0;
  }
  if (const auto* c = std::get_if<Get>(&cmd)) {
    json r = call(hooks::kSecretGet, {.name = c->name, .org = org}, kCall);
    std::string text = r.is_object() && r.contains("value") ? text_of(r["value"]) : std::string();
    write_stdout(kyv_core::rpc::b64_decode(text));
    return 0;
  }
  if (const auto* c = std::get_if<Ls>(&cmd)) {
    json r = call(hooks::kSecretList, {.org = org}, kCall);
    if (c->json) {
      print_json(r.is_object() && r.contains("secrets") ? r["secrets"] : json());
    } else {
      std::fputs(list_text(r).c_str(), stdout);
    }
    return 0;
  }
  if (const auto* c = std::get_if<Inspect>(&cmd)) {
    json r = call(hooks::kSecretInspect, {.name = c->name, .org = org}, kCall);
    if (c->json) {
      print_json(r);
    } else {
      std::fputs(inspect_text(r).c_str(), stdout);
    }
    return 0;
  }
  if (const auto* c = std::get_if<Rm>(&cmd)) {
    for (const auto& n : c->names) call(hooks::kSecretDelete, {.name = n, .org = org}, kCall);
    return 0;
  }
  if (const auto* c = std::get_if<Encrypt>(&cmd)) {
    std::vector<std::string> texts = c->recipients;
    if (texts.empty()) {
      json r = call(hooks::kSecretRecipients, {.org = org}, kCall);
      if (r.is_object() && r.contains("recipients") && r["recipients"].is_array()) {
        for (const auto& x : r["recipients"]) {
          if (x.is_string()) texts.push_back(x.get<std::string>());
        }
      }
    }
    std::vector<kyv_core::secrets::keys::Recipient> recipients;
    for (const auto& t : texts) recipients.push_back(kyv_core::secrets::keys::Recipient::parse(t));
    std::string value = read_value(c->file);
    std::string armored = kyv_core::secrets::inline_value::encrypt_inline(value, recipients);
    write_stdout(armored);
    return 0;
  }
  if (const auto* c = std::get_if<Reencrypt>(&cmd)) {
    if (c->all && given_org) throw Error::invalid("pass --all or --org, not both");
    json r = call(hooks::kSecretReencrypt,
                  c->all ? hooks::SecretReencryptArgs{.all = true} : hooks::SecretReencryptArgs{.org = org}, kReencrypt);
    std::size_t n = r.is_object() && r.contains("recipients") && r["recipients"].is_array() ? r["recipients"].size() : 0;
    err_line(fmt::format("re-encrypted {} value(s) to {} recipient(s)\n", json_text_of(r, "reencrypted"), n));
    return 0;
  }
  const auto& c = std::get<Refresh>(cmd);
  json r = call(hooks::kSecretRefresh, {.name = c.name, .org = org}, kCall);
  stack::print_rolled(c.name, r);
  return 0;
}

}  // namespace kyv::secret
