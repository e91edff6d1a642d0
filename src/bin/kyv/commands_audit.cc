#include "kyv/commands_audit.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/commands_accounts.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/record/json.h"
#include "kyv_core/text.h"

namespace kyv::audit {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
namespace ka = kyv_server::audit;
namespace kh = kyv_server::history;

std::shared_ptr<ka::AuditLog> audit_log(const std::optional<std::filesystem::path>& state_dir) {
  const auto root = auth::state_root(state_dir);
  const auto path = root / "audit.db";
  auth::precreate_owned(path);
  auto options = ka::AuditLog::Options::command_line();
  options.head_store = root / "kyv.db";
  return ka::AuditLog::open(path, options);
}

void cli_audit(const std::optional<std::filesystem::path>& state_dir, const std::string& action,
               const std::optional<std::string>& org, const std::string& target, nlohmann::json details) {
  try {
    auto log = audit_log(state_dir);
    ka::NewEntry e;
    e.actor = ka::Actor::local(static_cast<std::uint32_t>(::getuid()));
    e.origin.surface = "cli";
    e.org = org;
    e.action = action;
    if (!target.empty()) e.target = target;
    e.details = details.is_null() ? nlohmann::json::object() : std::move(details);
    e.outcome = "ok";
    log->append(e);
  } catch (const Error& err) {
    std::fputs(fmt::format("kyv: warning: not recorded in the audit log: {}\n", err.message()).c_str(), stderr);
  } catch (const std::exception& err) {
    std::fputs(fmt::format("kyv: warning: not recorded in the audit log: {}\n", err.what()).c_str(), stderr);
  }
}

std::int64_t ms_ago(std::int64_t now_ms, const kyv_core::flex::Duration& d) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::uint64_t kMaxSecs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 1000;
  if (d.secs > kMaxSecs) return kMin;
  std::int64_t ms = 0;
  std::int64_t out = 0;
  if (__builtin_add_overflow(static_cast<std::int64_t>(d.secs) * 1000, static_cast<std::int64_t>(d.nanos / 1'000'000),
                             &ms) ||
      __builtin_sub_overflow(now_ms, ms, &out)) {
    return kMin;
  }
  return out;
}

std::string fmt_time_ms(std::int64_t ms) {
  const std::uint64_t secs = ms < 0 ? 0 : static_cast<std::uint64_t>(ms / 1000);
  std::string t = fmt_time(secs);
  if (!t.empty() && t.back() == 'Z') t.pop_back();
  return fmt::format("{}.{:03}", t, ((ms % 1000) + 1000) % 1000);
}

namespace {

std::size_t chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `n` characters.
std::string first_chars(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (seen == n) return std::string(s.substr(0, i));
      ++seen;
    }
  }
  return std::string(s);
}

std::string text_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::string history_message(const kh::Item& item) {
  std::string msg = item.message.value_or("");
  if (item.inferred && item.inferred->is_object()) {
    const auto& inf = *item.inferred;
    double secs = 0;
    if (auto it = inf.find("seconds_before"); it != inf.end() && it->is_number()) secs = it->get<double>();
    const std::string lag = secs >= 0 ? fmt::format("logged {:.0f}s before", secs)
                                      : fmt::format("logged {:.0f}s later", -secs);
    msg = fmt::format("{}[inferred: {} by {}, {}]", msg, text_of(inf, "action"), text_of(inf, "actor"), lag);
  }
  if (chars(msg) >= 91) msg = first_chars(msg, 89) + "…";
  return msg;
}

// --- grammar ---

namespace {

Arg state_dir_arg() { return auth::auth_db_arg(); }

Command& filters(Command& c) {
  c.arg(Arg::option("org").value_name("ORG").help("One org's entries"))
      .arg(Arg::flag("platform").help("Only platform-level entries (sign-ins, users, org changes)"))
      .arg(Arg::option("actor").value_name("ACTOR").help("Actor name or email (glob)"))
      .arg(Arg::option("action").value_name("ACTION").help("Action (glob): `secret_*`, `auth.*`, `terminal.*`"))
      .arg(Arg::option("target").value_name("TARGET").help("Target (glob)"))
      .arg(Arg::option("outcome").value_name("OUTCOME").help("`ok`, `error`, or a code (`forbidden`, ...)"))
      .arg(Arg::option("since").value_name("SINCE").value_parser(dur).help("Newer than this long ago, e.g. 24h, 7d"))
      .arg(Arg::option("until").value_name("UNTIL").value_parser(dur).help("Older than this long ago"));
  return c;
}

std::optional<std::int64_t> ago(const args::Matches& m, const char* id, std::int64_t now) {
  auto v = m.get(id);
  if (!v) return std::nullopt;
  return ms_ago(now, *kyv_core::flex::parse_duration(*v));
}

}  // namespace

