#include "kyv_core/plan/desired.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/idmap.h"
#include "kyv_core/org/nesting.h"
#include "kyv_core/org/udp.h"
#include "kyv_core/plan.h"
#include "kyv_core/plan/oci.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/plan/secret_keys.h"
#include "kyv_core/record.h"
#include "kyv_core/text.h"

namespace kyv_core::plan {

namespace {

using error::Error;
using text::quote;

nlohmann::ordered_json props_json(const Props& props) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [k, v] : props) j[k] = v;
  return j;
}

// A record value in its writer's own key order.
template <class T>
nlohmann::ordered_json record_json(const T& v) {
  return nlohmann::ordered_json::parse(record::to_json(v));
}

std::mutex g_contribute_mutex;
EgressContribute g_contribute;

bool is_u32(std::string_view text) {
  if (text.empty()) return false;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && end == text.data() + text.size();
}

// user.kyv.* keys hold the system's own state; a document may not write
// them. Code that labels its own sandboxes may set the other kyv.* labels,
// but never the keys the engine itself keeps: the creation token, the
// secret key list and the egress records.
constexpr std::string_view kOwnPrefix = "user.kyv.";

bool engine_key(std::string_view key) {
  return key == "user.kyv.create-token" || key == kSecretKeysKey || key.starts_with("user.kyv.egress");
}

class Resolver {
 public:
  Resolver(const spec::SandboxSpec& spec, const std::map<std::string, spec::NamedVolumeSpec>& named,
           const HostFacts& facts, const std::filesystem::path& base_dir, const EgressContribute& contribute)
      : spec_(spec), named_(named), facts_(facts), base_dir_(base_dir), contribute_(contribute) {}

  Desired run() {
    name_step();
    image_step();
    d_.pool = facts_.pick_pool(spec_.storage);
    vm_ = spec_.type == spec::InstanceType::VirtualMachine;
    d_.instance_type = spec_.type;
    kind_checks();
    config_step();
    devices_step();
    ready_timeout_step();
    d_.profiles = spec_.incus_profiles ? *spec_.incus_profiles : std::vector<std::string>{"default"};
    if (spec_.ready) {
      d_.ready = *spec_.ready;
    } else {
      d_.ready.push_back(spec::ReadyCheck{spec::ReadyCheck::Kind::Running, {}, {}});
      if (vm_) d_.ready.push_back(spec::ReadyCheck{spec::ReadyCheck::Kind::Agent, {}, {}});
    }
    d_.exec = spec_.exec_defaults();
    return std::move(d_);
  }

 private:
  [[noreturn]] void fail(std::string message) const { throw Error::invalid(std::move(message)); }

  void name_step() {
    if (!spec_.container_name) fail("sandbox name is required");
    validate_instance_name(*spec_.container_name);
    d_.name = *spec_.container_name;
  }

  void image_step() {
    ImageSource parsed;
    try {
      parsed = ImageSource::parse(spec_.image);
    } catch (const Error& e) {
      fail(fmt::format("{}: {}", d_.name, e.message()));
    }
    d_.image = parsed.bind(facts_.org, facts_.registry);
    oci_ = d_.is_oci();
  }

  void kind_checks() {
    if (oci_ && vm_) fail(fmt::format("{}: OCI images run as containers, not VMs", d_.name));
    if (oci_) return;
    if (spec_.entrypoint) fail(fmt::format("{}: entrypoint is for OCI images; use command", d_.name));
    if (!vm_) return;
    if (spec_.privileged) fail(fmt::format("{}: privileged is container-only", d_.name));
    for (const auto& p : spec_.ports)
      if (p.bind == spec::PortBind::Guest)
        fail(fmt::format("{}: incus VMs only support bind: host proxies (in NAT mode)", d_.name));
  }

