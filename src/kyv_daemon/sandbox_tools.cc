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

}  // namespace

void sandbox_create_tool(mcp::Registry& r, const DaemonRef& d, const Ann&) {
  add_tool(r, kSandboxCreate, {"Create a sandbox", kCreate, Hints::write()},
           [d](SandboxCreateArgs a, const Caller& c) { return sandbox_create(d, a, c); });
}

void sandbox_tools(mcp::Registry& r, const DaemonRef& d, const Ann& ann) {
  add_tool(r, kSandboxList, {"List sandboxes", kList, Hints::read()},
           [d](SandboxListArgs a, const Caller& c) { return sandbox_list(d, a, c); });
  add_tool(r, kSandboxExec, {"Run a command in a sandbox", kExec, Hints::write()},
           [d](SandboxExecArgs a, const Caller& c) { return sandbox_exec(d, a, c); });
  add_tool(r, kSandboxRemove, {"Remove a sandbox", kRemove, Hints::destructive()},
           [d](SandboxNamed a, const Caller& c) { return sandbox_remove(d, a, c); });
  add_tool(r, kSandboxExtend, {"Extend a sandbox", kExtend, Hints::write()},
           [d](SandboxExtendArgs a, const Caller& c) { return sandbox_extend(d, a, c); });
  sandbox_ops::register_tools(r, d, ann);
  kube::register_tools(r, d, ann);
}

}  // namespace tools
}  // namespace kyv_daemon::daemon
