#include "kyv_daemon/kube.h"

#include <chrono>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/rpc.h"
#include "kyv_core/stack/names.h"
#include "kyv_daemon/app_manifest_tools.h"
#include "kyv_core/text.h"
#include "kyv_daemon/audit.h"
#include "kyv_daemon/kube/act.h"
#include "kyv_daemon/kube/exec.h"
#include "kyv_daemon/kube/files.h"
#include "kyv_daemon/kube/look.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/history.h"

namespace kyv_daemon::daemon::kube {

using kyv_core::error::Error;
namespace mcp = kyv_server::server::mcp;
using nlohmann::json;

void register_tools(mcp::Registry& r, const DaemonRef& d, const tools::Ann& ann) {
  look::register_tools(r, d, ann);
  exec::register_tools(r, d, ann);
  act::register_tools(r, d, ann);
  files::register_tools(r, d, ann);
}

Hints hints(std::string_view tool) {
  if (tool == "app_top" || tool == "app_logs" || tool == "app_events" || tool == "instance_get" ||
      tool == "instance_list") {
    return Hints::read();
  }
  if (tool == "instance_file_read") return Hints::read().reads_secrets();
  return Hints::write();
}

namespace {

bool view_tool(std::string_view name) {
  static constexpr std::string_view kNames[] = {"app_exec",          "app_restart",        "app_scale",
                                                "instance_exec",     "instance_restart",   "instance_file_read",
                                                "instance_file_write", "stack_exec"};
  for (auto n : kNames)
    if (n == name) return true;
  return false;
}

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) break;
      ++count;
    }
  }
  return s.substr(0, i);
}

}  // namespace

json audit_details(const json& args) {
  json out = json::object();
  if (!args.is_object()) return out;
  if (auto it = args.find("argv"); it != args.end() && it->is_array()) {
    json kept = json::array();
    for (const auto& a : *it) {
      if (!a.is_string()) continue;
      if (kept.size() == 64) break;
      kept.push_back(first_chars(a.get<std::string>(), 256));
    }
    out["argv"] = std::move(kept);
  }
  if (auto it = args.find("path"); it != args.end() && it->is_string()) {
    out["path"] = first_chars(it->get<std::string>(), 256);
  }
  if (auto it = args.find("stdin"); it != args.end() && it->is_string()) {
    out["stdin_bytes"] = it->get_ref<const std::string&>().size();
  }
  if (auto it = args.find("content"); it != args.end() && it->is_string()) {
    const auto& content = it->get_ref<const std::string&>();
    std::size_t bytes = content.size();
    auto enc = args.find("encoding");
    if (enc != args.end() && *enc == json("base64")) {
      try {
        bytes = kyv_core::rpc::b64_decode(content).size();
      } catch (const Error&) {
        // not base64: the text's own length
      }
    }
    out["bytes"] = bytes;
  }
  if (auto it = args.find("env"); it != args.end() && it->is_object()) {
    json keys = json::array();
    for (auto e = it->begin(); e != it->end() && keys.size() < 64; ++e) keys.push_back(e.key());
    out["env_keys"] = std::move(keys);
  }
  return out;
}

json details(const mcp::Audited& call) {
  json base = apps::manifest::kept(call.action, call.arguments);
  if (!base.is_object()) return base;
  if (view_tool(call.action) && call.arguments.is_object()) {
    const json keys = audit_details(call.arguments);
    for (const auto& [k, v] : keys.items()) base[k] = v;
  }
  if (call.tool) {
    auto cls = audit::class_for(*call.tool, call.arguments);
    if (cls.read_only && !cls.secret_read) base["read_only"] = true;
  }
  if (const auto* p = call.caller.get<Caller::Principal>(); p && p->principal->pinned_org) {
    base["scope"] = fmt::format("org {}", p->principal->pinned_org->str());
  }
  return base;
}

AppService app_service(const Daemon& d, const OrgId& org, std::string_view app) {
  AppInfo info = d.apps->get(org, app);
  const std::string stack = kyv_core::stack::qualified(org, kyv_apps::app::stack_name(info.project, info.environment));
  const auto not_deployed = [&] { return Error::not_found_message(fmt::format("{} is not deployed", app)); };
  if (!d.controller) throw not_deployed();
  kyv_core::stack::controller::StackStatus status;
  try {
    status = d.controller->status(stack);
  } catch (const Error&) {
    throw not_deployed();
  }
  for (auto& s : status.services) {
    if (s.service == app) return AppService{std::move(info), stack, std::move(s)};
  }
  throw not_deployed();
}

