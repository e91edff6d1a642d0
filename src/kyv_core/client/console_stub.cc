// Stand-ins for the console log cache, so that the client links and its
// tests run before the cache itself is in the tree. Delete this file when
// client/console.cc arrives.
#include "kyv_core/client.h"
#include "kyv_core/client/console.h"

namespace kyv_core::client {

namespace console {
void forget(std::string_view, std::string_view) {}
}  // namespace console

std::pair<std::string, std::uint64_t> Client::console_since(std::string_view,
                                                            std::uint64_t position) const {
  return {std::string(), position};
}

}  // namespace kyv_core::client
