// The simulated server's state: projects, profiles, images, instances,
// storage pools and volumes, operations, the event hub and test control.
// One mutex guards the records; a condition variable announces operation
// changes to long polls.
//
// On-disk layout under the state directory:
//   instances/PROJECT/NAME/rootfs       the instance's root file system
//   instances/PROJECT/NAME/console.log  its console output
//   storage-pools/POOL/custom/PROJECT_NAME  a custom volume's contents
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config_index.h"
#include "events.h"
#include "faults.h"
#include "http.h"

namespace incusd_sim {

struct Owner {
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
};

struct Instance {
  std::string name;
  std::string project;
  std::string type = "container";  // or "virtual-machine"
  std::string status = "Stopped";  // Running, Stopped, Frozen
  std::string architecture = "x86_64";
  std::string description;
  Json config = Json::object();
  Json devices = Json::object();
  std::vector<std::string> profiles{"default"};
  bool ephemeral = false;
  bool stateful = false;
  std::string created_at;
  std::string last_used_at;
  std::string started_at;
  // How much of console.log the console API has handed out; a running
  // instance's console answer is the output after it.
  std::uintmax_t console_read = 0;
  // Owners of guest paths written through the files API (no real chown).
  std::map<std::string, Owner> owners;
};

struct Image {
  std::string fingerprint;
  std::string type = "container";
  std::vector<std::string> aliases;
  Json properties = Json::object();
  std::string architecture = "x86_64";
  // Pulled from a remote for an instance rather than imported.
  bool cached = false;
  // What the image holds beyond the base guest, written into the root of
  // every instance made from it: [{"path", "type" (file, directory,
  // symlink), "content", "target", "uid", "gid", "mode"}].
  Json files = Json::array();
  // An OCI image's configuration: {"entrypoint", "cwd", "uid", "gid",
  // "environment": {NAME: VALUE}}; null for system images.
  Json oci = nullptr;
  // An image published from an instance: the directory holding its root
  // (rootfs/) and its /usr/local (usr-local/), copied into every instance
  // made from it; empty for other images.
  std::filesystem::path tree;
  // Alias descriptions by name.
  std::map<std::string, std::string> alias_descriptions;
  std::uint64_t size = 0;
};

// An image offered by a remote image server. Nothing is downloaded: a pull
// copies the image into the local store.
struct RemoteImage {
  std::string server;    // host name, e.g. "images.linuxcontainers.org"
  std::string protocol;  // "simplestreams" or "oci"
  Image image;           // its aliases are the names the server answers to
  int pulls = 0;         // how often it was copied into the local store
};

struct Project {
  std::string name;
  std::string description;
  Json config = Json::object();
};

struct Profile {
  std::string name;
  std::string project;
  std::string description;
  Json config = Json::object();
  Json devices = Json::object();
};

struct Pool {
  std::string name;
  std::string driver = "dir";
  std::string description;
  Json config = Json::object();
};

// A custom volume's snapshot: a copy of its files when it was taken.
struct VolumeSnapshot {
  std::string name;
  std::string description;
  std::string created_at;
  std::string expires_at;
  Json config = Json::object();
};

// A custom volume's backup: an uncompressed tar file kept until deleted.
struct VolumeBackup {
  std::string name;
  std::string created_at;
  std::string expires_at;
  bool volume_only = false;
  bool optimized_storage = false;
};

struct Volume {
  std::string name;
  std::string pool;
  std::string project;
  std::string description;
  std::string content_type = "filesystem";
  Json config = Json::object();
  std::string created_at;
  std::vector<VolumeSnapshot> snapshots;  // oldest first
  std::vector<VolumeBackup> backups;
};

// A managed network (bridges only); networks live in project default, or
// in a project with features.networks.
struct Network {
  std::string name;
  std::string project = "default";
  std::string description;
  std::string type = "bridge";
  Json config = Json::object();
};

struct NetworkAcl {
  std::string name;
  std::string project = "default";
  std::string description;
  Json config = Json::object();
  Json ingress = Json::array();
  Json egress = Json::array();
};

struct Operation {
  std::string id;
  std::string cls = "task";
  std::string description;
  std::string project;
  std::string created_at;
  std::string updated_at;
  int status_code = 103;
  std::string err;
  Json metadata = nullptr;
  Json resources = Json::object();
  bool may_cancel = false;
  // Waits for this operation's end wake on their own: with many waits at
  // once, one shared condition woke every one of them at each end.
  std::shared_ptr<std::condition_variable> ended = std::make_shared<std::condition_variable>();
};

std::string status_text(int code);

// incusd's byte sizes: plain bytes or a number with a decimal or binary
// unit; nothing when the text is not one.
std::optional<std::int64_t> parse_size(std::string_view s);

// The digest (without "sha256:") the simulator's docker.io registry image
// answers to: library/registry@sha256:THIS.
inline constexpr const char* kRegistryImageDigest =
    "a3d8aaa63ed8681a604f1dea0aa03f100d5895b6a58ace528858a7b332415373";

// The digest the stand-in tunnel connector, cloudflare/cloudflared, answers
// to: the release kyv pins for its tunnel orgs.
inline constexpr const char* kCloudflaredImageDigest =
    "0f2aa9b3d8e1c4b5a6f7e8d9c0b1a2f3e4d5c6b7a8f9e0d1c2b3a4f5e6d7c8b9";
// Where the stand-in connector keeps the TUNNEL_TOKEN it was started with.
inline constexpr const char* kCloudflaredTokenFile = "/var/lib/cloudflared/tunnel-token";

// A server as written in a source ("https://docker.io/", "docker.io"): the
// host and path, without scheme and trailing slashes, lower-case; Docker
// Hub's other names are Docker Hub.
std::string server_key(std::string server);

class State {
 public:
  explicit State(std::filesystem::path dir);

