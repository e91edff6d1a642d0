/*
 * Checks how a service definition turns into a systemd unit and its environment file, and how
 * nearby helpers wait for systemd, trim console output, read numeric users and gather secret
 * values. The rendering tests mostly take a small valid unit, change one aspect and compare exact
 * lines. Two small readers apply systemd's quoting rules to the output, so escaping is judged by
 * what comes back as well as by literal text. Rejected input goes through one helper that insists
 * on the Invalid error and hands back its message for comparison.
 */
#include "kyv_core/supervise.h"

#include <gtest/gtest.h>

#include <fstream>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "kyv_core/supervise/wait.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/spec/sandbox.h"
#include "support/paths.h"

namespace kyv_core::supervise {
namespace {

using Words = std::vector<std::string>;

// Sets a command and restart mode Always and leaves the other fields at their defaults, which
// gives a unit that renders without error. Refusals starts from it too and then breaks one thing
// per case.
ServiceUnit with_command(Words cmd) {
  ServiceUnit s;
  s.command = std::move(cmd);
  s.restart = spec::RestartMode::Always;
  return s;
}

// The lines of a text, without their newlines.
Words lines_of(const std::string& text) {
  // Blank lines are kept as empty strings and a final newline adds no extra entry, so "a\n\nb\n"
  // gives "a", "" and "b".
  Words out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Compares whole lines, so a search for "RestartSec=250ms" is not satisfied by
// "RestartSec=2500ms".
bool has_line(const std::string& text, const std::string& line) {
  for (const auto& l : lines_of(text))
    if (l == line) return true;
  return false;
}

// Returns the first match, or "(none)", which callers compare against to prove that a directive is
// absent. When such a check fails, the offending line itself shows up in the test output.
std::string line_with_prefix(const std::string& text, const std::string& prefix) {
  for (const auto& l : lines_of(text))
    if (l.starts_with(prefix)) return l;
  return "(none)";
}

// Runs f and returns the message of the error it throws. An error of another kind is recorded as a
// failure, yet its message is still returned so the caller's text comparison runs too. With no
// error it records a failure and returns an empty string. Exceptions that are not error::Error
// pass through to gtest.
std::string invalid_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const error::Error& e) {
    EXPECT_NE(e.get<error::Invalid>(), nullptr) << e.message();
    return e.message();
  }
  ADD_FAILURE() << "no error";
  return {};
}

// How systemd reads one ExecStart= value back into an argument vector,
// from its documented rules: "%%" is a literal "%" (specifiers are expanded
// first, on the raw text), words are split at blanks with double or single
// quotes and C-style escapes, and "$$" is a literal "$" (variable
// substitution comes last). Anything this splitter cannot take is a fault.
Words systemd_split(const std::string& raw) {
  // This pass works on the raw text before quotes are looked at, so quoting does not protect a
  // percent sign: "50%%" becomes "50%", and a lone "%" throws.
  std::string s;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    // A directive ends at its line break, so a raw one would cut the command short. unit_word has
    // to write it as an escape instead.
    if (raw[i] == '\n' || raw[i] == '\r' || raw[i] == '\0') throw std::runtime_error("line break inside the line");
    if (raw[i] != '%') {
      s += raw[i];
      continue;
    }
    if (i + 1 < raw.size() && raw[i + 1] == '%') {
      s += '%';
      ++i;
      continue;
    }
    throw std::runtime_error("a specifier would be expanded");
  }
  Words words;
  std::size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (true) {
    while (i < s.size() && blank(s[i])) ++i;
    if (i == s.size()) break;
    std::string w;
    char quote = 0;
    // Quotes may open and close anywhere in a word, and only a blank outside them ends it. An
    // opening quote already counts as the start of a word, so "" yields an empty argument instead
    // of vanishing.
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (!quote && blank(c)) break;
      if (!quote && (c == '"' || c == '\'')) {
        quote = c;
        continue;
      }
      if (quote && c == quote) {
        quote = 0;
        continue;
      }
      if (c == '\\') {
        if (++i == s.size()) throw std::runtime_error("dangling backslash");
        // Escapes are decoded inside both kinds of quotes and outside them. This list covers part
        // of what systemd accepts; if unit_word begins to emit another escape, it must be added
        // here or the round trip throws.
        switch (char e = s[i]) {
          case 'n': w += '\n'; break;
          case 'r': w += '\r'; break;
          case 't': w += '\t'; break;
          case 's': w += ' '; break;
          case '\\': case '"': case '\'': w += e; break;
          default: throw std::runtime_error("unknown escape");
        }
        continue;
      }
      w += c;
    }
    if (quote) throw std::runtime_error("unclosed quote");
    // By now quotes and escapes are gone, so neither shields a dollar sign. The quoted word
    // "$$HOME" arrives here as $$HOME and leaves as $HOME, while a single "$" throws.
    std::string out;
    for (std::size_t j = 0; j < w.size(); ++j) {
      if (w[j] != '$') {
        out += w[j];
      } else if (j + 1 < w.size() && w[j + 1] == '$') {
        out += '$';
        ++j;
      } else {
        throw std::runtime_error("a variable would be substituted");
      }
    }
    words.push_back(out);
  }
  return words;
}

