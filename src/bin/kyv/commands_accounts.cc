#include "kyv/commands_accounts.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "kyv/cli.h"
#include "kyv/commands_audit.h"
#include "kyv/ctx.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/org.h"
#include "kyv_core/stack/store.h"
#include "kyv_core/text.h"
#include "kyv_server/auth/db.h"
#include "kyv_server/auth/error.h"

namespace kyv::auth {

using args::Arg;
using args::Command;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::error::IoKind;
namespace sa = kyv_server::auth;

namespace {

bool same_dir(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
  auto norm = [](const std::filesystem::path& p) {
    std::error_code e;
    auto w = std::filesystem::weakly_canonical(std::filesystem::absolute(p, e), e);
    return (e ? p : w).lexically_normal();
  };
  return norm(a) == norm(b);
}

}  // namespace

AuthDb AuthDb::read(const args::Matches& m) {
  AuthDb db;
  if (auto s = m.get("state_dir")) db.state_dir = *s;
  // The stores that count are the running daemon's: a first account made
  // anywhere else is one it never sees.
  auto daemon = local_daemon_state();
  if (daemon && daemon->dir) {
    if (db.state_dir && !same_dir(*db.state_dir, *daemon->dir)) {
      const bool option = m.source("state_dir") == args::Source::CommandLine;
      throw Error::invalid(fmt::format(
          "the kyv serve on {} keeps its state in {}, not in {} ({}): run this with --state-dir {} (or without "
          "it{}), or stop that daemon first",
          daemon->socket.string(), daemon->dir->string(), db.state_dir->string(),
          option ? "--state-dir" : "KYV_SERVE_STATE_DIR", daemon->dir->string(),
          option ? "" : " and KYV_SERVE_STATE_DIR unset"));
    }
    db.state_dir = *daemon->dir;
  } else if (daemon) {
    db.daemon_unknown = fmt::format("the kyv serve on {} did not say where its state is ({})",
                                    daemon->socket.string(), daemon->failure);
  } else if (!calls_local_daemon()) {
    db.daemon_unknown = "KYV_URL names a kyv serve elsewhere, whose accounts are kept on its own host";
  }
  return db;
}

std::filesystem::path state_root(const std::optional<std::filesystem::path>& state_dir) {
  return state_dir ? *state_dir : kyv_core::stack::Store::default_dir();
}

void precreate_owned(const std::filesystem::path& file) {
  if (::geteuid() != 0) return;
  const std::filesystem::path abs = std::filesystem::absolute(file);
  // The directories that are missing, outermost first.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path dir = abs.parent_path();
  struct stat st {};
  while (::stat(dir.c_str(), &st) != 0) {
    if (errno != ENOENT || dir == dir.parent_path()) return;
    missing.insert(missing.begin(), dir);
    dir = dir.parent_path();
  }
  const uid_t uid = st.st_uid;
  const gid_t gid = st.st_gid;
  for (const auto& d : missing) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return;
    if (::chown(d.c_str(), uid, gid) != 0) return;
  }
  // A file that exists keeps its owner: the opener's mode check decides.
  int fd = ::open(abs.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return;
  if (::fchown(fd, uid, gid) != 0) {
    // Left as root's; the daemon will say so at its next open.
  }
  ::close(fd);
}

std::unique_ptr<sa::AuthStore> open_auth(const AuthDb& db) {
  const auto path = state_root(db.state_dir) / "kyv.db";
  precreate_owned(path);
  std::unique_ptr<sa::AuthStore> st;
  try {
    st = sa::AuthStore::build(sa::db::open(path), path, sa::AuthConfig{});
  } catch (const sa::AuthError& e) {
    throw Error::invalid(fmt::format("open {}: {}", path.string(), e.message()));
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("open {}: {}", path.string(), e.message()));
  }
  // An empty store beside a daemon that keeps its own elsewhere is where
  // a user would otherwise guess wrong: say which one this is.
  if (!db.daemon_unknown.empty()) {
    bool empty = false;
    try {
      empty = st->setup_needed();
    } catch (const sa::AuthError&) {
      empty = false;  // the command's own first read reports it
    } catch (const Error&) {
      empty = false;
    }
    if (empty) note(fmt::format("kyv: {} holds no users; {}", path.string(), db.daemon_unknown));
  }
  return st;
}

