#include "kyv/key.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include <fmt/format.h>

#include "kyv/commands_audit.h"
#include "kyv/kube.h"
#include "kyv/output.h"
#include "kyv/ssh_config.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/ssh_keys.h"

namespace kyv::ssh {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using nlohmann::json;

namespace {

Arg user_arg(bool with_help) {
  Arg a = Arg::option("user").value_name("USER");
  if (with_help) a.help("Whose account, on the host (default: the only platform admin)");
  return a;
}

Command& with_common(Command& c) {
  RemoteArgs::add_to(c);
  c.arg(auth::auth_db_arg());
  return c;
}

bool host_mode(const KeyCmd& c) { return !c.remote.url || kyv_core::text::trim(*c.remote.url).empty(); }

// The input, read no further than a key could be long.
std::string read_input(const std::string& file) {
  bool from_stdin = file == "-";
  std::string shown = from_stdin ? "stdin" : file;
  int fd = 0;
  if (!from_stdin) {
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Error::invalid(fmt::format("{}: {}", file, IoError::from_errno(errno).text));
  }
  std::optional<std::string> text;
  try {
    text = kube::read_at_most(fd, kMaxKeyInput);
  } catch (const Error& e) {
    if (!from_stdin) ::close(fd);
    if (from_stdin) throw;
    throw Error::invalid(fmt::format("{}: {}", file, e.message()));
  }
  if (!from_stdin) ::close(fd);
  if (!text) throw Error::invalid(fmt::format("{}: larger than 64 KiB, not an SSH public key", shown));
  if (!kyv_core::text::is_utf8(*text)) {
    if (from_stdin) throw Error::io(IoError::custom(kyv_core::error::IoKind::InvalidData, "stream did not contain valid UTF-8"));
    throw Error::invalid(fmt::format("{}: stream did not contain valid UTF-8", file));
  }
  return std::move(*text);
}

Http daemon_http(const KeyCmd& c, const Getenv& getenv, const Http& http) {
  if (http) return http;
  Remote remote = c.remote.remote(getenv);
  return [remote](std::string_view method, std::string_view path, const std::optional<json>& body) {
    return remote.http(method, path, body);
  };
}

// Civil date of days since 1970-01-01 (Howard Hinnant's algorithm).
void civil(std::int64_t days, std::int64_t& y, unsigned& m, unsigned& d) {
  days += 719468;
  std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  auto doe = static_cast<unsigned>(days - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::string id_text(const json& key) { return member(key, "id").dump(); }

std::string text_or_empty(const json& key, const char* field) {
  const json& v = member(key, field);
  return v.is_string() ? v.get<std::string>() : std::string();
}

}  // namespace

Command key_command() {
  Command c("key",
            "SSH public keys on kyv accounts: what `kyv ssh-proxy` lets into an org's instances (docs/guides/ssh.md)");
  c.subcommand_required();
  Command add("add",
              "Add an SSH public key to a kyv account (a `.pub` file, or - for stdin). With --url, to the token's own "
              "account; on the host, to --user's");
  add.arg(Arg::positional("file").required().value_name("FILE"))
      .arg(Arg::option("name").value_name("NAME").help("A name for it (default: the key's comment)"))
      .arg(user_arg(true));
  c.subcommand(std::move(with_common(add)));
  Command ls("ls", "List an account's SSH keys");
  ls.hidden_alias("list").arg(user_arg(false)).arg(Arg::flag("json"));
  c.subcommand(std::move(with_common(ls)));
  Command rm("rm", "Remove SSH keys by id. Sessions they opened end within seconds");
  rm.hidden_alias("remove")
      .arg(Arg::positional("ids").list().required().value_name("IDS").value_parser(args::signed_whole()))
      .arg(user_arg(false));
  c.subcommand(std::move(with_common(rm)));
  return c;
}

KeyCmd KeyCmd::read(const std::string& sub, const args::Matches& m) {
  KeyCmd c;
  c.kind = sub == "add" ? Kind::Add : sub == "rm" ? Kind::Rm : Kind::Ls;
  if (c.kind == Kind::Add) c.file = *m.get("file");
  c.name = m.get("name");
  c.user = m.get("user");
  c.json = m.flag("json");
  for (const auto& id : m.list("ids")) c.ids.push_back(std::stoll(id));
  c.remote = RemoteArgs::read(m);
  c.db = auth::AuthDb::read(m);
  return c;
}

json http_ok(std::uint16_t status, const json& body) {
  if (status == 201) return body;
  throw kyv_server::server::ssh::answer_error(status, body);
}

std::string key_line(std::string_view text) {
  std::optional<std::string> found;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view raw = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    std::string_view line = kyv_core::text::trim(raw);
    if (!line.empty() && !line.starts_with('#')) {
      if (found) throw Error::invalid("one key at a time");
      found = std::string(line);
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!found) throw Error::invalid("no key in the input");
  return *found;
}

std::string last_used_cell(const json& v) {
  if (!v.is_number_integer()) return "never";
  std::int64_t secs = 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(INT64_MAX)) return "";
    secs = static_cast<std::int64_t>(u);
  } else {
    secs = v.get<std::int64_t>();
  }
  // Whole days, rounded towards the past.
  std::int64_t days = secs / 86400 - (secs % 86400 < 0 ? 1 : 0);
  // Far outside years -9999..9999 the day count alone says so.
  if (days > 5'000'000 || days < -5'000'000) return "";
  std::int64_t y = 0;
  unsigned m = 0, d = 0;
  civil(days, y, m, d);
  if (y < -9999 || y > 9999) return "";
  std::string year = y < 0 ? fmt::format("-{:04}", -y) : fmt::format("{:04}", y);
  return fmt::format("{}-{:02}-{:02}", year, m, d);
}

std::string keys_text(const json& keys) {
  std::vector<std::vector<std::string>> rows{{"ID", "NAME", "TYPE", "FINGERPRINT", "LAST USED"}};
  if (keys.is_array()) {
    for (const auto& k : keys) {
      rows.push_back({id_text(k), text_or_empty(k, "name"), text_or_empty(k, "algorithm"),
                      text_or_empty(k, "fingerprint"), last_used_cell(member(k, "last_used"))});
    }
  }
  return table_text(rows);
}

int key(const KeyCmd& c, const Getenv& getenv, const Http& http_in) {
  namespace sa = kyv_server::auth;
  using Kind = KeyCmd::Kind;
  if (c.kind == Kind::Add) {
    std::string line = key_line(read_input(c.file));
    json result;
    if (host_mode(c)) {
      auto store = auth::open_auth(c.db);
      auto user = host_user(*store, c.user);
      sa::ssh_keys::SshKey k;
      try {
        k = store->add_ssh_key(user.id, line, c.name);
      } catch (const sa::AuthError& e) {
        throw Error::invalid(e.message());
      }
      audit::cli_audit(c.db.state_dir, "auth.ssh_key_add", std::nullopt, k.fingerprint,
                       json{{"id", k.id}, {"kind", k.algorithm}, {"email", user.email}});
      result = json::parse(k.to_json().dump());
    } else {
      Http http = daemon_http(c, getenv, http_in);
      json body{{"public_key", line}};
      if (c.name) body["name"] = *c.name;
      auto answer = http("POST", "/api/v1/auth/ssh-keys", body);
      result = member(http_ok(answer.status, answer.body), "ssh_key");
    }
    std::string out = clean(fmt::format("added SSH key {} ({}) {}", id_text(result), text_or_empty(result, "name"),
                                        text_or_empty(result, "fingerprint")));
    std::fputs((out + "\n").c_str(), stdout);
    return 0;
  }

  if (c.kind == Kind::Ls) {
    // Records keep their fields' order in --json.
    nlohmann::ordered_json records = nlohmann::ordered_json::array();
    if (host_mode(c)) {
      auto store = auth::open_auth(c.db);
      auto user = host_user(*store, c.user);
      try {
        for (const auto& k : store->list_ssh_keys(user.id)) records.push_back(k.to_json());
      } catch (const sa::AuthError& e) {
        throw Error::invalid(e.message());
      }
    } else {
      Http http = daemon_http(c, getenv, http_in);
      auto answer = http("GET", "/api/v1/auth/ssh-keys", std::nullopt);
      if (answer.status != 200) throw kyv_server::server::ssh::answer_error(answer.status, answer.body);
      if (const json& l = member(answer.body, "ssh_keys"); l.is_array()) records = nlohmann::ordered_json::parse(l.dump());
    }
    json keys = json::parse(records.dump());
    if (c.json) {
      nlohmann::ordered_json out;
      out["ssh_keys"] = records;
      print_json(out);
    } else {
      std::string t = keys_text(keys);
      std::fwrite(t.data(), 1, t.size(), stdout);
    }
    return 0;
  }

  bool failed = false;
  if (host_mode(c)) {
    auto store = auth::open_auth(c.db);
    auto user = host_user(*store, c.user);
    for (std::int64_t id : c.ids) {
      try {
        if (!store->delete_ssh_key(user.id, id)) {
          note(fmt::format("kyv: {} has no SSH key {}", user.email, id));
          failed = true;
          continue;
        }
      } catch (const sa::AuthError& e) {
        note(fmt::format("kyv: SSH key {}: {}", id, e.message()));
        failed = true;
        continue;
      }
      audit::cli_audit(c.db.state_dir, "auth.ssh_key_remove", std::nullopt, std::to_string(id),
                       json{{"email", user.email}});
      std::printf("removed SSH key %lld\n", static_cast<long long>(id));
      std::fflush(stdout);
    }
  } else {
    Http http = daemon_http(c, getenv, http_in);
    for (std::int64_t id : c.ids) {
      auto answer = http("DELETE", fmt::format("/api/v1/auth/ssh-keys/{}", id), std::nullopt);
      if (answer.status == 204) {
        std::printf("removed SSH key %lld\n", static_cast<long long>(id));
        std::fflush(stdout);
        continue;
      }
      const std::string said = kyv_server::server::ssh::answer_error(answer.status, answer.body).message();
      // "SSH key 99 not found" names the key already.
      const std::string key = fmt::format("SSH key {}", id);
      note(said.starts_with(key + " ") ? "kyv: " + said : fmt::format("kyv: {}: {}", key, said));
      failed = true;
    }
  }
  return failed ? 1 : 0;
}

}  // namespace kyv::ssh
