/*
 * Puts the fleet's server tools into the registry and does their work: adding, listing, showing
 * and removing servers, rotating certificates and following a running add. An add is checked
 * first, then gets a run in the Servers object's run list, and its work goes either on the calling
 * thread or to Provisions::spawn. Both paths report by finishing that run, which
 * server_provision_get reads by name. Provisions guards its thread entries and stop flag with one
 * mutex, so that spawn and shutdown agree on who owns a thread. The address helpers find which
 * IPv4 addresses this host sends from, for the listing's firewall suggestions.
 */
#include "kyv_daemon/server_tools.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/record.h"
#include "kyv_daemon/context.h"
#include "kyv_daemon/servers/upgrade.h"
#include "kyv_daemon/tool_args.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/pki.h"
#include "kyv_server/servers/vm.h"

namespace kyv_daemon::daemon::server_tools {

namespace {

namespace mcp = kyv_server::server::mcp;
namespace rec = kyv_core::record;
namespace prov = kyv_server::servers::provision;
namespace bootstrap = kyv_server::servers::bootstrap;
using kyv_core::error::Error;
using kyv_server::servers::Servers;
using nlohmann::json;
using rec::field;

constexpr const char* kNotAdmin = "servers are for platform admins";
constexpr const char* kOnAgent = "this daemon is an agent: servers are managed on its control plane";
constexpr const char* kInterrupted = "interrupted: the daemon stopped during it";

// Throws instead of returning a flag, so it serves both as a first line in a handler and as a
// guard handed to add_tool.
void admit(const mcp::Caller& caller) {
  if (!admitted(caller)) throw Error::forbidden(kNotAdmin);
}

// On an agent the Servers pointer is null, so handlers take their reference from here and the
// caller gets an explanation rather than a null dereference. Call admit first where both apply, so
// that a caller who is no admin gets the refusal for that.
Servers& fleet(const Daemon& d) {
  if (!d.servers) throw Error::invalid(kOnAgent);
  return *d.servers;
}

// Narrower than admitted: a platform admin who comes in as a Principal passes admitted but not
// this, and so can't name files on this host in add.
bool local_or_superadmin(const mcp::Caller& caller) {
  return caller.get<mcp::Caller::Local>() || caller.get<mcp::Caller::Superadmin>();
}

// The order matters: checks that need no run come first, then the run begins, and from there the
// failures handled here finish the run before they reach the caller, so that it doesn't stay in
// the running state.
json add(const Daemon& d, const AddArgs& a, const mcp::Caller& caller) {
  admit(caller);
  Servers& servers = fleet(d);
  if (!local_or_superadmin(caller) && (a.key || a.kyv_binary)) {
    throw Error::forbidden("key and kyv_binary are paths on the control plane's host: local CLI only (send ssh_key)");
  }
  const bool self_binary = a.self_binary.value_or(false);
  if (self_binary && (a.kyv_binary || a.version)) {
    throw Error::invalid("self_binary installs this daemon's own build: drop kyv_binary and version");
  }
  // Comes before the name is used in the run and in the key's file name below.
  bootstrap::validate_name(a.name);
  bootstrap::AddOptions o;
  o.name = a.name;
  o.ssh = a.ssh;
  o.ssh_port = a.ssh_port.value_or(22);
  o.address = a.address;
  o.agent_port = a.agent_port.value_or(7443);
  o.allow_from = a.allow_from.value_or(std::vector<std::string>{});
  if (a.kyv_binary) o.kyv_binary = std::filesystem::path(*a.kyv_binary);
  o.version = a.version;
  o.self_binary = self_binary;
  o.public_ingress = a.public_ingress.value_or(false);
  // What the run keeps of the call, with defaults filled in: without ssh_port it records 22. The
  // key, the key's path and kyv_binary are left out, so the private key doesn't go into the run's
  // request.
  const json request = {{"name", o.name},
                        {"ssh", o.ssh},
                        {"ssh_port", o.ssh_port},
                        {"address", o.address ? json(*o.address) : json(nullptr)},
                        {"agent_port", o.agent_port},
                        {"allow_from", o.allow_from},
                        {"version", o.version ? json(*o.version) : json(nullptr)},
                        {"self_binary", o.self_binary},
                        {"public_ingress", o.public_ingress}};
  (void)servers.check_add(o);

  // check_add has gone through by now, so a request it throws on leaves no run behind.
  prov::Provision run = servers.runs().begin(prov::Provision::make(o.name, prov::Kind::Ssh, std::nullopt, request));
  std::optional<std::filesystem::path> key_file;
  try {
    // Equal flags mean both were given or neither was; both cases are refused. As this sits inside
    // the try, the refusal also ends the run.
    if (a.key.has_value() == a.ssh_key.has_value()) throw Error::invalid("pass exactly one of key or ssh_key");
    if (a.key) {
      o.key = *a.key;
    } else {
      const auto dir = d.state_dir / "servers";
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec) throw Error::io(kyv_core::error::IoError::from_errno(ec.value()));
      std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
      std::string text = *a.ssh_key;
      // OpenSSH can reject a private key file whose last line has no newline, which pasting often
      // drops. The empty test must come first, since back() on an empty string is undefined.
      if (text.empty() || text.back() != '\n') text += '\n';
      // Set only for a key sent as text. With `key` it stays empty, which is how the cleanup below
      // knows to leave the caller's own file alone.
      key_file = dir / ("bootstrap-key-" + o.name);
      kyv_server::servers::pki::write_private(*key_file, text);
      o.key = key_file->string();
    }
  } catch (const Error& e) {
    run.finish(e.message());
    throw;
  }

