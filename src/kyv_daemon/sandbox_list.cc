// sandbox_list: the org's instances the caller may reach, each with its
// kind, owner, deadlines, last activity and last metrics.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/names.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/sandbox_tools.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspace.h"
#include "kyv_server/history.h"

namespace kyv_daemon::daemon {

namespace record = kyv_core::record;
using kyv_core::sandbox::LabelFilter;
using kyv_core::sandbox::Sandbox;

namespace {

// `labels` may be absent but not null.
std::vector<std::string> no_null(const record::Node& n, record::Reader& r) {
  if (n.is_null()) r.invalid_type(n, "a sequence");
  return record::Codec<std::vector<std::string>>::read(n, r);
}



Json text_or_null(const std::map<std::string, std::string>& config, const std::string& key) {
  auto it = config.find(key);
  return it == config.end() ? Json(nullptr) : Json(it->second);
}

Json secs_or_null(const std::map<std::string, std::string>& config, const std::string& key) {
  auto it = config.find(key);
  if (it == config.end()) return nullptr;
  auto v = kyv_daemon::workspace::read_secs(it->second);
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

std::pair<Json, Json> created_and_age(std::string_view created_at, std::uint64_t now) {
  auto ms = kyv_server::history::rfc3339_ms(created_at);
  if (!ms) return {nullptr, nullptr};
  const std::int64_t secs = *ms / 1000;
  if (secs >= 0 && static_cast<std::uint64_t>(secs) >= now) return {secs, 0};
  const std::int64_t age = secs < 0 ? static_cast<std::int64_t>(now) - secs : static_cast<std::int64_t>(now - static_cast<std::uint64_t>(secs));
  return {secs, age};
}

const record::Table<SandboxListArgs>& SandboxListArgs::table() {
  static const record::Table<SandboxListArgs> t(
      "SandboxListArgs",
      {
          record::field("labels", &SandboxListArgs::labels, no_null)
              .describe("Only sandboxes with every one of these labels: KEY (any value) or KEY=VALUE."),
          record::field("kind", &SandboxListArgs::kind)
              .words({"sandbox", "workspace", "replica", "build"})
              .describe("Only this kind of instance."),
          record::field("org", &SandboxListArgs::org),
      });
  return t;
}

Json sandbox_list(const DaemonRef& d, const SandboxListArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  const std::string project = project_of(org);
  std::vector<LabelFilter> filters;
  for (const auto& l : a.labels) filters.push_back(LabelFilter::parse(l));
  const auto client = d->oc(a.org);
  const auto listed = Sandbox::list_with(client, filters);

  const kyv_core::stack::controller::Snapshot snap =
      d->controller ? d->controller->snapshot() : kyv_core::stack::controller::Snapshot{};
  const std::uint64_t now = kyv_core::stack::now_secs();
  const std::string mine_label = owner_label(caller);

  Json rows = Json::array();
  for (const auto& info : listed) {
    if (!d->reachable(caller, info)) continue;
    const auto labels = tools::sandbox_ops::labels(info);
    const std::string kind = workspace::kind_of(labels);
    if (a.kind && *a.kind != kind) continue;
    const auto& config = info.config;

    auto [created, age] = created_and_age(info.created_at, now);
    Json cpu = nullptr, mem = nullptr, ip = nullptr;
    if (auto it = snap.instances.find(project + "/" + info.name); it != snap.instances.end()) {
      const auto& s = it->second;
      if (s.cpu_pct && std::isfinite(*s.cpu_pct)) cpu = static_cast<double>(*s.cpu_pct);
      if (s.mem_bytes) mem = *s.mem_bytes;
      if (s.ip) ip = *s.ip;
    }
    auto last = d->workspaces->last_seen(project, info.name);
    auto owner = config.find("user.kyv.owner");
    Json row = {{"name", info.name},
                {"status", info.status},
                {"type", info.type},
                {"kind", kind},
                {"labels", info.labels},
                {"stack", text_or_null(config, "user.kyv.stack")},
                {"workspace", text_or_null(config, "user.kyv.workspace")},
                {"owner", text_or_null(config, "user.kyv.owner")},
                {"mine", owner != config.end() && owner->second == mine_label},
                {"created_at", created},
                {"age_secs", age},
                {"expires_at", secs_or_null(config, "user.kyv.expires_at")},
                {"idle_timeout", secs_or_null(config, "user.kyv.idle_timeout")},
                {"last_active", last ? Json(*last) : Json(nullptr)},
                {"cpus", text_or_null(config, "limits.cpu")},
                {"memory", text_or_null(config, "limits.memory")},
                {"cpu_pct", cpu},
                {"mem_bytes", mem},
                {"ip", ip}};
    rows.push_back(std::move(row));
  }
  return Json{{"sandboxes", std::move(rows)}};
}

}  // namespace kyv_daemon::daemon