  std::mutex mu;

  std::filesystem::path dir;
  std::string server_version = "6.8";
  bool show_environment = true;  // /sim/server "environment": false leaves it out of GET /1.0
  // How long a connection may wait idle for its next request (/sim/server
  // "idle_timeout_ms"); read without the lock.
  std::atomic<std::int64_t> idle_timeout_ms{30000};
  Json api_extensions;
  std::map<std::string, Project> projects;
  std::map<std::pair<std::string, std::string>, Profile> profiles;    // (project, name)
  // By (project, name), read-only: every change goes through instance(),
  // find_instance(), put_instance() or erase_instance(), which keep the
  // listings' config index true.
  using InstanceMap = std::map<std::pair<std::string, std::string>, Instance>;
  const InstanceMap& instances() const { return instances_; }
  std::vector<Image> images;
  std::vector<RemoteImage> remote_images;
  std::map<std::string, Pool> pools;
  // Pool names in creation order, the order incusd lists them in.
  std::vector<std::string> pool_order;
  std::map<std::tuple<std::string, std::string, std::string>, Volume> volumes;  // (pool, project, name)
  std::map<std::string, Operation> operations;
  // Finished operations, oldest first: only the newest kFinishedKept stay
  // readable (incusd forgets them soon after they end), so a simulator
  // running thousands of commands a second keeps a bounded record.
  static constexpr std::size_t kFinishedKept = 10000;
  std::deque<std::string> finished_ops;
  // Called when an operation ends; callers hold `mu`.
  void operation_finished(const std::string& id);
  std::map<std::pair<std::string, std::string>, Network> networks;  // (project, name)
  std::map<std::pair<std::string, std::string>, NetworkAcl> acls;   // (project, name)

  EventHub events;
  FaultTable faults;
  RequestLog log;

