/*
 * Reads replicas and their guest state from the instance API with a streaming parse, picks a
 * replica's address, and derives one replica's spec from its service's. The parse keeps a stack of
 * frames for the open containers and one slot for the awaited value: a key sets the slot, the
 * value fills its field and clears it. Entries of the wanted stack become `Inst` records, while a
 * single record or state document stays in the item for `nics()` or `state()`. Nics and state from
 * a listing can be handed to `instance_state`, which then requests only what it was not given.
 */
#include "kyv_core/stack/controller/instances.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <limits>

#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/ports.h"
#include "kyv_core/stack/secrets.h"

namespace kyv_core::stack::controller::instances {

namespace {

// Anything but digits after an optional plus reads as slot 0, as does a missing label: "+7" gives
// 7, while "-1" and "4294967296" give 0.
std::uint32_t read_slot(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so `v` cannot wrap: it is at most 4294967295 before a step, and
    // ten times that plus 9 fits in 64 bits.
    if (v > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(v);
}

}  // namespace

// The filter narrows the answer on the server, and `finish_item` compares the labels again, so an
// entry that slips through the filter is still dropped.
std::vector<Inst> list_instances(const kyv_core::client::Client& client, std::string_view stack,
                                 const std::optional<std::string>& service, bool with_state) {
  std::string filter = fmt::format("config.user.{} eq {}", "kyv.stack", stack);
  if (service) filter += fmt::format(" and config.user.{} eq {}", "kyv.service", *service);
  // A pass lists every pass: only the few members a worker reads are taken
  // from the answer as it is read.
  RecordEvents listing(RecordEvents::Root::Listing, stack, &service, with_state);
  // Recursion 2 puts each instance's state into the answer; with 1 it is left out and
  // `instance_state` has to request it.
  client.get_events(fmt::format("/1.0/instances?recursion={}&filter=", with_state ? 2 : 1) +
                        kyv_core::client::encode_query(filter),
                    listing);
  return listing.replicas();
}

namespace {

// The labels the listing reads, in this order.
constexpr std::string_view kListedLabels[] = {"user.kyv.stack", "user.kyv.service", "user.kyv.slot", "user.kyv.rev",
                                        "user.kyv.secrets"};

// `key` is the device's name in the device map and `name` the interface name inside it. `object`
// stays false when the device's value is not a JSON object, and `nics()` then skips it.
struct ListedDevice {
  std::string key;
  bool object = false;
  std::optional<std::string> type, network, name;
};

struct ListedIface {
  std::string name;
  bool object = false;
  std::optional<std::vector<std::string>> addresses;  // when an array
};

struct ListedState {
  std::int64_t pid = 0;
  std::optional<std::vector<ListedIface>> network;  // when an object
};

// Sorted by name as a tree keeps its members, a repeated one by its last.
template <class T, class Key>
void keep_last_by_name(std::vector<T>& v, Key key) {
  // The stable sort leaves repeats in reading order, so the last of an equal run is the last one
  // read: b1, a, b2 becomes a, b2.
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
  std::size_t kept = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i + 1 < v.size() && key(v[i + 1]) == key(v[i])) continue;
    // An element already in place is not moved onto itself, which could empty its strings.
    if (kept != i) v[kept] = std::move(v[i]);
    ++kept;
  }
  v.resize(kept);
}

}  // namespace

// What has been read of one instance so far. `labels` follows the order of `kListedLabels` and
// `finish_item` picks them by index, so the two must change together. `scope` and `address` wait
// here until their entry closes, because the two keys may come in either order.
struct RecordEvents::Item {
  std::string name;
  std::string status;
  std::optional<std::string> labels[std::size(kListedLabels)];
  std::optional<std::vector<ListedDevice>> devices;  // when an object
  std::optional<ListedState> state;                  // when an object
  std::optional<std::string> scope, address;  // of the address entry being read
};

