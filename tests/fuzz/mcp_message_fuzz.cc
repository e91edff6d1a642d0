// Fuzz target for the MCP message reader: any body posted to /mcp is
// answered 200, 202 or 400, never a crash, and a body answered is JSON.
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "kyv_server/server/mcp/endpoint.h"

namespace mcp = kyv_server::server::mcp;
namespace http = kyv_server::server::http;
using nlohmann::json;

namespace {

const mcp::Endpoint& endpoint() {
  static const mcp::Endpoint e = [] {
    auto r = std::make_shared<mcp::Registry>();
    r->register_tool(mcp::Tool::make("echo", "gives its arguments back", json{{"type", "object"}},
                                     [](json a, const mcp::Caller&) { return a; }));
    mcp::Endpoint out;
    out.registry = r;
    return out;
  }();
  return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  http::Request req;
  req.method = "POST";
  req.path = "/mcp";
  req.headers = {{"Content-Type", "application/json"}};
  req.body.assign(reinterpret_cast<const char*>(data), size);
  req.peer = http::UnixPeer{1000};
  http::Response r = endpoint().handle(req);
  if (r.status != 200 && r.status != 202 && r.status != 400) std::abort();
  if (!r.body.empty() && !json::accept(r.body)) std::abort();
  return 0;
}