// How systemd reads an environment file of KEY="VALUE" entries back, from
// its documented rules: lines starting with '#' are comments, and inside
// double quotes a backslash escapes '"', '\\', '`' and '$', a backslash
// before a newline joins the lines, any other backslash stays, and a raw
// newline belongs to the value.
std::map<std::string, std::string> systemd_env(const std::string& text) {
  std::map<std::string, std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    // The outer loop stands at the start of a line here. A "#" inside a value does not reach this
    // test, because the value loop below consumes it.
    if (text[i] == '#') {
      i = text.find('\n', i);
      if (i == std::string::npos) break;
      ++i;
      continue;
    }
    auto eq = text.find('=', i);
    if (eq == std::string::npos) throw std::runtime_error("entry without '='");
    std::string key = text.substr(i, eq - i);
    // The name runs up to the next "=", so a line without one would swallow the line after it; the
    // newline in the name exposes that.
    if (key.find('\n') != std::string::npos) throw std::runtime_error("line break in a name");
    i = eq + 1;
    // Stricter than systemd, which also takes unquoted values: the renderer is expected to quote
    // every value it writes.
    if (i == text.size() || text[i] != '"') throw std::runtime_error("value not quoted");
    std::string value;
    for (++i;; ++i) {
      if (i == text.size()) throw std::runtime_error("unclosed quote");
      char c = text[i];
      if (c == '"') break;
      if (c == '\\') {
        if (++i == text.size()) throw std::runtime_error("dangling backslash");
        char e = text[i];
        if (e == '"' || e == '\\' || e == '`' || e == '$') {
          // The backslash is dropped for these four characters and kept for others, so a\b stays
          // three characters long. A backslash before a newline adds nothing, which removes both.
          value += e;
        } else if (e != '\n') {
          value += '\\';
          value += e;
        }
        continue;
      }
      value += c;
    }
    ++i;
    if (i < text.size() && text[i] != '\n') throw std::runtime_error("text after the value");
    ++i;
    // If a name occurs twice, the later entry wins.
    out[key] = value;
  }
  return out;
}

// Names are lower-cased and the space becomes a dash, so "My App" maps to my-app in both the unit
// name and the environment path.
TEST(SupervisedNames, SanitisedUnitAndEnvironmentPaths) {
  EXPECT_EQ(unit_name("web"), "kyv-web.service");
  EXPECT_EQ(unit_name("My App"), "kyv-my-app.service");
  EXPECT_EQ(env_path("My App"), "/etc/kyv/my-app.env");
  // "-n 0" skips what is already in the journal, and "-o cat" prints the bare messages without
  // timestamps or unit names.
  EXPECT_EQ(follow_argv("web"), (Words{"journalctl", "-f", "-n", "0", "-o", "cat", "-u", "kyv-web.service"}));
}