std::map<std::string, std::string> labels_of(const kyv_core::sandbox::SandboxInfo& info) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : info.config) {
    if (k.starts_with("user.")) out[k.substr(5)] = v;
  }
  return out;
}

std::vector<std::string> managed_files(const AppInfo* app, const kyv_core::spec::SandboxSpec* service) {
  std::vector<std::string> out;
  if (app) {
    for (const auto& f : app->files) out.push_back(f.path);
  }
  if (service) {
    for (const auto& s : service->secrets) {
      const std::string& text = s.target ? *s.target : s.source;
      if (!text.empty() && text.front() == '/') out.push_back(text);
      else out.push_back(fmt::format("/run/secrets/{}", text));
    }
    for (const auto& [var, secret] : service->environment.file_secrets) {
      out.push_back(fmt::format("/run/secrets/{}", secret));
    }
  }
  return out;
}

std::optional<std::string> stack_label(const std::map<std::string, std::string>& labels) {
  auto it = labels.find("kyv.stack");
  if (it == labels.end()) return std::nullopt;
  try {
    kyv_core::stack::validate_stack_name(it->second);
  } catch (const Error&) {
    return std::nullopt;
  }
  return it->second;
}

namespace look {

namespace {

std::int64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Lines at each line feed, a carriage return before it dropped, no empty
// last line for a final line feed.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string joined(const std::vector<std::string_view>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

}  // namespace

std::int64_t since_cutoff(std::string_view since) {
  if (auto d = kyv_core::flex::parse_duration(since)) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (d->secs > static_cast<std::uint64_t>(kMax / 1000) - 1) return std::numeric_limits<std::int64_t>::min();
    const std::int64_t back = static_cast<std::int64_t>(d->secs) * 1000 + d->nanos / 1'000'000;
    return now_ms() - back;  // now is not negative, so this cannot pass the lowest value
  }
  if (auto ms = kyv_server::history::rfc3339_ms(since)) return *ms;
  throw Error::invalid(fmt::format("since {}: want a duration like 10m or an RFC 3339 time like 2026-10-05T14:00:00Z",
                                   kyv_core::text::quote(since)));
}

std::optional<std::int64_t> line_stamp(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && blank(line[i])) ++i;
  std::size_t j = i;
  while (j < line.size() && !blank(line[j])) ++j;
  std::string token(line.substr(i, j - i));
  if (token.size() < 24) return std::nullopt;
  if ((static_cast<unsigned char>(token[19]) & 0xC0) == 0x80) return std::nullopt;
  const char sign = token[token.size() - 5];
  if ((sign == '+' || sign == '-') && token.back() != 'Z') {
    if ((static_cast<unsigned char>(token[token.size() - 2]) & 0xC0) == 0x80) return std::nullopt;
    token.insert(token.size() - 2, 1, ':');
  }
  return kyv_server::history::rfc3339_ms(token);
}

bool window_logs(std::map<std::string, std::string>& logs, std::optional<std::int64_t> since, std::uint64_t tail) {
  bool applied = true;
  for (auto& [name, text] : logs) {
    if (since) {
      auto lines = lines_of(text);
      std::vector<std::string_view> kept;
      bool seen = false, keep = true;
      for (auto line : lines) {
        if (auto stamp = line_stamp(line)) {
          seen = true;
          keep = *stamp >= *since;
          if (keep) kept.push_back(line);
        } else if (!seen || keep) {
          kept.push_back(line);
        }
      }
      if (!seen && !text.empty()) {
        applied = false;
        text = joined(lines);
      } else {
        text = joined(kept);
      }
    }
    auto lines = lines_of(text);
    if (lines.size() > tail) {
      lines.erase(lines.begin(), lines.end() - static_cast<std::ptrdiff_t>(tail));
      text = joined(lines);
    }
  }
  return applied;
}

}  // namespace look
}  // namespace kyv_daemon::daemon::kube
