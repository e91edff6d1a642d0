// libFuzzer target for library mode's request reader: any line is a
// request, blank or unreadable, never a crash; a request's id text reads
// back as JSON, and the exec key of its id can be taken.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_core/rpc.h"

namespace rpc = kyv_core::rpc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (line.find('\n') != std::string_view::npos) return 0;  // one line at a time, as the server splits them
  rpc::LineResult r = rpc::read_line(line);
  if (r.kind != rpc::LineResult::Kind::Request) return 0;
  if (!nlohmann::json::accept(r.request.id)) std::abort();
  (void)rpc::encode(r.request.id_value);
  (void)rpc::encode(r.request.params);
  (void)rpc::reply_line(r.request.id, r.request.params);
  return 0;
}