// Percent and dollar signs are doubled, while double quotes, backslashes and line breaks get a
// backslash escape. Tabs, single quotes and UTF-8 bytes stay as they are, since double quotes
// already hold them together.
TEST(UnitWord, QuotesForASystemdCommandLine) {
  struct Case { std::string in; std::string want; };
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"50%", "\"50%%\""},
      {"$HOME", "\"$$HOME\""},
      {"a\nb", "\"a\\nb\""},
      {"a\rb", "\"a\\rb\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {"tab\there", "\"tab\there\""},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(unit_word(c.in), c.want) << c.in;
  // The explicit length keeps the NUL in the string; building it from the literal alone would stop
  // at "a". A NUL has no form in a unit word, so it must be refused.
  invalid_message([] { unit_word(std::string("a\0b", 3)); });
}

// Joins the quoted words with blanks and splits them again. The list holds arguments that a missed
// escape would change, such as "%n", "${X}" and the two characters "\n" next to a real newline.
TEST(UnitWord, SystemdReadsTheWordsBack) {
  const Words argv = {"/usr/bin/app", "", "two words", "50%", "%n", "$HOME", "${X}", "$$", "a\nb", "a\r\nb",
                      "\"", "\\", "\\n", "'single'", "end\\", "x;", ";", "tab\tin", "-", "+x", "caf\xC3\xA9"};
  std::string line;
  for (const auto& w : argv) {
    if (!line.empty()) line += ' ';
    line += unit_word(w);
  }
  EXPECT_EQ(systemd_split(line), argv);
}

TEST(EffectiveArgv, ShellsAndAbsolutePaths) {
  // With "sh -c", the word after the script becomes $0 and the rest become "$@". So "kyv" is just
  // the shell's name, and exec replaces the shell with the command, leaving no extra process in
  // between.
  const std::string script = "exec \"$@\"";
  ASSERT_EQ(script.size(), 9u);
  struct Case {
    Words command;
    bool login;
    std::optional<std::string_view> shell;
    std::optional<Words> want;
  };
  // An absolute path without login runs directly. A bare name such as "app" goes through the
  // shell, which looks it up in PATH, and login adds "-l" and forces the shell even for an
  // absolute path. An empty command gives no argument vector, the same as an absent one below.
  const Case cases[] = {
      {{}, false, std::nullopt, std::nullopt},
      {{"/usr/bin/app", "--port", "8080"}, false, std::nullopt, Words{"/usr/bin/app", "--port", "8080"}},
      {{"app", "serve"}, false, std::nullopt, Words{"/bin/sh", "-c", script, "kyv", "app", "serve"}},
      {{"app", "serve"}, true, std::nullopt, Words{"/bin/sh", "-l", "-c", script, "kyv", "app", "serve"}},
      {{"/usr/bin/app"}, true, "/bin/bash", Words{"/bin/bash", "-l", "-c", script, "kyv", "/usr/bin/app"}},
  };
  for (const auto& c : cases) {
    ServiceUnit s = with_command(c.command);
    s.exec.login = c.login;
    EXPECT_EQ(effective_argv(s, c.shell), c.want) << (c.command.empty() ? "(empty)" : c.command[0]);
  }
  ServiceUnit none;
  EXPECT_EQ(effective_argv(none, std::nullopt), std::nullopt);
}