// A label whose value is a container, built whole to be written as text.
struct RecordEvents::Capture {
  // Must be declared before `dom`, which keeps a reference to it and builds the value in it.
  nlohmann::json root;
  nlohmann::detail::json_sax_dom_parser<nlohmann::json> dom{root, false};
  // Containers of the captured value still open, the outermost included; the capture ends when
  // this returns to 0.
  std::size_t depth = 0;
};

// `service` is kept as a pointer, so it must outlive the reader, and a listing needs it non-null
// because `finish_item` dereferences it. An empty optional behind it accepts every service.
RecordEvents::RecordEvents(Root root, std::string_view stack, const std::optional<std::string>* service,
                           bool with_state)
    : root_(root), stack_(stack), service_(service), with_state_(with_state || root == Root::State) {
  frames_.reserve(16);
}

// Defined here because `Item` and `Capture` are complete types only in this source, and deleting
// them needs that.
RecordEvents::~RecordEvents() = default;

// Forgets all that was read but keeps the root, stack and service, so a document can be read again
// from its start without doubling entries.
void RecordEvents::restart() {
  frames_.clear();
  slot_ = Slot::None;
  item_.reset();
  capture_.reset();
  out_.clear();
}

// Moves the result out, so it is to be called once, after the whole document was read. The name
// breaks ties between replicas that share a slot.
std::vector<Inst> RecordEvents::replicas() {
  std::stable_sort(out_.begin(), out_.end(),
                   [](const Inst& a, const Inst& b) { return a.slot != b.slot ? a.slot < b.slot : a.name < b.name; });
  return std::move(out_);
}

std::vector<Nic> RecordEvents::nics() const {
  std::vector<Nic> out;
  if (!item_ || !item_->devices) return out;
  for (const auto& d : *item_->devices) {
    // An absent type is an empty optional, which compares unequal to "nic", so such a device is
    // skipped too.
    if (!d.object || d.type != "nic" || !d.network || d.network->empty()) continue;
    // A device that names no interface goes by its key: key "eth0" without a name gives "eth0".
    std::string ifname = d.name && !d.name->empty() ? *d.name : d.key;
    out.push_back(Nic{std::move(ifname), *d.network});
  }
  return out;
}

GuestState RecordEvents::state() const {
  GuestState out;
  if (!item_ || !item_->state) return out;
  out.pid = item_->state->pid;
  if (!item_->state->network) return out;
  for (const auto& f : *item_->state->network) {
    // `addresses` holds just the global ones, so an interface with only link-local addresses is
    // dropped here as well.
    if (f.name == "lo" || !f.object || !f.addresses || f.addresses->empty()) continue;
    out.network.push_back(GuestIface{f.name, *f.addresses});
  }
  return out;
}

void RecordEvents::finish_item() {
  Item& it = *item_;
  // An entry without the stack label holds an empty optional and cannot match, not even an empty
  // stack name.
  if (it.labels[0] != stack_) return;
  const std::string service = it.labels[1].value_or("");
  if (*service_ && service != **service_) return;
  Inst i;
  // The moves leave the item partly emptied, which is fine because `open` resets it before the
  // next entry.
  i.name = std::move(it.name);
  i.slot = read_slot(it.labels[2].value_or(""));
  i.rev = it.labels[3].value_or("");
  i.status = std::move(it.status);
  i.versions = secrets::parse_versions_label(it.labels[4]);
  // Set only when a device object was read. An empty object still gives a list, though an empty
  // one, and that spares `instance_state` the request for the record.
  if (it.devices) i.nics = nics();
  if (with_state_ && it.state) i.state = state();
  out_.push_back(std::move(i));
}

// Takes the values that are not strings. A label keeps their JSON text, so 3 becomes "3" and null
// becomes "null"; a pid takes integers only; for other slots the value is dropped and the field
// stays as `key` cleared it.
bool RecordEvents::scalar(const nlohmann::json& v) {
  if (slot_ == Slot::Label) {
    item_->labels[label_] = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else if (slot_ == Slot::Pid && v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    // A larger number would turn negative in the signed pid, so it is ignored and the pid stays 0.
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      item_->state->pid = static_cast<std::int64_t>(u);
    }
  } else if (slot_ == Slot::Pid && v.is_number_integer()) {
    item_->state->pid = v.get<std::int64_t>();
  }
  slot_ = Slot::None;
  return true;
}

