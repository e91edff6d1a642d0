// Opening an SFTP session through incusd's upgrade of the REST connection.
#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/sftp.h"

namespace kyv_core::sftp {

Sftp Sftp::open(const client::Client& client, std::string_view instance,
                std::chrono::nanoseconds limit) {
  auto stream = client.upgrade(
      fmt::format("/1.0/instances/{}/sftp", client::encode_query(instance)), "sftp", limit);
  return handshake(std::move(stream), instance);
}

}  // namespace kyv_core::sftp