// Pins the full text, including directive order and the defaults: a delay of 5000ms, a stop
// timeout of 10 and start limiting turned off by an interval of 0. With no variables the
// environment file still holds its header line.
TEST(Render, WholeUnitOfAPlainService) {
  ServiceUnit s = with_command({"/usr/bin/app", "--port", "8080"});
  Rendered r = render("web", s, std::nullopt, false, {});
  EXPECT_EQ(r.unit,
            "# Written by kyv; overwritten on the next `kyv up` or deploy.\n"
            "[Unit]\n"
            "Description=kyv service web\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "EnvironmentFile=/etc/kyv/web.env\n"
            "ExecStart=\"/usr/bin/app\" \"--port\" \"8080\"\n"
            "Restart=always\n"
            "RestartSec=5000ms\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=10\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(r.env, "# Written by kyv.\n");
}

// Shows the conversions: "1.5s" becomes 1500ms, "10m" becomes 600 and "app:staff" splits into User
// and Group. The true argument adds the ExecStartPre line, whose "+" makes systemd run it with
// full privileges despite User=app. In ExecStart the script's "$@" is written "$$@" so that
// systemd leaves it for the shell.
TEST(Render, WholeUnitWithUserDirectorySecretsAndStartLimit) {
  ServiceUnit s = with_command({"app"});
  s.user = "app:staff";
  s.working_dir = "/srv/app";
  s.restart_policy = spec::RestartPolicy{spec::RestartCondition::OnFailure, "1.5s", 3, "10m"};
  Rendered r = render("My App", s, std::nullopt, true, {});
  EXPECT_EQ(r.unit,
            "# Written by kyv; overwritten on the next `kyv up` or deploy.\n"
            "[Unit]\n"
            "Description=kyv service My App\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=600\n"
            "StartLimitBurst=3\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "User=app\n"
            "Group=staff\n"
            "WorkingDirectory=/srv/app\n"
            "EnvironmentFile=/etc/kyv/my-app.env\n"
            "ExecStartPre=+/bin/sh /var/lib/kyv/secrets/restore\n"
            "ExecStart=\"/bin/sh\" \"-c\" \"exec \\\"$$@\\\"\" \"kyv\" \"app\"\n"
            "Restart=on-failure\n"
            "RestartSec=1500ms\n"
            "KillMode=mixed\n"
            "TimeoutStopSec=10\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(Render, RestartSettings) {
  using spec::RestartCondition;
  using spec::RestartMode;
  using spec::RestartPolicy;
  struct Case {
    std::optional<RestartMode> restart;
    std::optional<RestartPolicy> policy;
    Words want;  // lines that must be there
    Words absent;  // line prefixes that must not
  };
  // A condition in the policy overrides the restart mode, in both directions; without one, the
  // mode decides. An attempt limit of 0 is raised to a burst of 1, and a limit without a window
  // uses 86400 seconds. Windows are cut to whole seconds but not below 1: "90.9s" gives 90 and
  // "500ms" gives 1, since an interval of 0 would switch the limit off.
  const Case cases[] = {
      {RestartMode::UnlessStopped, std::nullopt, {"Restart=always", "RestartSec=5000ms", "StartLimitIntervalSec=0"},
       {"StartLimitBurst="}},
      {std::nullopt, std::nullopt, {"Restart=no"}, {}},
      {RestartMode::No, std::nullopt, {"Restart=no"}, {}},
      {RestartMode::OnFailure, std::nullopt, {"Restart=on-failure"}, {}},
      {RestartMode::Always, RestartPolicy{RestartCondition::None, {}, {}, {}}, {"Restart=no"}, {}},
      {RestartMode::No, RestartPolicy{RestartCondition::Any, "2s", {}, {}},
       {"Restart=always", "RestartSec=2000ms", "StartLimitIntervalSec=0"}, {"StartLimitBurst="}},
      {RestartMode::OnFailure, RestartPolicy{std::nullopt, {}, {}, {}}, {"Restart=on-failure", "RestartSec=5000ms"},
       {}},
      {RestartMode::Always, RestartPolicy{{}, "250ms", 0, {}},
       {"RestartSec=250ms", "StartLimitBurst=1", "StartLimitIntervalSec=86400"}, {}},
      {RestartMode::Always, RestartPolicy{{}, {}, 3, {}}, {"StartLimitBurst=3", "StartLimitIntervalSec=86400"}, {}},
      {RestartMode::Always, RestartPolicy{{}, {}, 3, "500ms"}, {"StartLimitIntervalSec=1"}, {}},
      {RestartMode::Always, RestartPolicy{{}, {}, 3, "90.9s"}, {"StartLimitIntervalSec=90"}, {}},
      // A window without max_attempts sets no start limit.
      {RestartMode::Always, RestartPolicy{{}, {}, {}, "1h"}, {"StartLimitIntervalSec=0"}, {"StartLimitBurst="}},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    ServiceUnit s = with_command({"/app"});
    s.restart = c.restart;
    s.restart_policy = c.policy;
    std::string unit = render("web", s, std::nullopt, false, {}).unit;
    for (const auto& l : c.want) EXPECT_TRUE(has_line(unit, l)) << "case " << i << ": " << l << "\n" << unit;
    for (const auto& p : c.absent) EXPECT_EQ(line_with_prefix(unit, p), "(none)") << "case " << i;
  }
}

TEST(Render, UserAndWorkingDirectoryLines) {
  struct Case {
    std::optional<std::string> user, dir;
    Words want;
  };
  // A user without a directory gets "~", which systemd takes as that user's home. Percent signs
  // are doubled in the directory, but the dollar in "svc$" stays single, because variable
  // substitution applies to command lines and not to User=.
  const Case cases[] = {
      {"1000:1000", std::nullopt, {"User=1000", "Group=1000", "WorkingDirectory=~"}},
      {"app", std::nullopt, {"User=app", "WorkingDirectory=~"}},
      {"app", "/srv", {"User=app", "WorkingDirectory=/srv"}},
      {std::nullopt, "/srv/50%", {"WorkingDirectory=/srv/50%%"}},
      {"svc$", std::nullopt, {"User=svc$"}},
  };
  for (const auto& c : cases) {
    ServiceUnit s = with_command({"/app"});
    s.user = c.user;
    s.working_dir = c.dir;
    std::string unit = render("web", s, std::nullopt, false, {}).unit;
    for (const auto& l : c.want) EXPECT_TRUE(has_line(unit, l)) << l << "\n" << unit;
  }
  // With neither setting, both directives are left out entirely instead of being written empty.
  ServiceUnit s = with_command({"/app"});
  std::string unit = render("web", s, std::nullopt, false, {}).unit;
  EXPECT_EQ(line_with_prefix(unit, "WorkingDirectory="), "(none)");
  EXPECT_EQ(line_with_prefix(unit, "User="), "(none)");
}

// The description keeps the name and doubles its percent sign, while the file name is sanitised:
// "% " shrinks to one dash and the result gains a "kyv-" prefix that "My App" did not get.
TEST(Render, DescriptionEscapesSpecifiers) {
  std::string unit = render("100% web", with_command({"/app"}), std::nullopt, false, {}).unit;
  EXPECT_TRUE(has_line(unit, "Description=kyv service 100%% web")) << unit;
  EXPECT_TRUE(has_line(unit, "EnvironmentFile=/etc/kyv/kyv-100-web.env")) << unit;
}

TEST(Render, Refusals) {
  struct Case {
    std::string name;
    std::function<void(ServiceUnit&)> edit;
    std::string service = "web";
    // An empty string means that the wording is not pinned; the case must still raise Invalid with
    // some message.
    std::string want;
  };
  // These helpers capture their argument by value, because the returned function runs long after
  // the argument is gone.
  auto user = [](std::string u) { return [u](ServiceUnit& s) { s.user = u; }; };
  auto policy = [](spec::RestartPolicy p) { return [p](ServiceUnit& s) { s.restart_policy = p; }; };
  // Newlines matter because the text after one would be read as a directive of its own, and a
  // backslash at the end of the name would join the next line to Description=. The huge delay is a
  // plain number, 10^19, above the signed 64-bit maximum of about 9.2 * 10^18. The first case also
  // shows that messages quote the service name as given, not sanitised.
  const Case cases[] = {
      {"no command", [](ServiceUnit& s) { s.command.reset(); }, "My Web", "My Web: restart needs a command to supervise"},
      {"empty command", [](ServiceUnit& s) { s.command = Words{}; }, "web",
       "web: restart needs a command to supervise"},
      {"bad delay", policy({{}, "soon", {}, {}}), "web", ""},
      {"bad window", policy({{}, {}, 2, "later"}), "web", ""},
      {"huge delay", policy({{}, "10000000000000000000", {}, {}}), "web", "restart delay \"10000000000000000000\" is too long"},
      {"newline in name", [](ServiceUnit&) {}, "web\nExecStartPre=/bin/evil", ""},
      {"trailing backslash in name", [](ServiceUnit&) {}, "web\\", ""},
      {"newline in user", user("app\nExecStartPre=/x"), "web", ""},
      {"percent in user", user("%u"), "web", "user \"%u\" is not a valid user or group"},
      {"empty user", user(""), "web", ""},
      {"empty group", user("app:"), "web", "group \"\" is not a valid user or group"},
      {"empty user with group", user(":staff"), "web", ""},
      {"second colon", user("app:staff:x"), "web", ""},
      {"dash first", user("-app"), "web", ""},
      {"digits then letters", user("1000x"), "web", ""},
      {"space in user", user("a b"), "web", ""},
      {"newline in directory", [](ServiceUnit& s) { s.working_dir = "/srv\nUser=root"; }, "web",
       "working directory \"/srv\\nUser=root\" holds a control character, which a unit file cannot carry"},
      {"bad variable name", [](ServiceUnit& s) { s.environment["A=B"] = "x"; }, "web",
       "environment variable name \"A=B\" is not valid"},
      {"newline in variable name", [](ServiceUnit& s) { s.exec.env["A\nB"] = "x"; }, "web", ""},
      {"digit first variable", [](ServiceUnit& s) { s.environment["1A"] = "x"; }, "web", ""},
      {"nul in value", [](ServiceUnit& s) { s.environment["A"] = std::string("a\0b", 3); }, "web", ""},
      {"nul in command", [](ServiceUnit& s) { s.command = Words{"/app", std::string("\0", 1)}; }, "web", ""},
  };
  for (const auto& c : cases) {
    ServiceUnit s = with_command({"/app"});
    c.edit(s);
    std::string msg = invalid_message([&] { render(c.service, s, std::nullopt, false, {}); });
    if (!c.want.empty()) {
      EXPECT_EQ(msg, c.want) << c.name;
    }
    EXPECT_FALSE(msg.empty()) << c.name;
  }
  ServiceUnit s = with_command({"/app"});
  // Extra variables passed to render are held to the same name rules as those in the unit.
  invalid_message([&] { render("web", s, std::nullopt, false, {{"BAD NAME", "x"}}); });
}

// On a name clash the extra variables beat exec.env, which beats environment, so SHARED ends as
// "extra". Entries come out in byte order, which puts _LOW after the capitals. Percent signs stay
// single, as environment files have no specifiers, and a newline stays raw inside the quotes.
TEST(Render, EnvironmentFile) {
  ServiceUnit s = with_command({"/app"});
  s.environment = {{"B", "plain"}, {"A", "say \"hi\" $HOME `x` \\"}, {"SHARED", "environment"}, {"_LOW", "a\nb"}};
  s.exec.env = {{"SHARED", "exec"}, {"ONLY_EXEC", "e"}};
  Rendered r = render("web", s, std::nullopt, false, {{"SHARED", "extra"}, {"TOKEN", "100%"}});
  EXPECT_EQ(r.env,
            "# Written by kyv.\n"
            "A=\"say \\\"hi\\\" \\$HOME \\`x\\` \\\\\"\n"
            "B=\"plain\"\n"
            "ONLY_EXEC=\"e\"\n"
            "SHARED=\"extra\"\n"
            "TOKEN=\"100%\"\n"
            "_LOW=\"a\nb\"\n");

  // Removes the stronger sources to uncover the weaker ones: first environment alone, then
  // exec.env over environment.
  s.exec.env.clear();
  r = render("web", s, std::nullopt, false, {});
  EXPECT_TRUE(has_line(r.env, "SHARED=\"environment\""));
  s.exec.env = {{"SHARED", "exec"}};
  r = render("web", s, std::nullopt, false, {});
  EXPECT_TRUE(has_line(r.env, "SHARED=\"exec\""));
}

// The values target the reader's special cases. In NEWLINES a backslash stands right before a line
// break; left unescaped, systemd would join the two lines and lose both characters.
TEST(Render, SystemdReadsTheEnvironmentBack) {
  ServiceUnit s = with_command({"/app"});
  s.environment = {{"QUOTES", "say \"hi\""}, {"DOLLAR", "$HOME ${X} $$"}, {"TICK", "`id`"},
                   {"BACKSLASHES", "a\\b\\\\ end\\"}, {"NEWLINES", "line1\nline2\\\nline3\n"},
                   {"HASH", "# not a comment"}, {"EMPTY", ""}, {"PERCENT", "100%"}};
  EXPECT_EQ(systemd_env(render("web", s, std::nullopt, false, {}).env), s.environment);
}


TEST(WaitForSystemd, UntilReadyOrTwoMinutes) {
  using namespace std::chrono_literals;
  struct Case {
    std::vector<std::string> answers;  // the last repeats
    int attempts;                      // -1: gives up
  };
  // "degraded" and "maintenance" end the wait just as "running" does, while "starting" and
  // "initializing" keep it going. A missing final newline makes no difference.
  const Case cases[] = {
      {{"running\n"}, 1},
      {{"starting\n", "initializing", "degraded\n"}, 3},
      {{"maintenance"}, 1},
      {{"starting\n"}, -1},
  };
  for (const auto& c : cases) {
    clock::FakeClock clk;
    int calls = 0;
    auto attempt = [&] {
      exec::ExecOutput out;
      // The index stops at the last answer, so a single "starting" can serve the whole two-minute
      // wait.
      out.stdout = c.answers[std::min<std::size_t>(static_cast<std::size_t>(calls), c.answers.size() - 1)];
      out.stderr = "  still booting\n";
      // Fails in every case, even for "running", which shows that readiness is judged by the
      // printed state and not by the exit code.
      out.exit_code = 1;
      ++calls;
      return out;
    };
    if (c.attempts > 0) {
      wait::for_systemd("web", attempt, clk);
      EXPECT_EQ(calls, c.attempts);
      // The pause falls between attempts and not after the last one: three attempts sleep twice,
      // one second in total.
      EXPECT_EQ(clk.slept(), 500ms * (c.attempts - 1));
      continue;
    }
    try {
      wait::for_systemd("web", attempt, clk);
      ADD_FAILURE() << "no error";
    } catch (const error::Error& e) {
      const auto* nr = e.get<error::NotReady>();
      ASSERT_NE(nr, nullptr) << e.message();
      EXPECT_EQ(nr->sandbox, "web");
      EXPECT_EQ(nr->check, "systemd");
      // The detail joins both trimmed outputs with one space, so the caller sees the last state
      // and the reason together.
      EXPECT_EQ(nr->detail, "starting still booting");
      EXPECT_EQ(nr->waited, 120s);
      // 120 seconds hold 240 pauses of 500ms, and the first attempt comes before any pause, which
      // makes 241.
      EXPECT_EQ(calls, 241);
    }
  }
}

TEST(LastLines, ConsoleLinesFromTheEnd) {
  struct Case {
    std::string text;
    std::uint64_t n;
    std::string want;
  };
  // The final newline does not open another line, but blank lines count, so the last two of
  // "a\n\nb\n" are "" and "b". A carriage return is dropped before a newline and kept inside a
  // line. Asking for more lines than exist returns what there is.
  const Case cases[] = {
      {"one\ntwo\nthree\n", 2, "two\nthree"},
      {"one\r\ntwo\r\n", 5, "one\ntwo"},
      {"one\ntwo", 1, "two"},
      {"a\n\nb\n", 2, "\nb"},
      {"", 3, ""},
      {"x\n", 0, ""},
      {"keep\rinside\n", 1, "keep\rinside"},
  };
  for (const auto& c : cases) EXPECT_EQ(last_lines(c.text, c.n), c.want) << c.text;
}

TEST(TailBytes, KeepsWholeCharacters) {
  EXPECT_EQ(tail_bytes("short", 512), "short");
  EXPECT_EQ(tail_bytes(std::string(600, 'a'), 512), std::string(512, 'a'));
  // "\xC3\xA9" is two bytes; a cut through it moves past the partial character.
  std::string text = "\xC3\xA9" + std::string(511, 'b');
  // The text is 513 bytes long, so the last 512 begin with the second byte of the accented letter.
  // That byte is skipped and 511 remain, one fewer than the limit.
  EXPECT_EQ(tail_bytes(text, 512), std::string(511, 'b'));
  EXPECT_EQ(tail_bytes(text, 513), text);
}

TEST(NumericUser, NumbersOnly) {
  using Ids = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  struct Case {
    std::string in;
    Ids want;
  };
  // A single number serves as both user and group. 4294967295 is the largest 32-bit value, and one
  // more gives no result instead of wrapping to 0. When there is a colon, both sides must be
  // numbers, so "1000:" and "1000:staff" give nothing.
  const Case cases[] = {
      {"1000", Ids{{1000, 1000}}}, {"1000:100", Ids{{1000, 100}}}, {"+5:+6", Ids{{5, 6}}},
      {"4294967295", Ids{{4294967295u, 4294967295u}}}, {"4294967296", std::nullopt}, {"app", std::nullopt},
      {"1000:", std::nullopt}, {":1000", std::nullopt}, {"+", std::nullopt}, {"", std::nullopt},
      {"1000:staff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(numeric_user(c.in), c.want) << c.in;
}

TEST(SecretEnv, TextValuesOnly) {
  spec::SandboxSpec s;
  // Maps variable names to secret names, so DB_PASS receives the value of "db". Values that no
  // variable asks for, such as "unused", are left out of the result.
  s.environment.env_secrets = {{"DB_PASS", "db"}, {"API", "api"}};
  EXPECT_EQ(secret_env(s, {{"db", "pw"}, {"api", "k"}, {"unused", "x"}}),
            (std::map<std::string, std::string>{{"API", "k"}, {"DB_PASS", "pw"}}));
  EXPECT_EQ(invalid_message([&] { secret_env(s, {{"db", "pw"}}); }), "no value for secret \"api\"");
  // Two ways of not being text: a NUL, which would end an environment string early, and the byte
  // 0xFF, which does not occur in valid UTF-8.
  for (std::string bad : {std::string("a\0b", 3), std::string("\xff")}) {
    EXPECT_EQ(invalid_message([&] { secret_env(s, {{"db", bad}, {"api", "k"}}); }),
              "secret \"db\" cannot be the variable DB_PASS: it is not text (NUL or invalid UTF-8); mount it as a "
              "file instead");
  }
}

TEST(ResolveSecretValues, FilesAndVariablesOfUsedSecrets) {
  kyv_test::TempDir dir;
  // The NUL in the middle checks that file contents are read by length and unchanged. The
  // temporary stream closes at the end of this statement, so the data is on disk before it is
  // read.
  std::ofstream(dir.path() / "db.txt", std::ios::binary) << std::string("pa\0ss", 5);
  auto file = spec::ComposeFile::from_yaml_text(
      "services:\n"
      "  web:\n"
      "    image: x\n"
      "    secrets: [db]\n"
      "    environment:\n"
      "      TOKEN: {secret: token}\n"
      "secrets:\n"
      "  db: {file: ./db.txt}\n"
      "  token: {environment: MY_TOKEN}\n"
      "  unused: {file: ./missing.txt}\n");
  auto lookup = [](std::string_view name) -> std::optional<std::string> {
    if (name == "MY_TOKEN") return "t0k";
    return std::nullopt;
  };
  // "db" is used through the service's secrets list and "token" through an environment entry, and
  // both must be found. "unused" names a file that does not exist, and it must neither fail the
  // call nor appear in the result.
  SecretValues v = resolve_secret_values(file, dir.path(), lookup);
  EXPECT_EQ(v, (SecretValues{{"db", std::string("pa\0ss", 5)}, {"token", "t0k"}}));

  // An unset variable is an error naming both the secret and the variable; it does not become an
  // empty value.
  auto no_var = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(invalid_message([&] { resolve_secret_values(file, dir.path(), no_var); }),
            "secret \"token\": environment variable MY_TOKEN is not set");
}

}  // namespace
}  // namespace kyv_core::supervise
