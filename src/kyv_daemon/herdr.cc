#include "kyv_daemon/herdr.h"

#include <locale.h>
#include <wctype.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "kyv_core/json_parse.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/text.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_daemon::daemon::herdr {

using kyv_core::error::Error;
using Json = nlohmann::json;
namespace exec = kyv_core::exec;

namespace {

const char* const kStart =
    "SHELL=$(getent passwd \"$(id -un)\" | cut -d: -f7); export SHELL=\"${SHELL:-/bin/sh}\"\n"
    "if command -v setsid >/dev/null 2>&1; then setsid -f herdr server </dev/null >/dev/null 2>&1; else nohup "
    "herdr server </dev/null >/dev/null 2>&1 & fi";

// Letters and digits of every script, as the UTF-8 C locale classes them.
bool letter_or_digit(char32_t c) {
  static locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  if (c < 0x80) return std::isalnum(static_cast<int>(c)) != 0;
  return utf8 != nullptr && ::iswalnum_l(static_cast<wint_t>(c), utf8) != 0;
}

std::string text_of(const Json& v, std::string_view key) {
  auto it = v.find(std::string(key));
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Json Tab::to_json() const { return {{"tab_id", tab_id}, {"name", name}, {"panes", panes}}; }

std::vector<std::string> herdr_argv() { return {"sh", "-lc", "exec herdr \"$@\"", "herdr"}; }

std::vector<std::string> attach_argv(std::string_view terminal_id) {
  auto argv = herdr_argv();
  for (std::string_view a : {std::string_view("terminal"), std::string_view("attach"), terminal_id,
                             std::string_view("--takeover")}) {
    argv.emplace_back(a);
  }
  return argv;
}

void check_session(std::string_view name) {
  auto cps = kyv_server::auth::unicode::decode(name);
  bool ok = cps && !cps->empty() && cps->size() <= 40 && cps->front() != U'-' && cps->front() != U' ' &&
            cps->back() != U' ';
  if (ok) {
    for (char32_t c : *cps) {
      if (letter_or_digit(c)) continue;
      if (c < 0x80 && std::string_view(" ._-:#()+@").find(static_cast<char>(c)) != std::string_view::npos) continue;
      ok = false;
      break;
    }
  }
  if (!ok) {
    throw Error::invalid(fmt::format(
        "terminal session {}: up to 40 letters, digits, spaces and ._-:#()+@, not starting with - or a space",
        kyv_core::text::quote(name)));
  }
}

Json answer(const exec::ExecOutput& out) {
  std::string text = kyv_core::text::lossy_utf8(out.stdout);
  std::optional<Json> doc;
  std::vector<std::string_view> lines;
  std::string_view rest(text);
  for (;;) {
    std::size_t nl = rest.find('\n');
    lines.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  for (auto it = lines.rbegin(); it != lines.rend() && !doc; ++it) {
    std::string_view line = kyv_core::text::trim(*it);
    if (line.empty()) continue;
    Json v = kyv_core::json_parse::parse_or_discarded(line);
    if (!v.is_discarded()) doc = std::move(v);
  }
  if (doc && doc->is_object()) {
    if (auto e = doc->find("error"); e != doc->end()) {
      std::string code = e->is_object() && e->contains("code") && (*e)["code"].is_string()
                             ? (*e)["code"].get<std::string>()
                             : "error";
      std::string message = e->is_object() && e->contains("message") && (*e)["message"].is_string()
                                ? (*e)["message"].get<std::string>()
                                : "herdr failed";
      throw Error::invalid(fmt::format("herdr: {}", code == "server_not_running" ? code : message));
    }
    if (auto r = doc->find("result"); r != doc->end() && out.exit_code == 0) return *r;
  }
  throw Error::invalid(fmt::format("herdr failed (exit {}): {}", out.exit_code,
                                   kyv_core::text::trim(kyv_core::text::lossy_utf8(out.stderr))));
}

std::vector<Tab> tabs(const Json& result) {
  std::vector<Tab> out;
  if (!result.is_object()) return out;
  auto it = result.find("tabs");
  if (it == result.end() || !it->is_array()) return out;
  for (const auto& t : *it) {
    if (!t.is_object() || !t.contains("tab_id") || !t["tab_id"].is_string() || !t.contains("label") ||
        !t["label"].is_string()) {
      continue;
    }
    Tab tab{t["tab_id"].get<std::string>(), t["label"].get<std::string>(), 1};
    if (auto p = t.find("pane_count"); p != t.end() && p->is_number_integer() && (p->is_number_unsigned() || p->get<std::int64_t>() >= 0)) {
      tab.panes = p->get<std::uint64_t>();
    }
    out.push_back(std::move(tab));
  }
  return out;
}

std::vector<Json> terminal_of(const Json& result, std::string_view tab_id) {
  std::vector<Json> out;
  if (!result.is_object()) return out;
  auto it = result.find("panes");
  if (it == result.end() || !it->is_array()) return out;
  for (const auto& p : *it) {
    if (p.is_object() && p.contains("tab_id") && p["tab_id"].is_string() && p["tab_id"].get<std::string>() == tab_id) {
      out.push_back(p);
    }
  }
  return out;
}

Herdr::Herdr(const kyv_core::client::Client& client, const workspace::Workspace& w) : user_(w.user) {
  auto sandbox = std::make_shared<kyv_core::sandbox::Sandbox>(kyv_core::sandbox::Sandbox::get(client, w.name));
  run_ = [sandbox, o = opts()](const std::vector<std::string>& argv) {
    return sandbox->exec_stream(argv, o).collect_output();
  };
}

Herdr::Herdr(Run run, const workspace::Workspace& w, std::function<void()> pause)
    : run_(std::move(run)), pause_(std::move(pause)), user_(w.user) {}

std::string Herdr::home() const { return user_ == "root" ? "/root" : "/home/" + user_; }

exec::ExecOptions Herdr::opts() const {
  exec::ExecOptions o;
  o.user = user_;
  o.cwd = home();
  o.env["HOME"] = home();
  o.env["USER"] = user_;
  o.env["LOGNAME"] = user_;
  o.timeout = std::chrono::seconds(20);
  return o;
}

Json Herdr::call(std::vector<std::string> args) const {
  auto argv = herdr_argv();
  for (auto& a : args) argv.push_back(std::move(a));
  return answer(run_(argv));
}

std::optional<std::string> Herdr::version() const {
  try {
    auto out = run_({"sh", "-lc", "command -v herdr >/dev/null 2>&1 && herdr --version"});
    if (out.exit_code != 0) return std::nullopt;
    return std::string(kyv_core::text::trim(kyv_core::text::lossy_utf8(out.stdout)));
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool Herdr::running() const {
  try {
    auto out = run_({"sh", "-lc", "herdr status server"});
    return kyv_core::text::lossy_utf8(out.stdout).find("status: running") != std::string::npos;
  } catch (const Error&) {
    return false;
  }
}

std::optional<std::string> Herdr::workspace_id() const {
  Json r = call({"workspace", "list"});
  if (!r.is_object() || !r.contains("workspaces") || !r["workspaces"].is_array()) return std::nullopt;
  for (const auto& w : r["workspaces"]) {
    if (!w.is_object() || !w.contains("label") || !w["label"].is_string() || w["label"].get<std::string>() != kWebWorkspace) {
      continue;
    }
    if (w.contains("workspace_id") && w["workspace_id"].is_string()) return w["workspace_id"].get<std::string>();
    return std::nullopt;
  }
  return std::nullopt;
}

std::vector<Tab> Herdr::list() const {
  auto id = workspace_id();
  if (!id) return {};
  return tabs(call({"tab", "list", "--workspace", *id}));
}

std::optional<std::pair<std::string, Tab>> Herdr::find(std::string_view name) const {
  auto id = workspace_id();
  if (!id) return std::nullopt;
  for (auto& t : tabs(call({"tab", "list", "--workspace", *id}))) {
    if (t.name == name) return std::pair{*id, std::move(t)};
  }
  return std::nullopt;
}

std::string Herdr::ensure_session(std::string_view name) const {
  check_session(name);
  if (!running()) {
    run_({"sh", "-lc", kStart});
    bool up = false;
    for (int i = 0; i < 50 && !up; ++i) {
      up = running();
      if (!up) {
        if (pause_) pause_();
        else std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    }
    if (!up) throw Error::invalid("herdr's server did not start in the workspace (try `herdr server` there)");
  }
  std::string ws_id, tab_id;
  if (auto found = find(name)) {
    ws_id = found->first;
    tab_id = found->second.tab_id;
  } else if (auto id = workspace_id()) {
    ws_id = *id;
    Json r = call({"tab", "create", "--workspace", ws_id, "--cwd", home(), "--label", std::string(name), "--no-focus"});
    tab_id = r.is_object() && r.contains("tab") && r["tab"].is_object() ? text_of(r["tab"], "tab_id") : "";
  } else {
    Json r = call({"workspace", "create", "--cwd", home(), "--label", std::string(kWebWorkspace), "--no-focus"});
    if (r.is_object()) {
      if (r.contains("workspace") && r["workspace"].is_object()) ws_id = text_of(r["workspace"], "workspace_id");
      if (r.contains("tab") && r["tab"].is_object()) tab_id = text_of(r["tab"], "tab_id");
    }
    call({"tab", "rename", tab_id, std::string(name)});
  }
  auto panes = terminal_of(call({"pane", "list", "--workspace", ws_id}), tab_id);
  const Json* chosen = nullptr;
  for (const auto& p : panes) {
    if (p.contains("focused") && p["focused"].is_boolean() && p["focused"].get<bool>()) {
      chosen = &p;
      break;
    }
  }
  if (!chosen && !panes.empty()) chosen = &panes.front();
  if (!chosen || !chosen->contains("terminal_id") || !(*chosen)["terminal_id"].is_string()) {
    throw Error::invalid(fmt::format("herdr tab {} has no pane to attach to", name));
  }
  return (*chosen)["terminal_id"].get<std::string>();
}

void Herdr::rename(std::string_view from, std::string_view to) const {
  check_session(to);
  auto old = find(from);
  if (!old) throw Error::not_found(fmt::format("terminal session {}", from));
  if (find(to)) throw Error::already_exists(fmt::format("terminal session {}", to));
  call({"tab", "rename", old->second.tab_id, std::string(to)});
}

bool Herdr::end(std::string_view name) const {
  auto t = find(name);
  if (!t) return false;
  call({"tab", "close", t->second.tab_id});
  return true;
}

}  // namespace kyv_daemon::daemon::herdr
