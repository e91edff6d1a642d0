/*
 * Turns stored networks, ACLs and NIC settings into live host state: bridges, a dnsmasq process
 * for a bridge with an IPv4 address, and one nft ruleset that is rebuilt as a whole. apply() sets
 * up the bridge, replaces dnsmasq only when its input changed, and then refreshes the firewall.
 * The rules are compiled from a copy of the state, so they can be refreshed without a State at
 * hand. The daemon map and that copy have a mutex each; apply() takes the second while holding the
 * first, so the reverse order would deadlock.
 */
#include "networks.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "envelope.h"
#include "guest/net.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/text.h"
#include "runtimes.h"

namespace incusd_sim::netlive {

namespace fs = std::filesystem;
using kyv_core::fd::UniqueFd;
using kyv_core::text::quote;

namespace {

// The filter table's name; the NAT table adds "_nat" to it.
constexpr const char* kTable = "incus_sim";

struct Running {
  // apply() compares these with freshly built arguments to decide whether the process can stay.
  std::vector<std::string> args;  // what it was started with
  guest::net::Daemon daemon;
};

// apply() holds mu from the lookup to its end, so two calls cannot both start a daemon for one
// bridge.
struct Live {
  std::mutex mu;
  std::map<std::string, Running> dnsmasq;  // by bridge name
};
Live& live() {
  static Live l;
  return l;
}

// Empty when no candidate is executable; networks then get their bridge but no DHCP or DNS.
std::string find_dnsmasq() {
  for (const char* p : {"/usr/sbin/dnsmasq", "/sbin/dnsmasq", "/usr/bin/dnsmasq"}) {
    if (::access(p, X_OK) == 0) return p;
  }
  return {};
}

bool parse_v4(const std::string& s, in_addr& out) { return ::inet_pton(AF_INET, s.c_str(), &out) == 1; }

std::string v4_text(std::uint32_t host_order) {
  in_addr a{htonl(host_order)};
  char buf[INET_ADDRSTRLEN];
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// Writes a sibling file and renames it over the target, so a reader finds the old content or the
// new, not a half-written file.
void write_file(const fs::path& p, const std::string& content, mode_t mode) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    // The umask trims the mode given to open, and a leftover temporary file keeps its old one,
    // hence the fchmod that follows.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
    if (!fd) throw HttpError{500, fmt::format("Failed writing {}", p.string())};
    ::fchmod(fd.get(), mode);
    if (!content.empty() && ::write(fd.get(), content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
      throw HttpError{500, fmt::format("Failed writing {}", p.string())};
    }
  }
  fs::rename(tmp, p);
}

// The group dnsmasq runs in: incus when the host has it, so that it can
// read directories given to that group.
std::string dnsmasq_group() { return ::getgrnam("incus") ? "incus" : "nogroup"; }

// dnsmasq's arguments for a network, as incusd gives them, plus the query log.
std::vector<std::string> dnsmasq_args(const State& st, const Network& n, const fs::path& raw) {
  auto [gw, prefix] = gateway(n);
  in_addr a{};
  parse_v4(gw, a);
  std::uint32_t host = ntohl(a.s_addr);
  std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
  std::uint32_t net = host & mask, bcast = net | ~mask;
  std::string range = n.config.value("ipv4.dhcp.ranges", std::string());
  std::string first = v4_text(net + 2 == host ? net + 3 : net + 2), last = v4_text(bcast - 1);
  if (!range.empty()) {
    auto dash = range.find('-');
    first = range.substr(0, dash);
    last = dash == std::string::npos ? first : range.substr(dash + 1, range.find(',') - dash - 1);
  }
  const std::string domain = dns_domain(n);
  const fs::path d = dir(st, n);
  std::string expiry = n.config.value("ipv4.dhcp.expiry", std::string("1h"));
  // A setting that shows up in this list restarts dnsmasq when it changes, because apply()
  // compares the whole vector. The raw.dnsmasq text appears only as a file path, so apply()
  // compares its content separately.
  return {find_dnsmasq(),
          "--keep-in-foreground",
          "--strict-order",
          "--bind-interfaces",
          "--except-interface=lo",
          "--pid-file=",
          "--no-ping",
          "--interface=" + n.name,
          "--dhcp-rapid-commit",
          "--no-negcache",
          "--quiet-dhcp",
          "--quiet-dhcp6",
          "--quiet-ra",
          "--listen-address=" + gw,
          "--dhcp-no-override",
          "--dhcp-authoritative",
          "--dhcp-leasefile=" + (d / "dnsmasq.leases").string(),
          "--dhcp-hostsdir=" + (d / "dnsmasq.hosts").string(),
          "--dhcp-range",
          fmt::format("{},{},{}", first, last, expiry),
          "-s",
          domain,
          "--interface-name",
          fmt::format("_gateway.{},{}", domain, n.name),
          "-S",
          fmt::format("/{}/", domain),
          "--conf-file=" + raw.string(),
          "--log-queries",
          "--log-facility=-",
          "-u",
          "nobody",
          "-g",
          dnsmasq_group()};
}

// Waits until dnsmasq answers on the bridge's DNS port.
void wait_ready(const std::string& address) {
  int ns = guest::net::Host::shared().netns();
  in_addr a{};
  // Without a network namespace or a valid address there is nothing to wait for.
  if (ns < 0 || !parse_v4(address, a)) return;
  // Running out of time is not an error: the loop ends and the caller goes on.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The socket has to be created inside the namespace, since a socket belongs to the namespace it
  // was opened in.
  guest::net::in_namespace(ns, [&] {
    while (std::chrono::steady_clock::now() < end) {
      // A fresh socket for each try, as the state of one whose connect failed is not specified.
      UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(53);
      sa.sin_addr = a;
      if (::connect(s.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
}

}  // namespace

// Splits at commas, trims the items and drops empty ones: " a,,b " gives "a" and "b". An empty
// list gives an empty vector.
std::vector<std::string> names(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string::npos) end = list.size();
    std::string item(kyv_core::text::trim(std::string_view(list).substr(start, end - start)));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

// The search starts at a point derived from the name, so a network that is deleted and made again
// gets the same subnet if it is still free.
std::string free_subnet(const State& st, const std::string& name) {
  std::set<std::string> taken;
  for (const auto& [key, n] : st.networks) {
    std::string cidr = bridge_cidr(n);
    taken.insert(cidr.substr(0, cidr.rfind('.')));
  }
  std::string h = sha256_hex(name);
  // Six hex digits are 24 bits, so the seed plus the largest step below still fits in 32 bits.
  unsigned seed = static_cast<unsigned>(std::stoul(h.substr(0, 6), nullptr, 16));
  for (unsigned i = 0; i < 200 * 256; ++i) {
    unsigned v = (seed + i * 7919u) % (200 * 256);
    std::string prefix = fmt::format("10.{}.{}", 10 + v / 256, v % 256);
    if (!taken.contains(prefix)) return prefix + ".1/24";
  }
  throw HttpError{500, "Failed to find a free subnet"};
}

fs::path dir(const State& st, const Network& n) { return st.dir / "networks" / n.name; }

// An empty result means that the bridge has no IPv4 address; callers then skip dnsmasq and subnet
// matches.
std::string bridge_cidr(const Network& n) {
  std::string a = n.config.value("ipv4.address", std::string());
  if (a.empty() || a == "none" || a == "auto") return {};
  return a;
}

std::pair<std::string, int> gateway(const Network& n) {
  std::string cidr = bridge_cidr(n);
  auto slash = cidr.find('/');
  if (slash == std::string::npos) return {"", 0};
  return {cidr.substr(0, slash), std::atoi(cidr.c_str() + slash + 1)};
}

std::string dns_domain(const Network& n) {
  std::string d = n.config.value("dns.domain", std::string());
  return d.empty() ? "incus" : d;
}

// A dry run of the configuration, with the raw text in a trial file so that the one in use stays
// untouched. A refusal is a 400, as the network's settings caused it, and carries dnsmasq's own
// output.
void check_dnsmasq(const State& st, const Network& n) {
  if (find_dnsmasq().empty() || bridge_cidr(n).empty()) return;
  fs::path d = dir(st, n);
  fs::create_directories(d);
  fs::path trial = d / "dnsmasq.raw.new";
  write_file(trial, n.config.value("raw.dnsmasq", std::string()) + "\n", 0644);
  std::vector<std::string> args = dnsmasq_args(st, n, trial);
  args.push_back("--test");
  guest::net::RunResult r = guest::net::run_in(-1, args);
  std::error_code ec;
  // Removed before the status is looked at, so the trial file goes on refusal too; a failed
  // removal does not hide the result.
  fs::remove(trial, ec);
  if (r.status != 0) {
    std::string out = r.output;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    throw HttpError{400, fmt::format("Failed to start dnsmasq: {}", out)};
  }
}

void apply(State& st, const Network& n) {
  auto& host = guest::net::Host::shared();
  // When the host cannot provide networking, the call does nothing and reports no error.
  if (!host.problem().empty()) return;
  const std::string cidr = bridge_cidr(n);
  try {
    std::string hwaddr = n.config.value("bridge.hwaddr", std::string());
    host.set_bridge(n.name, cidr, hwaddr.empty() ? guest::net::mac_for("bridge/" + n.name) : hwaddr);
  } catch (const kyv_core::error::Error& e) {
    // Rethrown as HttpError, the type that start_all() catches per network.
    throw HttpError{500, fmt::format("Failed to set up bridge {}: {}", quote(n.name), e.message())};
  }
  std::lock_guard lk(live().mu);
  auto it = live().dnsmasq.find(n.name);
  // Covers a network that lost its address as well: its daemon entry is dropped, while the
  // firewall is still refreshed because the bridge remains.
  if (cidr.empty() || find_dnsmasq().empty()) {
    if (it != live().dnsmasq.end()) live().dnsmasq.erase(it);
    refresh_firewall(st);
    return;
  }
  fs::path d = dir(st, n);
  // Made before the start below, as dnsmasq is pointed at this directory by --dhcp-hostsdir.
  fs::create_directories(d / "dnsmasq.hosts");
  // dnsmasq runs unprivileged and reads its hosts as it runs.
  fs::permissions(d, fs::perms(0755));
  fs::permissions(d.parent_path(), fs::perms(0755));
  fs::permissions(d / "dnsmasq.hosts", fs::perms(0755));
  const fs::path raw = d / "dnsmasq.raw";
  const std::string raw_text = n.config.value("raw.dnsmasq", std::string()) + "\n";
  std::vector<std::string> args = dnsmasq_args(st, n, raw);
  // A missing file reads as empty, which never equals raw_text, since that ends in a newline at
  // least. A first start therefore does not look unchanged.
  std::string old_raw;
  {
    std::ifstream in(raw);
    old_raw.assign(std::istreambuf_iterator<char>(in), {});
  }
  bool running = it != live().dnsmasq.end() && it->second.daemon.running();
  // Keeps the process when nothing it was given has changed, so that applying a network again does
  // not interrupt DNS and DHCP.
  if (running && it->second.args == args && old_raw == raw_text) {
    refresh_firewall(st);
    return;
  }
  // Comes before the old daemon is dropped and the raw file replaced: a refused configuration
  // throws here and leaves both as they were.
  check_dnsmasq(st, n);
  // The old daemon has to go first, because both would bind the same address and ports.
  if (it != live().dnsmasq.end()) live().dnsmasq.erase(it);
  write_file(raw, raw_text, 0644);
  // O_APPEND keeps the queries logged before a restart.
  UniqueFd log(::open((d / "dnsmasq.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (!log) throw HttpError{500, "Failed to open the dnsmasq log"};
  Running r;
  r.args = args;
  // The map gets its entry only after a successful start, so after a failure the next apply()
  // tries again.
  try {
    r.daemon = guest::net::Daemon::start(host.netns(), args, log.get());
  } catch (const kyv_core::error::Error& e) {
    throw HttpError{500, fmt::format("Failed to start dnsmasq: {}", e.message())};
  }
  live().dnsmasq[n.name] = std::move(r);
  // Lets a caller use the bridge's DNS once apply() returns. The map's mutex is still held, so
  // another apply() can wait up to ten seconds here.
  wait_ready(gateway(n).first);
  refresh_firewall(st);
}

// The daemon entry goes before the bridge it serves. The refresh copies st.networks as it stands,
// so the network's rules disappear only if it has already left that map, and n must still be valid
// then.
void remove(State& st, const Network& n) {
  {
    std::lock_guard lk(live().mu);
    live().dnsmasq.erase(n.name);
  }
  guest::net::Host::shared().remove_bridge(n.name);
  std::error_code ec;
  fs::remove_all(dir(st, n), ec);
  refresh_firewall(st);
}

void start_all(State& st) {
  for (const auto& [key, n] : st.networks) {
    try {
      apply(st, n);
    } catch (const HttpError& e) {
      std::fprintf(stderr, "incusd-sim: network %s: %s\n", n.name.c_str(), e.message.c_str());
    }
  }
}

// Each key has a file of its own, so an entry can be replaced or removed without touching the
// others. A line reads "MAC,IPv4,name", or "MAC,name" when no address is fixed and dnsmasq picks
// one.
void set_host_entry(const State& st, const Network& n, const std::string& key, const std::string& hwaddr,
                    const std::string& ipv4, const std::string& name) {
  fs::path d = dir(st, n) / "dnsmasq.hosts";
  std::error_code ec;
  // An error is passed over here because write_file() throws if the directory is not there.
  fs::create_directories(d, ec);
  std::string line = ipv4.empty() ? fmt::format("{},{}\n", hwaddr, name) : fmt::format("{},{},{}\n", hwaddr, ipv4, name);
  write_file(d / key, line, 0644);
}

void remove_host_entry(const State& st, const Network& n, const std::string& key) {
  std::error_code ec;
  // A missing entry is not an error, so removal can be repeated.
  fs::remove(dir(st, n) / "dnsmasq.hosts" / key, ec);
}

// --- ACLs ---

namespace {

const std::set<std::string> kActions = {"allow", "allow-stateless", "drop", "reject"};

// Accepts items such as "80" and "8000-8100"; "80-" fails because its second half is empty. The
// limit of five digits is tested before stoi, which keeps the conversion within int.
bool is_port_list(const std::string& s) {
  for (const auto& item : names(s)) {
    auto dash = item.find('-');
    std::string a = item.substr(0, dash), b = dash == std::string::npos ? a : item.substr(dash + 1);
    for (const std::string* p : {&a, &b}) {
      if (p->empty() || p->size() > 5 || p->find_first_not_of("0123456789") != std::string::npos ||
          std::stoi(*p) > 65535) {
        return false;
      }
    }
  }
  return true;
}

// One source or destination entry: an address, a CIDR, a range, an ACL
// name or @internal/@external.
bool is_address_entry(const std::string& e) {
  in_addr a{};
  in6_addr a6{};
  auto dash = e.find('-');
  // An ACL name may contain a dash too: "web-1" is split, neither half parses, and the false
  // result lets the caller look it up as a name.
  if (dash != std::string::npos) {
    return (parse_v4(e.substr(0, dash), a) && parse_v4(e.substr(dash + 1), a)) ||
           (::inet_pton(AF_INET6, e.substr(0, dash).c_str(), &a6) == 1 &&
            ::inet_pton(AF_INET6, e.substr(dash + 1).c_str(), &a6) == 1);
  }
  std::string host = e.substr(0, e.find('/'));
  return parse_v4(host, a) || ::inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

}  // namespace

// Throws at the first bad rule, naming the direction and the rule's position counted from 1. Null
// stands for no rules and passes.
void check_rules(const State& st, const std::string& project, const Json& rules, const char* direction) {
  if (rules.is_null()) return;
  if (!rules.is_array()) throw HttpError{400, fmt::format("Invalid {} rules", direction)};
  // ACLs are looked up in the project that holds the networks, which can differ from the one asked
  // for.
  const std::string np = const_cast<State&>(st).network_project(project);
  int index = 0;
  for (const Json& r : rules) {
    ++index;
    auto bad = [&](const std::string& why) {
      return HttpError{400, fmt::format("Invalid {} rule {}: {}", direction, index, why)};
    };
    if (!r.is_object()) throw bad("Rule must be an object");
    // Runs before the fields are read: the reads below take strings by default and would throw a
    // JSON type error on a number.
    for (auto it = r.begin(); it != r.end(); ++it) {
      static const std::set<std::string> fields = {"action", "source", "destination", "protocol", "source_port",
                                                   "destination_port", "icmp_type", "icmp_code", "description",
                                                   "state"};
      if (!fields.contains(it.key())) throw bad(fmt::format("Unknown field {}", quote(it.key())));
      if (!it.value().is_string()) throw bad(fmt::format("Field {} must be a string", quote(it.key())));
    }
    std::string action = r.value("action", "");
    // A missing action reads as an empty string and is refused here; a missing state is refused
    // the same way.
    if (!kActions.contains(action)) throw bad(fmt::format("Invalid action {}", quote(action)));
    std::string state = r.value("state", "");
    if (state != "enabled" && state != "disabled" && state != "logged") {
      throw bad(fmt::format("Invalid state {}", quote(state)));
    }
    std::string proto = r.value("protocol", "");
    if (!proto.empty() && proto != "tcp" && proto != "udp" && proto != "icmp4" && proto != "icmp6") {
      throw bad(fmt::format("Invalid protocol {}", quote(proto)));
    }
    for (const char* f : {"source_port", "destination_port"}) {
      std::string v = r.value(f, "");
      if (v.empty()) continue;
      if (proto != "tcp" && proto != "udp") throw bad(fmt::format("Port fields require protocol tcp or udp"));
      if (!is_port_list(v)) throw bad(fmt::format("Invalid {} {}", f, quote(v)));
    }
    for (const char* f : {"icmp_type", "icmp_code"}) {
      std::string v = r.value(f, "");
      if (v.empty()) continue;
      if (proto != "icmp4" && proto != "icmp6") throw bad("ICMP fields require protocol icmp4 or icmp6");
      if (v.find_first_not_of("0123456789") != std::string::npos || v.size() > 3) {
        throw bad(fmt::format("Invalid {} {}", f, quote(v)));
      }
    }
    for (const char* f : {"source", "destination"}) {
      for (const auto& e : names(r.value(f, ""))) {
        // Keywords and literal addresses are settled first, so only what remains has to be an
        // existing ACL.
        if (e == "@internal" || e == "@external" || is_address_entry(e)) continue;
        if (!st.acls.contains({np, e})) throw bad(fmt::format("Invalid {} {}: Network ACL not found", f, quote(e)));
      }
    }
  }
}

namespace {

// One running NIC with the ACLs that govern it. network points into the snapshot's map, so a view
// must not outlive the hold on the snapshot's mutex.
struct NicView {
  runtime::RunningNic nic;
  const Network* network = nullptr;
  std::vector<std::string> acls;
  Json cfg;  // where the defaults come from (the NIC, else the network)
  // Chooses the fallback in default_action(): drop for ACLs set on the NIC, reject for those of
  // the network.
  bool nic_level = false;
};

// A source or destination of a rule as nft matches: one clause per family
// ("ip saddr { ... }"), or nothing at all when the rule cannot match.
struct AddrMatch {
  // An empty list leaves any true and adds no clause. Entries that yield no address set never,
  // which must not be mistaken for "no clause", as that would match everything.
  std::vector<std::string> v4, v6;
  bool any = true;
  bool never = false;
};

AddrMatch addresses(const std::string& list, const std::vector<NicView>& views, const Network* net) {
  AddrMatch m;
  for (const auto& e : names(list)) {
    m.any = false;
    if (e == "@internal" || e == "@external") {
      std::string cidr = net ? bridge_cidr(*net) : std::string();
      // Without an IPv4 subnet the keyword adds nothing; if no other entry does, the match becomes
      // never.
      if (cidr.empty()) continue;
      in_addr a{};
      auto slash = cidr.find('/');
      parse_v4(cidr.substr(0, slash), a);
      int prefix = std::atoi(cidr.c_str() + slash + 1);
      std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t(0) << (32 - prefix);
      std::string subnet = fmt::format("{}/{}", v4_text(ntohl(a.s_addr) & mask), prefix);
      if (e == "@internal") {
        m.v4.push_back(subnet);
      } else {
        // Everything but the subnet: the two ranges around it.
        std::uint32_t lo = ntohl(a.s_addr) & mask, hi = lo | ~mask;
        if (lo > 0) m.v4.push_back(fmt::format("0.0.0.0-{}", v4_text(lo - 1)));
        if (hi < 0xffffffffu) m.v4.push_back(fmt::format("{}-255.255.255.255", v4_text(hi + 1)));
      }
      continue;
    }
    // Only IPv6 text holds a colon, which sorts single addresses, CIDRs and ranges alike.
    if (is_address_entry(e)) {
      (e.find(':') != std::string::npos ? m.v6 : m.v4).push_back(e);
      continue;
    }
    // An ACL name: the addresses of the NICs it applies to.
    for (const auto& v : views) {
      for (const auto& a : v.acls) {
        // Uses the addresses known now, so the ruleset has to be rebuilt when a NIC with this ACL
        // comes, goes or changes its address.
        if (a == e && !v.nic.iface.address.empty()) m.v4.push_back(v.nic.iface.address);
      }
    }
  }
  if (!m.any && m.v4.empty() && m.v6.empty()) m.never = true;
  return m;
}

// Gives nft's set syntax: "80" and "443" become "{ 80, 443 }".
std::string set_of(const std::vector<std::string>& items) {
  std::string s;
  for (const auto& i : items) s += (s.empty() ? "" : ", ") + i;
  return "{ " + s + " }";
}

// "return" goes back to the base chain, where a later jump to the receiver's ingress chain can
// still refuse the packet; "accept" would end that chain.
std::string verdict(const std::string& action, bool egress) {
  if (action == "drop") return "drop";
  if (action == "reject") return "reject";
  // Egress allows go on to the ingress rules of the destination.
  return egress ? "return" : "accept";
}

// The nft rules of one ACL rule (none when it cannot match).
std::vector<std::string> compile(const Json& r, bool egress, const std::vector<NicView>& views, const Network* net) {
  std::vector<std::string> out;
  if (r.value("state", "enabled") == "disabled") return out;
  AddrMatch src = addresses(r.value("source", ""), views, net);
  AddrMatch dst = addresses(r.value("destination", ""), views, net);
  // A side that can match nothing drops the whole rule. Leaving out its clause instead would widen
  // the rule to any address.
  if (src.never || dst.never) return out;
  std::string proto = r.value("protocol", "");
  std::string l4;
  if (proto == "tcp" || proto == "udp") {
    l4 = "meta l4proto " + proto;
    std::string sp = r.value("source_port", ""), dp = r.value("destination_port", "");
    if (!sp.empty()) l4 += fmt::format(" {} sport {}", proto, set_of(names(sp)));
    if (!dp.empty()) l4 += fmt::format(" {} dport {}", proto, set_of(names(dp)));
  } else if (proto == "icmp4" || proto == "icmp6") {
    // nft names these differently in two places: header matches use icmp and icmpv6, while meta
    // l4proto takes icmp and ipv6-icmp.
    std::string kw = proto == "icmp4" ? "icmp" : "icmpv6";
    l4 = "meta l4proto " + std::string(proto == "icmp4" ? "icmp" : "ipv6-icmp");
    std::string t = r.value("icmp_type", ""), c = r.value("icmp_code", "");
    if (!t.empty()) l4 += fmt::format(" {} type {}", kw, t);
    if (!c.empty()) l4 += fmt::format(" {} code {}", kw, c);
  }
  std::string v = verdict(r.value("action", ""), egress);
  // A rule gives up to two lines, one per family, since an address clause belongs to one family.
  for (const char* family : {"ip", "ip6"}) {
    bool v6 = std::string(family) == "ip6";
    if (proto == "icmp4" && v6) continue;
    if (proto == "icmp6" && !v6) continue;
    const auto& s = v6 ? src.v6 : src.v4;
    const auto& d = v6 ? dst.v6 : dst.v4;
    if ((!src.any && s.empty()) || (!dst.any && d.empty())) continue;
    std::string m = fmt::format("meta nfproto {}", v6 ? "ipv6" : "ipv4");
    if (!s.empty()) m += fmt::format(" {} saddr {}", family, set_of(s));
    if (!d.empty()) m += fmt::format(" {} daddr {}", family, set_of(d));
    if (!l4.empty()) m += " " + l4;
    out.push_back(m + " " + v);
  }
  return out;
}

std::string default_action(const NicView& v, bool egress) {
  std::string key = fmt::format("security.acls.default.{}.action", egress ? "egress" : "ingress");
  std::string a = v.cfg.value(key, std::string());
  if (a.empty()) a = v.nic_level ? "drop" : "reject";
  return a;
}

}  // namespace

namespace {

// A copy of what the rules need from State. networks and acls are keyed by project and name, and
// mu also serialises the rebuilds.
struct Snapshot {
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, Network> networks;
  std::map<std::pair<std::string, std::string>, NetworkAcl> acls;
  std::map<std::string, std::string> network_project;  // project -> the project holding its networks
  // False until a refresh with a State has filled the copy; the refresh without one does nothing
  // before that.
  bool taken = false;
};
Snapshot& snapshot() {
  static Snapshot s;
  return s;
}

// Needs sn.mu held, since the views keep pointers into sn.networks.
void rebuild(Snapshot& sn) {
  auto net_project = [&](const std::string& p) {
    auto it = sn.network_project.find(p);
    return it == sn.network_project.end() ? std::string("default") : it->second;
  };
  int ns = guest::net::Host::shared().netns();
  if (ns < 0) return;
  std::vector<NicView> views;
  for (auto& nic : runtime::running_nics()) {
    NicView v;
    v.nic = nic;
    std::string np = net_project(nic.project);
    auto net = sn.networks.find({np, nic.props.value("network", "")});
    v.network = net == sn.networks.end() ? nullptr : &net->second;
    std::string own = nic.props.value("security.acls", "");
    // ACLs on the NIC replace those of its network instead of adding to them, and the default
    // actions then come from the NIC as well.
    if (!own.empty()) {
      v.acls = names(own);
      v.cfg = nic.props;
      v.nic_level = true;
    } else if (v.network) {
      v.acls = names(v.network->config.value("security.acls", ""));
      v.cfg = v.network->config;
    }
    views.push_back(std::move(v));
  }
  // Forwarded traffic passes its sender's egress chain before its
  // receiver's ingress chain: an ingress accept must not skip an egress
  // check of a NIC listed later.
  std::string chains, fwd, fwd_in, in, outp;
  // Rules are laid out by action across all ACLs of a NIC. The first match decides in nft, so a
  // drop wins over an allow whatever the order of the ACLs or their rules.
  static const std::string order[4] = {"drop", "reject", "allow", "allow-stateless"};
  for (const auto& [key, n] : sn.networks) {
    // Cuts the bridge off from other interfaces in both directions. These lines enter the forward
    // chain before the NIC jumps, so no ACL can accept the traffic first.
    if (n.config.value("ipv4.routing", "true") == "false") {
      fwd += fmt::format("    iifname {} oifname != {} drop\n    oifname {} iifname != {} drop\n", quote(n.name),
                         quote(n.name), quote(n.name), quote(n.name));
    }
    // DHCP and DNS to the bridge always pass.
    in += fmt::format("    iifname {} udp dport {{ 53, 67 }} accept\n    iifname {} tcp dport 53 accept\n",
                      quote(n.name), quote(n.name));
  }
  for (std::size_t i = 0; i < views.size(); ++i) {
    const NicView& v = views[i];
    // The index i names the chains and the jumps to them, so both must come from the same pass;
    // skipped NICs merely leave gaps in the numbers.
    if (v.acls.empty() || !v.network) continue;
    std::string np = net_project(v.nic.project);
    for (bool egress : {true, false}) {
      // Comes first so that replies on a connection already let through are not caught by the
      // rules or the default below.
      std::string body = "    ct state established,related accept\n";
      for (const auto& action : order) {
        for (const auto& name : v.acls) {
          auto it = sn.acls.find({np, name});
          // An ACL that is not in the snapshot adds no rules, but the default action still applies
          // to the NIC.
          if (it == sn.acls.end()) continue;
          for (const Json& r : egress ? it->second.egress : it->second.ingress) {
            if (r.value("action", "") != action) continue;
            for (const auto& line : compile(r, egress, views, v.network)) body += "    " + line + "\n";
          }
        }
      }
      // Closes the chain with a verdict, so a packet that no rule matched is still decided here.
      body += "    " + verdict(default_action(v, egress), egress) + "\n";
      chains += fmt::format("  chain {}{} {{\n{}  }}\n", egress ? "egress" : "ingress", i, body);
    }
    const std::string br = quote(v.network->name);
    // The sender is told by bridge and MAC address, which works even for a NIC with no known IPv4
    // address.
    fwd += fmt::format("    iifname {} ether saddr {} jump egress{}\n", br, v.nic.iface.hwaddr, i);
    in += fmt::format("    iifname {} ether saddr {} jump egress{}\n", br, v.nic.iface.hwaddr, i);
    // The ingress jumps match on the destination address, so a NIC without one gets none.
    if (!v.nic.iface.address.empty()) {
      fwd_in += fmt::format("    oifname {} ip daddr {} jump ingress{}\n", br, v.nic.iface.address, i);
      outp += fmt::format("    oifname {} ip daddr {} jump ingress{}\n", br, v.nic.iface.address, i);
    }
  }
  // Declaring the table first keeps the delete from failing when it does not exist yet. nft
  // applies the input as one transaction, so there is no moment without rules.
  std::string text = fmt::format("table inet {0}\ndelete table inet {0}\ntable inet {0} {{\n{1}", kTable, chains);
  text += "  chain forward_acl {\n    type filter hook forward priority 0; policy accept;\n" + fwd + fwd_in + "  }\n";
  text += "  chain input_acl {\n    type filter hook input priority 0; policy accept;\n" + in + "  }\n";
  text += "  chain output_acl {\n    type filter hook output priority 0; policy accept;\n" + outp + "  }\n}\n";
  // NAT proxies: the listen address goes to the instance, the client's
  // address kept (no masquerade).
  std::string dnat;
  // The same lines serve prerouting, for traffic arriving from elsewhere, and output, for
  // connections made in the namespace itself. Both run at priority -100, ahead of the filter
  // chains at 0, so ACLs see the instance's address and not the listen address.
  for (const auto& n : runtime::running_nats()) {
    dnat += fmt::format("    ip daddr {} {} dport {} dnat to {}:{}\n", n.listen_host, n.protocol, n.listen_port,
                        n.to_host, n.to_port);
  }
  text += fmt::format("table ip {0}_nat\ndelete table ip {0}_nat\ntable ip {0}_nat {{\n", kTable);
  text += "  chain prerouting {\n    type nat hook prerouting priority -100; policy accept;\n" + dnat + "  }\n";
  text += "  chain output {\n    type nat hook output priority -100; policy accept;\n" + dnat + "  }\n}\n";
  guest::net::RunResult r = guest::net::run_in(ns, {"/usr/sbin/nft", "-f", "-"}, text);
  // A refused ruleset changes nothing, so the previous one stays in force. The failure is only
  // printed, with the text that caused it, and callers are not told.
  if (r.status != 0) {
    std::fprintf(stderr, "incusd-sim: nft refused the ruleset: %s\n%s", r.output.c_str(), text.c_str());
  }
}

}  // namespace

// Reads st without locking it, so the caller has to hold the state lock, as main does around
// start_all().
void refresh_firewall(State& st) {
  Snapshot& sn = snapshot();
  std::lock_guard lk(sn.mu);
  sn.networks = st.networks;
  sn.acls = st.acls;
  // Emptied first so that deleted projects do not linger; the two maps above are replaced whole.
  sn.network_project.clear();
  for (const auto& [name, p] : st.projects) sn.network_project[name] = st.network_project(name);
  sn.taken = true;
  rebuild(sn);
}

// For changes to running NICs and NAT proxies, which rebuild() reads afresh. Networks and ACLs
// stay as the last refresh with a State saw them.
void refresh_firewall() {
  Snapshot& sn = snapshot();
  std::lock_guard lk(sn.mu);
  if (sn.taken) rebuild(sn);
}

// Returns nft's listing of the namespace's whole ruleset, or an empty string when there is no
// namespace.
std::string ruleset() {
  int ns = guest::net::Host::shared().netns();
  if (ns < 0) return {};
  return guest::net::run_in(ns, {"/usr/sbin/nft", "list", "ruleset"}).output;
}

}  // namespace incusd_sim::netlive
