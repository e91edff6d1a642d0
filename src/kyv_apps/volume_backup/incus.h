// The few incusd requests volume backups make about custom volumes: their
// labels, snapshots, copies, exports and imports, and the disk devices that
// mount them. Stateless; the client is bound to the org's project, and
// incusd's errors come back unchanged.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/client/stream.h"
#include "kyv_core/clock.h"

namespace kyv_apps::volume_backup::incus {

using kyv_core::client::Client;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The labels the service puts on the volumes it makes.
inline constexpr std::string_view restore_of_key = "user.kyv.restore-of";
inline constexpr std::string_view restore_from_key = "user.kyv.restore-from";
inline constexpr std::string_view restore_stamp_key = "user.kyv.restore-stamp";
inline constexpr std::string_view restore_by_key = "user.kyv.restore-by";
inline constexpr std::string_view restore_instance_key = "user.kyv.restore-instance";
inline constexpr std::string_view temporary_key = "user.kyv.temporary";

enum class Kind { Auto, Manual, Other };
std::string_view kind_name(Kind k);

struct Snapshot {
  std::string name;  // after incusd's last "/"
  std::string created_at;
  std::string description;
  Kind kind = Kind::Other;
  bool operator==(const Snapshot&) const = default;
};
// name, created_at, description (when not empty), kind, in that order.
nlohmann::ordered_json to_json(const Snapshot& s);

// "/1.0/storage-pools/{pool}/volumes/custom/{volume}", both encoded.
std::string vol(std::string_view pool, std::string_view volume);

// Whether incusd says the instance is "Running".
bool is_running(const Client& client, std::string_view instance);

// PATCHes the given keys, later pairs winning; no pairs send nothing.
void set_config(const Client& client, std::string_view pool, std::string_view volume, const Pairs& pairs);

void snapshot_create(const Client& client, std::string_view pool, std::string_view volume,
                     std::string_view snapshot, std::string_view description);
void snapshot_delete(const Client& client, std::string_view pool, std::string_view volume,
                     std::string_view snapshot);
// Oldest first by incusd's created_at text (none first), stable.
std::vector<Snapshot> snapshots(const Client& client, std::string_view pool, std::string_view volume);

// A new volume from `source`/`snapshot`, then labelled with the pairs.
void copy_from_snapshot(const Client& client, std::string_view pool, std::string_view source,
                        std::string_view snapshot, std::string_view name, const Pairs& pairs);

// Makes an uncompressed, volume-only incusd backup named `backup` (expiring
// a day after `clk`'s now) and opens its download.
kyv_core::client::stream::BodyReader export_volume(const Client& client, std::string_view pool,
                                                   std::string_view volume, std::string_view backup,
                                                   kyv_core::clock::Clock& clk = kyv_core::clock::system());
void backup_delete(const Client& client, std::string_view pool, std::string_view volume, std::string_view backup);

// A new volume `name` from an incusd backup file read from `source`.
void import(const Client& client, std::string_view pool, std::string_view name,
            kyv_core::client::stream::ByteSource& source);

// Deletes the volume, a gone one counting as deleted; other refusals (it is
// still in use) are retried every second for 30 seconds.
void delete_volume(const Client& client, std::string_view pool, std::string_view volume,
                   kyv_core::clock::Clock& clk = kyv_core::clock::system());

// Mounts pool/volume read-write at `path` as device `device`.
void attach(const Client& client, std::string_view instance, std::string_view device, std::string_view pool,
            std::string_view volume, std::string_view path);
// Removes every disk device of that pool whose source is the volume.
void detach(const Client& client, std::string_view instance, std::string_view pool, std::string_view volume);

// The instance names of a volume's users list, in its order.
std::vector<std::string> instances_using(const std::vector<std::string>& used_by);

}  // namespace kyv_apps::volume_backup::incus
