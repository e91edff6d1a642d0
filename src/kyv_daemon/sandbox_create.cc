// sandbox_create: one compose service converged into a labelled sandbox.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/stack/names.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/egress.h"
#include "kyv_daemon/remote_policy.h"
#include "kyv_core/egress/plumb.h"
#include "kyv_daemon/sandbox_tools.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_daemon/workspace.h"
#include "kyv_daemon/workspaces.h"
#include "kyv_egress/manager.h"

namespace kyv_daemon::daemon {

namespace record = kyv_core::record;
using kyv_core::error::Error;
using kyv_core::sandbox::Sandbox;
using kyv_core::sandbox::SandboxInfo;
using kyv_core::spec::SandboxSpec;

namespace {

// Any value, kept as it came, for the reading of `spec` that follows.
struct AsIs {
  static record::Node read(const record::Node& n, record::Reader&) { return n; }
  static record::Node write(const record::Node& n) { return n; }
  static record::Json schema(record::Schema&) { return record::Json::object(); }
};

// Text is YAML; anything else must be a specification object, whose own
// fault is not reported.
SandboxSpec read_spec(const record::Node& n) {
  if (n.is_string()) {
    try {
      return record::from_yaml<SandboxSpec>(n.text);
    } catch (const Error& e) {
      throw Error::invalid("spec: " + e.message());
    }
  }
  try {
    return record::from_buffered<SandboxSpec>(n);
  } catch (const Error&) {
    throw Error::invalid("spec: data did not match any variant of untagged enum SpecArg");
  }
}

// What an existing instance of the name allows: a remote caller may not
// take over one it cannot reach, and nobody converges the workspace, a
// stack replica or a build machine into a sandbox.
void check_existing(const Daemon& d, const Caller& caller, bool remote, const SandboxInfo& info) {
  const std::string& name = info.name;
  if (remote && !d.reachable(caller, info)) {
    throw Error::already_exists(fmt::format("sandbox {}", name));
  }
  if (info.config.contains("user.kyv.workspace")) {
    throw Error::invalid(fmt::format("{} is the org's workspace; pick another name", name));
  }
  if (auto stack = info.config.find("user.kyv.stack"); stack != info.config.end()) {
    throw Error::invalid(fmt::format(
        "{} belongs to stack {}; its controller would undo this (scale, redeploy or change the stack instead)", name,
        stack->second));
  }
  if (info.config.contains("user.kyv.build")) {
    throw Error::invalid(fmt::format("{} is a build's machine; it goes when the build ends", name));
  }
}

// The instance of that name, none when there is none; every other failure
// of the lookup ends the call.
std::optional<SandboxInfo> existing(const kyv_core::client::Client& client, const std::string& name) {
  std::optional<Sandbox> found;
  try {
    found.emplace(Sandbox::get(client, name));
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
    return std::nullopt;
  }
  return found->info();
}

// How long a create waits for the egress proxy of its network to listen.
constexpr std::chrono::seconds kProxyWait{30};

Json ordered(const nlohmann::ordered_json& j) { return Json::parse(j.dump(-1, ' ', false, Json::error_handler_t::replace)); }

}  // namespace

const record::Table<SandboxCreateArgs>& SandboxCreateArgs::table() {
  static const record::Table<SandboxCreateArgs> t(
      "SandboxCreateArgs",
      {
          record::field("spec", &SandboxCreateArgs::spec, AsIs{})
              .require()
              .describe("The service spec: an object, or YAML text. `egress` limits its network."),
          record::field("wait_ready", &SandboxCreateArgs::wait_ready).describe("Run readiness checks (default true)."),
          record::field("expires", &SandboxCreateArgs::expires)
              .describe("Lifetime from now, e.g. 4h or 7d (at most 30d; default: the org's, 24h)."),
          record::field("idle_timeout", &SandboxCreateArgs::idle_timeout)
              .describe("Delete after this long without use (exec, a terminal, CPU), e.g. 2h; `none` for never "
                        "(default: the org's, 2h)."),
          record::field("org", &SandboxCreateArgs::org),
      });
  return t;
}

Json sandbox_create(const DaemonRef& d, const SandboxCreateArgs& a, const Caller& caller) {
  const OrgId org = arg_org(a.org);
  SandboxSpec spec = read_spec(a.spec);
  if (!spec.container_name || spec.container_name->empty()) throw Error::invalid("spec needs container_name");
  const std::string name = *spec.container_name;
  if (d->secrets) egress::check_secrets(*d->secrets, org, spec);

  const bool remote = is_remote(caller);
  std::filesystem::path base;
  if (caller.get<Caller::Local>()) {
    std::error_code ec;
    base = std::filesystem::current_path(ec);
    if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
  } else {
    base = d->files_dir("_sandboxes");
  }
  if (const auto* s = caller.get<Caller::Superadmin>()) spec.labels["kyv.owner"] = s->superadmin->source.label();

  const auto client = d->oc(org.str());
  if (remote) policy::check_spec(d->policy, spec, base);
  if (auto info = existing(client, name)) check_existing(*d, caller, remote, *info);
  if (remote) spec.labels["kyv.owner"] = owner_label(caller);

  auto root = spec.raw_devices.find("root");
  if ((root == spec.raw_devices.end() || !root->second.contains("size")) &&
      workspaces::project_has_disk_limit(d->client, org)) {
    spec.raw_devices["root"]["size"] = "10GiB";
  }

  const auto settings = workspace::Store(d->state_dir).settings(org);
  const auto deadlines = workspace::sandbox_deadlines(settings, a.expires, a.idle_timeout, kyv_core::stack::now_secs());
  spec.labels["kyv.expires_at"] = std::to_string(deadlines.expires_at);
  spec.labels["kyv.idle_timeout"] = std::to_string(deadlines.idle_timeout.value_or(0));
  spec.allow_kyv_labels = true;

  kyv_core::sandbox::EnsureOptions options;
  options.lock_wait = std::chrono::seconds(900);
  options.prune_devices = false;
  options.wait_ready = a.wait_ready.value_or(true);
  // The same checks once more under the name lock: the instance may have
  // changed hands while this call waited for it.
  options.before_apply = [&](const std::optional<nlohmann::json>& obj) {
    if (obj) check_existing(*d, caller, remote, SandboxInfo::from_api(*obj));
  };
  std::vector<std::string> log;
  auto [sandbox, report] = Sandbox::connect_or_create_with_base(
      kyv_core::org::client(d->client, org), spec, {}, base, options,
      [&log](std::string_view line) { log.emplace_back(line); });

  d->workspaces->mark_active(project_of(org), name);
  if (d->egress && spec.egress) {
    // A sandbox behind egress reaches nothing until its proxy listens: the
    // create is done only then, or fails with the proxy's own reason.
    const std::string network =
        "kyvbrx" + kyv_core::egress::plumb::digest8(kyv_core::org::client(d->client, org).project_or_default(), name);
    if (auto why = d->egress->wait_listening(network, kProxyWait)) throw Error::invalid(*why);
  } else if (d->egress) {
    d->egress->kick();
  }
  const SandboxInfo info = sandbox.info();

  const std::uint64_t now = kyv_core::stack::now_secs();
  const std::uint64_t left = deadlines.expires_at > now ? deadlines.expires_at - now : 0;
  std::string idle_text =
      deadlines.idle_timeout ? fmt::format(" and is deleted after {} idle", workspace::human(*deadlines.idle_timeout)) : "";
  Json out = Json::object();
  out["info"] = ordered(info.serialize());
  out["report"] = ordered(report.to_json());
  out["log"] = log;
  out["expires_at"] = deadlines.expires_at;
  out["idle_timeout"] = deadlines.idle_timeout ? Json(*deadlines.idle_timeout) : Json(nullptr);
  out["message"] = fmt::format("{} expires {} from now{}; sandbox_extend pushes it out.", name, workspace::human(left),
                               idle_text);
  return out;
}

}  // namespace kyv_daemon::daemon
