// Fuzz target for the HTTP server's request reader: any bytes give a head,
// a wait for more, or a refusal, never a crash; a head is no longer than
// its input, reads the same from its own bytes, and carries no line break
// in a name or value; its target splits or is refused.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "kyv_server/server/conn.h"
#include "kyv_server/server/http.h"

namespace conn = kyv_server::server::conn;
namespace http = kyv_server::server::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  conn::ParseResult r = conn::parse_head(bytes);
  const auto* h = std::get_if<conn::Head>(&r);
  if (!h) return 0;
  if (h->length == 0 || h->length > bytes.size() || h->method.empty() || h->target.empty()) std::abort();
  if (h->headers.size() > 100) std::abort();
  for (const auto& [k, v] : h->headers) {
    if (k.empty() || k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
      std::abort();
    }
  }
  conn::ParseResult again = conn::parse_head(bytes.substr(0, h->length));
  const auto* h2 = std::get_if<conn::Head>(&again);
  if (!h2 || h2->length != h->length || h2->headers != h->headers || h2->target != h->target) std::abort();
  if (auto t = http::split_target(h->target); t && (t->path.empty() || t->path.front() != '/')) std::abort();
  return 0;
}