// While a label's container is being captured, this and the other value events go to the document
// builder and leave the slot alone.
bool RecordEvents::null() { return capture_ ? capture_->dom.null() : scalar(nlohmann::json()); }
bool RecordEvents::boolean(bool v) { return capture_ ? capture_->dom.boolean(v) : scalar(nlohmann::json(v)); }
bool RecordEvents::number_integer(number_integer_t v) {
  return capture_ ? capture_->dom.number_integer(v) : scalar(nlohmann::json(v));
}
bool RecordEvents::number_unsigned(number_unsigned_t v) {
  return capture_ ? capture_->dom.number_unsigned(v) : scalar(nlohmann::json(v));
}
bool RecordEvents::number_float(number_float_t v, const string_t& s) {
  return capture_ ? capture_->dom.number_float(v, s) : scalar(nlohmann::json(v));
}

bool RecordEvents::string(string_t& v) {
  if (capture_) return capture_->dom.string(v);
  switch (slot_) {
    case Slot::Name: item_->name = std::move(v); break;
    case Slot::Status: item_->status = std::move(v); break;
    case Slot::Label: item_->labels[label_] = std::move(v); break;
    // The device exists here: this slot is set only inside a device object, and the device's key
    // has already appended its entry.
    case Slot::Type: item_->devices->back().type = std::move(v); break;
    case Slot::Network: item_->devices->back().network = std::move(v); break;
    case Slot::IfName: item_->devices->back().name = std::move(v); break;
    case Slot::Scope: item_->scope = std::move(v); break;
    case Slot::Address: item_->address = std::move(v); break;
    default: break;
  }
  slot_ = Slot::None;
  return true;
}

bool RecordEvents::start_object(std::size_t n) { return open(false, n); }
bool RecordEvents::start_array(std::size_t n) { return open(true, n); }
bool RecordEvents::end_object() { return close(false); }
bool RecordEvents::end_array() { return close(true); }

// Pushes a frame for each container outside a capture, unwanted ones as `Skip`, so that `close`
// pops the matching one. Whatever is nested in a `Skip` becomes `Skip` too. A container of the
// wrong kind, such as an array where the devices object belongs, is passed over the same way.
bool RecordEvents::open(bool array, std::size_t n) {
  if (capture_) {
    ++capture_->depth;
    return array ? capture_->dom.start_array(n) : capture_->dom.start_object(n);
  }
  At next = At::Skip;
  if (frames_.empty()) {
    if (root_ == Root::Listing) {
      if (array) next = At::List;
    } else if (!array) {
      item_ = std::make_unique<Item>();
      next = root_ == Root::Record ? At::Item : At::State;
      // This document is the state itself with no instance around it, so the state must exist
      // before its first key arrives.
      if (next == At::State) item_->state.emplace();
    }
  } else {
    switch (frames_.back()) {
      case At::List:
        if (array) break;
        // Reuses the allocation, but every field has to be reset, or an entry lacking a key would
        // inherit the previous entry's value.
        if (item_) {
          *item_ = Item{};
        } else {
          item_ = std::make_unique<Item>();
        }
        next = At::Item;
        break;
      case At::Item:
        if (array) break;
        if (slot_ == Slot::Config) next = At::Config;
        // Created only once an object opens, so null or an array leaves the optional empty.
        if (slot_ == Slot::Devices) item_->devices.emplace(), next = At::Devices;
        if (slot_ == Slot::State) item_->state.emplace(), next = At::State;
        break;
      case At::Config:
        if (slot_ != Slot::Label) break;
        // A label written as a container reads as its JSON text.
        capture_ = std::make_unique<Capture>();
        // Counts the container being opened. It gets no frame of its own, and `label_` stays as it
        // is because `close` stores the finished text under it.
        capture_->depth = 1;
        slot_ = Slot::None;
        return array ? capture_->dom.start_array(n) : capture_->dom.start_object(n);
      case At::Devices:
        if (!array && slot_ == Slot::Entry) item_->devices->back().object = true, next = At::Device;
        break;
      case At::State:
        if (!array && slot_ == Slot::Interfaces) item_->state->network.emplace(), next = At::Network;
        break;
      case At::Network:
        if (!array && slot_ == Slot::Entry) item_->state->network->back().object = true, next = At::Iface;
        break;
      case At::Iface:
        if (array && slot_ == Slot::Addresses) item_->state->network->back().addresses.emplace(), next = At::Addresses;
        break;
      case At::Addresses:
        // Cleared for each entry, or one without a scope would pass with the scope of the entry
        // before it.
        if (!array) item_->scope.reset(), item_->address.reset(), next = At::Address;
        break;
      default:
        break;
    }
  }
  slot_ = Slot::None;
  frames_.push_back(next);
  return true;
}

