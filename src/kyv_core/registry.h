// The host's local image registry: where it is (recorded on the
// "kyv-system" project), how an org's images are named, and the service
// that pushes built images into it, lists and resolves them, and keeps the
// push times the distribution API does not record.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/org.h"
#include "kyv_core/registry/oci.h"

namespace kyv_core::registry {

// App names: [a-z0-9][a-z0-9._-]*, 1 to 128 bytes.
bool valid_app(std::string_view s);
// Tags: [A-Za-z0-9_][A-Za-z0-9_.-]*, 1 to 128 bytes.
bool valid_tag(std::string_view s);

struct Info {
  std::string addr;  // HOST:PORT
  std::string ca;    // PEM
  bool operator==(const Info&) const = default;
};

// The registry settings from the config of project "kyv-system"; nothing
// when the project does not exist or either key is missing or empty. Other
// incusd failures are thrown.
std::optional<Info> info(const client::Client& client);
// Copies of the client bound to "default" and to "kyv-system".
client::Client host(const client::Client& client);
client::Client sys(const client::Client& client);
// Returns once GET https://ADDR/v2/ answers 200; Invalid "registry {} not
// answering after 60s: {}" otherwise.
void wait_up(const Info& info, clock::Clock& clk = clock::system());

// An org image reference: APP[:TAG][@sha256:DIGEST], the org implied.
struct ImageRef {
  std::string app;
  std::optional<std::string> tag;
  std::optional<std::string> digest;  // "sha256:" and 64 hex digits

  // Invalid "registry image ...: REASON (want ...)" when the text is not
  // such a reference.
  static ImageRef parse(std::string_view text);
  std::string render() const;
  // The same app and tag with `digest` in place of any digest.
  ImageRef pinned(std::string_view digest) const;
  // The path inside the registry: ORG/APP@DIGEST, else ORG/APP:TAG
  // ("latest" without a tag).
  std::string pull_alias(std::string_view org) const;
  bool operator==(const ImageRef&) const = default;
};

// Push times, by repository and tag: (digest, seconds since the epoch).
struct PushIndex {
  std::map<std::string, std::map<std::string, std::pair<std::string, std::uint64_t>>> repos;
  bool operator==(const PushIndex&) const = default;
  // The file's text: two-space indentation, sorted keys, no final newline.
  std::string dump() const;
};

struct TagInfo {
  std::string tag;
  std::string digest;
  std::uint64_t pushed_at = 0;
  nlohmann::json to_json() const;
  bool operator==(const TagInfo&) const = default;
};

struct RepoInfo {
  std::string repo;
  std::string org;
  std::string app;
  std::vector<TagInfo> tags;  // newest first
  nlohmann::json to_json() const;
};

struct GcReport {
  std::vector<std::string> deleted;
  std::uint64_t kept = 0;
  bool dry_run = false;
  std::string collect;
  nlohmann::json to_json() const;
};

using Log = std::function<void(const std::string&)>;

class Registry {
 public:
  // Nothing when the host has no registry. With a state root the push index
  // lives in ROOT/registry/pushes.json.
  static std::optional<std::shared_ptr<Registry>> open(
      const client::Client& client, const std::optional<std::filesystem::path>& state_root);
  // The installed registry, else one opened afresh (not installed) from the
  // state root of $KYV_SERVE_STATE_DIR or the default one.
  static std::shared_ptr<Registry> shared(const client::Client& client);

  std::string push(const org::OrgId& org, std::string_view app, std::string_view tag,
                   const std::filesystem::path& archive, const oci::Progress& progress);
  std::vector<RepoInfo> list(const std::optional<org::OrgId>& org) const;
  std::string resolve(const org::OrgId& org, const ImageRef& ref) const;

  // The push index; empty when there is none. A file that does not read as
  // an index is moved aside as pushes.json.corrupt-SECONDS with a warning.
  PushIndex load_index() const;
  void save_index(const PushIndex& index) const;

  // Deletes the app's manifests whose every tag `select` chooses, except
  // the digests in `keep`; gives "DIGEST (TAGS)" per deletion.
  std::vector<std::string> delete_tags(const org::OrgId& org, std::string_view app,
                                       const std::function<bool(const std::string&)>& select,
                                       const std::set<std::string>& keep);
  // The retention run over every repository (see retention.h).
  GcReport gc(std::size_t keep, const std::set<std::string>& protected_entries, bool dry_run,
              const Log& log);

  nlohmann::json status_json() const;
  const std::string& addr() const { return addr_; }
  const std::string& ca() const { return ca_; }
  const oci::Remote& remote() const { return remote_; }
  const client::Client& client() const { return client_; }
  const std::optional<std::filesystem::path>& dir() const { return dir_; }

  Registry(client::Client client, std::string addr, std::string ca, oci::Remote remote,
           std::optional<std::filesystem::path> dir);

 private:
  enum class IndexState { Missing, Ok, Corrupt };
  PushIndex load_index(IndexState& state) const;

  client::Client client_;
  std::string addr_;
  std::string ca_;
  oci::Remote remote_;
  std::optional<std::filesystem::path> dir_;
  std::mutex lock_;
};

// Makes the registry the process's one; a later call is ignored.
void install(std::shared_ptr<Registry> registry);

// The distribution registry image the container runs, pinned by digest.
inline constexpr std::string_view kRegistryImage =
    "docker:registry@sha256:a3d8aaa63ed8681a604f1dea0aa03f100d5895b6a58ace528858a7b332415373";

// Sets up or repairs the registry container in "kyv-system" and publishes
// its address and CA; gives (address, CA PEM). See registry/setup.cc.
std::pair<std::string, std::string> setup(const client::Client& client,
                                          const std::filesystem::path& state_dir,
                                          std::uint16_t port, bool renew, const Log& progress);

}  // namespace kyv_core::registry
