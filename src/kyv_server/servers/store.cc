/*
 * Loads and saves the fleet's server records, the placement of orgs on servers and an agent's own
 * org list, all as JSON files. Text goes through read_file and parse_file, then through field
 * checks that throw Bad, which the open functions turn into an invalid Error naming the file; a
 * missing file counts as empty. Store is plain data without a lock, which the caller changes and
 * then saves. AgentOrgs guards its list with a mutex and writes the file before the list changes.
 */
#include "kyv_server/servers/store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/json_parse.h"
#include "kyv_server/servers/pki.h"

namespace kyv_server::servers::store {

namespace {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using nlohmann::json;
using nlohmann::ordered_json;

// A complaint about the content, without the file's path. The helpers and ServerRecord::from_json
// throw it, and the code that knows the path catches it and adds that.
struct Bad {
  std::string what;
};

// Invalid UTF-8 in a string is written as the replacement character; nlohmann's default handler
// would throw and stop the save.
std::string dump(const ordered_json& j) { return j.dump(2, ' ', false, json::error_handler_t::replace); }

// The file's text; none when it does not exist.
std::optional<std::string> read_file(const fs::path& p) {
  kyv_core::fd::UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) {
    // Only a file that does not exist counts as none. Another failure, such as denied permission,
    // must throw: taken for an empty file, it could be overwritten by the next save.
    if (errno == ENOENT) return std::nullopt;
    IoError e = IoError::from_errno(errno);
    e.text = fmt::format("{}: {}", p.string(), e.text);
    throw Error(std::move(e));
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      // A signal interrupted the read before any bytes came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      IoError e = IoError::from_errno(errno);
      e.text = fmt::format("{}: {}", p.string(), e.text);
      throw Error(std::move(e));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Parsed with members repeated inside a record refused; a repeated key of
// the top-level map is left to the map (the last wins).
json parse_file(const fs::path& p, const std::string& text) {
  // One set of seen keys for each object still being read; arrays add none. In
  // {"a":{"port":1,"port":2}} the key "a" arrives with one set open and is not checked, while the
  // second "port" arrives with two open, fails to insert and is refused.
  std::vector<std::set<std::string>> open;
  try {
    return kyv_core::json_parse::parse(text, [&open](int, json::parse_event_t ev, json& parsed) {
      if (ev == json::parse_event_t::object_start) {
        open.emplace_back();
      } else if (ev == json::parse_event_t::object_end) {
        if (!open.empty()) open.pop_back();
      } else if (ev == json::parse_event_t::key && open.size() > 1) {
        const auto key = parsed.get<std::string>();
        if (!open.back().insert(key).second) throw Bad{fmt::format("duplicate field `{}`", key)};
      }
      return true;
    });
  } catch (const Bad& b) {
    throw Error::invalid(fmt::format("{}: {}", p.string(), b.what));
  } catch (const json::exception& e) {
    throw Error::invalid(fmt::format("{}: {}", p.string(), e.what()));
  }
}

// Returns a reference into `o`, which must outlive it. A member that is null counts as present and
// is left to the type check that follows.
const json& required(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) throw Bad{fmt::format("missing field `{}`", key)};
  return *it;
}

std::string text_of(const json& v, const char* key) {
  if (!v.is_string()) throw Bad{fmt::format("invalid type for `{}`: expected a string", key)};
  return v.get<std::string>();
}

template <class T>
T unsigned_of(const json& v, const char* key) {
  // Negative numbers, fractions and strings fail the first test, which also has to come before the
  // get. The range test stops the cast from wrapping: as a 16-bit port, 65535 passes, while 65536
  // would turn into 0.
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    throw Bad{fmt::format("invalid value for `{}`: expected an unsigned number of {} bits", key,
                          std::numeric_limits<T>::digits)};
  }
  return static_cast<T>(v.get<std::uint64_t>());
}

OrgId org_of(const json& v, const char* what) {
  const std::string name = text_of(v, what);
  // Checked before parsing so that a bad name is reported as Bad and gets the file's path like the
  // other complaints.
  if (!OrgId::valid(name)) throw Bad{fmt::format("invalid org name {:?}", name)};
  return OrgId::parse(name);
}

}  // namespace

