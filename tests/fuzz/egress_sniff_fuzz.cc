// libFuzzer target for the sniffer: classify and host_only on any bytes;
// a host outside brackets comes out without ASCII upper case or a final dot.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "kyv_egress/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  namespace sniff = kyv_egress::sniff;
  auto check = [](const std::string& host) {
    if (host.empty() || host.front() == '[') return;
    for (char c : host) {
      if (c >= 'A' && c <= 'Z') std::abort();
    }
    if (host.back() == '.') std::abort();
  };
  auto kind = sniff::classify(bytes);
  if (kind && kind->host) check(*kind->host);
  check(sniff::host_only(bytes));
  return 0;
}
