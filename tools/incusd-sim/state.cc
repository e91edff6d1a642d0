/*
 * Keeps the simulator's records and turns them into the JSON that the API shows. The constructor
 * seeds a default project, profile, pool, bridge and images; later lookups go by project and name
 * and either throw a 404 or return null. A project without a feature of its own shares the default
 * project's profiles, volumes or networks, so lookups first map the project name. The JSON
 * builders work out used_by by scanning the records on each call, so no back references need
 * upkeep. Instances are reached through methods that also tell the config index what may have
 * changed.
 */
#include "state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "envelope.h"
#include "kyv_core/text.h"

namespace incusd_sim {

namespace fs = std::filesystem;

namespace {

// The merge is one level deep: a key in over replaces the whole value in base. An eth0 holding
// just a type thus replaces an eth0 with name and network, and none of the old keys remain. A
// value that is not an object counts as empty.
Json merged(Json base, const Json& over) {
  if (!base.is_object()) base = Json::object();
  if (over.is_object()) {
    for (auto it = over.begin(); it != over.end(); ++it) base[it.key()] = it.value();
  }
  return base;
}

// Returns -1 for a key that is missing or not a string, which the project state shows as no limit.
// As a plain number the whole text must be digits: "4" gives 4, while "0-3" gives -1. As a size,
// text that cannot be read gives 0.
std::int64_t config_int(const Json& config, const std::string& key, bool size) {
  if (!config.is_object() || !config.contains(key) || !config[key].is_string()) return -1;
  std::string v = config[key];
  if (size) return parse_size(v).value_or(0);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && p == v.data() + v.size() ? n : -1;
}

}  // namespace

// incusd's byte sizes: plain bytes or a number with a decimal or binary unit.
std::optional<std::int64_t> parse_size(std::string_view s) {
  s = kyv_core::text::trim(s);
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc()) return std::nullopt;
  // from_chars leaves p at the first character after the digits, and the rest must equal a unit
  // exactly, case included. "10GiB" gives 10 times 1073741824, or 10737418240; "1.5GB" leaves
  // ".5GB" and "10 GiB" leaves a unit with a space in front, so both give nothing.
  std::string_view unit(p, static_cast<std::size_t>(s.data() + s.size() - p));
  static const std::pair<const char*, std::int64_t> units[] = {
      {"", 1},           {"B", 1},
      {"kB", 1000},      {"MB", 1000 * 1000},
      {"GB", 1000LL * 1000 * 1000}, {"TB", 1000LL * 1000 * 1000 * 1000},
      {"KiB", 1024},     {"MiB", 1024 * 1024},
      {"GiB", 1024LL * 1024 * 1024}, {"TiB", 1024LL * 1024 * 1024 * 1024},
  };
  for (const auto& [u, mult] : units) {
    if (unit == u) return n * mult;
  }
  return std::nullopt;
}

// Codes from 100 to 113 describe states and steps under way, those from 200 up final results. A
// code outside the table reads as Unknown instead of failing.
std::string status_text(int code) {
  switch (code) {
    case 100: return "Operation created";
    case 101: return "Started";
    case 102: return "Stopped";
    case 103: return "Running";
    case 104: return "Cancelling";
    case 105: return "Pending";
    case 106: return "Starting";
    case 107: return "Stopping";
    case 108: return "Aborting";
    case 109: return "Freezing";
    case 110: return "Frozen";
    case 111: return "Thawed";
    case 112: return "Error";
    case 113: return "Ready";
    case 200: return "Success";
    case 400: return "Failure";
    case 401: return "Cancelled";
    default: return "Unknown";
  }
}

// dir must be set before seed runs, because seeding adds the default pool and that creates
// directories below it.
State::State(fs::path d) : dir(std::move(d)) { seed(); }

namespace {

// The rest of ca-certificates' files in /etc and /usr/local, so that the
// host's update-ca-certificates (the guest's /usr is the host's) can
// rebuild the guest's store with certificates added locally.
void debian_trust_config(Json& files) {
  // A file the host lacks reads as an empty string, and its entry is then left out; the two
  // directories are listed in either case.
  std::ifstream in("/etc/ca-certificates.conf", std::ios::binary);
  std::string conf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!conf.empty()) files.push_back({{"path", "/etc/ca-certificates.conf"}, {"type", "file"}, {"mode", 0644}, {"content", conf}});
  for (const char* d : {"/usr/local/share", "/usr/local/share/ca-certificates"}) {
    files.push_back({{"path", d}, {"type", "directory"}, {"mode", 0755}});
  }
}

// What a Debian image has beyond the base guest: /var/run as a link to
// /run, and the CA bundle (the host's, as ca-certificates builds it).
Json debian_files() {
  // Parents come before what lies in them. The modes are octal literals, so the JSON holds their
  // decimal value: 0755 is stored as 493.
  Json files = Json::array({{{"path", "/var"}, {"type", "directory"}, {"mode", 0755}},
                            {{"path", "/var/run"}, {"type", "symlink"}, {"target", "/run"}}});
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Without a bundle on the host the image gets no /etc/ssl entries at all, rather than an empty
  // store.
  if (!bundle.empty()) {
    for (const char* d : {"/etc/ssl", "/etc/ssl/certs"}) files.push_back({{"path", d}, {"type", "directory"}, {"mode", 0755}});
    files.push_back({{"path", "/etc/ssl/certs/ca-certificates.crt"}, {"type", "file"}, {"mode", 0644}, {"content", bundle}});
  }
  debian_trust_config(files);
  return files;
}

