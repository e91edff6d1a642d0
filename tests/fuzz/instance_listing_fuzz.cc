// libFuzzer target for the controller's reading of incusd's instance
// listings, records and state records as events: any metadata text is read
// or refused, never a crash, and what the events read is what the same
// text read as a tree and handed on gives.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/json_parse.h"
#include "kyv_core/stack/controller/instances.h"

namespace {

using kyv_core::stack::controller::instances::RecordEvents;

void same_both_ways(std::string_view text, RecordEvents::Root root) {
  const std::optional<std::string> service = std::string("app");
  RecordEvents events(root, "web", &service, true);
  if (!kyv_core::json_parse::read_events(text, events)) return;
  RecordEvents tree(root, "web", &service, true);
  kyv_core::json_parse::replay(kyv_core::json_parse::parse(text), tree);
  if (events.replicas() != tree.replicas() || events.nics() != tree.nics() || events.state() != tree.state()) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (auto root : {RecordEvents::Root::Listing, RecordEvents::Root::Record, RecordEvents::Root::State}) {
    same_both_ways(text, root);
  }
  return 0;
}