bool RecordEvents::close(bool array) {
  if (capture_) {
    const bool ok = array ? capture_->dom.end_array() : capture_->dom.end_object();
    if (--capture_->depth == 0) {
      // The builder has taken the closing event by now, so the value is complete: an object with a
      // set to 1 is stored as {"a":1}. Invalid UTF-8 is replaced instead of making the dump throw.
      item_->labels[label_] = capture_->root.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      capture_.reset();
    }
    return ok;
  }
  const At done = frames_.back();
  frames_.pop_back();
  switch (done) {
    case At::Item:
      // For a single record the item is left in place, since `nics()` reads it after the parse.
      if (root_ == Root::Listing) finish_item();
      break;
    case At::Devices:
      // Has to wait for the closing of the map: until then the entry being read is reached as the
      // last element, which sorting would change.
      keep_last_by_name(*item_->devices, [](const ListedDevice& d) -> const std::string& { return d.key; });
      break;
    case At::Network:
      keep_last_by_name(*item_->state->network, [](const ListedIface& f) -> const std::string& { return f.name; });
      break;
    case At::Address:
      // Judged only now that both keys have been seen; entries of link or local scope are dropped.
      if (item_->scope == "global" && item_->address) {
        item_->state->network->back().addresses->push_back(std::move(*item_->address));
      }
      break;
    default:
      break;
  }
  slot_ = Slot::None;
  return true;
}

bool RecordEvents::key(string_t& k) {
  // Below, a wanted key clears its field before the value arrives, so the last of a repeated key
  // counts even if its value is unusable: a name "a" followed by a name 5 ends up empty.
  if (capture_) return capture_->dom.key(k);
  slot_ = Slot::None;
  if (frames_.empty()) return true;
  switch (frames_.back()) {
    case At::Item:
      if (k == "name") {
        item_->name.clear();
        slot_ = Slot::Name;
      } else if (k == "status") {
        item_->status.clear();
        slot_ = Slot::Status;
      } else if (k == "config") {
        for (auto& l : item_->labels) l.reset();
        slot_ = Slot::Config;
      } else if (k == "expanded_devices") {
        // The expanded map also holds the devices an instance gets from its profiles.
        item_->devices.reset();
        slot_ = Slot::Devices;
      } else if (k == "state" && with_state_) {
        item_->state.reset();
        slot_ = Slot::State;
      }
      break;
    case At::Config:
      for (std::size_t i = 0; i < std::size(kListedLabels); ++i) {
        if (k != kListedLabels[i]) continue;
        item_->labels[i].reset();
        label_ = i;
        slot_ = Slot::Label;
      }
      break;
    case At::Devices:
      // A repeated key is appended again here and sorted out when the map closes.
      item_->devices->push_back(ListedDevice{std::move(k), false, {}, {}, {}});
      slot_ = Slot::Entry;
      break;
    case At::Device: {
      auto& d = item_->devices->back();
      if (k == "type") d.type.reset(), slot_ = Slot::Type;
      if (k == "network") d.network.reset(), slot_ = Slot::Network;
      if (k == "name") d.name.reset(), slot_ = Slot::IfName;
      break;
    }
    case At::State:
      if (k == "pid") item_->state->pid = 0, slot_ = Slot::Pid;
      if (k == "network") item_->state->network.reset(), slot_ = Slot::Interfaces;
      break;
    case At::Network:
      item_->state->network->push_back(ListedIface{std::move(k), false, {}});
      slot_ = Slot::Entry;
      break;
    case At::Iface:
      if (k == "addresses") item_->state->network->back().addresses.reset(), slot_ = Slot::Addresses;
      break;
    case At::Address:
      if (k == "scope") item_->scope.reset(), slot_ = Slot::Scope;
      if (k == "address") item_->address.reset(), slot_ = Slot::Address;
      break;
    default:
      break;
  }
  return true;
}