Command audit_command() {
  Command c("audit", "The audit log of `kyv serve` (`<state>/audit.db`): who did what");
  c.subcommand_required();
  Command ls("ls", "Recent entries, newest first");
  filters(ls)
      .arg(Arg::option("limit").short_name('n').value_name("LIMIT").default_value("50")
               .value_parser(args::whole<std::uint64_t>()).help(
          "How many"))
      .arg(Arg::flag("json"))
      .arg(state_dir_arg());
  Command ex("export", "Every matching entry as JSON lines, oldest first");
  filters(ex).arg(state_dir_arg());
  c.subcommand(std::move(ls));
  c.subcommand(std::move(ex));
  c.subcommand(Command("verify", "Check the hash chain; exits 1 when a row does not check out").arg(state_dir_arg()));
  return c;
}

Command history_command() {
  Command c("history",
            "The history of `kyv serve`: the controller's events, incus lifecycle events in every project (with who "
            "requested them), audit rows, and markers for when nothing was watching (docs/operations/history.md)");
  c.arg(Arg::positional("object_pos").value_name("OBJECT_POS").help(
           "An instance, image, alias, volume, stack, app or service: its whole timeline, oldest first, with what "
           "likely caused each instance event"))
      .arg(Arg::option("object").value_name("OBJECT").help("Rows about this name (substring; --exact for the whole name)"))
      .arg(Arg::flag("exact"))
      .arg(Arg::option("org").value_name("ORG"))
      .arg(Arg::flag("platform").help("Only host-level rows (images, pools, other projects)"))
      .arg(Arg::option("source").value_name("SOURCE").help("audit, controller, incus, marker (comma-separated)"))
      .arg(Arg::option("kind").value_name("KIND").help("Kind or action (glob): instance-*, deploy.*, secret_*"))
      .arg(Arg::option("actor").value_name("ACTOR").help("Who (glob)"))
      .arg(Arg::option("since").value_name("SINCE").value_parser(dur).help("Newer than this long ago, e.g. 24h"))
      .arg(Arg::option("until").value_name("UNTIL").value_parser(dur).help("Older than this long ago"))
      .arg(Arg::option("limit").short_name('n').value_name("LIMIT").default_value("50")
               .value_parser(args::whole<std::uint64_t>()).help(
          "How many (newest first; a timeline shows all)"))
      .arg(Arg::flag("json"))
      .arg(Arg::flag("export").help("Every match as JSON lines, oldest first"))
      .arg(state_dir_arg());
  return c;
}

// --- kyv audit ---

namespace {

// The running daemon's audit log, as the account commands find its kyv.db.
std::optional<std::filesystem::path> state_dir_of(const args::Matches& m) { return auth::AuthDb::read(m).state_dir; }

ka::Query query_of(const args::Matches& m) {
  const std::int64_t now = ka::now_ms();
  ka::Query q;
  q.org = m.get("org");
  q.platform = m.flag("platform");
  q.actor = m.get("actor");
  q.action = m.get("action");
  q.target = m.get("target");
  q.outcome = m.get("outcome");
  q.since = ago(m, "since", now);
  q.until = ago(m, "until", now);
  return q;
}

std::uint64_t bounded(std::uint64_t n) { return std::clamp<std::uint64_t>(n, 1, 1000); }

void write_out(const std::string& line) {
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size()) {
    throw Error::io(kyv_core::error::IoError::from_errno(errno ? errno : EIO));
  }
}

void flush_out() {
  if (std::fflush(stdout) != 0) throw Error::io(kyv_core::error::IoError::from_errno(errno ? errno : EIO));
}

std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void put_str(std::string& out, std::string_view s) {
  // Invalid UTF-8 is repaired as the entry's own writer repairs it.
  if (!kyv_core::text::is_utf8(s)) {
    out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return;
  }
  kyv_core::record::json::append_quoted(out, s);
}

template <class T>
void put_opt(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "null";
  } else if constexpr (std::is_same_v<T, std::string>) {
    put_str(out, *v);
  } else {
    out += std::to_string(*v);
  }
}

}  // namespace

std::string entry_line(const ka::Entry& e) {
  std::string out;
  out.reserve(512);
  out += "{\"id\":" + std::to_string(e.id) + ",\"time\":" + std::to_string(e.time) + ",\"org\":";
  put_opt(out, e.org);
  out += ",\"actor\":";
  put_str(out, e.actor);
  out += ",\"actor_kind\":";
  put_str(out, e.actor_kind);
  out += ",\"user_id\":";
  put_opt(out, e.user_id);
  out += ",\"user_email\":";
  put_opt(out, e.user_email);
  out += ",\"token_id\":";
  put_opt(out, e.token_id);
  out += ",\"token_name\":";
  put_opt(out, e.token_name);
  out += ",\"surface\":";
  put_str(out, e.surface);
  out += ",\"action\":";
  put_str(out, e.action);
  out += ",\"target\":";
  put_opt(out, e.target);
  out += ",\"details\":";
  out += e.details.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  out += ",\"outcome\":";
  put_str(out, e.outcome);
  out += ",\"ip\":";
  put_opt(out, e.ip);
  out += ",\"user_agent\":";
  put_opt(out, e.user_agent);
  out += ",\"request_id\":";
  put_opt(out, e.request_id);
  out += ",\"prev_hash\":";
  put_str(out, e.prev_hash);
  out += ",\"hash\":";
  put_str(out, e.hash);
  out += "}\n";
  return out;
}