namespace {

// Store failures as the program's error.
template <class F>
auto store(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (sa::AuthError& e) {
    throw sa::into_error(std::move(e));
  }
}

Error io_error(int err) { return Error::io(IoError::from_errno(err)); }

// One line of fd 0, up to and including the first "\n"; nothing past it is
// read. Past `limit` bytes without a newline the read stops and nothing is
// returned, so a stream that never ends a line cannot exhaust memory.
std::optional<std::string> read_line_fd0_at_most(std::size_t limit) {
  std::string line;
  char c = 0;
  for (;;) {
    ssize_t n = ::read(0, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(errno);
    }
    if (n == 0) break;
    if (c != '\n' && line.size() >= limit) return std::nullopt;
    line.push_back(c);
    if (c == '\n') break;
  }
  if (!kyv_core::text::is_utf8(line)) {
    throw Error::io(IoError::custom(IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

std::string read_line_fd0() { return *read_line_fd0_at_most(std::string::npos); }

// The terminal mode that a signal must put back while echo is off.
struct termios g_saved {};
volatile sig_atomic_t g_echo_off = 0;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP};

void install_handlers();

extern "C" void restore_on_signal(int sig) {
  const int saved_errno = errno;
  if (g_echo_off) ::tcsetattr(0, TCSANOW, &g_saved);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  // Only a stop comes back here, once continued: echo goes off again.
  if (g_echo_off) {
    struct termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(0, TCSANOW, &quiet);
  }
  install_handlers();
  errno = saved_errno;
}

void install_handlers() {
  struct sigaction act {};
  act.sa_handler = restore_on_signal;
  sigemptyset(&act.sa_mask);
  for (int s : kSignals) {
    // A signal the caller ignores (nohup, a background job) stays ignored.
    struct sigaction cur {};
    ::sigaction(s, nullptr, &cur);
    if (cur.sa_handler != SIG_IGN) ::sigaction(s, &act, nullptr);
  }
}

std::optional<std::string> read_entry_at_most(std::string_view prompt, std::size_t limit) {
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  struct termios saved {};
  if (::tcgetattr(0, &saved) != 0) throw io_error(errno);
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  struct sigaction old[std::size(kSignals)] {};
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], nullptr, &old[i]);
  g_saved = saved;
  g_echo_off = 1;
  install_handlers();
  if (::tcsetattr(0, TCSANOW, &quiet) != 0) {
    int err = errno;
    g_echo_off = 0;
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old[i], nullptr);
    throw io_error(err);
  }
  std::optional<Error> failed;
  std::optional<std::string> line;
  try {
    line = read_line_fd0_at_most(limit);
  } catch (const Error& e) {
    failed = e;
  }
  ::tcsetattr(0, TCSANOW, &saved);
  g_echo_off = 0;
  for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &old[i], nullptr);
  std::fputs("\n", stderr);
  if (failed) throw *failed;
  return line;
}

std::string read_entry(std::string_view prompt) { return *read_entry_at_most(prompt, std::string::npos); }

}  // namespace

std::optional<std::string> read_line(std::string_view prompt, std::size_t limit, bool hidden) {
  if (!::isatty(0)) return read_line_fd0_at_most(limit);
  if (hidden) return read_entry_at_most(prompt, limit);
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  return read_line_fd0_at_most(limit);
}

std::string read_password(std::string_view prompt) {
  struct winsize ws {};
  if (::ioctl(0, TIOCGWINSZ, &ws) == 0) {
    std::string first = read_entry(prompt);
    std::string second = read_entry("again: ");
    if (first != second) throw Error::invalid("the passwords differ");
    return first;
  }
  std::string pw = read_line_fd0();
  if (pw.empty()) throw Error::invalid("no password on stdin");
  return pw;
}