// ordered_json keeps insertion order, so the members are written in the order assigned here.
// Without a VM the `vm` member is left out, while an unknown certificate expiry is written as
// null; from_json accepts both.
ordered_json ServerRecord::to_json() const {
  ordered_json j;
  j["name"] = name;
  j["address"] = address;
  j["port"] = port;
  j["ssh"] = ssh;
  j["ssh_port"] = ssh_port;
  j["added_at"] = added_at;
  j["fingerprint"] = fingerprint;
  j["cert_not_after"] = cert_not_after ? ordered_json(*cert_not_after) : ordered_json(nullptr);
  j["kyv_version"] = kyv_version;
  j["allow_from"] = allow_from;
  if (vm) {
    ordered_json v;
    v["org"] = vm->org.str();
    v["project"] = vm->project;
    v["instance"] = vm->instance;
    v["cpus"] = vm->cpus;
    v["memory"] = vm->memory;
    v["disk"] = vm->disk;
    j["vm"] = std::move(v);
  }
  return j;
}

// Only cert_not_after, allow_from and vm may be missing. Null counts as missing for the first and
// last, but is refused for allow_from. Members not read here are ignored, so they are gone after
// the next save.
ServerRecord ServerRecord::from_json(const json& j) {
  if (!j.is_object()) throw Bad{"invalid type: expected a server record"};
  ServerRecord r;
  r.name = text_of(required(j, "name"), "name");
  r.address = text_of(required(j, "address"), "address");
  r.port = unsigned_of<std::uint16_t>(required(j, "port"), "port");
  r.ssh = text_of(required(j, "ssh"), "ssh");
  r.ssh_port = unsigned_of<std::uint16_t>(required(j, "ssh_port"), "ssh_port");
  r.added_at = unsigned_of<std::uint64_t>(required(j, "added_at"), "added_at");
  r.fingerprint = text_of(required(j, "fingerprint"), "fingerprint");
  if (auto it = j.find("cert_not_after"); it != j.end() && !it->is_null()) {
    r.cert_not_after = unsigned_of<std::uint64_t>(*it, "cert_not_after");
  }
  r.kyv_version = text_of(required(j, "kyv_version"), "kyv_version");
  if (auto it = j.find("allow_from"); it != j.end()) {
    if (!it->is_array()) throw Bad{"invalid type for `allow_from`: expected a sequence"};
    for (const auto& a : *it) r.allow_from.push_back(text_of(a, "allow_from"));
  }
  if (auto it = j.find("vm"); it != j.end() && !it->is_null()) {
    const json& v = *it;
    if (!v.is_object()) throw Bad{"invalid type for `vm`: expected an object"};
    VmRecord vm;
    vm.org = org_of(required(v, "org"), "org");
    vm.project = text_of(required(v, "project"), "project");
    vm.instance = text_of(required(v, "instance"), "instance");
    vm.cpus = unsigned_of<std::uint32_t>(required(v, "cpus"), "cpus");
    vm.memory = text_of(required(v, "memory"), "memory");
    vm.disk = text_of(required(v, "disk"), "disk");
    r.vm = std::move(vm);
  }
  return r;
}

Store Store::open(const fs::path& dir) {
  std::error_code ec;
  // An existing directory is not an error here, so opening a second time works.
  fs::create_directories(dir, ec);
  if (ec) {
    IoError e = IoError::from_errno(ec.value());
    e.text = fmt::format("{}: {}", dir.string(), e.text);
    throw Error(std::move(e));
  }
  Store s;
  s.dir = dir;
  const fs::path servers = dir / "servers.json";
  if (auto text = read_file(servers)) {
    json j = parse_file(servers, *text);
    try {
      if (!j.is_object()) throw Bad{"invalid type: expected a map of servers"};
      // One bad record fails the whole open. Skipping it instead would drop that server from the
      // file at the next save.
      for (const auto& [name, rec] : j.items()) s.servers[name] = ServerRecord::from_json(rec);
    } catch (const Bad& b) {
      throw Error::invalid(fmt::format("{}: {}", servers.string(), b.what));
    }
  }
  const fs::path placement = dir / "placement.json";
  if (auto text = read_file(placement)) {
    json j = parse_file(placement, *text);
    try {
      if (!j.is_object()) throw Bad{"invalid type: expected a map of orgs to servers"};
      for (const auto& [org, server] : j.items()) {
        if (!OrgId::valid(org)) throw Bad{fmt::format("invalid org name {:?}", org)};
        s.placement[OrgId::parse(org)] = text_of(server, "server");
      }
    } catch (const Bad& b) {
      throw Error::invalid(fmt::format("{}: {}", placement.string(), b.what));
    }
  }
  return s;
}

