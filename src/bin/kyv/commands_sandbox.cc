#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kyv/commands.h"
#include "kyv/output.h"
#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/plan/secret_keys.h"
#include "kyv_core/record/json.h"
#include "kyv_core/record/yaml.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/sandbox/prune.h"
#include "kyv_core/shorthand.h"
#include "kyv_core/text.h"

namespace kyv {

using kyv_core::error::Error;

namespace {

using kyv_core::sandbox::Sandbox;
using kyv_core::sandbox::SandboxInfo;

// Applies the action to each name in order; the first failure ends it.
int each(const Ctx& ctx, const std::vector<std::string>& names,
         const std::function<void(const kyv_core::client::Client&, const std::string&)>& action) {
  auto client = ctx.client();
  for (const auto& n : names) action(client, n);
  return 0;
}

// The record as shown: the values of secret configuration keys (and of
// labels made from them) replaced by the mask.
SandboxInfo masked(SandboxInfo info) {
  std::set<std::string> secret = kyv_core::plan::secret_keys_of(info.config);
  info.config = kyv_core::plan::mask_secrets(info.config);
  for (auto& [k, v] : info.labels) {
    if (secret.contains("user." + k)) v = std::string(kyv_core::plan::kSecretMask);
  }
  return info;
}

std::string upper(std::string s) {
  for (auto& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return s;
}

int ls(const Ctx& ctx, const args::Matches& m) {
  std::vector<kyv_core::sandbox::LabelFilter> filters;
  for (const auto& t : m.list("labels")) filters.push_back(kyv_core::sandbox::LabelFilter::parse(t));
  auto list = Sandbox::list_with(ctx.client(), filters);
  if (m.flag("json")) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& i : list) j.push_back(masked(i).serialize());
    print_json(j);
    return 0;
  }
  std::vector<std::vector<std::string>> rows{{"NAME", "STATUS", "TYPE", "LABELS"}};
  for (const auto& raw : list) {
    SandboxInfo i = masked(raw);
    std::string labels;
    for (const auto& l : labels_brief(i.labels)) labels += (labels.empty() ? "" : ",") + l;
    rows.push_back({i.name, upper(i.status), i.type, labels});
  }
  table(rows);
  return 0;
}

// A compose service name stands for its instance (its container name);
// any other name is the instance's own.
std::string instance_of(const Ctx& ctx, const std::string& name) {
  auto project = ctx.maybe_load();
  if (!project) return name;
  auto it = project->compose.services.find(name);
  if (it == project->compose.services.end()) return name;
  const auto& cn = it->second.container_name;
  return cn && !cn->empty() ? *cn : name;
}

int inspect(const Ctx& ctx, const args::Matches& m) {
  std::string name = instance_of(ctx, *m.get("name"));
  SandboxInfo info = masked(Sandbox::get(ctx.client(), name).info());
  if (m.flag("json")) {
    print_json(info.serialize());
    return 0;
  }
  std::string text;
  try {
    auto tree = kyv_core::record::json::parse(info.serialize().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    text = kyv_core::record::yaml::print(tree);
  } catch (const Error& e) {
    throw Error::protocol(e.message());
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

int prune(const Ctx& ctx, const args::Matches& m) {
  if (!m.flag("missing_path")) throw Error::invalid("prune needs a criterion: --missing-path");
  bool json = m.flag("json");
  bool quiet = ctx.quiet;
  // Without --json the progress lines are the report itself, on stdout;
  // with it they move to stderr, where -q silences them.
  auto progress = [json, quiet](std::string_view line) {
    if (json && quiet) return;
    std::string text = fmt::format("{}\n", line);
    std::fwrite(text.data(), 1, text.size(), json ? stderr : stdout);
    if (!json) std::fflush(stdout);
  };
  bool dry_run = !m.flag("yes");
  auto items = kyv_core::sandbox::prune_missing_path(ctx.client(), *m.get("label"), dry_run, progress);
  if (json) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& i : items) j.push_back(i.serialize());
    print_json(j);
    return 0;
  }
  if (items.empty()) {
    std::fputs("nothing to prune\n", stdout);
  } else if (dry_run) {
    std::printf("dry run; re-run with -y to delete (%zu sandbox(es))\n", items.size());
  }
  return 0;
}

}  // namespace

int instances::ps(const Ctx& ctx, const std::vector<std::string>& services, bool json) {
  struct Row {
    std::optional<std::string> service;
    std::string name;
    std::string status;
  };
  std::vector<Row> rows;
  auto project = ctx.maybe_load();
  if (!project) {
    if (!services.empty()) throw Error::invalid("no compose file; `kyv ps` without one lists running sandboxes");
    for (const auto& i : Sandbox::list_with(ctx.client(), {})) {
      if (kyv_core::text::iequals_ascii(i.status, "running")) rows.push_back({std::nullopt, i.name, i.status});
    }
  } else {
    std::map<std::string, std::string> status;
    for (const auto& i : Sandbox::list_with(ctx.client(compose_project_of(*project)), {})) status[i.name] = i.status;
    for (const auto& svc : project->select_exact(services)) {
      std::string name = container_of(*project, svc);
      auto it = status.find(name);
      rows.push_back({svc, name, it == status.end() ? "missing" : it->second});
    }
  }
  if (json) {
    nlohmann::ordered_json j = nlohmann::ordered_json::array();
    for (const auto& r : rows) {
      nlohmann::ordered_json o;
      o["service"] = r.service ? nlohmann::ordered_json(*r.service) : nlohmann::ordered_json(nullptr);
      o["name"] = r.name;
      o["status"] = r.status;
      j.push_back(std::move(o));
    }
    print_json(j);
    return 0;
  }
  std::vector<std::vector<std::string>> table_rows{{"SERVICE", "NAME", "STATUS"}};
  for (const auto& r : rows) table_rows.push_back({r.service.value_or("-"), r.name, upper(r.status)});
  table(table_rows);
  return 0;
}

namespace {

nlohmann::ordered_json props_json(const std::map<std::string, std::string>& props) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  for (const auto& [k, v] : props) o[k] = v;
  return o;
}

std::string prop(const std::map<std::string, std::string>& props, const char* key) {
  auto it = props.find(key);
  return it == props.end() ? std::string() : it->second;
}

bool is_proxy(const std::map<std::string, std::string>& props) { return prop(props, "type") == "proxy"; }

// Removes each device by name in order; a missing one is a note, not an error.
int remove_devices(const Ctx& ctx, const args::Matches& m) {
  std::string name = *m.get("name");
  Sandbox sb = Sandbox::get(ctx.client(), name);
  for (const auto& d : m.list("devices")) {
    if (!sb.remove_device(d) && !ctx.quiet) std::fprintf(stderr, "%s: no device %s\n", name.c_str(), d.c_str());
  }
  return 0;
}

}  // namespace