void print_secret(std::string_view line, std::string_view what) {
  std::string text = std::string(line) + "\n";
  errno = 0;
  bool ok = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  ok = (std::fflush(stdout) == 0) && ok;
  if (!ok) {
    int err = errno ? errno : EIO;
    std::clearerr(stdout);
    throw Error::invalid(fmt::format("writing stdout: {}; {}", IoError::from_errno(err).text, what));
  }
}

// --- grammar ---

namespace {

std::optional<std::string> path_value(std::string_view value) {
  if (value.empty()) return std::string("a path cannot be empty");
  return std::nullopt;
}

}  // namespace

Arg auth_db_arg() {
  return Arg::option("state_dir")
      .long_name("state-dir")
      .env("KYV_SERVE_STATE_DIR")
      .value_parser(path_value)
      .help("`kyv serve`'s state directory (holds kyv.db)");
}

Command user_command() {
  Command c("user", "Users of `kyv serve` (its identity store, `<state>/kyv.db`)");
  c.subcommand_required();
  c.subcommand(Command("create",
                       "Create a user. Prompts for the password on a terminal; otherwise reads it from the first "
                       "line of stdin. The first user is always a platform admin and owner of the default org")
                   .arg(Arg::positional("email").value_name("EMAIL").required())
                   .arg(Arg::flag("admin").help("Make the user a platform admin (spans every org)"))
                   .arg(Arg::option("name").value_name("NAME").default_value("").help("Display name"))
                   .arg(auth_db_arg()));
  c.subcommand(Command("ls", "List users and their org memberships")
                   .hidden_alias("list")
                   .arg(Arg::flag("json"))
                   .arg(auth_db_arg()));
  c.subcommand(Command("passwd", "Set a user's password (prompted, or stdin) and end their sessions")
                   .arg(Arg::positional("email").value_name("EMAIL").required())
                   .arg(auth_db_arg()));
  return c;
}

Command token_command() {
  Command c("token", "API tokens for `kyv serve`");
  c.subcommand_required();
  c.subcommand(
      Command("create", "Create an API token and print it, once")
          .arg(Arg::positional("name").value_name("NAME").required())
          .arg(Arg::option("org").value_name("ORG").help(
              "Confine the token to this org (required unless the user is a platform admin)"))
          .arg(Arg::option("expires").value_name("EXPIRES").value_parser(dur).help(
              "Lifetime, e.g. 90d (default: never expires)"))
          .arg(Arg::option("user").value_name("USER").help("Whose token (default: the only platform admin)"))
          .arg(Arg::option("scopes").long_name("scope").value_name("SCOPES").list().help(
              "Narrow it: read, deploy, admin or tool:GLOB (repeatable). Default: the user's whole role"))
          .arg(Arg::flag("superadmin").help(
              "A superadmin token: the unix socket's reach over HTTP (every tool, no remote-spec policy, any "
              "instance). Nobody's; minted only here, on the host"))
          .arg(auth_db_arg()));
  c.subcommand(Command("ls", "List API tokens (metadata only; tokens are never shown again)")
                   .hidden_alias("list")
                   .arg(Arg::flag("json"))
                   .arg(auth_db_arg()));
  c.subcommand(Command("revoke", "Revoke tokens by id (a superadmin token's as `sa-ID`, as `ls` shows)")
                   .hidden_alias("remove")
                   .hidden_alias("delete")
                   .arg(Arg::positional("ids").value_name("IDS").list().required())
                   .arg(auth_db_arg()));
  return c;
}

// --- kyv user ---

