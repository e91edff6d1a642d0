#include "kyv_daemon/sandbox_tools.h"

#include <fmt/format.h>

#include "kyv_daemon/kube.h"
#include "kyv_daemon/tool_args.h"

namespace kyv_daemon::daemon {

namespace mcp = kyv_server::server::mcp;

std::string project_of(const OrgId& org) { return fmt::format("kyv-{}", org.str()); }

namespace tools {

namespace {

const char* const kCreate =
    "Create (or reconcile) one sandbox: an incus container or VM to run code in isolation. `spec` is one compose "
    "service (docs/reference/compose.md) with container_name set, as an object or YAML text. Remote callers' "
    "sandboxes are labelled with their identity, and only managed sandboxes are reachable remotely. For untrusted "
    "code set `spec.egress`: `none` (no network), or a list of `host[:port]` the sandbox may reach (port 443 by "
    "default, `*.example.com` for subdomains; everything else, public or private, is refused), or `{allow, "
    "secrets}` where each secret (`{env, secret?, hosts}`) is an org secret the guest sees only as a placeholder in "
    "`env`, put on the wire only towards its approved hosts (docs/guides/egress.md). Sandboxes are short-lived: "
    "each expires (the org's default, 24h, unless `expires` says otherwise; sandbox_extend pushes it out) and is "
    "deleted after sitting idle (`idle_timeout`, default 2h; `none` turns it off).";
const char* const kList =
    "List instances (for remote callers: only the ones kyv serve manages), optionally filtered by labels (`key` or "
    "`key=value`) and kind (`sandbox`, `workspace`, `replica`, `build`). Each with who created it (owner), when, "
    "its expiry and idle timeout, its last activity, and its CPU and memory.";
const char* const kExec =
    "Run argv in a sandbox (no shell unless you run one: [\"sh\", \"-c\", \"...\"]) and return its exit code and "
    "output (each stream capped at 256 KiB, keeping the end). Uses the sandbox's user and working_dir unless given.";
const char* const kRemove = "Delete a sandbox (stopping it first). Not for stack replicas: remove or scale the stack.";
const char* const kExtend =
    "Push a sandbox's expiry out by `by` (from the later of now and its current expiry; at most 30 days from now), "
    "or change its idle timeout. Its creator, or the org's admins and above.";

Json str(const char* description = nullptr) {
  Json s = {{"type", "string"}};
  if (description) s["description"] = description;
  return s;
}

Json string_array() { return {{"type", "array"}, {"items", {{"type", "string"}}}}; }

using Handler = Json (*)(const DaemonRef&, Json, const Caller&);

void add(mcp::Registry& r, const DaemonRef& d, const char* name, const char* title, const char* description,
         Json schema, const Json& annotations, Handler h) {
  r.register_tool(mcp::Tool::make(name, description, std::move(schema),
                                  [d, h](Json args, const Caller& caller) { return h(d, std::move(args), caller); })
                      .with_title(title)
                      .with_annotations(annotations));
}

}  // namespace

void sandbox_create_tool(mcp::Registry& r, const DaemonRef& d, const Ann& ann) {
  Json props = {
      {"spec", {{"description", "The service spec: an object, or YAML text. `egress` limits its network."}}},
      {"wait_ready", {{"type", "boolean"}, {"description", "Run readiness checks (default true)."}}},
      {"expires", str("Lifetime from now, e.g. 4h or 7d (at most 30d; default: the org's, 24h).")},
      {"idle_timeout", str("Delete after this long without use (exec, a terminal, CPU), e.g. 2h; `none` for never "
                           "(default: the org's, 2h).")},
  };
  add(r, d, "sandbox_create", "Create a sandbox", kCreate, obj(std::move(props), {"spec"}), ann.changing,
      &sandbox_create);
}

void sandbox_tools(mcp::Registry& r, const DaemonRef& d, const Ann& ann) {
  add(r, d, "sandbox_list", "List sandboxes", kList,
      obj({{"labels", string_array()},
           {"kind",
            {{"type", "string"},
             {"enum", {"sandbox", "workspace", "replica", "build"}},
             {"description", "Only this kind of instance."}}}},
          {}),
      ann.read_only, &sandbox_list);
  Json argv = string_array();
  argv["minItems"] = 1;
  add(r, d, "sandbox_exec", "Run a command in a sandbox", kExec,
      obj({{"name", str()},
           {"argv", argv},
           {"cwd", str()},
           {"user", str()},
           {"env", {{"type", "object"}, {"additionalProperties", {{"type", "string"}}}}},
           {"stdin", str("Text fed to the command's stdin.")},
           {"timeout", str("Kill after this long, e.g. 30s (default 10m).")}},
          {"name", "argv"}),
      ann.changing, &sandbox_exec);
  add(r, d, "sandbox_remove", "Remove a sandbox", kRemove, obj({{"name", str()}}, {"name"}), ann.destructive,
      &sandbox_remove);
  add(r, d, "sandbox_extend", "Extend a sandbox", kExtend,
      obj({{"name", str()},
           {"by", str("e.g. 24h (default 24h).")},
           {"idle_timeout", str("A new idle timeout, e.g. 4h, or none.")}},
          {"name"}),
      ann.changing, &sandbox_extend);
  sandbox_ops::register_tools(r, d, ann);
  kube::register_tools(r, d, ann);
}

}  // namespace tools
}  // namespace kyv_daemon::daemon