  // --- lookups; callers hold `mu` ---
  Project& project(const std::string& name);  // 404 when missing
  // The project whose profiles apply to `project` (features.profiles).
  std::string profile_project(const std::string& project) const;
  Instance& instance(const std::string& project, const std::string& name);  // 404 when missing
  Instance* find_instance(const std::string& project, const std::string& name);
  Instance& put_instance(Instance inst);  // adds or replaces
  void erase_instance(const std::string& project, const std::string& name);
  // The config index, up to date with every change since it was last read.
  const ConfigIndex& config_index();
  Profile& profile(const std::string& project, const std::string& name);
  Pool& pool(const std::string& name);
  const Image* find_image(const std::string& alias_or_fingerprint, const std::string& type) const;
  // The remote image of that server (a URL or host name), protocol and
  // name (an alias or a fingerprint prefix) for that instance type; OCI names are completed as registries do
  // ("nginx" is "library/nginx:latest" on Docker Hub).
  RemoteImage* find_remote(const std::string& server, const std::string& protocol, const std::string& name,
                           const std::string& type);
  // A pull: the local copy of a remote image, made on first use.
  const Image& pull(RemoteImage& remote);
  // The project that holds the custom volumes of `project`
  // (features.storage.volumes); 404 when the project is missing.
  std::string volume_project(const std::string& project);
  // The project that holds the networks and ACLs of `project` (features.networks).
  std::string network_project(const std::string& project) const;
  Network* find_network(const std::string& project, const std::string& name);
  NetworkAcl* find_acl(const std::string& project, const std::string& name);
  // Every disk device of the instance (expanded, in device-name order) that
  // brings a directory into the guest: a custom volume (pool + source, with
  // an optional sub-path) or a host directory (absolute source), as (host
  // directory, path in the guest). The root disk, devices whose volume is
  // missing or not a filesystem, and sub-paths with ".." or through a
  // link are left out; a missing sub-path is made, as incusd makes it when
  // the device starts (the device's initial.uid, .gid, .mode; else 0:0 0711).
  std::vector<std::pair<std::filesystem::path /*host dir*/, std::string /*guest path*/>> disk_mounts(
      const Instance& i) const;

  // --- records as incusd shows them; callers hold `mu` ---
  Json instance_json(const Instance& i) const;
  Json instance_etag_fields(const Instance& i) const;
  Json instance_state_json(const Instance& i) const;
  Json profile_json(const Profile& p) const;
  Json project_json(const Project& p) const;
  Json project_state_json(const Project& p) const;
  Json pool_json(const Pool& p) const;
  Json volume_json(const Volume& v) const;
  Json volume_used_by(const Volume& v) const;
  Json expanded_devices(const Instance& i) const;
  Json network_json(const Network& n) const;
  Json network_used_by(const Network& n) const;
  Json acl_json(const NetworkAcl& a) const;
  Json acl_used_by(const NetworkAcl& a) const;
  Json expanded_config(const Instance& i) const;

  // Resource URLs, with "?project=" outside the default project.
  static std::string url(const std::string& path, const std::string& project);

  // --- disk ---
  std::filesystem::path instance_dir(const std::string& project, const std::string& name) const;
  std::filesystem::path rootfs(const std::string& project, const std::string& name) const {
    return instance_dir(project, name) / "rootfs";
  }
  std::filesystem::path console_log(const std::string& project, const std::string& name) const {
    return instance_dir(project, name) / "console.log";
  }
  std::filesystem::path volume_dir(const Volume& v) const;
  void add_pool(Pool p);

  // A lifecycle event; callers may hold `mu`.
  void lifecycle(const std::string& action, const std::string& source, const std::string& project,
                 Json context = Json::object());

 private:
  void seed();

  InstanceMap instances_;
  ConfigIndex config_index_;
};

// An instance that stops, asked to or by itself (its guest crashed, its
// OCI entrypoint ended): marked Stopped, its processes and sessions ended,
// `action` sent as its lifecycle event, an ephemeral one deleted (`inst`
// is gone then). The caller holds the state lock.
void instance_stopped(State& st, Instance& inst, const std::string& action);

}  // namespace incusd_sim
