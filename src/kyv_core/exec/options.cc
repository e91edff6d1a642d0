// A caller's exec options laid over a sandbox's exec defaults: which
// environment wins, where HOME, USER, LOGNAME and TERM come from, the login
// shell around the command and the directory it starts in.
#include <cstdlib>

#include "kyv_core/exec.h"
#include "kyv_core/text.h"

namespace kyv_core::exec {

// Callable only on an rvalue, so calls chain on a temporary; a second call with the same key
// replaces the first value.
ExecOptions ExecOptions::with_env(std::string_view key, std::string_view value) && {
  env.insert_or_assign(std::string(key), std::string(value));
  return std::move(*this);
}

ExecOptions ExecOptions::with_cwd(std::string_view path) && {
  cwd = std::string(path);
  return std::move(*this);
}

namespace detail {

namespace {

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The login shell of a user; /bin/sh for accounts that may not log in.
std::string login_shell(const std::optional<GuestUser>& user) {
  if (!user || !user->shell) return "/bin/sh";
  const std::string& shell = *user->shell;
  // Matching by suffix covers /sbin/nologin and /usr/sbin/nologin alike; the slash in /false
  // spares a shell whose name merely ends in those letters.
  if (ends_with(shell, "nologin") || ends_with(shell, "/false")) return "/bin/sh";
  return shell;
}

}  // namespace

Request merge_request(user::Guest& guest, std::string_view instance,
                      const std::vector<std::string>& argv, const spec::ExecDefaults& defaults,
                      const ExecOptions& options, const std::optional<std::string>& own_term) {
  if (argv.empty()) throw error::Error::invalid("exec needs a command");

  Request req;
  req.env = defaults.env;
  // insert_or_assign lets the caller's value beat the default. The try_emplace calls below fill in
  // only what neither has set, so HOME=/srv in the defaults survives a user whose home is /root.
  for (const auto& [k, v] : options.env) req.env.insert_or_assign(k, v);

  const std::optional<std::string>& spec = options.user ? options.user : defaults.user;
  bool login = options.login.value_or(defaults.login);

  std::optional<GuestUser> resolved;
  if (spec) {
    resolved = user::resolve_user(guest, instance, *spec);
    if (resolved->home) req.env.try_emplace("HOME", *resolved->home);
    if (resolved->name) {
      req.env.try_emplace("USER", *resolved->name);
      req.env.try_emplace("LOGNAME", *resolved->name);
    }
  }

  if (login) {
    // The shell takes "kyv" as $0 and the words after it as "$@", so argv needs no quoting: {"ls",
    // "a b"} still passes one argument with a space in it. exec replaces the shell, so the exit
    // status is the command's own.
    req.argv = {login_shell(resolved), "-l", "-c", "exec \"$@\"", "kyv"};
    req.argv.insert(req.argv.end(), argv.begin(), argv.end());
  } else {
    req.argv = argv;
  }

  if (options.tty && !req.env.contains("TERM")) {
    req.env.emplace("TERM", own_term ? *own_term : "xterm-256color");
  }

  // Without a directory from the caller, the defaults or the account, cwd stays unset and
  // request_body leaves it out.
  if (options.cwd) {
    req.cwd = options.cwd;
  } else if (defaults.cwd) {
    req.cwd = defaults.cwd;
  } else if (resolved && resolved->home) {
    req.cwd = resolved->home;
  }

  if (resolved) {
    req.uid = resolved->uid;
    req.gid = resolved->gid;
  }
  req.width = options.width;
  req.height = options.height;
  req.interactive = options.tty;
  return req;
}

std::optional<std::string> own_term() {
  const char* term = std::getenv("TERM");
  // The value goes into a JSON request, which has to be UTF-8, so other bytes count as no TERM.
  if (!term || !text::is_utf8(term)) return std::nullopt;
  return std::string(term);
}

}  // namespace detail

Request build_request(const client::Client& client, std::string_view instance,
                      const std::vector<std::string>& argv, const spec::ExecDefaults& defaults,
                      const ExecOptions& options) {
  user::Instance guest(client, std::string(instance));
  return detail::merge_request(guest, instance, argv, defaults, options, detail::own_term());
}

}  // namespace kyv_core::exec