namespace {

// Bytes are in network order, and IPv4 fills only the first four, so a prefix can be compared from
// the first byte on for both families.
struct Ip {
  int family = 0;
  unsigned char bytes[16] = {};
};

std::optional<Ip> read_ip(std::string_view text) {
  std::string t(text);
  Ip ip;
  if (inet_pton(AF_INET, t.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, t.c_str(), ip.bytes) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

std::optional<std::string> text_of(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

bool in_subnet(std::string_view address, std::string_view cidr) {
  auto slash = cidr.find('/');
  if (slash == std::string_view::npos) return false;
  auto net = read_ip(cidr.substr(0, slash));
  auto ip = read_ip(address);
  if (!net || !ip || net->family != ip->family) return false;
  auto len_text = cidr.substr(slash + 1);
  // Three digits suffice for 128 and keep `len` at 999 or less, so the sum below cannot overflow.
  if (len_text.empty() || len_text.size() > 3) return false;
  unsigned len = 0;
  for (char c : len_text) {
    if (c < '0' || c > '9') return false;
    len = len * 10 + static_cast<unsigned>(c - '0');
  }
  unsigned max = net->family == AF_INET ? 32 : 128;
  if (len > max) return false;
  // Bits count from the top of the first byte: bit 10 is byte 1 with mask 0x20. A length of 0 runs
  // no step and matches every address of the family.
  for (unsigned bit = 0; bit < len; ++bit) {
    unsigned char m = static_cast<unsigned char>(0x80u >> (bit % 8));
    if ((net->bytes[bit / 8] & m) != (ip->bytes[bit / 8] & m)) return false;
  }
  return true;
}

// Reads nics and state afresh, and its subnet map lasts for this call only, so each network is
// requested again next time.
InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name) {
  Subnets subnets;
  return instance_state(client, name, std::nullopt, nullptr, subnets);
}

InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name,
                             const std::optional<std::vector<Nic>>& nics, Subnets& subnets) {
  return instance_state(client, name, nics, nullptr, subnets);
}

// Picks the address others can reach the replica at: it must sit on an interface named by one of
// the nics and inside a subnet of that nic's network. Networks are looked up in `subnets` first
// and added to it, so a caller that keeps the map saves those requests.
InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name,
                             const std::optional<std::vector<Nic>>& listed_nics, const GuestState* listed_state,
                             Subnets& subnets) {
  std::string path = "/1.0/instances/" + kyv_core::client::encode_query(name);
  std::vector<Nic> read_nics;
  if (!listed_nics) {
    RecordEvents record(RecordEvents::Root::Record);
    client.get_events(path, record);
    read_nics = record.nics();
  }
  const std::vector<Nic>& nics = listed_nics ? *listed_nics : read_nics;
  // Each nic's interface with the subnets of the network it attaches to
  // (the map's nodes stay put).
  std::vector<std::pair<const std::string*, const std::vector<std::string>*>> allowed;
  allowed.reserve(nics.size());
  for (const auto& nic : nics) {
    auto known = subnets.find(nic.network);
    if (known == subnets.end()) {
      std::vector<std::string> found;
      auto net = client.get_opt("/1.0/networks/" + kyv_core::client::encode_query(nic.network));
      if (net && net->is_object() && net->contains("config") && (*net)["config"].is_object()) {
        for (const char* k : {"ipv4.address", "ipv6.address"}) {
          auto v = text_of((*net)["config"], k);
          // A value without a prefix length, such as "none", describes no subnet.
          if (v && v->find('/') != std::string::npos) found.push_back(*v);
        }
      }
      // An empty result is stored as well, so a network without subnets is not requested again
      // while the caller keeps the map.
      known = subnets.emplace(nic.network, std::move(found)).first;
    }
    allowed.emplace_back(&nic.ifname, &known->second);
  }
  GuestState read;
  if (!listed_state) {
    RecordEvents record(RecordEvents::Root::State);
    client.get_events(path + "/state", record);
    read = record.state();
  }
  const GuestState& state = listed_state ? *listed_state : read;
  InstanceState out;
  out.pid = state.pid;
  std::optional<std::string> v4, v6;
  // The subnets of the nics that name the interface (several may).
  std::vector<const std::vector<std::string>*> cidrs;
  for (const auto& iface : state.network) {
    if (iface.name == "lo") continue;
    cidrs.clear();
    for (const auto& [ifname, of_nic] : allowed) {
      if (*ifname == iface.name) cidrs.push_back(of_nic);
    }
    // Interfaces the guest created itself, such as a bridge of its own, belong to no nic and are
    // passed over.
    if (cidrs.empty()) continue;
    for (const auto& text : iface.addresses) {
      auto ip = read_ip(text);
      if (!ip) continue;
      bool inside = false;
      for (const auto* of_nic : cidrs) {
        for (const auto& cidr : *of_nic) inside = inside || in_subnet(text, cidr);
      }
      if (!inside) continue;
      // The first match of each family wins, in the order of the interfaces and then of their
      // addresses.
      if (ip->family == AF_INET && !v4) v4 = text;
      if (ip->family == AF_INET6 && !v6) v6 = text;
    }
  }
  // IPv4 is preferred wherever it was found; with neither family the address stays empty.
  out.address = v4 ? v4 : v6;
  return out;
}

}  // namespace kyv_core::stack::controller::instances