// A Red Hat style trust store: /etc/pki with the host's bundle as the
// extracted one, anchors in /etc/pki/ca-trust/source/anchors, and an
// update-ca-trust stand-in (in the guest's /usr/local) that rebuilds the
// bundle from the base and the anchors.
Json pki_files() {
  // Here a host without a bundle still yields the files, with empty content, so the paths that
  // update-ca-trust reads and writes exist.
  std::ifstream in("/etc/ssl/certs/ca-certificates.crt", std::ios::binary);
  std::string bundle((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Json files = Json::array();
  for (const char* d : {"/etc/pki", "/etc/pki/ca-trust", "/etc/pki/ca-trust/source", "/etc/pki/ca-trust/source/anchors",
                        "/etc/pki/ca-trust/extracted", "/etc/pki/ca-trust/extracted/pem", "/etc/pki/tls",
                        "/etc/pki/tls/certs"}) {
    files.push_back({{"path", d}, {"type", "directory"}, {"mode", 0755}});
  }
  // The base is kept apart from the extracted bundle so that each rebuild starts from it again: an
  // anchor that was removed drops out, and one that stays is not added twice.
  files.push_back({{"path", "/etc/pki/ca-trust/extracted/pem/base.pem"}, {"type", "file"}, {"mode", 0644}, {"content", bundle}});
  files.push_back({{"path", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}, {"type", "file"}, {"mode", 0644},
                   {"content", bundle}});
  files.push_back({{"path", "/etc/pki/tls/certs/ca-bundle.crt"}, {"type", "symlink"},
                   {"target", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"}});
  // The script builds a .new file and renames it, so a reader sees the old bundle or the full new
  // one. With no anchors the pattern stays literal and fails the -f test, which does not trip set
  // -e on the left of &&. The echo keeps certificates apart when a file lacks its last newline.
  files.push_back({{"path", "/usr/local/bin/update-ca-trust"},
                   {"type", "file"},
                   {"mode", 0755},
                   {"content", "#!/bin/sh\n# Rebuilds the extracted bundle from the base and the anchors.\nset -e\n"
                               "pem=/etc/pki/ca-trust/extracted/pem\n"
                               "cat \"$pem/base.pem\" > \"$pem/tls-ca-bundle.pem.new\"\n"
                               "for f in /etc/pki/ca-trust/source/anchors/*; do\n"
                               "  [ -f \"$f\" ] && { cat \"$f\"; echo; } >> \"$pem/tls-ca-bundle.pem.new\"\n"
                               "done\nmv \"$pem/tls-ca-bundle.pem.new\" \"$pem/tls-ca-bundle.pem\"\n"}});
  return files;
}

}  // namespace

// Records refer to each other by name, so their order here is free: the default profile names the
// pool and the bridge that are added after it.
void State::seed() {
  api_extensions = Json::array({"etag", "patch", "network", "storage", "projects", "clustering",
                                "event_hub", "api_os", "kernel_features", "lxc_features",
                                "firewall_driver", "server_supported_storage_drivers", "instances",
                                "custom_block_volumes", "storage_volumes_all", "instance_oci",
                                "instance_state_started_at", "metrics", "storage_initial_owner",
                                "disk_initial_copy"});
  Project def;
  def.name = "default";
  def.description = "Default Incus project";
  // Features are the texts "true" and "false", not JSON booleans, because the project lookups
  // compare strings. A missing key counts as "false", so the default project spells out those it
  // has.
  def.config = Json{{"features.images", "true"},          {"features.networks", "true"},
                    {"features.networks.zones", "true"},  {"features.profiles", "true"},
                    {"features.storage.buckets", "true"}, {"features.storage.volumes", "true"}};
  projects["default"] = def;

  Profile prof;
  prof.name = "default";
  prof.project = "default";
  prof.description = "Default Incus profile";
  // The root disk has no source and sits at "/", so disk_mounts passes over it.
  prof.devices = Json{{"root", {{"path", "/"}, {"pool", "default"}, {"type", "disk"}}},
                      {"eth0", {{"name", "eth0"}, {"network", "incusbr0"}, {"type", "nic"}}}};
  profiles[{"default", "default"}] = prof;

  Pool pool;
  pool.name = "default";
  add_pool(pool);

  Network br;
  br.name = "incusbr0";
  br.description = "";
  br.config = Json{{"ipv4.address", "10.122.0.1/24"}, {"ipv4.nat", "true"}, {"ipv6.address", "none"}};
  networks[{"default", br.name}] = br;

  // System images as the Linux Containers server describes them.
  auto system_props = [](const std::string& os, const std::string& release, const std::string& type) {
    std::string arch = "amd64";
    return Json{{"architecture", arch},
                {"description", fmt::format("{} {} {} (20250101_05:24)", os, release, arch)},
                {"os", os},
                {"release", release},
                {"serial", "20250101_05:24"},
                {"type", type == "virtual-machine" ? "disk-kvm.img" : "squashfs"},
                {"variant", "default"}};
  };
  struct System {
    std::vector<std::string> aliases;
    std::string os, release, type;
  };
  // The two Debian entries share their aliases and differ in type alone, which is why the type is
  // part of the hashed text and of each image lookup.
  const std::vector<System> systems = {
      {{"debian/12", "debian/bookworm"}, "Debian", "bookworm", "container"},
      {{"debian/12", "debian/bookworm"}, "Debian", "bookworm", "virtual-machine"},
      {{"alpine/3.20"}, "Alpine", "3.20", "container"},
      {{"ubuntu/24.04", "ubuntu/noble"}, "Ubuntu", "noble", "container"},
      {{"almalinux/9"}, "AlmaLinux", "9", "container"},
  };
  for (const auto& sys : systems) {
    // The local store: one alias each (fingerprint = sha256 of "ALIAS/TYPE").
    Image local;
    local.fingerprint = sha256_hex(sys.aliases.front() + "/" + sys.type);
    local.type = sys.type;
    local.aliases = {sys.aliases.front()};
    local.properties = system_props(sys.os, sys.release, sys.type);
    if (sys.os == "Debian") local.files = debian_files();
    if (sys.os == "AlmaLinux") local.files = pki_files();
    // The /etc/pki image is offered by the remote server only.
    if (sys.os != "AlmaLinux") images.push_back(local);

    RemoteImage remote;
    remote.server = "images.linuxcontainers.org";
    remote.protocol = "simplestreams";
    remote.image = local;
    // The server's name goes into this hash, so the remote image differs from the local one.
    // Pulling debian/12 therefore adds a second, cached image instead of finding the seeded one.
    remote.image.fingerprint = sha256_hex("images.linuxcontainers.org/" + sys.aliases.front() + "/" + sys.type);
    remote.image.aliases = sys.aliases;
    remote_images.push_back(std::move(remote));
  }

  // An OCI web server image: its entrypoint serves /var/www/html on port 80
  // with the python3 of the host's /usr, which guests see.
  RemoteImage nginx;
  nginx.server = "docker.io";
  nginx.protocol = "oci";
  nginx.image.fingerprint = sha256_hex("docker.io/library/nginx:latest");
  nginx.image.aliases = {"library/nginx:latest"};
  nginx.image.properties = Json{{"architecture", "x86_64"},
                                {"description", "docker.io/library/nginx (OCI)"},
                                {"id", "library/nginx:latest"},
                                {"type", "oci"}};
  nginx.image.oci = Json{{"entrypoint", "/docker-entrypoint.sh"},
                         {"cwd", "/"},
                         {"uid", "0"},
                         {"gid", "0"},
                         {"environment",
                          {{"NGINX_VERSION", "1.27.3"},
                           {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}}}};
  // exec replaces the shell, so the Python server is the entrypoint process itself and gets its
  // signals directly. If the document root cannot be entered, the script ends with 1 instead of
  // serving another directory.
  nginx.image.files = Json::array(
      {{{"path", "/docker-entrypoint.sh"},
        {"type", "file"},
        {"mode", 0755},
        {"content", "#!/bin/sh\n# Serves /var/www/html on port 80.\ncd /var/www/html || exit 1\n"
                    "exec python3 -m http.server 80\n"}},
       {{"path", "/var/www"}, {"type", "directory"}, {"mode", 0755}},
       {{"path", "/var/www/html"}, {"type", "directory"}, {"mode", 0755}, {"uid", 33}, {"gid", 33}},
       {{"path", "/var/www/html/index.html"},
        {"type", "file"},
        {"mode", 0644},
        {"uid", 33},
        {"gid", 33},
        {"content", "<!DOCTYPE html>\n<title>Welcome to nginx!</title>\n<h1>Welcome to nginx!</h1>\n"}}});
  remote_images.push_back(std::move(nginx));

  // The distribution registry, as its image runs it: /entrypoint.sh with
  // /etc/docker/registry/config.yml, the registry being the host's
  // docker-registry (the guest's /usr is the host's), configured by the
  // REGISTRY_* environment; the image keeps it as /bin/registry.
  RemoteImage registry;
  registry.server = "docker.io";
  registry.protocol = "oci";
  // find_remote compares the digits after "@sha256:" with this value, so a pinned name has to
  // carry exactly this digest.
  registry.image.fingerprint = kRegistryImageDigest;
  // Both tags name one image, so either finds it, and a pull through one is reused by a pull
  // through the other.
  registry.image.aliases = {"library/registry:2", "library/registry:latest"};
  registry.image.properties = Json{{"architecture", "x86_64"},
                                   {"description", "docker.io/library/registry (OCI)"},
                                   {"id", "library/registry:2"},
                                   {"type", "oci"}};
  registry.image.oci = Json{{"entrypoint", "/entrypoint.sh /etc/docker/registry/config.yml"},
                            {"cwd", "/"},
                            {"uid", "0"},
                            {"gid", "0"},
                            {"environment",
                             {{"OTEL_TRACES_EXPORTER", "none"},
                              {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}}}};
  // A first argument ending in .yml or .yaml gets "registry serve" put before it. The entrypoint
  // above thus ends up running "registry serve /etc/docker/registry/config.yml", while a command
  // line that matches no pattern is run as given.
  registry.image.files = Json::array(
      {{{"path", "/entrypoint.sh"},
        {"type", "file"},
        {"mode", 0755},
        {"content", "#!/bin/sh\nset -e\ncase \"$1\" in\n  *.yaml|*.yml) set -- registry serve \"$@\" ;;\n"
                    "  serve|garbage-collect|help|-*) set -- registry \"$@\" ;;\nesac\nexec \"$@\"\n"}},
       {{"path", "/bin/registry"},
        {"type", "file"},
        {"mode", 0755},
        {"content", "#!/bin/sh\nexec /usr/bin/docker-registry \"$@\"\n"}},
       {{"path", "/etc/docker"}, {"type", "directory"}, {"mode", 0755}},
       {{"path", "/etc/docker/registry"}, {"type", "directory"}, {"mode", 0755}},
       {{"path", "/etc/docker/registry/config.yml"},
        {"type", "file"},
        {"mode", 0644},
        {"content", "version: 0.1\nlog:\n  fields:\n    service: registry\nstorage:\n  cache:\n"
                    "    blobdescriptor: inmemory\n  filesystem:\n    rootdirectory: /var/lib/registry\n"
                    "http:\n  addr: :5000\n  headers:\n    X-Content-Type-Options: [nosniff]\n"
                    "health:\n  storagedriver:\n    enabled: true\n    interval: 10s\n    threshold: 3\n"}},
       {{"path", "/var/lib/registry"}, {"type", "directory"}, {"mode", 0755}}});
  remote_images.push_back(std::move(registry));

  // The tunnel connector as its image runs it (cloudflared --no-autoupdate
  // and a subcommand). Nothing dials out: "tunnel run" keeps the token it
  // got in TUNNEL_TOKEN in a file only its owner reads, and stays up.
  RemoteImage cloudflared;
  cloudflared.server = "docker.io";
  cloudflared.protocol = "oci";
  cloudflared.image.fingerprint = kCloudflaredImageDigest;
  cloudflared.image.aliases = {"cloudflare/cloudflared:latest"};
  cloudflared.image.properties = Json{{"architecture", "x86_64"},
                                      {"description", "docker.io/cloudflare/cloudflared (OCI)"},
                                      {"id", "cloudflare/cloudflared:latest"},
                                      {"type", "oci"}};
  // This entrypoint prints a version and exits; the script stays up only when its arguments are
  // "tunnel run".
  cloudflared.image.oci = Json{{"entrypoint", "cloudflared --no-autoupdate version"},
                               {"cwd", "/home/nonroot"},
                               {"uid", "0"},
                               {"gid", "0"},
                               {"environment", {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}}}};
  // The text passes through fmt, so doubled braces come out single and {0} becomes the token
  // file's path. The loop drops leading options such as --no-autoupdate before the subcommand is
  // matched. umask 077 comes before the write so that the file is private from the start, and the
  // rename keeps a reader from seeing half a token.
  cloudflared.image.files = Json::array(
      {{{"path", "/usr/local/bin/cloudflared"},
        {"type", "file"},
        {"mode", 0755},
        {"content", fmt::format("#!/bin/sh\n"
                                "while [ \"${{1#-}}\" != \"$1\" ]; do shift; done\n"
                                "case \"$1 $2\" in\n"
                                "  'tunnel run')\n"
                                "    [ -n \"$TUNNEL_TOKEN\" ] || {{ echo 'no TUNNEL_TOKEN' >&2; exit 1; }}\n"
                                "    umask 077\n"
                                "    printf %s \"$TUNNEL_TOKEN\" > {0}.tmp && mv {0}.tmp {0}\n"
                                "    echo 'INF Starting tunnel' >&2\n"
                                "    exec sleep infinity ;;\n"
                                "  version*) echo 'cloudflared version 2025.1.0 (stand-in)' ;;\n"
                                "  *) echo \"cloudflared: unknown command $*\" >&2; exit 1 ;;\n"
                                "esac\n",
                                kCloudflaredTokenFile)}},
       {{"path", "/var/lib/cloudflared"}, {"type", "directory"}, {"mode", 0700}},
       {{"path", "/home/nonroot"}, {"type", "directory"}, {"mode", 0755}}});
  remote_images.push_back(std::move(cloudflared));
}

// A name already taken gives a 409 before anything on disk is touched.
void State::add_pool(Pool p) {
  if (pools.count(p.name)) throw HttpError{409, fmt::format("Storage pool {} already exists", kyv_core::text::quote(p.name))};
  fs::path root = dir / "storage-pools" / p.name;
  if (!p.config.is_object()) p.config = Json::object();
  // A source given by the caller is kept as it stands; the volumes still live below the
  // simulator's own directory, as volume_dir computes it.
  if (!p.config.contains("source")) p.config["source"] = root.string();
  // Done before the pool is recorded, so a failure here throws with the records unchanged.
  // Directories left by an earlier run are accepted.
  fs::create_directories(root / "custom");
  // The name is copied here while p still has it; the next line moves p away.
  pool_order.push_back(p.name);
  pools[p.name] = std::move(p);
}

// The lookups that return a reference throw a 404 on a miss, which dispatch turns into the answer,
// so handlers need no null check.
Project& State::project(const std::string& name) {
  auto it = projects.find(name);
  if (it == projects.end()) throw HttpError{404, "Project not found"};
  return it->second;
}

// An unknown project maps to "default" instead of throwing, so this can be used while building
// JSON. A project "shop" without features.profiles set to "true" also maps to "default", and its
// instances then use the default project's profiles.
std::string State::profile_project(const std::string& p) const {
  auto it = projects.find(p);
  if (it == projects.end()) return "default";
  return it->second.config.value("features.profiles", "false") == "true" ? p : "default";
}

// A hit marks the instance for the config index even when the caller only reads, because a change
// through the pointer cannot be seen here. Look the instance up again before a later change rather
// than keeping the pointer, so that the change gets its mark.
Instance* State::find_instance(const std::string& project, const std::string& name) {
  auto it = instances_.find({project, name});
  if (it == instances_.end()) return nullptr;
  // The caller may change it.
  config_index_.touch(it->first);
  return &it->second;
}

Instance& State::put_instance(Instance inst) {
  // The key is built before inst is moved and marked before it is moved itself. An instance
  // already under that key is replaced.
  std::pair<std::string, std::string> key{inst.project, inst.name};
  config_index_.touch(key);
  return instances_.insert_or_assign(std::move(key), std::move(inst)).first->second;
}

// Both steps are needed: the map loses the record and the index its entry. A name that does not
// exist in the map is no error there.
void State::erase_instance(const std::string& project, const std::string& name) {
  instances_.erase({project, name});
  config_index_.forget({project, name});
}

const ConfigIndex& State::config_index() {
  // The callback reads instances_ directly because find_instance would mark each key as changed
  // again in the middle of the refresh. Null tells the index that the instance is gone.
  config_index_.refresh([this](const ConfigIndex::Key& k) -> const Json* {
    auto it = instances_.find(k);
    return it == instances_.end() ? nullptr : &it->second.config;
  });
  return config_index_;
}

Instance& State::instance(const std::string& p, const std::string& name) {
  // Checked first so that an unknown project is reported as such and not as a missing instance.
  project(p);
  auto* i = find_instance(p, name);
  if (!i) throw HttpError{404, "Instance not found"};
  return *i;
}

Profile& State::profile(const std::string& p, const std::string& name) {
  // The project asked for must exist even when its profiles come from the default one; the mapping
  // alone would hide a wrong name.
  project(p);
  auto it = profiles.find({profile_project(p), name});
  if (it == profiles.end()) throw HttpError{404, "Profile not found"};
  return it->second;
}

Pool& State::pool(const std::string& name) {
  auto it = pools.find(name);
  if (it == pools.end()) throw HttpError{404, "Storage pool not found"};
  return it->second;
}

// An alias of the right type wins at once, wherever it stands in the list. Otherwise a fingerprint
// prefix counts, and a hit of the right type replaces an earlier one of another type. If no prefix
// hit has the right type, the first hit is returned all the same, so the caller may get an image
// of another type.
const Image* State::find_image(const std::string& key, const std::string& type) const {
  const Image* by_fingerprint = nullptr;
  for (const auto& img : images) {
    for (const auto& a : img.aliases) {
      if (a == key && img.type == type) return &img;
    }
    // An empty key is a prefix of each fingerprint and would match the first image, so it is ruled
    // out.
    if (!key.empty() && img.fingerprint.starts_with(key) && (!by_fingerprint || img.type == type)) {
      by_fingerprint = &img;
    }
  }
  return by_fingerprint;
}

std::string server_key(std::string s) {
  for (const char* scheme : {"https://", "http://"}) {
    if (s.starts_with(scheme)) s.erase(0, std::string_view(scheme).size());
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  for (auto& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (s == "registry-1.docker.io" || s == "index.docker.io") s = "docker.io";
  return s;
}

namespace {

// An OCI name as a registry completes it: a tag of "latest" when it has
// neither tag nor digest, and on Docker Hub "library/" before a bare name.
std::string oci_name(std::string name, bool docker_hub) {
  // On Docker Hub "nginx" becomes "library/nginx:latest", while "cloudflare/cloudflared" keeps its
  // owner and gains just the tag.
  if (docker_hub && name.find('/') == std::string::npos) name = "library/" + name;
  std::size_t last = name.rfind('/');
  // Only the part after the last slash is searched, so the port in "localhost:5000/app" is not
  // taken for a tag and the name still gets ":latest". tail points into name and is used up before
  // the append changes it.
  std::string_view tail = std::string_view(name).substr(last == std::string::npos ? 0 : last + 1);
  if (tail.find(':') == std::string_view::npos && tail.find('@') == std::string_view::npos) name += ":latest";
  return name;
}

}  // namespace

// The repository of an OCI name without its tag ("library/registry:2" is
// "library/registry").
std::string repository_of(const std::string& name) {
  // The digest goes first because it has a colon of its own: "library/registry:2@sha256:..."
  // becomes "library/registry:2", then "library/registry".
  std::string n = name.substr(0, name.find('@'));
  std::size_t last = n.rfind('/');
  // Starting at the last slash leaves a port such as the one in "localhost:5000/app" alone.
  std::size_t colon = n.find(':', last == std::string::npos ? 0 : last);
  return colon == std::string::npos ? n : n.substr(0, colon);
}

// Server and name are brought to one spelling before any comparison, so "registry" on Docker Hub
// finds the alias "library/registry:latest". The result points into remote_images and is null on a
// miss.
RemoteImage* State::find_remote(const std::string& server, const std::string& protocol, const std::string& name,
                                const std::string& type) {
  std::string key = server_key(server);
  std::string wanted = protocol == "oci" ? oci_name(name, key == "docker.io") : name;
  RemoteImage* by_fingerprint = nullptr;
  // A digest pin ("NAME@sha256:HEX") matches the image with that digest
  // and nothing else: another digest is a missing image.
  if (auto at = wanted.find("@sha256:"); protocol == "oci" && at != std::string::npos) {
    // The 8 is the length of "@sha256:", which leaves the bare digest.
    const std::string digest = wanted.substr(at + 8);
    const std::string repo = repository_of(wanted);
    for (auto& r : remote_images) {
      if (r.server != key || r.protocol != protocol || r.image.type != type || r.image.fingerprint != digest) continue;
      for (const auto& a : r.image.aliases) {
        // Tags are left out of this comparison because the digest already settles the image. The
        // repository must still agree, so the registry image's digest under the name "nginx" finds
        // nothing.
        if (repository_of(a) == repo) return &r;
      }
    }
    return nullptr;
  }
  for (auto& r : remote_images) {
    if (r.server != key || r.protocol != protocol || r.image.type != type) continue;
    for (const auto& a : r.image.aliases) {
      if (a == wanted) return &r;
    }
    // The prefix test uses the name as it was given, since a completed one with ":latest" at its
    // end could not match a fingerprint. An alias found later in the list still wins over a prefix
    // hit.
    if (!name.empty() && r.image.fingerprint.starts_with(name)) by_fingerprint = &r;
  }
  return by_fingerprint;
}

// Adds the remote image to the local store unless one with its fingerprint is there already. The
// pull counter rises only when a copy is made, so it counts downloads and not requests. Use the
// returned reference before images changes again.
const Image& State::pull(RemoteImage& remote) {
  for (const auto& img : images) {
    if (img.fingerprint == remote.image.fingerprint) return img;
  }
  Image copy = remote.image;
  copy.aliases.clear();  // a pulled image gets no alias of its own
  copy.cached = true;
  ++remote.pulls;
  images.push_back(std::move(copy));
  return images.back();
}

// Unlike the profile and network mappings, this one throws a 404 for an unknown project.
std::string State::volume_project(const std::string& p) {
  return project(p).config.value("features.storage.volumes", "false") == "true" ? p : "default";
}

// An unknown project, or one without features.networks set to "true", uses the default project's
// networks. ACL lookups and the used_by scans go through this same mapping.
std::string State::network_project(const std::string& p) const {
  auto it = projects.find(p);
  if (it == projects.end()) return "default";
  return it->second.config.value("features.networks", "false") == "true" ? p : "default";
}

Network* State::find_network(const std::string& p, const std::string& name) {
  auto it = networks.find({network_project(p), name});
  return it == networks.end() ? nullptr : &it->second;
}

NetworkAcl* State::find_acl(const std::string& p, const std::string& name) {
  // ACLs have no feature of their own: features.networks decides which project owns them, as it
  // does for networks.
  auto it = acls.find({network_project(p), name});
  return it == acls.end() ? nullptr : &it->second;
}

namespace {

// The names of a comma-separated list ("a, b,c").
std::vector<std::string> list_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The bound includes the end of the string, so text after the last comma gets its pass. An empty
  // string or a trailing comma yields an empty item, which is dropped: "a,," gives just "a".
  // Setting end to the size makes start pass the bound and ends the loop.
  while (start <= s.size()) {
    std::size_t end = s.find(',', start);
    if (end == std::string::npos) end = s.size();
    std::string item(kyv_core::text::trim(std::string_view(s).substr(start, end - start)));
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

// Compares whole names, so "web" is not found in "web2, db" as a plain text search would find it.
bool lists(const Json& config, const char* key, const std::string& name) {
  if (!config.is_object()) return false;
  for (const auto& n : list_of(config.value(key, std::string()))) {
    if (n == name) return true;
  }
  return false;
}

// The whole text must be a number in the given base, otherwise the fallback holds. In base 8
// "0755" gives 493; an empty text, "789" or "755x" gives the fallback.
std::uint32_t number_or(const Json& device, const char* key, int base, std::uint32_t fallback) {
  std::string v = device.value(key, "");
  std::uint32_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n, base);
  return !v.empty() && ec == std::errc() && p == v.data() + v.size() ? n : fallback;
}

// A volume's sub-path directory, made as incusd makes it when the device
// starts (owner and mode from the device's initial.* keys, else 0:0 and
// 0711); none when the sub-path climbs out with ".." or runs through
// anything but directories (a link could lead out of the volume).
std::optional<fs::path> volume_subdir(const fs::path& root, const std::string& sub, const Json& device) {
  fs::path at = root;
  for (const auto& part : fs::path(sub)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    at /= part;
    std::error_code ec;
    // symlink_status does not follow a link, so a link shows up as one and is refused below. Going
    // one part at a time means that the parts before this one have already been checked.
    auto type = fs::symlink_status(at, ec).type();
    if (type == fs::file_type::not_found) {
      // The mask keeps the permission, setuid, setgid and sticky bits and drops anything higher
      // that the device's text might hold.
      std::uint32_t mode = number_or(device, "initial.mode", 8, 0711) & 07777;
      // Made closed to others first and opened by the chmod at the end, after the owner is set.
      // The chmod also gives the exact mode, which mkdir would cut by the umask. A directory that
      // exists keeps its owner and mode.
      if (::mkdir(at.c_str(), 0700) != 0) return std::nullopt;
      // Without privileges the owner stays the simulator's own.
      [[maybe_unused]] int owned =
          ::lchown(at.c_str(), number_or(device, "initial.uid", 10, 0), number_or(device, "initial.gid", 10, 0));
      if (::chmod(at.c_str(), mode) != 0) return std::nullopt;
    } else if (type != fs::file_type::directory) {
      return std::nullopt;
    }
  }
  return at;
}

}  // namespace

// Pairs each host directory with the path it takes in the instance. Although const, a call can
// create directories on disk, since a volume's missing sub-path is made here. A device that cannot
// be resolved is left out and the others still count; an unknown project gives an empty list.
std::vector<std::pair<fs::path, std::string>> State::disk_mounts(const Instance& i) const {
  std::vector<std::pair<fs::path, std::string>> out;
  auto proj = projects.find(i.project);
  if (proj == projects.end()) return out;
  // Follows the same rule as volume_project, which cannot be called here because it is not const.
  std::string vproject =
      proj->second.config.value("features.storage.volumes", "false") == "true" ? i.project : "default";
  Json devs = expanded_devices(i);
  for (auto it = devs.begin(); it != devs.end(); ++it) {
    const Json& d = it.value();
    if (!d.is_object() || d.value("type", "") != "disk") continue;
    std::string path = d.value("path", "");
    std::string source = d.value("source", "");
    // A disk at "/" is the instance's root and not a bind, and without a source there is nothing
    // to bind.
    if (path.empty() || path == "/" || source.empty()) continue;
    std::string pool = d.value("pool", "");
    if (pool.empty()) {
      // A host directory; other sources (tmpfs:, ceph:...) bring none.
      if (source.front() == '/') out.emplace_back(fs::path(source), path);
      continue;
    }
    std::string name = source.substr(0, source.find('/'));
    // "data/logs/app" splits into the volume "data" and the sub-path "logs/app". Slashes left at
    // the front, as in "data//logs", are removed next: joining an absolute path would replace the
    // volume's directory instead of extending it.
    std::string sub = name.size() < source.size() ? source.substr(name.size() + 1) : "";
    while (!sub.empty() && sub.front() == '/') sub.erase(0, 1);
    auto vol = volumes.find({pool, vproject, name});
    // Volumes with other content have no directory tree to bind, and a volume that does not exist
    // is passed over without an error.
    if (vol == volumes.end() || vol->second.content_type != "filesystem") continue;
    auto host = volume_subdir(volume_dir(vol->second), sub, d);
    if (host) out.emplace_back(*host, path);
  }
  return out;
}

// The default project is left out of the address: "web" there is "/1.0/instances/web", while in
// "shop" it ends in "?project=shop".
std::string State::url(const std::string& path, const std::string& project) {
  if (project == "default") return path;
  return path + "?project=" + project;
}

// Profiles apply in the instance's order and its own config comes last. If the first profile sets
// limits.cpu to 2 and the second to 4, the result is 4 unless the instance has its own value. A
// profile that no longer exists is skipped.
Json State::expanded_config(const Instance& i) const {
  Json out = Json::object();
  std::string pp = profile_project(i.project);
  for (const auto& name : i.profiles) {
    auto it = profiles.find({pp, name});
    if (it != profiles.end()) out = merged(out, it->second.config);
  }
  return merged(out, i.config);
}

Json State::expanded_devices(const Instance& i) const {
  Json out = Json::object();
  std::string pp = profile_project(i.project);
  for (const auto& name : i.profiles) {
    auto it = profiles.find({pp, name});
    // Devices are replaced whole by name: an eth0 of the instance hides the profile's eth0 with
    // all its keys, so it has to repeat those it wants to keep.
    if (it != profiles.end()) out = merged(out, it->second.devices);
  }
  return merged(out, i.devices);
}

// Holds the instance's own settings and not the expanded ones. Status and times are absent, so a
// change in them alone, or in a profile, leaves the result equal.
Json State::instance_etag_fields(const Instance& i) const {
  return Json{{"architecture", i.architecture}, {"config", i.config},
              {"devices", i.devices},           {"ephemeral", i.ephemeral},
              {"profiles", i.profiles},         {"stateful", i.stateful},
              {"description", i.description}};
}

namespace {

// The numbers agree with status_text. A status not named here, Stopped among them, gives 102.
int instance_status_code(const std::string& status) {
  if (status == "Running") return 103;
  if (status == "Frozen") return 110;
  if (status == "Starting") return 106;
  return 102;
}

}  // namespace

// Shows the instance's own config and devices beside the expanded ones, which are worked out anew
// here so that an edited profile shows at once.
Json State::instance_json(const Instance& i) const {
  int code = instance_status_code(i.status);
  return Json{{"name", i.name},
              {"project", i.project},
              {"type", i.type},
              {"architecture", i.architecture},
              {"description", i.description},
              {"config", i.config},
              {"devices", i.devices},
              {"expanded_config", expanded_config(i)},
              {"expanded_devices", expanded_devices(i)},
              {"profiles", i.profiles},
              {"ephemeral", i.ephemeral},
              {"stateful", i.stateful},
              {"status", i.status},
              {"status_code", code},
              {"created_at", i.created_at},
              {"last_used_at", i.last_used_at},
              {"location", "none"}};
}

// A status other than Running, Frozen included, shows the zero time as its start. Year 1 is how
// Go's JSON writes a time that was not set, so clients written for the daemon read it as none.
Json State::instance_state_json(const Instance& i) const {
  bool running = i.status == "Running";
  int code = instance_status_code(i.status);
  // The figures of a running instance come from its guest (runtime::fill_usage).
  return Json{{"status", i.status},
              {"status_code", code},
              {"pid", 0},
              {"processes", 0},
              {"started_at", running ? i.started_at : "0001-01-01T00:00:00Z"},
              {"cpu", {{"usage", 0}}},
              {"memory", {{"usage", 0}, {"usage_peak", 0}, {"swap_usage", 0}, {"swap_usage_peak", 0}}},
              {"disk", Json::object()},
              {"network", nullptr},
              {"os_info", nullptr}};
}

Json State::profile_json(const Profile& p) const {
  Json used = Json::array();
  for (const auto& [key, inst] : instances_) {
    // The instance's project is mapped first, so the default project's profile also lists
    // instances of projects that share its profiles. Each address carries the instance's own
    // project, not the profile's.
    if (profile_project(inst.project) != p.project) continue;
    for (const auto& n : inst.profiles) {
      if (n == p.name) used.push_back(url("/1.0/instances/" + inst.name, inst.project));
    }
  }
  return Json{{"name", p.name},     {"project", p.project}, {"description", p.description},
              {"config", p.config}, {"devices", p.devices}, {"used_by", used}};
}

Json State::project_json(const Project& p) const {
  Json used = Json::array();
  // Matches the project's own name without mapping: an instance belongs to the project it was made
  // in, even when that project borrows its profiles.
  for (const auto& [key, inst] : instances_) {
    if (inst.project == p.name) used.push_back(url("/1.0/instances/" + inst.name, p.name));
  }
  for (const auto& [key, prof] : profiles) {
    if (prof.project == p.name) used.push_back(url("/1.0/profiles/" + prof.name, p.name));
  }
  return Json{{"name", p.name}, {"description", p.description}, {"config", p.config}, {"used_by", used}};
}

// Adds up the limits that are configured, not what guests really use, and does so whether an
// instance runs or not. Expanded settings are used, so a limit from a profile counts once for each
// instance that has it.
Json State::project_state_json(const Project& p) const {
  std::int64_t containers = 0, vms = 0, cpu = 0, memory = 0, disk = 0, processes = 0;
  for (const auto& [key, inst] : instances_) {
    if (inst.project != p.name) continue;
    (inst.type == "virtual-machine" ? vms : containers) += 1;
    Json cfg = expanded_config(inst);
    // An unset limit comes back as -1 and would lower the sum, so it is raised to 0 before it is
    // added.
    cpu += std::max<std::int64_t>(0, config_int(cfg, "limits.cpu", false));
    memory += std::max<std::int64_t>(0, config_int(cfg, "limits.memory", true));
    processes += std::max<std::int64_t>(0, config_int(cfg, "limits.processes", false));
    Json devs = expanded_devices(inst);
    for (auto it = devs.begin(); it != devs.end(); ++it) {
      // Only the root disk adds its size here. Custom volumes are counted from their own records
      // below, so one attached to two instances is not counted twice.
      if (it.value().is_object() && it.value().value("type", "") == "disk" && it.value().value("path", "") == "/") {
        disk += std::max<std::int64_t>(0, config_int(it.value(), "size", true));
      }
    }
  }
  for (const auto& [key, vol] : volumes) {
    // A root disk of 10GiB and a volume of 5GiB give 16106127360 bytes together.
    if (vol.project == p.name) disk += std::max<std::int64_t>(0, config_int(vol.config, "size", true));
  }
  auto res = [&](const char* key, std::int64_t usage, bool size) {
    // The limit comes from the project's own config and stays -1 when none is set, so here the
    // negative value is kept on purpose.
    return Json{{"limit", config_int(p.config, std::string("limits.") + key, size)}, {"usage", usage}};
  };
  return Json{{"resources",
               {{"containers", res("containers", containers, false)},
                {"virtual-machines", res("virtual-machines", vms, false)},
                {"instances", res("instances", containers + vms, false)},
                {"cpu", res("cpu", cpu, false)},
                {"memory", res("memory", memory, true)},
                {"disk", res("disk", disk, true)},
                {"processes", res("processes", processes, false)},
                {"networks", res("networks", 0, false)}}}};
}

// A pool belongs to no project, so volumes and profiles of all projects are scanned and each
// address names its own.
Json State::pool_json(const Pool& p) const {
  Json used = Json::array();
  for (const auto& [key, vol] : volumes) {
    if (vol.pool == p.name) {
      used.push_back(url("/1.0/storage-pools/" + p.name + "/volumes/custom/" + vol.name, vol.project));
    }
  }
  for (const auto& [key, prof] : profiles) {
    for (auto it = prof.devices.begin(); it != prof.devices.end(); ++it) {
      if (it.value().is_object() && it.value().value("pool", "") == p.name) {
        used.push_back(url("/1.0/profiles/" + prof.name, prof.project));
        // One matching device is enough; going on would list a profile with two disks in this pool
        // twice.
        break;
      }
    }
  }
  return Json{{"name", p.name},     {"driver", p.driver}, {"description", p.description},
              {"config", p.config}, {"status", "Created"}, {"locations", Json::array({"none"})},
              {"used_by", used}};
}

Json State::volume_used_by(const Volume& v) const {
  Json used = Json::array();
  auto uses = [&](const Json& devs) {
    for (auto it = devs.begin(); it != devs.end(); ++it) {
      const Json& d = it.value();
      if (d.is_object() && d.value("type", "") == "disk" && d.value("pool", "") == v.pool &&
          d.value("source", "") == v.name) {
        return true;
      }
    }
    return false;
  };
  // Expanded devices are searched, so a volume attached through a profile lists both that profile
  // and the instances that use it. An instance that replaces the device by name is not listed.
  for (const auto& [key, inst] : instances_) {
    if (inst.project == v.project && uses(expanded_devices(inst))) {
      used.push_back(url("/1.0/instances/" + inst.name, inst.project));
    }
  }
  for (const auto& [key, prof] : profiles) {
    if (prof.project == v.project && uses(prof.devices)) {
      used.push_back(url("/1.0/profiles/" + prof.name, prof.project));
    }
  }
  return used;
}

Json State::volume_json(const Volume& v) const {
  return Json{{"name", v.name},
              {"type", "custom"},
              {"content_type", v.content_type},
              {"description", v.description},
              {"config", v.config},
              {"project", v.project},
              {"location", "none"},
              {"created_at", v.created_at},
              {"used_by", volume_used_by(v)}};
}

Json State::network_used_by(const Network& n) const {
  Json used = Json::array();
  auto uses = [&](const Json& devs) {
    for (auto it = devs.begin(); it != devs.end(); ++it) {
      const Json& d = it.value();
      if (d.is_object() && d.value("type", "") == "nic" && d.value("network", "") == n.name) return true;
    }
    return false;
  };
  // Both sides are compared as mapped projects: an instance in a project without networks of its
  // own uses the default project's bridge and has to show up there.
  for (const auto& [key, prof] : profiles) {
    if (network_project(prof.project) == n.project && uses(prof.devices)) {
      used.push_back(url("/1.0/profiles/" + prof.name, prof.project));
    }
  }
  for (const auto& [key, inst] : instances_) {
    if (network_project(inst.project) == n.project && uses(expanded_devices(inst))) {
      used.push_back(url("/1.0/instances/" + inst.name, inst.project));
    }
  }
  return used;
}

Json State::network_json(const Network& n) const {
  return Json{{"name", n.name},         {"description", n.description}, {"type", n.type},
              {"managed", true},        {"status", "Created"},           {"config", n.config},
              {"used_by", network_used_by(n)}, {"locations", Json::array({"none"})}, {"project", n.project}};
}

// Gathers the references from network settings, the rules of other ACLs, and NICs of profiles and
// instances. Names in security.acls and in rules are lists, so each is split before comparing.
Json State::acl_used_by(const NetworkAcl& a) const {
  Json used = Json::array();
  auto uses = [&](const Json& devs) {
    for (auto it = devs.begin(); it != devs.end(); ++it) {
      const Json& d = it.value();
      if (d.is_object() && d.value("type", "") == "nic" && lists(d, "security.acls", a.name)) return true;
    }
    return false;
  };
  for (const auto& [key, n] : networks) {
    if (n.project == a.project && lists(n.config, "security.acls", a.name)) {
      used.push_back(url("/1.0/networks/" + n.name, n.project));
    }
  }
  for (const auto& [key, other] : acls) {
    // An ACL whose own rules name it is not reported as its own user.
    if (other.project != a.project || other.name == a.name) continue;
    bool refers = false;
    for (const Json* rules : {&other.ingress, &other.egress}) {
      for (const auto& r : *rules) {
        for (const char* f : {"source", "destination"}) {
          for (const auto& item : list_of(r.value(f, std::string()))) refers = refers || item == a.name;
        }
      }
    }
    if (refers) used.push_back(url("/1.0/network-acls/" + other.name, other.project));
  }
  for (const auto& [key, prof] : profiles) {
    if (network_project(prof.project) == a.project && uses(prof.devices)) {
      used.push_back(url("/1.0/profiles/" + prof.name, prof.project));
    }
  }
  for (const auto& [key, inst] : instances_) {
    if (network_project(inst.project) == a.project && uses(expanded_devices(inst))) {
      used.push_back(url("/1.0/instances/" + inst.name, inst.project));
    }
  }
  return used;
}

Json State::acl_json(const NetworkAcl& a) const {
  return Json{{"name", a.name},       {"description", a.description}, {"config", a.config},
              {"ingress", a.ingress}, {"egress", a.egress},           {"used_by", acl_used_by(a)},
              {"project", a.project}};
}

// The project is a directory level of its own, so two projects can each have an instance with the
// same name.
fs::path State::instance_dir(const std::string& project, const std::string& name) const {
  return dir / "instances" / project / name;
}

fs::path State::volume_dir(const Volume& v) const {
  // The project goes into the directory's name here: volume "data" of the default project in the
  // default pool is at "storage-pools/default/custom/default_data".
  return dir / "storage-pools" / v.pool / "custom" / (v.project + "_" + v.name);
}

// Waiters are woken before any record is dropped. Only ids passed in here enter the queue, so an
// operation still going is not removed however many others finish.
void State::operation_finished(const std::string& id) {
  if (auto it = operations.find(id); it != operations.end()) it->second.ended->notify_all();
  finished_ops.push_back(id);
  // The oldest go first once more than kFinishedKept are held. The front is erased from operations
  // before it is popped, because the pop destroys the id that the erase needs.
  while (finished_ops.size() > kFinishedKept) {
    operations.erase(finished_ops.front());
    finished_ops.pop_front();
  }
}

// Publishes an event in the shape of the daemon's lifecycle events. The requestor is the same for
// each one, root over the unix socket, whoever caused the action.
void State::lifecycle(const std::string& action, const std::string& source, const std::string& project,
                      Json context) {
  events.publish(Json{{"type", "lifecycle"},
                      {"project", project},
                      {"metadata",
                       {{"action", action},
                        {"source", source},
                        {"context", std::move(context)},
                        {"requestor", {{"username", "root"}, {"protocol", "unix"}, {"address", "@"}}}}}});
}

}  // namespace incusd_sim
