// libFuzzer target for the record readers: YAML text, the YAML value-tree
// builder, JSON text and buffered content, over a deploy-like record. A
// record that reads must write and read back equal.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kyv_core/record.h"
#include "kyv_core/record/sample.h"

namespace {

using kyv_core::record::sample::Deploy;
namespace record = kyv_core::record;

bool finite(const Deploy& d) { return !d.cpus || std::isfinite(*d.cpus); }

void check(const Deploy& d) {
  if (d.cpus && std::isnan(*d.cpus)) return;  // NaN never equals itself
  if (record::from_yaml<Deploy>(record::to_yaml(d)) != d) std::abort();
  if (record::from_yaml_tree<Deploy>(record::to_tree(d)) != d) std::abort();
  if (finite(d) && record::from_json<Deploy>(record::to_json(d)) != d) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    switch (data[0] % 4) {
      case 0: check(record::from_yaml<Deploy>(text)); break;
      case 1: check(record::from_yaml_tree<Deploy>(record::yaml::parse_tree(text))); break;
      case 2: check(record::from_json<Deploy>(text)); break;
      default: check(record::from_buffered<Deploy>(record::json::parse(text))); break;
    }
  } catch (const kyv_core::error::Error&) {
    // a refused document is the expected outcome for most inputs
  }
  return 0;
}