namespace {

int user_create(const args::Matches& m) {
  AuthDb db = AuthDb::read(m);
  const std::string email = *m.get("email");
  const std::string name = m.get("name").value_or("");
  auto st = open_auth(db);
  const bool first = store([&] { return st->setup_needed(); });
  std::string pw = read_password(fmt::format("password for {}: ", email));
  sa::User u = store([&] {
    return first ? st->first_admin(email, name, pw, std::nullopt)
                 : st->create_user(email, name, pw, m.flag("admin"));
  });
  audit::cli_audit(db.state_dir, "auth.user_create", std::nullopt, std::to_string(u.id),
                   {{"email", u.email}, {"platform_admin", u.platform_admin}});
  std::string suffix = first               ? ": platform admin, owner of org default"
                       : u.platform_admin ? ": platform admin"
                                          : "";
  std::fputs(fmt::format("created user {} (id {}){}\n", u.email, u.id, suffix).c_str(), stdout);
  return 0;
}

int user_ls(const args::Matches& m) {
  auto st = open_auth(AuthDb::read(m));
  auto users = store([&] { return st->list_users(); });
  std::vector<std::vector<sa::Membership>> mems;
  for (const auto& u : users) mems.push_back(store([&] { return st->memberships(u.id); }));
  if (m.flag("json")) {
    nlohmann::json out = nlohmann::json::array();
    for (std::size_t i = 0; i < users.size(); ++i) {
      nlohmann::json ms = nlohmann::json::array();
      for (const auto& mb : mems[i]) ms.push_back({{"org", mb.org.str()}, {"role", sa::role::name(mb.role)}});
      const auto& u = users[i];
      out.push_back({{"memberships", ms},
                     {"user",
                      {{"created_at", u.created_at},
                       {"disabled", u.disabled},
                       {"email", u.email},
                       {"has_password", u.has_password},
                       {"id", u.id},
                       {"name", u.name},
                       {"platform_admin", u.platform_admin}}}});
    }
    print_json(out);
    return 0;
  }
  std::vector<std::vector<std::string>> rows{{"ID", "EMAIL", "NAME", "FLAGS", "ORGS"}};
  for (std::size_t i = 0; i < users.size(); ++i) {
    const auto& u = users[i];
    std::vector<std::string> flags;
    if (u.platform_admin) flags.emplace_back("platform-admin");
    if (u.disabled) flags.emplace_back("disabled");
    if (!u.has_password) flags.emplace_back("no-password");
    std::vector<std::string> orgs;
    for (const auto& mb : mems[i]) orgs.push_back(fmt::format("{}:{}", mb.org.str(), sa::role::name(mb.role)));
    rows.push_back({std::to_string(u.id), u.email, u.name, fmt::format("{}", fmt::join(flags, ",")),
                    fmt::format("{}", fmt::join(orgs, ","))});
  }
  table(rows);
  return 0;
}

int user_passwd(const args::Matches& m) {
  AuthDb db = AuthDb::read(m);
  const std::string email = *m.get("email");
  auto st = open_auth(db);
  auto u = store([&] { return st->user_by_email(email); });
  if (!u) throw Error::not_found(fmt::format("user {}", email));
  std::string pw = read_password(fmt::format("new password for {}: ", u->email));
  store([&] { st->set_password(u->id, pw); });
  audit::cli_audit(db.state_dir, "auth.password_reset", std::nullopt, std::to_string(u->id), {{"email", u->email}});
  std::fputs(fmt::format("password set for {}; their sessions have ended\n", u->email).c_str(), stdout);
  return 0;
}

}  // namespace

int user_cmd(const std::string& sub, const args::Matches& m) {
  if (sub == "create") return user_create(m);
  if (sub == "ls") return user_ls(m);
  return user_passwd(m);
}

// --- kyv invite ---

int invite_cmd(const std::string& org_text, const std::string& email, const std::string& role_text,
               const AuthDb& db) {
  auto st = open_auth(db);
  const auto org = kyv_core::org::OrgId::parse(org_text);
  const sa::Role role = store([&] { return sa::role::parse(role_text); });
  auto made = store([&] { return st->create_invitation(std::nullopt, org, email, role); });
  const auto& inv = made.invitation;
  const std::string role_name(sa::role::name(inv.role));
  audit::cli_audit(db.state_dir, "auth.invitation_create", org.str(), inv.email, {{"role", role_name}});
  std::fputs(fmt::format("invited {} to org {} as {}; valid for {} days, shown once:\n", inv.email, org.str(),
                         role_name, (inv.expires_at - inv.created_at) / 86400)
                 .c_str(),
             stderr);
  std::string line = made.secret;
  if (const char* url = std::getenv("KYV_PUBLIC_URL"); url && *url && kyv_core::text::is_utf8(url)) {
    std::string base(url);
    while (!base.empty() && base.back() == '/') base.pop_back();
    line = fmt::format("{}/invite#{}", base, made.secret);
  }
  print_secret(line, fmt::format("the invitation of {} to org {} was made but not shown; run `kyv invite` "
                                 "again to replace it",
                                 inv.email, org.str()));
  return 0;
}

