// Whether an incus project carries a disk quota.
#pragma once

namespace kyv_core::client {
struct Client;
}

namespace kyv_core::org::disk {

// True when the client's incus project ("default" when it names none) has
// "limits.disk" set to a string. A missing project or any failed request
// counts as not limited; never fails.
bool disk_limited(const client::Client& client);

}  // namespace kyv_core::org::disk