  void config_step() {
    auto& config = d_.config;
    const std::string& name = d_.name;
    if (spec_.cpus && spec_.cpuset) fail(fmt::format("{}: set cpus (a count) or cpuset (which CPUs), not both", name));
    if (spec_.cpuset) config["limits.cpu"] = *spec_.cpuset;
    if (spec_.cpus) {
      std::string trimmed(trim_white_space(*spec_.cpus));
      if (!is_u32(trimmed) || std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return c == '0'; }))
        fail(fmt::format("{}: cpus is a whole number of CPUs, got {} (pin CPUs with cpuset: \"0-3\")", name,
                         quote(*spec_.cpus)));
      config["limits.cpu"] = trimmed;
    }
    if (spec_.mem_limit) {
      auto m = memory_limit(*spec_.mem_limit);
      if (!m) fail(fmt::format("{}: mem_limit: {}", name, m.error()));
      config["limits.memory"] = *m;
    }
    if (spec_.privileged) config["security.privileged"] = *spec_.privileged ? "true" : "false";

    idmap::Plan ids = vm_ ? idmap::plan_vm(name, spec_, facts_.server_version, facts_.uid, facts_.gid)
                          : idmap::plan_container(spec_.idmap, facts_.sub_ids);
    if (ids.mode) d_.idmap_mode = static_cast<std::uint8_t>(*ids.mode);
    if (ids.raw) config["raw.idmap"] = *ids.raw;

    for (const auto& [key, value] : spec_.labels) {
      if (key.empty() || has_white_space(key)) fail(fmt::format("{}: invalid label key {}", name, quote(key)));
      std::string full = "user." + key;
      if (full.starts_with(kOwnPrefix) && (!spec_.allow_kyv_labels || engine_key(full)))
        fail(fmt::format("{}: label {} is refused: user.kyv.* keys hold kyv's own state", name, quote(key)));
      config[full] = value;
    }

    const auto& env = spec_.environment;
    for (const auto& [var, value] : env.vars) config["environment." + var] = value;
    for (const auto& [var, secret] : env.file_secrets)
      config["environment." + var + "_FILE"] = "/run/secrets/" + secret;
    for (const auto& [var, secret] : env.env_secrets) d_.secret_config_keys.insert("environment." + var);

    if (spec_.restart) {
      switch (*spec_.restart) {
        case spec::RestartMode::Always:
        case spec::RestartMode::OnFailure:
          config["boot.autostart"] = "true";
          config["boot.autorestart"] = "true";
          break;
        case spec::RestartMode::UnlessStopped:
          config["boot.autorestart"] = "true";
          break;
        case spec::RestartMode::No:
          break;
      }
    }

    if (oci_) {
      std::vector<std::string> words;
      if (spec_.entrypoint) words = *spec_.entrypoint;
      if (spec_.command) words.insert(words.end(), spec_.command->begin(), spec_.command->end());
      if (!words.empty()) {
        auto line = oci::oci_command_line(words);
        if (!line) fail(fmt::format("{}: {}", name, line.error()));
        config["oci.entrypoint"] = *line;
      }
      if (spec_.working_dir) config["oci.cwd"] = *spec_.working_dir;
      if (spec_.user) {
        std::string_view user = *spec_.user;
        auto colon = user.find(':');
        std::string_view uid = colon == std::string_view::npos ? user : user.substr(0, colon);
        std::string_view gid = colon == std::string_view::npos ? user : user.substr(colon + 1);
        if (!is_u32(uid) || !is_u32(gid))
          fail(fmt::format("{}: an OCI image's user must be numeric (uid or uid:gid), got {}", name, quote(user)));
        config["oci.uid"] = std::string(uid);
        config["oci.gid"] = std::string(gid);
      }
    }

    for (const auto& [key, value] : spec_.raw_config) {
      if (key.starts_with(kOwnPrefix) && (!spec_.allow_kyv_labels || engine_key(key)))
        fail(fmt::format("{}: raw_config key {} is refused: user.kyv.* keys hold kyv's own state", name, quote(key)));
      config[key] = value;
    }

    // Shown sandboxes mask these keys' values from the instance alone.
    if (!d_.secret_config_keys.empty()) config[std::string(kSecretKeysKey)] = secret_keys_value(d_.secret_config_keys);

    org::nesting::check_config(name, facts_.org, config, spec_.allow_nesting);
  }

  void insert(const std::string& device, Props props, std::optional<std::uint16_t> search = std::nullopt) {
    auto [it, fresh] = d_.devices.try_emplace(device, DesiredDevice{std::move(props), search});
    if (!fresh) fail(fmt::format("{}: device name {} is used twice", d_.name, quote(device)));
  }

  void devices_step() {
    insert("root", Props{{"type", "disk"}, {"path", "/"}, {"pool", d_.pool}});
    std::set<std::string> mounted;
    for (const auto& m : spec_.volumes) mount_step(m, mounted);
    for (const auto& p : spec_.ports) port_step(p);
    if (spec_.egress) egress_step(*spec_.egress);

    const Props* root_extra = nullptr;
    for (const auto& [device, props] : spec_.raw_devices) {
      if (device == "root") {
        root_extra = &props;
        continue;
      }
      if (!props.contains("type")) fail(fmt::format("{}: raw device {} needs a type", d_.name, quote(device)));
      insert(device, props);
    }
    if (root_extra)
      for (const auto& [k, v] : *root_extra) d_.devices.at("root").props[k] = v;

    std::map<std::string, Props> all;
    for (const auto& [device, dev] : d_.devices) all.emplace(device, dev.props);
    org::udp::check_proxies(d_.name, facts_.org, all, spec_.allow_udp);
  }

  void mount_step(const spec::mount::VolumeSpec& m, std::set<std::string>& mounted) {
    const std::string& name = d_.name;
    if (m.target.empty() || m.target.front() != '/')
      fail(fmt::format("{}: mount path {} must be absolute", name, quote(m.target)));
    std::string path = m.target;
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) path = "/";
    if (!mounted.insert(path).second) fail(fmt::format("{}: {} is mounted twice", name, m.target));
    std::string device = m.device ? *m.device : device_name_for_path(path);
    Props props{{"type", "disk"}, {"path", path}};

    if (m.type == spec::mount::MountType::Volume) {
      const spec::NamedVolumeSpec* named = nullptr;
      if (auto it = named_.find(m.source); it != named_.end()) named = &it->second;
      std::string volume = named && named->name ? *named->name : m.source;
      std::optional<std::string> word = m.pool ? m.pool : (named ? named->pool : std::nullopt);
      std::string pool = !word || *word == "auto" ? d_.pool : facts_.pick_pool(word);
      props["pool"] = pool;
      props["source"] = volume;
      if (!vm_ && facts_.disk_initial_copy && !m.volume.nocopy) props["initial.copy"] = "true";
      auto own = owner::for_mount(name, spec_, m, named, facts_, owner::MountContext{device, path, pool, volume});
      bool external = m.external || (named && named->external);
      bool known = std::any_of(d_.volumes.begin(), d_.volumes.end(),
                               [&](const EnsureVolume& v) { return v.pool == pool && v.name == volume; });
      if (!known) d_.volumes.push_back(EnsureVolume{pool, volume, std::move(own.config), external});
      for (auto& f : own.fixups) d_.owners.push_back(std::move(f));
    } else {
      if (m.owner)
        fail(fmt::format("{}: {}: owner is only for named volumes (kyv never chowns host paths)", name, m.target));
      if (m.pool || m.external || m.volume.nocopy)
        fail(fmt::format("{}: {}: pool, external and nocopy are only for named volumes", name, m.target));
      std::string host = resolve_host_path(m.source, base_dir_);
      if (facts_.shared_root) {
        std::string root = *facts_.shared_root;
        while (!root.empty() && root.back() == '/') root.pop_back();
        bool inside = host == root || (host.starts_with(root) && host.size() > root.size() && host[root.size()] == '/');
        if (!inside)
          fail(fmt::format("{}: {}: bind source {} is outside {}, the only directory shared with the kyv machine", name,
                           m.target, host, root));
      }
      props["source"] = facts_.translate(host);
    }
    if (m.read_only) props["readonly"] = "true";
    for (const auto& [key, value] : m.options)
      if (key == "type" || key == "path" || key == "pool" || key == "source" || key == "readonly")
        fail(fmt::format("{}: {}: options.{} would override a core property; use the field instead", name, m.target,
                         key));
    for (const auto& [key, value] : m.options) props[key] = value;
    insert(device, std::move(props));
  }

  void port_step(const spec::PortSpec& p) {
    const std::string& name = d_.name;
    auto listen = normalize_addr(p.listen, "127.0.0.1");
    if (!listen) fail(fmt::format("{}: port listen: {}", name, listen.error()));
    const std::string default_host = vm_ ? "0.0.0.0" : "127.0.0.1";
    auto connect = normalize_addr(p.connect, default_host);
    if (!connect) fail(fmt::format("{}: port connect: {}", name, connect.error()));
    const std::string bind = p.bind == spec::PortBind::Host ? "host" : "guest";
    if (p.search) {
      auto c = split_addr(*connect);
      if (!c || c->host != default_host)
        fail(fmt::format("{}: a published port range connects to the guest's default address ({}), not {}", name,
                         default_host, *connect));
      if (p.bind == spec::PortBind::Guest) fail(fmt::format("{}: port search only applies to bind: host", name));
      if (!split_addr(*listen)) fail(fmt::format("{}: port search needs a single tcp or udp listen port", name));
    }
    std::string device;
    if (p.name) {
      device = *p.name;
    } else if (auto l = split_addr(*listen)) {
      device = l->protocol == "tcp" ? fmt::format("port-{}-{}", bind, l->port)
                                    : fmt::format("port-{}-{}-{}", bind, l->protocol, l->port);
    } else {
      device = fmt::format("port-{}-{}", bind, device_name_for_path(*listen));
    }
    Props props{{"type", "proxy"}, {"bind", bind}, {"listen", *listen}, {"connect", *connect}};
    if (vm_) props["nat"] = "true";
    for (const auto& [key, value] : p.options) {
      if (key == "type" || key == "bind" || key == "listen" || key == "connect")
        fail(fmt::format("{}: port options.{} would override a core property; use the field instead", name, key));
      props[key] = value;
    }
    std::optional<std::uint16_t> search;
    if (p.search && *p.search != 0) search = p.search;
    insert(device, std::move(props), search);
  }

  void egress_step(const egress::policy::EgressSpec& egress) {
    // Without the egress part a policy cannot be enforced; open network in
    // its place would be the opposite of what the record asks.
    if (!contribute_)
      fail(fmt::format("{}: egress policies are not available in this build; remove the egress field", d_.name));
    EgressContribution c = contribute_(egress, facts_.project, d_.name);
    insert("eth0", std::move(c.nic));
    for (auto& [k, v] : c.config) d_.config[k] = std::move(v);
    d_.egress = std::move(c.plumbing);
  }

  void ready_timeout_step() {
    if (!spec_.ready_timeout) {
      d_.ready_timeout = vm_ ? std::chrono::seconds(300) : std::chrono::seconds(60);
      return;
    }
    auto t = flex::parse_duration(*spec_.ready_timeout);
    if (!t) fail(fmt::format("{}: {}", d_.name, t.error()));
    d_.ready_timeout = t->to_nanos();
  }

  const spec::SandboxSpec& spec_;
  const std::map<std::string, spec::NamedVolumeSpec>& named_;
  const HostFacts& facts_;
  const std::filesystem::path& base_dir_;
  const EgressContribute& contribute_;
  Desired d_;
  bool vm_ = false;
  bool oci_ = false;
};

}  // namespace