// --- kyv token ---

namespace {

std::string expiry_phrase(std::int64_t created, const std::optional<std::int64_t>& expires) {
  if (!expires) return ", never expires";
  return fmt::format(", expires in {} days", (*expires - created) / 86400);
}

std::optional<kyv_core::flex::Duration> lifetime(const args::Matches& m) {
  auto e = m.get("expires");
  if (!e) return std::nullopt;
  return *kyv_core::flex::parse_duration(*e);
}

int token_create(const args::Matches& m) {
  AuthDb db = AuthDb::read(m);
  const std::string name = *m.get("name");
  if (m.flag("superadmin")) {
    for (const char* other : {"org", "user", "scopes"}) {
      if (m.contains(other)) {
        throw args::usage_error(Cli::command(), args::ErrorKind::ArgumentConflict,
                                fmt::format("the argument '--superadmin' cannot be used with '--{}'",
                                            std::string(other) == "scopes" ? "scope" : other));
      }
    }
    auto st = open_auth(db);
    auto made = store([&] { return st->create_superadmin_token(name, lifetime(m)); });
    const auto& t = made.token;
    audit::cli_audit(db.state_dir, "auth.superadmin_token_create", std::nullopt, t.name, {{"id", t.id}});
    std::fputs(fmt::format("SUPERADMIN token sa-{} ({}): the unix socket's reach over HTTP{}; shown once:\n", t.id,
                           t.name, expiry_phrase(t.created_at, t.expires_at))
                   .c_str(),
               stderr);
    print_secret(made.secret, fmt::format("superadmin token sa-{} was minted but not shown; revoke it with `kyv "
                                          "token revoke sa-{}`",
                                          t.id, t.id));
    return 0;
  }
  auto st = open_auth(db);
  sa::User owner;
  if (auto email = m.get("user")) {
    auto u = store([&] { return st->user_by_email(*email); });
    if (!u) throw Error::not_found(fmt::format("user {}", *email));
    owner = *u;
  } else {
    std::vector<sa::User> admins;
    for (auto& u : store([&] { return st->list_users(); })) {
      if (u.platform_admin && !u.disabled) admins.push_back(u);
    }
    if (admins.size() != 1) {
      throw Error::invalid(fmt::format("{} platform admins: say whose token with --user EMAIL", admins.size()));
    }
    owner = admins.front();
  }
  std::optional<kyv_core::org::OrgId> org;
  if (auto o = m.get("org")) org = kyv_core::org::OrgId::parse(*o);
  auto made = store([&] { return st->create_api_token_scoped(owner.id, org, name, lifetime(m), m.list("scopes")); });
  const auto& t = made.token;
  std::optional<std::string> org_name;
  if (t.org) org_name = t.org->str();
  audit::cli_audit(db.state_dir, "auth.token_create", org_name, t.name, {{"email", owner.email}, {"id", t.id}});
  std::fputs(fmt::format("token {} ({}) for {}{}{}; shown once:\n", t.id, t.name, owner.email,
                         org_name ? fmt::format(", org {}", *org_name) : std::string(", all orgs (platform)"),
                         expiry_phrase(t.created_at, t.expires_at))
                 .c_str(),
             stderr);
  print_secret(made.secret,
               fmt::format("token {} was minted but not shown; revoke it with `kyv token revoke {}`", t.id, t.id));
  return 0;
}

nlohmann::json opt_json(const std::optional<std::int64_t>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }
std::string opt_time(const std::optional<std::int64_t>& v) {
  return v ? fmt_time(static_cast<std::uint64_t>(std::max<std::int64_t>(*v, 0))) : std::string("-");
}

int token_ls(const args::Matches& m) {
  auto st = open_auth(AuthDb::read(m));
  auto tokens = store([&] { return st->list_all_api_tokens(); });
  auto supers = store([&] { return st->list_superadmin_tokens(); });
  if (m.flag("json")) {
    nlohmann::json sj = nlohmann::json::array();
    for (const auto& t : supers) {
      sj.push_back({{"created_at", t.created_at},
                    {"expires_at", opt_json(t.expires_at)},
                    {"id", t.id},
                    {"last_used", opt_json(t.last_used)},
                    {"name", t.name}});
    }
    nlohmann::json tj = nlohmann::json::array();
    for (const auto& t : tokens) {
      tj.push_back({{"created_at", t.created_at},
                    {"expires_at", opt_json(t.expires_at)},
                    {"id", t.id},
                    {"last_used", opt_json(t.last_used)},
                    {"name", t.name},
                    {"org", t.org ? nlohmann::json(t.org->str()) : nlohmann::json()},
                    {"scopes", t.scopes},
                    {"user_id", t.user_id}});
    }
    print_json(nlohmann::json{{"superadmin", sj}, {"tokens", tj}});
    return 0;
  }
  std::map<std::int64_t, std::string> emails;
  for (const auto& u : store([&] { return st->list_users(); })) emails[u.id] = u.email;
  std::vector<std::vector<std::string>> rows{{"ID", "NAME", "USER", "ORG", "CREATED", "LAST USED", "EXPIRES", "SCOPES"}};
  for (const auto& t : tokens) {
    auto it = emails.find(t.user_id);
    rows.push_back({std::to_string(t.id), t.name, it == emails.end() ? std::string() : it->second,
                    t.org ? t.org->str() : std::string("*"), opt_time(t.created_at), opt_time(t.last_used),
                    opt_time(t.expires_at),
                    t.scopes.empty() ? std::string("-") : fmt::format("{}", fmt::join(t.scopes, ",")), });
  }
  for (const auto& t : supers) {
    rows.push_back({fmt::format("sa-{}", t.id), t.name, "SUPERADMIN", "*", opt_time(t.created_at),
                    opt_time(t.last_used), opt_time(t.expires_at), "everything"});
  }
  table(rows);
  return 0;
}

int token_revoke(const args::Matches& m) {
  AuthDb db = AuthDb::read(m);
  auto st = open_auth(db);
  bool missing = false;
  for (const auto& id : m.list("ids")) {
    if (id.starts_with("sa-")) {
      auto n = kyv_server::audit::parse_i64(std::string_view(id).substr(3));
      if (!n) throw Error::invalid(fmt::format("token id {}", kyv_core::text::quote(id)));
      if (store([&] { return st->revoke_superadmin_token(*n); })) {
        audit::cli_audit(db.state_dir, "auth.superadmin_token_revoke", std::nullopt, id, nlohmann::json::object());
        std::fputs(fmt::format("revoked superadmin token {}\n", id).c_str(), stdout);
      } else {
        missing = true;
        std::fputs(fmt::format("kyv: superadmin token {} not found\n", id).c_str(), stderr);
      }
      continue;
    }
    auto n = kyv_server::audit::parse_i64(id);
    if (!n) throw Error::invalid(fmt::format("token id {}: a number, or sa-N", kyv_core::text::quote(id)));
    std::optional<std::string> org;
    try {
      auto t = st->api_token(*n);
      if (t.org) org = t.org->str();
    } catch (const sa::AuthError&) {
      // Only its org was wanted; the revocation below says whether it exists.
    }
    if (store([&] { return st->revoke_api_token(*n); })) {
      audit::cli_audit(db.state_dir, "auth.token_revoke", org, std::to_string(*n), nlohmann::json::object());
      std::fputs(fmt::format("revoked token {}\n", *n).c_str(), stdout);
    } else {
      missing = true;
      std::fputs(fmt::format("kyv: token {} not found\n", *n).c_str(), stderr);
    }
  }
  std::fflush(stdout);
  return missing ? 1 : 0;
}

}  // namespace

int token_cmd(const std::string& sub, const args::Matches& m) {
  if (sub == "create") return token_create(m);
  if (sub == "ls") return token_ls(m);
  return token_revoke(m);
}

}  // namespace kyv::auth
