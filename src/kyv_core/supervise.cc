#include "kyv_core/supervise.h"

#include <fmt/format.h>

#include <cstdint>
#include <limits>

#include "kyv_core/compose.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/text.h"

namespace kyv_core::supervise {

namespace {

// The script that runs its positional parameters as one command, so that
// the words stay separate arguments.
constexpr std::string_view run_args_script = "exec \"$@\"";

bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A value written into a unit line as it is. systemd expands '%' as a
// specifier, a line break would start a new directive and a final backslash
// would join the next line onto this one.
std::string unit_value(std::string_view what, std::string_view value) {
  for (unsigned char c : value) {
    if (is_control(c)) {
      throw error::Error::invalid(
          fmt::format("{} {} holds a control character, which a unit file cannot carry", what, text::quote(value)));
    }
  }
  if (!value.empty() && value.back() == '\\') {
    throw error::Error::invalid(
        fmt::format("{} {} ends in a backslash, which a unit file cannot carry", what, text::quote(value)));
  }
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A user or group as systemd takes it: a number, or a name of letters,
// digits, '_', '.' and '-' that does not begin with a digit, '.' or '-'
// (a final '$' is allowed for machine accounts).
void check_account(std::string_view what, std::string_view name) {
  bool ok = !name.empty();
  if (ok && is_digit(name.front())) {
    for (char c : name) ok = ok && is_digit(c);
  } else if (ok) {
    std::string_view body = name.back() == '$' ? name.substr(0, name.size() - 1) : name;
    ok = !body.empty() && (is_alpha(body.front()) || body.front() == '_');
    for (char c : body) ok = ok && (is_alpha(c) || is_digit(c) || c == '_' || c == '.' || c == '-');
  }
  if (!ok) throw error::Error::invalid(fmt::format("{} {} is not a valid user or group", what, text::quote(name)));
}

// An environment variable name: letters, digits and '_', not beginning
// with a digit.
void check_var_name(std::string_view name) {
  bool ok = !name.empty() && !is_digit(name.front());
  for (char c : name) ok = ok && (is_alpha(c) || is_digit(c) || c == '_');
  if (!ok) throw error::Error::invalid(fmt::format("environment variable name {} is not valid", text::quote(name)));
}

flex::Duration read_duration(const std::string& text) {
  auto d = flex::parse_duration(text);
  if (!d) throw error::Error::invalid(d.error());
  return *d;
}

struct RestartSettings {
  std::string_view restart = "no";
  std::uint64_t delay_ms = 5000;
  std::uint64_t interval_secs = 0;
  std::optional<std::uint32_t> burst;
};

std::string_view restart_word_for(std::optional<spec::RestartMode> mode) {
  if (!mode) return "no";
  switch (*mode) {
    case spec::RestartMode::No: return "no";
    case spec::RestartMode::Always: return "always";
    case spec::RestartMode::OnFailure: return "on-failure";
    case spec::RestartMode::UnlessStopped: return "always";
  }
  return "no";
}

RestartSettings restart_settings(const ServiceUnit& s) {
  RestartSettings out;
  out.restart = restart_word_for(s.restart);
  const auto& policy = s.restart_policy;
  if (!policy) return out;
  if (policy->condition) {
    switch (*policy->condition) {
      case spec::RestartCondition::None: out.restart = "no"; break;
      case spec::RestartCondition::OnFailure: out.restart = "on-failure"; break;
      case spec::RestartCondition::Any: out.restart = "always"; break;
    }
  }
  if (policy->delay) {
    flex::Duration d = read_duration(*policy->delay);
    // A delay this long would wrap around in milliseconds.
    if (d.secs > (std::numeric_limits<std::uint64_t>::max() - 999) / 1000) {
      throw error::Error::invalid(fmt::format("restart delay {} is too long", text::quote(*policy->delay)));
    }
    out.delay_ms = d.secs * 1000 + d.nanos / 1'000'000;
  }
  if (policy->max_attempts) {
    out.interval_secs = policy->window ? read_duration(*policy->window).secs : 86400;
    if (out.interval_secs < 1) out.interval_secs = 1;
    out.burst = *policy->max_attempts < 1 ? 1 : *policy->max_attempts;
  }
  return out;
}

// A value of the environment file, inside double quotes.
std::string env_value(std::string_view name, std::string_view value) {
  std::string out;
  out.reserve(value.size() + 2);
  for (char c : value) {
    if (c == '\0') {
      throw error::Error::invalid(fmt::format("environment variable {} holds a NUL byte", text::quote(name)));
    }
    if (c == '"' || c == '$' || c == '\\' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string unit_name(std::string_view service) {
  return fmt::format("kyv-{}.service", compose::sanitize_name(service));
}

std::string env_path(std::string_view service) { return fmt::format("/etc/kyv/{}.env", compose::sanitize_name(service)); }

std::string unit_word(std::string_view word) {
  std::string out = "\"";
  out.reserve(word.size() + 2);
  for (char c : word) {
    switch (c) {
      case '\n': out += "\\n"; break;
      // systemd's reader ends a line at a carriage return too.
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '$': out += "$$"; break;
      case '%': out += "%%"; break;
      case '\0': throw error::Error::invalid(fmt::format("command word {} holds a NUL byte", text::quote(word)));
      default: out += c;
    }
  }
  out += '"';
  return out;
}

std::optional<std::vector<std::string>> effective_argv(const ServiceUnit& s,
                                                        std::optional<std::string_view> login_shell) {
  if (!s.command || s.command->empty()) return std::nullopt;
  const auto& cmd = *s.command;
  std::vector<std::string> out;
  if (s.exec.login) {
    out = {std::string(login_shell.value_or("/bin/sh")), "-l", "-c", std::string(run_args_script), "kyv"};
  } else if (cmd.front().starts_with('/')) {
    return cmd;
  } else {
    out = {"/bin/sh", "-c", std::string(run_args_script), "kyv"};
  }
  out.insert(out.end(), cmd.begin(), cmd.end());
  return out;
}

Rendered render(std::string_view service, const ServiceUnit& s, std::optional<std::string_view> login_shell,
                bool has_secret_files, const std::map<std::string, std::string>& extra) {
  auto argv = effective_argv(s, login_shell);
  if (!argv) throw error::Error::invalid(fmt::format("{}: restart needs a command to supervise", service));
  RestartSettings r = restart_settings(s);

  std::string u;
  auto line = [&u](std::string_view l) {
    u += l;
    u += '\n';
  };
  line("# Written by kyv; overwritten on the next `kyv up` or deploy.");
  line("[Unit]");
  line(fmt::format("Description=kyv service {}", unit_value("service name", service)));
  line("After=network-online.target");
  line("Wants=network-online.target");
  line(fmt::format("StartLimitIntervalSec={}", r.interval_secs));
  if (r.burst) line(fmt::format("StartLimitBurst={}", *r.burst));
  line("");
  line("[Service]");
  line("Type=simple");
  if (s.user) {
    std::string_view user = *s.user;
    auto colon = user.find(':');
    if (colon != std::string_view::npos) {
      check_account("user", user.substr(0, colon));
      check_account("group", user.substr(colon + 1));
      line(fmt::format("User={}", user.substr(0, colon)));
      line(fmt::format("Group={}", user.substr(colon + 1)));
    } else {
      check_account("user", user);
      line(fmt::format("User={}", user));
    }
  }
  if (s.working_dir) {
    line(fmt::format("WorkingDirectory={}", unit_value("working directory", *s.working_dir)));
  } else if (s.user) {
    line("WorkingDirectory=~");
  }
  line(fmt::format("EnvironmentFile={}", env_path(service)));
  if (has_secret_files) line(fmt::format("ExecStartPre=+/bin/sh {}", restore_script));
  std::string exec = "ExecStart=";
  for (std::size_t i = 0; i < argv->size(); ++i) {
    if (i > 0) exec += ' ';
    exec += unit_word((*argv)[i]);
  }
  line(exec);
  line(fmt::format("Restart={}", r.restart));
  line(fmt::format("RestartSec={}ms", r.delay_ms));
  line("KillMode=mixed");
  line("TimeoutStopSec=10");
  line("");
  line("[Install]");
  line("WantedBy=multi-user.target");

  std::map<std::string, std::string> vars = s.environment;
  for (const auto& [k, v] : s.exec.env) vars[k] = v;
  for (const auto& [k, v] : extra) vars[k] = v;
  std::string e = "# Written by kyv.\n";
  for (const auto& [k, v] : vars) {
    check_var_name(k);
    e += fmt::format("{}=\"{}\"\n", k, env_value(k, v));
  }
  return Rendered{std::move(u), std::move(e)};
}

std::vector<std::string> follow_argv(std::string_view service) {
  return {"journalctl", "-f", "-n", "0", "-o", "cat", "-u", unit_name(service)};
}

}  // namespace kyv_core::supervise
