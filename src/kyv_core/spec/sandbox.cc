/*
 * Declares how a whole sandbox record is read, written and described, and offers a few derived
 * views of it. The table ties each document key to a member, and the codecs of the members do the
 * actual reading, so most changes to the format belong in those. The remaining methods work on a
 * filled record: make starts one in code, exec_defaults gathers what an exec needs, and the two
 * secret queries hand the record's secrets and environment to shared functions. None of them
 * changes the record.
 */
#include "kyv_core/spec/sandbox.h"

#include "kyv_core/flex.h"

namespace kyv_core::spec {

namespace {

// `privileged`: the flexible boolean, kept optional so that an explicit
// false pins the setting while an absent key leaves incus's default.
struct OptBoolField {
  // The result holds a value even when that value is false, which is what keeps an explicit
  // `privileged: false` apart from a key that was never written.
  std::optional<bool> read(const record::Node& n, record::Reader& r) const { return flex::bool_.read(n, r); }
  // An empty optional would come out as false here, and false pins the setting where absence does
  // not. An empty field therefore has to be left out before this is called; the fallback only
  // keeps the function defined for it.
  record::Node write(const std::optional<bool>& v) const { return record::Node::boolean_value(v.value_or(false)); }
  // Null is admitted next to whatever the flexible boolean accepts, to match the optional member.
  record::Json schema(record::Schema& s) const { return record::Schema::nullable(flex::bool_.schema(s)); }
};
// Holds no state, so this one constant can serve wherever the table needs the codec.
constexpr OptBoolField opt_bool{};

}  // namespace

// Each entry names a key and the member behind it. A third argument replaces the codec the
// member's type would bring, as for `cpus`, where flex::opt_string is used. The dependency codec
// is written spec::depends_on because the bare name would find the member of this class. Entries
// are declared one by one, and no rule between fields is stated here: that `cpus` and `cpuset`
// exclude each other stands only in the description, as do the limits on a VM.
const record::Table<SandboxSpec>& SandboxSpec::table() {
  using record::field;
  // Built on the first call and then shared, so the returned reference stays usable until the
  // program's static objects are destroyed. The omit_if tests look at the whole record: a
  // Container type is left out, and so is an exec block with no variables and no login. keep_empty
  // marks fields where an empty value must not be confused with a missing one; no `incus_profiles`
  // key means `[default]`, while an empty list names no profile at all. The descriptions are
  // user-facing text, so a changed default has to be changed there too.
  static const record::Table<SandboxSpec> t(
      "SandboxSpec",
      {
          field("container_name", &SandboxSpec::container_name)
              .describe("incus instance name: at most 63 characters of `[a-z0-9-]` (case-insensitive),\n"
                        "starting with a letter. In a compose file it defaults to `<project>-<service>`."),
          field("image", &SandboxSpec::image)
              .keep_empty()
              .schema_default("")
              .describe("Image: a local alias or fingerprint (`dev-base`), or `remote:alias` for a\n"
                        "well-known remote (`images:debian/12`, `ubuntu:24.04`). A local alias that\n"
                        "does not exist is an error before anything is created."),
          field("type", &SandboxSpec::type)
              .omit_if([](const SandboxSpec& s) { return s.type == InstanceType::Container; })
              .describe("`container` (default) or `virtual-machine` (`vm`). Fixed at creation.\n"
                        "\n"
                        "A VM is a stronger boundary (its own kernel) at the cost of boot time\n"
                        "and memory. Container-only settings are refused for a VM: `privileged`,\n"
                        "and any explicit `idmap` (`idmap: auto` is a no-op there). Host paths are\n"
                        "shared into a VM over virtiofs, where inotify from host edits is not\n"
                        "delivered, so file watchers inside the VM need polling. Proxies into a\n"
                        "VM must be host-bound, and incus runs them in NAT mode (`nat: true`,\n"
                        "set automatically); `bind: guest` is not available for VMs."),
          field("storage", &SandboxSpec::storage)
              .describe("Storage pool for the root disk. `auto` (default): `incus-zfs` if it exists,\n"
                        "else `default`, else the first pool. Fixed at creation."),
          field("cpus", &SandboxSpec::cpus, flex::opt_string)
              .describe("Number of CPUs (`limits.cpu`), a whole number like `8`."),
          field("cpuset", &SandboxSpec::cpuset, flex::opt_string)
              .describe("CPUs to pin to (`limits.cpu`), e.g. `0-3` or `0,2`. Excludes `cpus`."),
          field("mem_limit", &SandboxSpec::mem_limit, flex::opt_string)
              .describe("Memory limit (`limits.memory`): docker units (`512m`, `8g`, bytes) or\n"
                        "incus ones (`8GiB`, `50%`)."),
          field("privileged", &SandboxSpec::privileged, opt_bool)
              .describe("Run privileged (`security.privileged`). Omit to leave the incus default\n"
                        "(unprivileged); `false` pins it explicitly."),
          field("idmap", &SandboxSpec::idmap)
              .describe("uid/gid mapping so a host user can write bind mounts. See [`IdmapSpec`]."),
          field("incus_profiles", &SandboxSpec::incus_profiles)
              .keep_empty()
              .describe("incus profiles to apply, in order. Default: `[default]`. Fixed at creation."),
          field("labels", &SandboxSpec::labels, flex::string_map_or_list)
              .describe("Labels, stored as `user.<key>` config keys: a map, or a list of\n"
                        "`KEY=VALUE`. Used by `kyv ls --label` and `kyv prune`. kyv never removes\n"
                        "a label it was not told about."),
          field("environment", &SandboxSpec::environment)
              .describe("Instance environment (`environment.<KEY>`), seen by every exec: a map, or\n"
                        "a list of `KEY=VALUE`. A plain value is instance config, readable by\n"
                        "anyone who can read the instance. `KEY: {secret: NAME}` delivers the\n"
                        "top-level secret NAME as the variable (docs/guides/secrets.md)."),
          field("volumes", &SandboxSpec::volumes)
              .describe("Mounts: `SOURCE:TARGET[:OPTIONS]` or the long form. A source starting\n"
                        "with `/`, `.` or `~` is a host path; anything else is a named volume."),
          field("ports", &SandboxSpec::ports)
              .describe("Published ports (`[HOST_IP:]PUBLISHED:TARGET[/PROTOCOL]` or the long\n"
                        "form), and incus proxies in either direction (`listen`/`connect`)."),
          field("ready", &SandboxSpec::ready)
              .keep_empty()
              .describe("Readiness checks, run in order after every start/ensure. Default:\n"
                        "`[running]` for a container, `[running, agent]` for a VM."),
          field("ready_timeout", &SandboxSpec::ready_timeout, flex::opt_string)
              .describe("Deadline for all readiness checks together, e.g. `90s`. Default: `60s`\n"
                        "for a container, `300s` for a VM."),
          field("user", &SandboxSpec::user, flex::opt_string)
              .describe("Guest user for `command`, `kyv exec` and `path_writable`: a name\n"
                        "(`dev`), `uid`, `uid:gid` or `name:group`. Default root."),
          field("working_dir", &SandboxSpec::working_dir)
              .describe("Working directory for `command` and `kyv exec`. Default: the user's home."),
          field("exec", &SandboxSpec::exec)
              .omit_if([](const SandboxSpec& s) { return s.exec.is_empty(); })
              .describe("More exec defaults: an exec-only environment and the login shell."),
          field("command", &SandboxSpec::command, flex::opt_command)
              .keep_empty()
              .describe("The sandbox's main command, run by a foreground `kyv up` once the\n"
                        "sandbox is ready, as `user` in `working_dir`. Its output is streamed,\n"
                        "and `up` stops the sandbox when every command has exited. A list is\n"
                        "argv; a string is split like a shell would split it, without running\n"
                        "one. Never part of the instance, so changing it is not drift."),
          field("entrypoint", &SandboxSpec::entrypoint, flex::opt_command)
              .keep_empty()
              .describe("OCI images only: the entrypoint, run with `command` as its arguments.\n"
                        "On an OCI image `command` alone replaces the whole command line,\n"
                        "including the image's own entrypoint."),
          field("restart", &SandboxSpec::restart)
              .describe("`no` (default), `always`, `on-failure` or `unless-stopped`. Anything but\n"
                        "`no` makes the service long-running: the instance starts with the host\n"
                        "(`boot.autostart`), and `command` is supervised inside the guest (a\n"
                        "systemd unit, or the instance itself for an OCI image) instead of being\n"
                        "held open by `kyv up`, so it survives kyv exiting."),
          field("healthcheck", &SandboxSpec::healthcheck)
              .describe("A recurring health test, as in docker compose. `kyv stack deploy`\n"
                        "routes traffic only to healthy replicas and replaces unhealthy ones;\n"
                        "`depends_on` can wait for it."),
          field("depends_on", &SandboxSpec::depends_on, spec::depends_on)
              .describe("Services to bring up first: a list, or a map to `{condition:\n"
                        "service_started | service_healthy}`."),
          field("deploy", &SandboxSpec::deploy)
              .describe("Replicas, rolling updates and restart policy for `kyv stack deploy`."),
          field("domains", &SandboxSpec::domains)
              .describe("Public hostnames `kyv serve`'s ingress routes to this service's\n"
                        "replicas (docs/guides/domains.md). Only stacks use them; `kyv up` ignores\n"
                        "them."),
          field("secrets", &SandboxSpec::secrets)
              .describe("Secrets (top-level `secrets:`) to write under `/run/secrets` in the\n"
                        "guest: names, or `{source, target, uid, gid, mode}`."),
          field("egress", &SandboxSpec::egress)
              .describe("Which hostnames the sandbox may reach, and secrets that never enter\n"
                        "it (docs/guides/egress.md). `none` denies all network; a list of\n"
                        "`host[:port]` (port 443 by default; `*.example.com` for subdomains)\n"
                        "denies everything else, public and private; `{allow, secrets}` adds\n"
                        "secrets the guest sees only as placeholders, put on the wire towards\n"
                        "their approved hosts. Omitted: open egress, as before. Needs\n"
                        "`kyv serve` running for its proxy."),
          field("raw_config", &SandboxSpec::raw_config, flex::string_map)
              .describe("Extra instance config keys, set verbatim (escape hatch)."),
          field("raw_devices", &SandboxSpec::raw_devices, flex::string_map_map)
              .describe("Extra devices, set verbatim (escape hatch). Keys are device names."),
      },
      "Everything about one sandbox: a compose service.");
  return t;
}

// Sets the two texts and leaves the other members at their initial values. Nothing is checked, so
// a name that breaks the rules given for `container_name` is stored as it is.
SandboxSpec SandboxSpec::make(std::string name, std::string image) {
  SandboxSpec s;
  s.container_name = std::move(name);
  s.image = std::move(image);
  return s;
}

// Gathers the defaults from two places: user and directory come from the record itself, variables
// and the login flag from its exec block. No fallback is filled in, so an absent user is passed on
// as absent and not as root.
ExecDefaults SandboxSpec::exec_defaults() const {
  ExecDefaults d;
  d.user = user;
  d.cwd = working_dir;
  // Only the exec block's own variables. Those under `environment` are instance configuration that
  // every exec sees already, so they are not repeated here.
  d.env = exec.env;
  d.login = exec.login;
  return d;
}

// The namespace must be spelled out: inside the class the bare name finds this method and hides
// the free function, so the call with two arguments would not compile. The set holds views that
// own no text, so the strings behind them must outlive it.
std::set<std::string_view> SandboxSpec::secret_keys() const { return spec::secret_keys(secrets, environment); }

// Both places are handed over because a secret can reach the guest as a file listed under
// `secrets` or as a variable under `environment`; a search of one alone would miss the other.
std::optional<secret::OnChange> SandboxSpec::secret_on_change(std::string_view name) const {
  return spec::secret_on_change(secrets, environment, name);
}

}  // namespace kyv_core::spec
