#include "kyv/instance.h"

#include <cstdint>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "kyv/kube.h"
#include "kyv/output.h"

namespace kyv::kube {

using args::Arg;
using args::Command;
using nlohmann::json;
namespace act = kyv_daemon::daemon::kube::act;
namespace look = kyv_daemon::daemon::kube::look;

namespace {

constexpr auto kViewDeadline = std::chrono::seconds(60);
constexpr auto kRestartDeadline = std::chrono::seconds(180);

const json& field(const json& obj, const char* key) { return member(obj, key); }

std::optional<std::string> text(const json& obj, const char* key) {
  const json& v = field(obj, key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

std::string text_or(const json& obj, const char* key, const char* fallback) {
  return text(obj, key).value_or(fallback);
}

// A non-negative whole number in decimal, else "-".
std::string count_cell(const json& v) {
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return std::to_string(v.get<std::int64_t>());
  return "-";
}

// JSON text of a member, "null" when absent.
std::string json_text_of(const json& obj, const char* key) { return field(obj, key).dump(); }

// A list element as text: a string as itself, anything else as JSON.
std::string element_text(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

std::string owner_cell(const json& row) {
  if (auto app = text(row, "app")) return *app;
  auto stack = text(row, "stack");
  auto service = text(row, "service");
  if (stack && service) return *stack + "/" + *service;
  return "-";
}

std::string rotation_cell(const json& v) {
  if (!v.is_boolean()) return "-";
  return v.get<bool>() ? "yes" : "no";
}

void line(std::string& out, const std::string& label, const std::string& value) {
  out += clean(fmt::format("{:<16}{}", label + ":", value));
  out += '\n';
}

// Hours, minutes and seconds of the day in UTC of milliseconds since the epoch.
std::string time_of_day(const json& v) {
  std::int64_t ms = 0;
  if (v.is_number_unsigned()) {
    ms = static_cast<std::int64_t>(v.get<std::uint64_t>() % 86'400'000u);
  } else if (v.is_number_integer()) {
    ms = v.get<std::int64_t>();
  }
  std::int64_t s = ((ms / 1000) % 86400 + 86400) % 86400;
  return fmt::format("{:02}:{:02}:{:02}", s / 3600, s % 3600 / 60, s % 60);
}

Command ls_command() {
  Command c("ls", "Every instance kyv manages in the org: replicas, databases, the workspace, sandboxes (kubectl get pods)");
  c.hidden_alias("list").hidden_alias("ps");
  c.arg(Arg::option("app"))
      .arg(Arg::option("stack"))
      .arg(Arg::option("service"))
      .arg(Arg::option("kind").help("app, database, stack, tunnel, workspace, build or sandbox"))
      .arg(Arg::option("status"))
      .arg(Arg::flag("json"));
  return c;
}

}  // namespace

Command instance_command() {
  Command c("instance", "Instances in the org, like kubectl's pods: ls, get, exec, restart (docs/guides/kubectl.md)");
  c.subcommand_required();
  c.subcommand(ls_command());
  c.subcommand(Command("get", "One instance in full (kubectl describe pod)")
                   .hidden_alias("describe")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::flag("json")));
  Command exec("exec", "Run a command in an instance: `kyv instance exec web-1 -- ls -l`");
  exec.arg(Arg::positional("name").required());
  add_exec_args(exec, false);
  c.subcommand(std::move(exec));
  c.subcommand(Command("restart",
                       "Replace one instance: a replica is deleted and the controller makes its successor; a sandbox "
                       "restarts (kubectl delete pod)")
                   .arg(Arg::positional("name").required())
                   .arg(Arg::flag("wait").help("Wait until the replacement runs")));
  return c;
}

std::string age(const json& v) {
  std::int64_t s = 0;
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return "-";
    s = static_cast<std::int64_t>(u);
  } else if (v.is_number_integer()) {
    s = v.get<std::int64_t>();
  } else {
    return "-";
  }
  if (s > 86399) return fmt::format("{}d", s / 86400);
  if (s > 3599) return fmt::format("{}h", s / 3600);
  if (s > 59) return fmt::format("{}m", s / 60);
  return fmt::format("{}s", s);
}

std::string list_text(const json& answer) {
  std::vector<std::vector<std::string>> rows{
      {"NAME", "KIND", "OWNER", "SLOT", "STATUS", "HEALTH", "ROTATION", "IP", "RESTARTS", "AGE", "CPU", "MEMORY"}};
  for (const auto& r : list_of(answer, "instances")) {
    rows.push_back({text_or(r, "name", ""), text_or(r, "kind", ""), owner_cell(r), count_cell(field(r, "slot")),
                    text_or(r, "status", ""), text_or(r, "health", ""), rotation_cell(field(r, "in_rotation")),
                    text_or(r, "ip", "-"), count_cell(field(r, "restarts")), age(field(r, "age_s")),
                    cpu(field(r, "cpu_pct")), mem(field(r, "mem_bytes"))});
  }
  return table_text(rows);
}

std::string describe_text(const json& d) {
  std::string out;
  line(out, "Name", text_or(d, "name", "-"));
  line(out, "Kind", text_or(d, "kind", "-"));
  if (auto app = text(d, "app")) {
    line(out, "App", fmt::format("{} (project {}, environment {})", *app, text_or(d, "project", "-"),
                                 text_or(d, "environment", "-")));
  }
  if (auto stack = text(d, "stack")) {
    line(out, "Stack/Service", fmt::format("{}/{}", *stack, text_or(d, "service", "-")));
    line(out, "Slot", json_text_of(d, "slot"));
    line(out, "Revision", text_or(d, "revision", "-"));
  }
  line(out, "Status", text_or(d, "status", "-"));
  line(out, "Health", fmt::format("{} (in rotation: {}, restarts: {})", text_or(d, "health", "-"),
                                  json_text_of(d, "in_rotation"), json_text_of(d, "restarts")));
  line(out, "IP", text_or(d, "ip", "-"));
  line(out, "Image", text_or(d, "image", "-"));
  line(out, "Age", age(field(d, "age_s")));
  line(out, "CPU / memory", fmt::format("{} / {}", cpu(field(d, "cpu_pct")), mem(field(d, "mem_bytes"))));
  if (const json& limits = field(d, "config_limits"); limits.is_object() && !limits.empty()) {
    std::string joined;
    for (const auto& [k, v] : limits.items()) {
      if (!joined.empty()) joined += ' ';
      joined += k + "=" + (v.is_string() ? v.get<std::string>() : std::string());
    }
    line(out, "Limits", joined);
  }
  auto joined_list = [&](const char* key, const char* label) {
    const json& v = field(d, key);
    if (!v.is_array() || v.empty()) return;
    std::string joined;
    for (const auto& e : v) joined += (joined.empty() ? "" : ", ") + element_text(e);
    line(out, label, joined);
  };
  joined_list("env_names", "Environment");
  joined_list("managed_files", "Managed files");
  for (const auto& dom : list_of(d, "domains")) {
    std::string where = text(dom, "url").value_or(text(dom, "host").value_or(""));
    line(out, "Domain", fmt::format("{} ({}, routed to this: {})", where, text_or(dom, "state", ""),
                                    json_text_of(dom, "routed_to_this")));
  }
  for (const auto& v : list_of(d, "volumes")) line(out, "Volume", v.dump());
  for (const auto& v : list_of(d, "devices")) line(out, "Device", v.dump());
  if (auto probe = text(d, "last_probe"); probe && !probe->empty()) line(out, "Last probe", *probe);
  out += "History:\n";
  for (const auto& h : list_of(d, "history")) {
    out += clean(fmt::format("  {}  {:<22} {}", time_of_day(field(h, "time")), text_or(h, "kind", ""),
                             text_or(h, "message", "")));
    out += '\n';
  }
  return out;
}

void describe(const json& detail) {
  std::string text = describe_text(detail);
  std::fwrite(text.data(), 1, text.size(), stdout);
}

std::string restart_text(const json& answer, const std::string& name) {
  auto deleted = text(answer, "deleted");
  if (!deleted) return note_line(fmt::format("restarted {}", name));
  std::string out = note_line(fmt::format("deleted {}; the controller replaces it", *deleted));
  const json& repl = field(answer, "replacement");
  if (auto rname = text(repl, "name"); repl.is_object() && rname) {
    out += note_line(fmt::format("replacement {} is {}", *rname, text_or(repl, "health", "")));
  }
  return out;
}

int instance(const Ctx& ctx, const args::Matches& m, const apps::Call& call) {
  const std::string& sub = *m.sub_name();
  const args::Matches& s = *m.sub_matches();
  if (sub == "ls") {
    json answer = call_via(call, look::kInstanceList,
                           {.org = ctx.org,
                            .app = s.get("app"),
                            .stack = s.get("stack"),
                            .service = s.get("service"),
                            .kind = s.get("kind"),
                            .status = s.get("status")},
                           kViewDeadline);
    if (s.flag("json")) {
      print_json(field(answer, "instances"));
      return 0;
    }
    std::string t = list_text(answer);
    std::fwrite(t.data(), 1, t.size(), stdout);
    return 0;
  }
  if (sub == "get") {
    json answer = call_via(call, look::kInstanceGet, {.org = ctx.org, .name = *s.get("name")}, kViewDeadline);
    if (s.flag("json")) {
      print_json(answer);
    } else {
      describe(answer);
    }
    return 0;
  }
  if (sub == "restart") {
    std::string name = *s.get("name");
    json answer = call_via(call, act::kInstanceRestart, {.name = name, .org = ctx.org, .wait = s.flag("wait")},
                           kRestartDeadline);
    std::string t = restart_text(answer, name);
    std::fflush(stdout);
    std::fwrite(t.data(), 1, t.size(), stderr);
    return 0;
  }
  return instance_exec(ctx, *s.get("name"), read_exec_args(s));
}

}  // namespace kyv::kube