nlohmann::ordered_json DesiredDevice::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["props"] = props_json(props);
  if (search) j["search"] = *search;
  return j;
}

nlohmann::ordered_json EnsureVolume::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["pool"] = pool;
  j["name"] = name;
  j["config"] = props_json(config);
  j["external"] = external;
  return j;
}

nlohmann::ordered_json Desired::serialize() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["name"] = name;
  j["instance_type"] = instance_type == spec::InstanceType::VirtualMachine ? "virtual-machine" : "container";
  j["image"] = image.serialize();
  j["pool"] = pool;
  j["profiles"] = profiles;
  // A caller may have added the real secret values; they are never shown.
  j["config"] = props_json(mask_secrets(config, secret_config_keys));
  nlohmann::ordered_json devs = nlohmann::ordered_json::object();
  for (const auto& [n, dev] : devices) devs[n] = dev.serialize();
  j["devices"] = std::move(devs);
  nlohmann::ordered_json vols = nlohmann::ordered_json::array();
  for (const auto& v : volumes) vols.push_back(v.serialize());
  j["volumes"] = std::move(vols);
  nlohmann::ordered_json own = nlohmann::ordered_json::array();
  for (const auto& o : owners) own.push_back(o.serialize());
  j["owners"] = std::move(own);
  j["ready"] = record_json(ready);
  j["exec"] = record_json(exec);
  return j;
}

void set_egress_contribute(EgressContribute contribute) {
  std::lock_guard lock(g_contribute_mutex);
  g_contribute = std::move(contribute);
}

EgressContribute egress_contribute() {
  std::lock_guard lock(g_contribute_mutex);
  return g_contribute;
}

Desired resolve(const spec::SandboxSpec& spec, const std::map<std::string, spec::NamedVolumeSpec>& named_volumes,
                const HostFacts& facts, const std::filesystem::path& base_dir) {
  return resolve(spec, named_volumes, facts, base_dir, egress_contribute());
}

Desired resolve(const spec::SandboxSpec& spec, const std::map<std::string, spec::NamedVolumeSpec>& named_volumes,
                const HostFacts& facts, const std::filesystem::path& base_dir, const EgressContribute& contribute) {
  return Resolver(spec, named_volumes, facts, base_dir, contribute).run();
}

}  // namespace kyv_core::plan
