/*
 * Compares the wanted state with the instance and turns the differences into an ordered list of
 * actions. Without an instance, the plan creates and starts one. With one, it notes what is fixed
 * at creation, sets differing configuration keys, then settles devices by name, by content and by
 * disk path. device_matches compares normalized copies, so mere spelling differences cause no
 * action. Missing volumes are created first, and searched ports are added after any start step in
 * both branches.
 */
#include "kyv_core/plan/diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "kyv_core/error.h"
#include "kyv_core/plan.h"
#include "kyv_core/plan/secret_keys.h"
#include "kyv_core/text.h"

namespace kyv_core::plan {

namespace {

// Trailing "/" dropped; a path of nothing but "/" stays the root.
std::string trim_slashes(const std::string& v) {
  if (v.size() < 2) return v;
  std::size_t end = v.size();
  while (end > 1 && v[end - 1] == '/') --end;
  return v.substr(0, end);
}

bool is_disk(const Props& props) {
  auto it = props.find("type");
  return it != props.end() && it->second == "disk";
}

std::optional<std::string> prop(const Props& props, const char* key) {
  auto it = props.find(key);
  if (it == props.end()) return std::nullopt;
  return it->second;
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ", ";
    out += w;
  }
  return out;
}

// Keys whose change incusd applies only when the instance restarts.
bool needs_restart(std::string_view key) {
  return key.starts_with("raw.") || key.starts_with("security.") || key.starts_with("oci.");
}

Props shown_config(const Desired& d) { return mask_secrets(d.config, d.secret_config_keys); }

}  // namespace

Props normalize(const Props& props) {
  Props out = props;
  // An explicit "false" and an absent key must compare equal, otherwise a device written either
  // way would be replaced on each run.
  for (const char* key : {"readonly", "shift", "nat"}) {
    auto it = out.find(key);
    if (it != out.end() && it->second == "false") out.erase(it);
  }
  if (is_disk(out)) {
    for (const char* key : {"source", "path"}) {
      auto it = out.find(key);
      if (it != out.end()) it->second = trim_slashes(it->second);
    }
  }
  return out;
}

bool device_matches(const DesiredDevice& want, const Props& have) {
  Props w = normalize(want.props);
  Props h = normalize(have);
  if (is_disk(w)) {
    // The initial copy setting is ignored on both sides, so a disk that differs in nothing else is
    // not replaced.
    w.erase("initial.copy");
    h.erase("initial.copy");
  }
  if (w == h) return true;
  // Past this point only a searched port can still match, through a listen port other than the
  // wanted one.
  if (!want.search) return false;
  auto wl = w.find("listen");
  auto hl = h.find("listen");
  if (wl == w.end() || hl == h.end()) return false;
  auto ws = split_addr(wl->second);
  auto hs = split_addr(hl->second);
  if (!ws || !hs) return false;
  if (ws->protocol != hs->protocol || ws->host != hs->host) return false;
  std::uint32_t low = ws->port;
  // Both ends count: a wanted port 8080 with a search of 10 accepts 8080 to 8090 and refuses 8091.
  std::uint32_t high = low + *want.search;
  if (hs->port < low || hs->port > high) return false;
  // With the listen addresses judged, they are dropped so that the remaining properties must be
  // equal, which keeps a port leading to another target from matching.
  w.erase(wl);
  h.erase(hl);
  return w == h;
}