int instances::port(const Ctx& ctx, const std::string& sub, const args::Matches& m) {
  if (sub == "rm") return remove_devices(ctx, m);
  if (sub == "add") {
    kyv_core::spec::PortSpec spec = kyv_core::shorthand::port(*m.get("spec"));
    if (auto d = m.get("device")) spec.name = *d;
    if (auto n = args::number<std::uint16_t>(m.get("search"))) spec.search = *n;
    std::string listen = Sandbox::get(ctx.client(), *m.get("name")).add_port(spec);
    std::printf("%s\n", listen.c_str());
    return 0;
  }
  std::string name = *m.get("name");
  SandboxInfo info = Sandbox::get(ctx.client(), name).info();
  if (sub == "get") {
    std::string dev = *m.get("device");
    auto it = info.devices.find(dev);
    if (it == info.devices.end() || !is_proxy(it->second)) {
      throw Error::not_found(fmt::format("proxy device {} on {}", dev, name));
    }
    if (m.flag("json")) {
      print_json(props_json(it->second));
      return 0;
    }
    std::string key = *m.get("key");
    auto p = it->second.find(key);
    if (p == it->second.end()) throw Error::not_found(fmt::format("property {} of {}/{}", key, name, dev));
    std::printf("%s\n", p->second.c_str());
    return 0;
  }
  // ls: the grammar gives no other subcommand.
  if (m.flag("json")) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [d, props] : info.devices) {
      if (is_proxy(props)) o[d] = props_json(props);
    }
    print_json(o);
    return 0;
  }
  std::vector<std::vector<std::string>> rows{{"DEVICE", "BIND", "LISTEN", "CONNECT"}};
  for (const auto& [d, props] : info.devices) {
    if (is_proxy(props)) rows.push_back({d, prop(props, "bind"), prop(props, "listen"), prop(props, "connect")});
  }
  table(rows);
  return 0;
}

int instances::device(const Ctx& ctx, const std::string& sub, const args::Matches& m) {
  if (sub == "rm") return remove_devices(ctx, m);
  SandboxInfo info = Sandbox::get(ctx.client(), *m.get("name")).info();
  if (m.flag("json")) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    for (const auto& [d, props] : info.devices) o[d] = props_json(props);
    print_json(o);
    return 0;
  }
  std::vector<std::vector<std::string>> rows{{"DEVICE", "TYPE", "PROPERTIES"}};
  for (const auto& [d, props] : info.devices) {
    std::string rest;
    for (const auto& [k, v] : props) {
      if (k == "type") continue;
      rest += (rest.empty() ? "" : " ") + k + "=" + v;
    }
    rows.push_back({d, prop(props, "type"), rest});
  }
  table(rows);
  return 0;
}

bool run_sandbox_command(const std::string& cmd, const Ctx& ctx, const args::Matches& m, int& status) {
  if (cmd == "start") {
    status = each(ctx, m.list("names"), [](const auto& c, const std::string& n) { Sandbox::get(c, n).start(); });
    return true;
  }
  if (cmd == "stop") {
    bool force = m.flag("force");
    auto timeout = kyv_core::flex::parse_duration(*m.get("timeout"));
    if (!timeout) throw Error::invalid(timeout.error());
    auto t = timeout->to_nanos();
    status = each(ctx, m.list("names"), [&](const auto& c, const std::string& n) { Sandbox::get(c, n).stop(force, t); });
    return true;
  }
  if (cmd == "restart") {
    status = each(ctx, m.list("names"), [](const auto& c, const std::string& n) { Sandbox::get(c, n).restart(); });
    return true;
  }
  if (cmd == "rm") {
    bool force = m.flag("force");
    status = each(ctx, m.list("names"), [&](const auto& c, const std::string& n) { Sandbox::remove(c, n, force); });
    return true;
  }
  if (cmd == "ls") {
    status = ls(ctx, m);
    return true;
  }
  if (cmd == "inspect") {
    status = inspect(ctx, m);
    return true;
  }
  if (cmd == "prune") {
    status = prune(ctx, m);
    return true;
  }
  return false;
}

}  // namespace kyv