std::string Store::servers_text() const {
  // Starts as an object, not the default null: with no servers the file then holds {}, which open
  // accepts, where null would be refused.
  ordered_json j = ordered_json::object();
  for (const auto& [name, rec] : servers) j[name] = rec.to_json();
  return dump(j);
}

std::string Store::placement_text() const {
  ordered_json j = ordered_json::object();
  for (const auto& [org, server] : placement) j[org.str()] = server;
  return dump(j);
}

// Each file is replaced on its own, servers first, so a placement on a newly added server does not
// reach the disk ahead of that server's record. If the second write throws, the first has already
// taken effect.
void Store::save() const {
  pki::write_private(dir / "servers.json", servers_text());
  pki::write_private(dir / "placement.json", placement_text());
}

// Placement is keyed by org, so this scans all of it; a server that holds no org, or is not known,
// gives an empty list.
std::vector<OrgId> Store::orgs_on(const std::string& server) const {
  std::vector<OrgId> out;
  for (const auto& [org, s] : placement) {
    if (s == server) out.push_back(org);
  }
  return out;
}

AgentOrgs AgentOrgs::open(const fs::path& state_root) {
  const fs::path dir = state_root / "agent";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    IoError e = IoError::from_errno(ec.value());
    e.text = fmt::format("{}: {}", dir.string(), e.text);
    throw Error(std::move(e));
  }
  AgentOrgs a;
  a.path_ = dir / "orgs.json";
  if (auto text = read_file(a.path_)) {
    json j = parse_file(a.path_, *text);
    try {
      if (!j.is_array()) throw Bad{"invalid type: expected a list of orgs"};
      // Kept in the file's order, repeats included; the list is sorted by the next set that places
      // an org.
      for (const auto& o : j) a.orgs_.push_back(org_of(o, "org"));
    } catch (const Bad& b) {
      throw Error::invalid(fmt::format("{}: {}", a.path_.string(), b.what));
    }
  }
  return a;
}

std::string AgentOrgs::text(const std::vector<OrgId>& orgs) {
  // An array from the start, so an empty list is written as [] and not as null, which open would
  // refuse.
  ordered_json j = ordered_json::array();
  for (const auto& o : orgs) j.push_back(o.str());
  return dump(j);
}

// The lock is held across the file write, so two calls cannot both start from the same old list
// and lose one change.
void AgentOrgs::set(const OrgId& org, bool placed) {
  std::lock_guard lock(mu_);
  std::vector<OrgId> next = orgs_;
  // Removes every copy first, so placing an org twice leaves one entry and removing an absent one
  // changes nothing. With a and c in the list, placing b gives a, b, c.
  std::erase(next, org);
  if (placed) {
    next.push_back(org);
    std::sort(next.begin(), next.end());
  }
  // Only what the file took is kept: the agent never admits against a
  // list it would not read back after a restart.
  pki::write_private(path_, text(next));
  orgs_ = std::move(next);
}

std::vector<OrgId> AgentOrgs::list() const {
  std::lock_guard lock(mu_);
  return orgs_;
}

bool AgentOrgs::contains(const OrgId& org) const {
  std::lock_guard lock(mu_);
  // A linear search, because a list fresh from open need not be sorted.
  return std::find(orgs_.begin(), orgs_.end(), org) != orgs_.end();
}

}  // namespace kyv_server::servers::store
