// libFuzzer target for the envelope of incusd's answers: any body is an
// envelope or an Error, never a crash.
#include <cstdint>
#include <string_view>

#include "kyv_core/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  try {
    kyv_core::client::Envelope env = kyv_core::client::Envelope::parse(body);
    (void)env.metadata.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const kyv_core::error::Error&) {
    // an undecodable answer is the expected outcome for most bodies
  }
  return 0;
}
