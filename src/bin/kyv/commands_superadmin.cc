#include "kyv/commands_superadmin.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/commands_accounts.h"
#include "kyv/commands_audit.h"
#include "kyv/ctx.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/serve_client.h"
#include "kyv_core/text.h"
#include "kyv_server/audit.h"
#include "kyv_server/auth/error.h"

namespace kyv::superadmin {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
namespace sa = kyv_server::auth;

std::pair<std::string, std::string> Who::get() const {
  if (access) {
    if (access->find('@') == std::string::npos) {
      throw Error::invalid(fmt::format("--access {}: an email; a service token's client id goes in --access-token",
                                       kyv_core::text::quote(*access)));
    }
    return {"access", *access};
  }
  if (access_token) {
    if (access_token->find('@') != std::string::npos) {
      throw Error::invalid(fmt::format("--access-token {}: a service token's client id; an email goes in --access",
                                       kyv_core::text::quote(*access_token)));
    }
    return {"access", *access_token};
  }
  if (tailnet) return {"tailnet", *tailnet};
  throw Error::invalid("say who: --access EMAIL, --access-token CLIENT_ID or --tailnet LOGIN_OR_TAG");
}

Asked ask_daemon(const std::optional<std::string>& state_dir) {
  if (state_dir) return {std::nullopt, "--state-dir names the kyv.db, so the daemon is not asked"};
  try {
    return {kyv_core::serve_client::call_tool(daemon_socket_path(), "superadmin_list", nlohmann::json::object(),
                                              std::chrono::seconds(60)),
            ""};
  } catch (const Error& e) {
    return {std::nullopt, e.message()};
  }
}

namespace {

Arg state_dir_arg() { return auth::auth_db_arg(); }

Command who_command(std::string name, std::string about) {
  Command c(std::move(name), std::move(about));
  c.arg(Arg::option("access").value_name("EMAIL").help(
           "A Cloudflare Access user's email (exact; needs Access and --public-url on kyv serve)"))
      .arg(Arg::option("access_token").long_name("access-token").value_name("CLIENT_ID").help(
          "A Cloudflare Access service token's client id (exact)"))
      .arg(Arg::option("tailnet").value_name("LOGIN_OR_TAG").help(
          "A tailnet login (alice@github) or node tag (tag:name); needs a tailnet --listen address on kyv serve"))
      .arg(state_dir_arg());
  return c;
}

Who who_of(const args::Matches& m) {
  Who w{m.get("access"), m.get("access_token"), m.get("tailnet")};
  const int given = w.access.has_value() + w.access_token.has_value() + w.tailnet.has_value();
  if (given != 1) {
    throw args::usage_error(Cli::command(), given == 0 ? args::ErrorKind::MissingRequired
                                                       : args::ErrorKind::ArgumentConflict,
                            given == 0 ? "one of --access, --access-token or --tailnet is required"
                                       : "only one of --access, --access-token or --tailnet may be given");
  }
  return w;
}

sa::AgentKind kind_of(const std::string& k) { return k == "access" ? sa::AgentKind::Access : sa::AgentKind::Tailnet; }

template <class F>
auto store(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (sa::AuthError& e) {
    throw sa::into_error(std::move(e));
  }
}

std::string str_of(const nlohmann::json& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// ADDED: an integer that fits a signed 64-bit number, else "-".
std::string added_cell(const nlohmann::json& e) {
  auto it = e.find("added_at");
  if (it == e.end() || !it->is_number_integer()) return "-";
  if (it->is_number_unsigned() &&
      it->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return "-";
  }
  const auto v = it->get<std::int64_t>();
  return fmt_time(v < 0 ? 0 : static_cast<std::uint64_t>(v));
}

std::string by_cell(const nlohmann::json& e) {
  auto it = e.find("added_by");
  return it != e.end() && it->is_string() ? it->get<std::string>() : std::string("-");
}

std::string local_actor() {
  return kyv_server::audit::Actor::local(static_cast<std::uint32_t>(::getuid())).name;
}

int ls(const args::Matches& m) {
  const auto state_dir = m.get("state_dir");
  Asked asked = ask_daemon(state_dir);
  nlohmann::json entries = nlohmann::json::array();
  if (asked.answer) {
    const auto& a = *asked.answer;
    if (a.is_object()) {
      if (auto it = a.find("identities"); it != a.end() && it->is_array()) entries = *it;
    }
  } else {
    std::fputs(fmt::format("kyv: not from kyv serve ({}): kyv.db's identities only, without the --superadmin-* "
                           "flags'\n",
                           asked.failure)
                   .c_str(),
               stderr);
    auto st = auth::open_auth(auth::AuthDb::read(m));
    for (const auto& id : store([&] { return st->list_superadmin_identities(); })) {
      auto j = nlohmann::json::parse(id.to_json().dump());
      j["source"] = "state";
      entries.push_back(std::move(j));
    }
  }
  if (m.flag("json")) {
    print_json(nlohmann::json{{"identities", entries}});
    return 0;
  }
  std::vector<std::vector<std::string>> rows{{"KIND", "VALUE", "SOURCE", "EFFECTIVE", "ADDED", "BY"}};
  for (const auto& e : entries) {
    if (!e.is_object()) {
      rows.push_back({"", "", "", "?", "-", "-"});
      continue;
    }
    const char* effective = "?";
    if (auto it = e.find("effective"); it != e.end() && it->is_boolean()) effective = it->get<bool>() ? "yes" : "NO";
    rows.push_back({str_of(e, "kind"), str_of(e, "value"), str_of(e, "source"), effective, added_cell(e), by_cell(e)});
  }
  table(rows);
  std::fflush(stdout);
  for (const auto& e : entries) {
    if (!e.is_object()) continue;
    if (auto it = e.find("note"); it != e.end() && it->is_string()) {
      std::fputs(fmt::format("{} {}: {}\n", str_of(e, "kind"), str_of(e, "value"), it->get<std::string>()).c_str(),
                 stderr);
    }
  }
  return 0;
}

}  // namespace

const nlohmann::json* added_identity(const nlohmann::json& identities, std::int64_t id) {
  if (!identities.is_array()) return nullptr;
  for (const auto& e : identities) {
    if (!e.is_object()) continue;
    auto source = e.find("source");
    if (source == e.end() || !source->is_string() || source->get<std::string>() != "state") continue;
    auto eid = e.find("id");
    if (eid == e.end() || !eid->is_number_integer()) continue;
    // An unsigned id beyond the signed range is no id kyv.db hands out.
    if (eid->is_number_unsigned() && eid->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) continue;
    if (eid->get<std::int64_t>() == id) return &e;
  }
  return nullptr;
}

namespace {

int add(const args::Matches& m) {
  auto [kind, value] = who_of(m).get();
  const auto db = auth::AuthDb::read(m);
  auto st = auth::open_auth(db);
  auto id = store([&] { return st->add_superadmin_identity(kind_of(kind), value, local_actor()); });
  audit::cli_audit(db.state_dir, "auth.superadmin_add", std::nullopt, fmt::format("{}:{}", kind, id.value),
                   {{"id", id.id}, {"kind", kind}, {"value", id.value}});
  std::fputs(fmt::format("{} {} is a SUPERADMIN: the unix socket's reach over HTTP, from its next request\n", kind,
                         id.value)
                 .c_str(),
             stderr);
  Asked asked = ask_daemon(m.get("state_dir"));
  if (asked.answer && asked.answer->is_object()) {
    auto it = asked.answer->find("identities");
    const nlohmann::json* e = it == asked.answer->end() ? nullptr : added_identity(*it, id.id);
    if (e && e->contains("note") && (*e)["note"].is_string()) {
      kyv::note(fmt::format("kyv: warning: {}", (*e)["note"].get<std::string>()));
    }
  }
  return 0;
}

int rm(const args::Matches& m) {
  auto [kind, value] = who_of(m).get();
  const auto db = auth::AuthDb::read(m);
  auto st = auth::open_auth(db);
  auto id = [&] {
    try {
      return st->remove_superadmin_identity(kind_of(kind), value);
    } catch (sa::AuthError& e) {
      // Its "not found" is a whole sentence that names the flag.
      if (e.kind() == sa::AuthError::Kind::NotFound) throw Error::invalid(e.detail());
      throw sa::into_error(std::move(e));
    }
  }();
  audit::cli_audit(db.state_dir, "auth.superadmin_remove", std::nullopt, fmt::format("{}:{}", kind, id.value),
                   {{"id", id.id}, {"kind", kind}, {"value", id.value}});
  std::fputs(fmt::format("{} {} is no longer a superadmin, from its next request\n", kind, id.value).c_str(), stderr);
  return 0;
}

}  // namespace

Command superadmin_command() {
  Command c("superadmin", "Superadmin identities in kyv.db (tailnet, Access), beside the flags");
  c.subcommand_required();
  c.subcommand(Command("ls",
                       "Every superadmin identity: the flags' (asked of the running daemon) and kyv.db's, with "
                       "whether the daemon can match each one")
                   .arg(Arg::flag("json"))
                   .arg(state_dir_arg()));
  c.subcommand(who_command("add", "Make an identity a superadmin, at once and without a restart"));
  c.subcommand(who_command("rm", "Remove an identity `add` made (one from a flag is removed from the flag)"));
  return c;
}

int superadmin_cmd(const std::string& sub, const args::Matches& m) {
  if (sub == "ls") return ls(m);
  if (sub == "add") return add(m);
  return rm(m);
}

}  // namespace kyv::superadmin