  auto fleet_ref = d.servers;
  // May run on another thread after add has returned, so it captures copies and neither `d` nor
  // `a`, which are references to the caller's objects.
  auto work = [fleet_ref, o, key_file, run]() -> json {
    // Removes the key file when the work ends, by return or by exception. It is declared ahead of
    // the add call so that the file lasts through the bootstrap, and it uses the error_code
    // overload so that a failed removal doesn't throw from a destructor.
    struct RemoveKey {
      const std::optional<std::filesystem::path>& path;
      ~RemoveKey() {
        std::error_code ec;
        if (path) std::filesystem::remove(*path, ec);
      }
    } remove_key{key_file};
    auto record = fleet_ref->add(o, true, run);
    if (o.allow_from.empty()) {
      run.log(fmt::format(
          "the agent port {} is open to any address (mTLS still required); pass allow_from to firewall it",
          o.agent_port));
    }
    return fleet_ref->view(record);
  };

  // Waiting is the default. The work then runs on this thread, and a failure is both recorded in
  // the run and thrown on to the caller.
  if (a.wait.value_or(true)) {
    json value;
    try {
      value = work();
    } catch (const Error& e) {
      run.finish(e.message());
      throw;
    } catch (const std::exception& e) {
      run.finish(std::string(e.what()));
      throw;
    }
    // A json argument finishes the run with a result, a string with an error. The log is added to
    // the reply afterwards, so the result given to the run doesn't carry a second copy of it.
    run.finish(value);
    value["log"] = run.view().log;
    return value;
  }
  if (!d.provisions) {
    // Outside kyv serve nothing would ever join the thread or end the run.
    const std::string why = "background runs need kyv serve";
    run.finish(why);
    // The work won't run here, so its RemoveKey won't either, and the key file has to be removed
    // by hand.
    if (key_file) {
      std::error_code ec;
      std::filesystem::remove(*key_file, ec);
    }
    throw Error::invalid(why);
  }
  // The reply is the run's state at this moment; the caller follows the rest by name with
  // server_provision_get.
  d.provisions->spawn(run, std::move(work));
  return {{"provision", run.view().to_json()}};
}

// Has to call admit itself, because server_list is registered without a guard.
json list(const Daemon& d, const mcp::Caller& caller) {
  admit(caller);
  Servers& servers = fleet(d);
  json out = json::object();
  json list = json::array();
  auto records = servers.records();
  std::sort(records.begin(), records.end(), [](const auto& x, const auto& y) { return x.name < y.name; });
  for (const auto& r : records) list.push_back(servers.view(r));
  out["servers"] = std::move(list);
  json runs = json::array();
  for (const auto& v : servers.runs().list()) runs.push_back(v.to_json());
  out["provisions"] = std::move(runs);
  // A value here is the reason why VMs are not supported; an empty optional means that they are.
  if (auto reason = kyv_server::servers::vm::support(d.client)) {
    out["dedicated_vm"] = {{"supported", false}, {"reason", *reason}};
  } else {
    out["dedicated_vm"] = {{"supported", true}};
  }
  out["suggested_allow_from"] = suggested_allow_from(route_source("1.1.1.1:53"), route_source("100.100.100.100:53"));
  return out;
}

std::optional<std::uint32_t> ipv4(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
  return ntohl(a.s_addr);
}

bool in_net(std::uint32_t a, std::uint32_t net, int bits) {
  const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

}  // namespace

// Built once, on the first call. The defaults named in the descriptions are applied in add by
// value_or, so change the two together. The table can't say that exactly one of key and ssh_key is
// needed; add checks that. The port ranges serve to refuse 0, as the type already stops at 65535.
const rec::Table<AddArgs>& AddArgs::table() {
  static const rec::Table<AddArgs> t(
      "AddArgs",
      {field("name", &AddArgs::name).require().nonempty().describe("[a-z0-9-], a letter first."),
       field("ssh", &AddArgs::ssh).require().describe("user@host"), field("ssh_port", &AddArgs::ssh_port).range(1, 65535).describe("The SSH port (default 22)."),
       field("key", &AddArgs::key).describe("Private key file on this host (local CLI only)."),
       field("ssh_key", &AddArgs::ssh_key).describe("The private key itself (kept only for the bootstrap)."),
       field("address", &AddArgs::address).describe("What this control plane dials (default: the SSH host)."),
       field("agent_port", &AddArgs::agent_port).range(1, 65535).describe("The agent's mTLS port (default 7443)."),
       field("allow_from", &AddArgs::allow_from)
           .describe("Addresses or CIDRs that may reach the agent port (this control plane's egress address); the "
                     "box's firewall then allows only SSH and these."),
       field("kyv_binary", &AddArgs::kyv_binary)
           .describe("A Linux kyv binary on this host to install (local CLI only); default the release of this "
                     "version."),
       field("version", &AddArgs::version).describe("The kyv release to install (default this daemon's)."),
       field("self_binary", &AddArgs::self_binary)
           .describe("Install this control plane's own kyv executable instead of a release (same version and "
                     "build; the box must have the same architecture)."),
       field("public_ingress", &AddArgs::public_ingress)
           .describe("Serve the server's orgs' domains on its own ports 80 and 443 (opened in its firewall)."),
       field("wait", &AddArgs::wait)
           .describe("Wait for the bootstrap to finish (default true). false answers at once with `provision`; "
                     "follow it with server_provision_get."),
       field("org", &AddArgs::org)});
  return t;
}

// The default way to start a thread. spawn goes through start_ and creates no thread itself.
Provisions::Provisions()
    : start_([](std::string name, std::function<void()> body) {
        return std::make_unique<OwnedThread>(std::move(name), std::move(body));
      }) {}

// Doesn't throw when the thread can't start or the daemon is stopping: both end up as the run's
// error, so the caller must read the outcome from the run.
void Provisions::spawn(const prov::Provision& run, std::function<json()> work) {
  std::vector<Entry> done;
  std::lock_guard lock(mu_);
  // Threads of finished runs are joined as new ones start.
  for (auto it = entries_.begin(); it != entries_.end();) {
    // A run can be finished a moment before its thread exits. The zero wait then fails, and the
    // entry stays until a later spawn, so that this loop doesn't block while holding the lock.
    if (!it->run.running() && it->thread->join_for(std::chrono::milliseconds(0))) {
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  // Read under the same lock that shutdown sets it under. Without that, a thread could be added
  // after shutdown has taken the entries, and nobody would join it.
  if (stopping_) {
    run.finish(std::string(kInterrupted));
    return;
  }
  // Exceptions become the run's error here, because no caller is left to catch them; whoever polls
  // the run sees the message.
  auto body = [run, work = std::move(work)] {
    try {
      run.finish(work());
    } catch (const Error& e) {
      run.finish(e.message());
    } catch (const std::exception& e) {
      run.finish(std::string(e.what()));
    }
  };
  try {
    // Starting a thread throws std::system_error when the system has no resources for one. No
    // entry is added then, as start_ runs before push_back.
    entries_.push_back({run, start_("kyv-provision-" + run.name(), std::move(body))});
  } catch (const std::system_error& e) {
    run.finish(fmt::format("start the provisioning thread: {}", e.what()));
  }
}

// Returns true if every thread ended within the limit, also when there were none. The stop flag
// stays set, so a later spawn ends its run as interrupted.
bool Provisions::shutdown(std::chrono::milliseconds limit) {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Taking the entries out lets the waits below run without the lock, so spawn and threads()
    // aren't held up by a slow bootstrap.
    entries.swap(entries_);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool all = true;
  for (auto& e : entries) {
    // The limit is shared by all threads, not given to each. With 5000 ms and a first thread that
    // takes 4000, the second gets 1000. Past the deadline the difference is negative and is raised
    // to 0, so a thread that has already ended is still joined.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (e.thread->join_for(std::max(left, std::chrono::milliseconds(0)))) continue;
    all = false;
    e.run.finish(std::string(kInterrupted));
    std::fprintf(stderr, "kyv serve: WARNING: provisioning thread kyv-provision-%s still running\n",
                 e.run.name().c_str());
  }
  // Threads still running are left to the process's end (OwnedThread).
  return all;
}

// Counts entries, not live work: a finished thread is included until a later spawn joins it, and
// after shutdown the count is 0.
std::size_t Provisions::threads() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// Local callers and superadmins pass outright. A Principal passes only if it holds a non-null
// principal marked platform_admin, and any other kind of caller is refused.
bool admitted(const mcp::Caller& caller) {
  if (local_or_superadmin(caller)) return true;
  const auto* p = caller.get<mcp::Caller::Principal>();
  return p && p->principal && p->principal->platform_admin;
}

// Finds the source address the kernel would choose for a target given as host:port. Nullopt stands
// for a missing colon, a failed lookup, no route, or an address of no use to others.
std::optional<std::string> route_source(const std::string& target) {
  const auto colon = target.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(target.substr(0, colon).c_str(), target.substr(colon + 1).c_str(), &hints, &res) != 0) {
    return std::nullopt;
  }
  std::optional<std::string> out;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0) {
      for (addrinfo* ai = res; ai; ai = ai->ai_next) {
        int rc;
        // Connecting a UDP socket sends no packet; it makes the kernel pick a route and fix the
        // local address, which getsockname then reads. The target therefore needn't answer.
        do rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        while (rc != 0 && errno == EINTR);
        if (rc != 0) continue;
        sockaddr_in local{};
        socklen_t len = sizeof local;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
          char buf[INET_ADDRSTRLEN] = {};
          if (inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
        }
        // The first address that connects decides, even if getsockname failed for it.
        break;
      }
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  if (out) {
    const auto a = ipv4(*out);
    if (!a || *a == 0 || in_net(*a, 0x7f000000u, 8)) out.reset();
  }
  return out;
}

json suggested_allow_from(const std::optional<std::string>& default_route, const std::optional<std::string>& tailnet) {
  json out = json::array();
  // Repeats route_source's filter because this function takes plain strings, which need not come
  // from there.
  const auto usable = [](const std::optional<std::string>& s) -> std::optional<std::uint32_t> {
    if (!s) return std::nullopt;
    const auto a = ipv4(*s);
    if (!a || *a == 0 || in_net(*a, 0x7f000000u, 8)) return std::nullopt;
    return a;
  };
  if (const auto a = usable(default_route)) {
    const bool priv = in_net(*a, 0x0a000000u, 8) || in_net(*a, 0xac100000u, 12) || in_net(*a, 0xc0a80000u, 16);
    out.push_back({{"address", *default_route},
                   {"via", priv ? "default route (private: behind NAT, a box on the internet sees your public "
                                  "address instead)"
                                : "default route"}});
  }
  if (const auto a = usable(tailnet); a && in_net(*a, 0x64400000u, 10)) {
    // When the default route itself goes through the tailnet, both probes give the same address,
    // which is then listed once.
    if (!(default_route && *default_route == *tailnet)) out.push_back({{"address", *tailnet}, {"via", "tailnet"}});
  }
  return out;
}

json remove_server(const Daemon& d, Servers& servers, const std::string& name) {
  const auto record = servers.record(name);
  // With orgs placed, the fleet's own refusal (naming them) is the answer
  // and no VM is touched; it checks the orgs again under its lock.
  if (!record.vm || !servers.orgs_on(name).empty()) {
    const auto removed = servers.remove(name);
    return {{"ok", true},
            {"removed", removed.name},
            {"note", fmt::format("the agent still runs on {}: stop it there with `systemctl disable --now {}`",
                                 removed.ssh, "kyv-agent.service")}};
  }
  // The VM goes before the record. If the deletion throws, the record with its project and
  // instance is still there, and the removal can be tried again.
  kyv_server::servers::vm::delete_(d.client, record.vm->project, record.vm->instance);
  const auto removed = servers.remove(name);
  return {{"ok", true},
          {"removed", removed.name},
          {"note", fmt::format("deleted VM {} in project {}", record.vm->instance, record.vm->project)}};
}

// Handlers capture the shared Daemon pointer by value, which keeps it alive as long as the
// registry holds them. Those that ignore their Caller rely on the guard given after the hints for
// the admin check, so don't drop it.
void register_tools(mcp::Registry& r, std::shared_ptr<const Daemon> d) {
  add_tool(r, kServerAdd,
           {"Add a server",
            "Platform admins: make a Linux box (Ubuntu/Debian, x86_64 or aarch64) a server orgs can be placed on. "
            "Over SSH (root or passwordless sudo) it installs incus from Zabbly's stable channel and the kyv binary "
            "(checksum checked), runs `kyv host setup`, issues the agent a certificate from this control plane's CA "
            "and starts `kyv serve --agent` as a systemd unit; with allow_from it closes the box's firewall to SSH "
            "and the agent port from those addresses. The SSH key is used for this only. Takes minutes on a fresh "
            "box.",
            Hints::write().open(), [d](const mcp::Caller& c) {
              admit(c);
              fleet(*d);
            }},
           [d](AddArgs a, const mcp::Caller& c) { return add(*d, a, c); });
  add_tool(r, kServerList,
           {"List servers",
            "Platform admins: the servers orgs can be placed on, with their health (up, unreachable, unknown), last "
            "heartbeat (versions, CPU, memory, disk) and the orgs on each; `provisions`, servers being added (and "
            "recent failures); `dedicated_vm`, whether this host can run dedicated VMs; `suggested_allow_from`, "
            "addresses this control plane's traffic leaves from.",
            Hints::read()},
           [d](OrgArgs, const mcp::Caller& c) { return list(*d, c); });
  add_tool(r, kServerProvisionGet,
           {"Follow a server being added",
            "Platform admins: how far adding a server (server_add with wait=false) or making an org's dedicated VM "
            "(org_create with placement vm) got: its steps, log, state (running, done, failed) and error. Kept for an "
            "hour after a failure.",
            Hints::read(), admit},
           [d](ServerNamed a, const mcp::Caller&) {
             // An empty view means no run is kept under that name, which is reported as not found
             // and not as a failed run.
             auto view = fleet(*d).runs().get(a.name);
             if (!view) throw Error::not_found_message(fmt::format("no server {} being added", a.name));
             return view->to_json();
           });
  add_tool(r, kServerShow,
           {"Show a server",
            "Platform admins: one server: address, port, how it was bootstrapped, its certificate's fingerprint and "
            "expiry, health with the last heartbeat, and its orgs.",
            Hints::read(), [d](const mcp::Caller& c) {
              admit(c);
              fleet(*d);
            }},
           [d](ServerNamed a, const mcp::Caller&) {
             Servers& s = fleet(*d);
             return s.view(s.record(a.name));
           });
  add_tool(r, kServerRemove,
           {"Remove a server",
            "Platform admins: forget a server. Refused while orgs are placed on it (delete them first). A box added "
            "over SSH keeps running its agent until it is stopped there (systemctl disable --now kyv-agent); a "
            "dedicated VM this control plane made is deleted with it.",
            Hints::destructive(), admit},
           [d](ServerNamed a, const mcp::Caller&) {
             return remove_server(*d, fleet(*d), a.name);
           });
  add_tool(r, kServerRotateCert,
           {"Rotate a server's certificate",
            "Platform admins: issue the server's agent a new certificate (and key) over the current mTLS connection; "
            "the agent switches to it for new connections, and the control plane checks it does.",
            Hints::write().open(), admit},
           [d](ServerNamed a, const mcp::Caller&) {
             Servers& s = fleet(*d);
             return s.view(s.rotate_cert(a.name));
           });
  // server_upgrade is registered from its own module, with the same Daemon.
  register_upgrade(r, d);
}

}  // namespace kyv_daemon::daemon::server_tools