namespace {

int audit_ls(const args::Matches& m) {
  auto log = audit_log(state_dir_of(m));
  auto q = query_of(m);
  q.limit = bounded(*args::number<std::uint64_t>(m.get("limit")));
  auto entries = log->list(q, ka::Visibility::all());
  if (m.flag("json")) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& e : entries) arr.push_back(e.to_json());
    print_json(arr);
    return 0;
  }
  std::vector<std::vector<std::string>> rows{{"ID", "TIME", "ORG", "ACTOR", "SURFACE", "ACTION", "TARGET", "OUTCOME"}};
  for (const auto& e : entries) {
    rows.push_back({std::to_string(e.id), fmt_time(e.time < 0 ? 0 : static_cast<std::uint64_t>(e.time / 1000)),
                    e.org.value_or("-"),
                    e.token_name ? fmt::format("{} (token {})", e.actor, *e.token_name) : e.actor, e.surface,
                    e.action, e.target.value_or(""), e.outcome});
  }
  table(rows);
  return 0;
}

int audit_export(const args::Matches& m) {
  auto log = audit_log(state_dir_of(m));
  auto q = query_of(m);
  q.after = 0;
  q.limit = 1000;
  flockfile(stdout);
  struct Unlock {
    ~Unlock() { funlockfile(stdout); }
  } unlock;
  for (;;) {
    auto page = log->list(q, ka::Visibility::all());
    for (const auto& e : page) write_out(entry_line(e));
    if (page.size() != 1000) break;
    q.after = page.back().id;
  }
  flush_out();
  return 0;
}

nlohmann::json verified_json(const ka::Verified& v) {
  return nlohmann::json::parse(v.to_json().dump());
}

int audit_verify(const args::Matches& m) {
  auto log = audit_log(state_dir_of(m));
  auto a = log->verify();
  auto h = log->history_verify();
  const bool ok = a.ok && h.ok;
  print_json(nlohmann::json{{"audit", verified_json(a)}, {"history", verified_json(h)}, {"ok", ok}});
  return ok ? 0 : 1;
}

}  // namespace

int audit_cmd(const std::string& sub, const args::Matches& m) {
  if (sub == "ls") return audit_ls(m);
  if (sub == "export") return audit_export(m);
  return audit_verify(m);
}

// --- kyv history ---

int history_cmd(const args::Matches& m) {
  auto log = audit_log(state_dir_of(m));
  const std::int64_t now = ka::now_ms();
  const auto pos = m.get("object_pos");
  const bool exporting = m.flag("export");
  kh::HistoryQuery q;
  q.org = m.get("org");
  q.platform = m.flag("platform");
  q.object = pos ? pos : m.get("object");
  q.exact = m.flag("exact");
  q.kind = m.get("kind");
  q.source = m.get("source");
  q.actor = m.get("actor");
  q.since = ago(m, "since", now);
  q.until = ago(m, "until", now);
  q.limit = (pos || exporting) ? 1000 : bounded(*args::number<std::uint64_t>(m.get("limit")));
  q.ascending = pos || exporting;
  q.correlate = pos.has_value();
  const auto vis = std::optional<ka::Visibility>(ka::Visibility::all());
  if (exporting) {
    flockfile(stdout);
    struct Unlock {
      ~Unlock() { funlockfile(stdout); }
    } unlock;
    for (;;) {
      auto page = log->timeline(q, std::nullopt, vis);
      for (const auto& item : page.items) write_out(dump(item.to_json()) + "\n");
      if (!page.next) break;
      q.before = page.next;
    }
    flush_out();
    return 0;
  }
  std::vector<kh::Item> items;
  for (;;) {
    auto page = log->timeline(q, std::nullopt, vis);
    for (auto& item : page.items) items.push_back(std::move(item));
    if (!pos || !page.next) break;
    q.before = page.next;
  }
  if (m.flag("json")) {
    nlohmann::ordered_json arr = nlohmann::ordered_json::array();
    for (const auto& item : items) arr.push_back(item.to_json());
    print_json(arr);
    return 0;
  }
  std::vector<std::vector<std::string>> rows{{"TIME", "SOURCE", "ORG", "KIND", "OBJECT", "ACTOR", "LEVEL", "MESSAGE"}};
  for (const auto& item : items) {
    rows.push_back({fmt_time_ms(item.time), item.source, item.org.value_or("-"), item.kind, item.object.value_or(""),
                    item.actor.value_or(""), item.level.value_or(""), history_message(item)});
  }
  table(rows);
  return 0;
}

}  // namespace kyv::audit
