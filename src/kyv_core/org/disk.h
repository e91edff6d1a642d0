// Whether an incus project carries a disk quota.
#pragma once

#include <nlohmann/json.hpp>

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::org::disk {

// True when the client's incus project ("default" when it names none) has
// "limits.disk" set to a string. A missing project or any failed request
// counts as not limited; never fails.
bool disk_limited(const client::Client& client);

// An instance creation body whose "devices" "root" object has no "size"
// gets "10GiB" in a disk-limited project, where incusd refuses a root disk
// without one; otherwise the body as given. Never fails.
nlohmann::json sized_root(const client::Client& client, nlohmann::json body);

}  // namespace kyv_core::org::disk