SandboxPlan diff(const Desired& desired, const std::optional<Actual>& actual,
                 const std::vector<VolumeKey>& missing_volumes, bool prune_devices) {
  SandboxPlan plan;
  plan.name = desired.name;
  auto& out = plan.actions;

  auto is_missing = [&](const EnsureVolume& v) {
    return std::find(missing_volumes.begin(), missing_volumes.end(), VolumeKey{v.pool, v.name}) !=
           missing_volumes.end();
  };
  for (const auto& v : desired.volumes) {
    if (!is_missing(v)) continue;
    // An external volume is not ours to create, so its absence ends planning with an exception and
    // no partial plan is returned.
    if (v.external)
      throw error::Error::invalid(fmt::format("volume {} is external but does not exist in pool {}", v.name, v.pool));
    out.emplace_back(CreateVolume{v.pool, v.name, v.config});
  }

  // With no instance there is nothing to compare. Plain devices go into the create step, while
  // searched ports wait until after the start, as they do for an existing instance.
  if (!actual) {
    CreateInstance create{desired.image.spec, desired.pool, shown_config(desired), {}, desired.profiles};
    for (const auto& [name, dev] : desired.devices)
      if (!dev.search) create.devices[name] = dev.props;
    out.emplace_back(std::move(create));
    out.emplace_back(StartInstance{});
    for (const auto& [name, dev] : desired.devices)
      if (dev.search) out.emplace_back(AddPort{name, dev.props, *dev.search});
    for (auto& a : owner::actions(
             desired.owners, [](std::string_view) { return true; }, missing_volumes))
      out.push_back(std::move(a));
    return plan;
  }

  const Actual& have = *actual;
  const bool vm = desired.instance_type == spec::InstanceType::VirtualMachine;
  const std::string_view want_type = vm ? "virtual-machine" : "container";
  // An unknown (empty) type yields no note.
  if (!have.type.empty() && have.type != want_type)
    out.emplace_back(Note{fmt::format("type is {} (spec: {}); fixed at creation", have.type, want_type)});

  if (auto root = have.devices.find("root"); root != have.devices.end())
    if (auto pool = prop(root->second, "pool"); pool && *pool != desired.pool)
      out.emplace_back(Note{fmt::format("root disk is on pool {} (spec: {}); fixed at creation", *pool, desired.pool)});

  // The lists are compared in order, so the same profiles in another order also give a note.
  if (have.profiles != desired.profiles)
    out.emplace_back(Note{
        fmt::format("profiles are [{}] (spec: [{}]); fixed at creation", join(have.profiles), join(desired.profiles))});

  // A key the instance lists as secret stays masked even when the record no
  // longer calls it one: its current value is still the old secret.
  const std::set<std::string> listed = secret_keys_of(have.config);
  // Keys are never removed, so an old secret the record dropped keeps its
  // value on the instance: it stays listed until something replaces it.
  Props wanted = desired.config;
  std::set<std::string> listing = desired.secret_config_keys;
  // Example: the instance lists A and B as secret and the spec now has only A. B still sits in the
  // instance's configuration, so both stay listed. Were B wanted as a plain key, it would not be
  // carried over.
  for (const auto& k : listed)
    if (have.config.contains(k) && !wanted.contains(k)) listing.insert(k);
  // The list is put among the wanted keys, so the loop below updates it like any other key and
  // leaves it alone when equal.
  if (!listing.empty()) wanted[std::string(kSecretKeysKey)] = secret_keys_value(listing);
  for (const auto& [key, value] : wanted) {
    auto it = have.config.find(key);
    // The real values are compared before masking; comparing masks would hide a changed secret.
    if (it != have.config.end() && it->second == value) continue;
    const bool secret = desired.secret_config_keys.contains(key) || listed.contains(key);
    SetConfig set{key, std::nullopt, value, needs_restart(key), secret};
    if (it != have.config.end()) set.from = it->second;
    if (secret) {
      set.to = std::string(kSecretMask);
      // The old value is masked only if there was one, so an empty "from" still tells a new key
      // from a changed one.
      if (set.from) set.from = std::string(kSecretMask);
    }
    out.emplace_back(std::move(set));
  }

  // Of the idmap modes, auto and none alone give this note, and only when the wanted configuration
  // does not set the key itself.
  if (!desired.config.contains("raw.idmap") && have.config.contains("raw.idmap") &&
      (desired.idmap_mode == kIdmapAuto || desired.idmap_mode == kIdmapNone)) {
    const char* why = desired.idmap_mode == kIdmapAuto ? "not needed on this host" : "the spec says idmap: none";
    out.emplace_back(
        Note{fmt::format("raw.idmap is set but {}; kyv never removes config keys, unset it by hand", why)});
  }

  // Three records drive the rest: "attached" names devices this plan adds or replaces and feeds
  // the owner step, "ports" holds searched ports until after the start, and "accounted" holds
  // instance devices already claimed, so that one cannot serve two wanted devices or be pruned.
  std::vector<std::string> attached;
  std::vector<std::string> ports;
  std::set<std::string> accounted;
  // incusd's devices that another wanted device may already stand for.
  auto others = [&](auto&& pick) -> const std::string* {
    for (const auto& [name, props] : have.devices) {
      // A device whose name is itself wanted is left out, because it is settled under its own name
      // and must not be claimed by another.
      if (name == "root" || desired.devices.contains(name) || accounted.contains(name)) continue;
      if (pick(props)) return &name;
    }
    return nullptr;
  };
  for (const auto& [name, want] : desired.devices) {
    if (name == "root") continue;
    if (auto it = have.devices.find(name); it != have.devices.end()) {
      accounted.insert(name);
      if (device_matches(want, it->second)) continue;
      if (want.search) {
        // A searched port is not replaced in place: the old device is removed here and the new one
        // added after the start, when a free port can be sought.
        out.emplace_back(RemoveDevice{name, it->second});
        ports.push_back(name);
      } else {
        out.emplace_back(ReplaceDevice{name, name, it->second, want.props});
        attached.push_back(name);
      }
      continue;
    }
    // The same device under another name is kept. It is not recorded as attached, so the owner
    // step does not treat it as new.
    if (const std::string* same = others([&](const Props& p) { return device_matches(want, p); })) {
      accounted.insert(*same);
      out.emplace_back(Note{fmt::format("device {} already present as {}; left as is", name, *same)});
      continue;
    }
    // A disk at the wanted path under another name is replaced rather than joined by a second one.
    // A wanted "data" at "/srv/" takes the place of "disk0" at "/srv", since both paths normalize
    // to "/srv".
    if (is_disk(want.props)) {
      auto want_path = prop(normalize(want.props), "path");
      const std::string* at =
          others([&](const Props& p) { return is_disk(p) && prop(normalize(p), "path") == want_path; });
      if (at) {
        accounted.insert(*at);
        out.emplace_back(ReplaceDevice{name, *at, have.devices.at(*at), want.props});
        attached.push_back(name);
        continue;
      }
    }
    if (want.search) {
      ports.push_back(name);
    } else {
      out.emplace_back(AddDevice{name, want.props});
      attached.push_back(name);
    }
  }

  // Runs after the whole device loop, since a device may be claimed by the last wanted one.
  if (prune_devices)
    for (const auto& [name, props] : have.devices)
      if (name != "root" && !desired.devices.contains(name) && !accounted.contains(name))
        out.emplace_back(RemoveDevice{name, props});

  // The start follows the configuration and device steps, so a stopped instance comes up with them
  // applied.
  if (!text::iequals_ascii(have.status, "running")) out.emplace_back(StartInstance{});

  for (const auto& name : ports) {
    const auto& dev = desired.devices.at(name);
    // Names enter "ports" only when a search is set, so the zero is a mere fallback.
    out.emplace_back(AddPort{name, dev.props, dev.search.value_or(0)});
  }

  auto is_attached = [&](std::string_view device) {
    return std::find(attached.begin(), attached.end(), device) != attached.end();
  };
  for (auto& a : owner::actions(desired.owners, is_attached, missing_volumes)) out.push_back(std::move(a));

  plan.status = have.status;
  return plan;
}

}  // namespace kyv_core::plan
