// A stack's replicas as incusd holds them: found by their kyv.* labels,
// which are the only record of which replica belongs where.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/json_parse.h"
#include "kyv_core/spec/sandbox.h"

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::stack {
struct StackDef;
}

namespace kyv_core::stack::controller {

// A nic of an instance's expanded devices: the interface it names in the
// guest (its "name", else the device's own name) and the network it
// attaches to.
struct Nic {
  std::string ifname;
  std::string network;
  bool operator==(const Nic&) const = default;
};

// One interface of a guest's state: its global-scope address texts in the
// order listed.
struct GuestIface {
  std::string name;
  std::vector<std::string> addresses;
  bool operator==(const GuestIface&) const = default;
};

// What the controller reads of an instance's state record: the init's pid
// (0 when none fits) and the interfaces in name order.
struct GuestState {
  std::int64_t pid = 0;
  std::vector<GuestIface> network;
  bool operator==(const GuestState&) const = default;
};

// One replica as read back.
struct Inst {
  std::string name;
  std::uint32_t slot = 0;
  std::string rev;
  std::string status;
  std::optional<std::map<std::string, std::uint64_t>> versions;
  // The nics of the expanded devices the listing gave; none when not read.
  std::optional<std::vector<Nic>> nics;
  // The state the listing gave; none when not read.
  std::optional<GuestState> state;
  bool operator==(const Inst&) const = default;
};

}  // namespace kyv_core::stack::controller

namespace kyv_core::stack::controller::instances {

// The replicas of the stack (bare name), or of one service, in the
// client's project, sorted by slot then name. incusd's filter is checked
// again here; a bad slot label reads as 0. `with_state` asks for each
// replica's state record in the same answer (recursion 2), which saves a
// read per replica.
std::vector<Inst> list_instances(const kyv_core::client::Client& client, std::string_view stack,
                                 const std::optional<std::string>& service, bool with_state = false);

// incusd's instance records read as events, with no tree: a listing as
// list_instances reads it, one instance's record for its nics, or a state
// record. Only what the controller keeps is taken; a member written twice
// counts once, with its last value, as in a tree.
class RecordEvents final : public json_parse::Events {
 public:
  enum class Root { Listing, Record, State };
  // `stack` and `service` are the listing's; both are left unread otherwise.
  RecordEvents(Root root, std::string_view stack = {}, const std::optional<std::string>* service = nullptr,
               bool with_state = false);
  ~RecordEvents() override;

  // The listing's replicas, sorted by slot then name.
  std::vector<Inst> replicas();
  // The record's nics; none when it lists no expanded devices.
  std::vector<Nic> nics() const;
  // The state record's pid and addresses.
  GuestState state() const;

  void restart() override;
  bool null() override;
  bool boolean(bool v) override;
  bool number_integer(number_integer_t v) override;
  bool number_unsigned(number_unsigned_t v) override;
  bool number_float(number_float_t v, const string_t& s) override;
  bool string(string_t& v) override;
  bool start_object(std::size_t n) override;
  bool end_object() override;
  bool start_array(std::size_t n) override;
  bool end_array() override;
  bool key(string_t& k) override;

 private:
  struct Item;
  struct Capture;
  enum class At : std::uint8_t { Skip, List, Item, Config, Devices, Device, State, Network, Iface, Addresses, Address };
  // A device's `network` (text) and the state's (an object of interfaces)
  // are different slots: a value of the other's shape must not land in it.
  enum class Slot : std::uint8_t { None, Name, Status, Config, Devices, State, Label, Type, Network, IfName, Pid,
                                   Interfaces, Addresses, Scope, Address, Entry };
  // A value that is no text: a label takes its JSON text, a pid its
  // number; anything else that wanted text has none.
  bool scalar(const nlohmann::json& v);
  bool open(bool array, std::size_t n);
  bool close(bool array);
  void finish_item();

  Root root_;
  std::string stack_;
  const std::optional<std::string>* service_;
  bool with_state_;
  std::vector<At> frames_;
  Slot slot_ = Slot::None;
  std::size_t label_ = 0;  // the label a Label slot is for
  std::unique_ptr<Item> item_;
  std::unique_ptr<Capture> capture_;
  std::vector<Inst> out_;
};

}  // namespace kyv_core::stack::controller::instances

namespace kyv_core::stack::controller::instances {

// Runtime state of one instance.
struct InstanceState {
  std::int64_t pid = 0;
  std::optional<std::string> address;
  bool operator==(const InstanceState&) const = default;
};

// The init's pid and the replica's address. The guest controls its own
// interfaces, so the address is taken only from the interface of a nic
// device and only when it lies inside the subnet of that nic's network.
InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name);

// Network name to the subnets its record names.
using Subnets = std::map<std::string, std::vector<std::string>>;
// The same with the instance's nics as a listing gave them (none: read
// here) and the subnets of the networks read so far, which a pass shares
// between its replicas.
InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name,
                             const std::optional<std::vector<Nic>>& nics, Subnets& subnets);
// The same with the state as a listing gave it (null: read here).
InstanceState instance_state(const kyv_core::client::Client& client, std::string_view name,
                             const std::optional<std::vector<Nic>>& nics, const GuestState* state, Subnets& subnets);

// Whether `address` is an IP address inside `cidr` ("10.0.0.1/24").
bool in_subnet(std::string_view address, std::string_view cidr);

}  // namespace kyv_core::stack::controller::instances

namespace kyv_core::stack::controller {

// Wall-clock milliseconds since the epoch; 0 before it.
std::uint64_t now_ms();

// The secrets the service takes up without a rollout, with their versions.
std::map<std::string, std::uint64_t> live_versions(const StackDef& def, std::string_view service);

// The specification of one replica: pinned image, restart always, the
// instance's ports, no domains, the deploy labels and the kyv.* labels.
// Fails only when the published ports are invalid.
spec::SandboxSpec instance_spec(const StackDef& def, std::string_view service, const spec::SandboxSpec& spec,
                                std::uint32_t slot, std::string_view rev);

}  // namespace kyv_core::stack::controller