namespace kyv_core::stack::controller {

std::uint64_t now_ms() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
  // A clock set before 1970 gives 0 rather than wrapping to a huge unsigned number.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace kyv_core::stack::controller

namespace kyv_core::stack::controller {

std::map<std::string, std::uint64_t> live_versions(const StackDef& def, std::string_view service) {
  std::map<std::string, std::uint64_t> out;
  for (const auto& [name, policy_version] : def.live_secrets(service)) out[name] = policy_version.second;
  return out;
}

// Works on a copy, so the service's own spec stays unchanged. Labels are laid down in order of
// precedence: the service's, then those of `deploy`, then the controller's, which overwrite the
// same key in either.
spec::SandboxSpec instance_spec(const StackDef& def, std::string_view service, const spec::SandboxSpec& spec,
                                std::uint32_t slot, std::string_view rev) {
  spec::SandboxSpec out = spec;
  out.image = def.instance_image(service, spec.image);
  out.restart = spec::RestartMode::Always;
  bool udp = false;
  out.ports = ports::instance_ports(spec, &udp);
  out.allow_udp = udp;
  out.domains.clear();
  if (out.deploy) {
    for (const auto& [k, v] : out.deploy->labels) out.labels[k] = v;
  }
  out.allow_kyv_labels = true;
  // The listing finds replicas by these labels, reading them back with "user." in front, so a name
  // changed here must change in `kListedLabels` and the filter too.
  out.labels["kyv.stack"] = def.name;
  out.labels["kyv.service"] = std::string(service);
  out.labels["kyv.slot"] = std::to_string(slot);
  out.labels["kyv.rev"] = std::string(rev);
  auto live = live_versions(def, service);
  // With no live secrets the label is left off rather than written empty.
  if (!live.empty()) out.labels["kyv.secrets"] = secrets::versions_label(live);
  return out;
}

}  // namespace kyv_core::stack::controller
