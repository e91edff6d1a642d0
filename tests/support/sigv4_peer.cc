#include "support/sigv4_peer.h"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/paths.h"

namespace kyv_test {

namespace {
std::string hex(const std::string& s) {
  static const char* k = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(k[c >> 4]);
    out.push_back(k[c & 15]);
  }
  return out;
}
}  // namespace

std::vector<PeerSigned> peer_sign(const std::vector<PeerRequest>& requests) {
  TempDir dir;
  const auto in = dir.path() / "in.jsonl";
  {
    std::ofstream f(in, std::ios::binary);
    for (const auto& r : requests) {
      nlohmann::json j = {{"method", r.method},     {"url", r.url},
                          {"body", hex(r.body)},    {"amz_date", r.amz_date},
                          {"region", r.region},     {"service", r.service},
                          {"access_key", r.access_key}, {"secret_key", r.secret_key},
                          {"s3", r.s3},             {"query_auth", r.query_auth},
                          {"payload_hash", r.payload_hash}};
      j["headers"] = nlohmann::json::array();
      for (const auto& [n, v] : r.headers) j["headers"].push_back({n, v});
      f << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
  }
  const auto script = source_dir() / "tests" / "support" / "sigv4_peer.py";
  CommandResult r = run_command(python().string() + " " + script.string() + " < " + in.string());
  std::vector<PeerSigned> out;
  if (r.status != 0) return out;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    auto j = nlohmann::json::parse(line);
    out.push_back({j["canonical_request"], j["string_to_sign"], j["authorization"], j["signature"]});
  }
  return out;
}

}  // namespace kyv_test
