// libFuzzer target for the monitors' HTTP client: a server that answers a
// check with any bytes (the input after its first byte, which picks the
// method and whether redirects are followed) gives an answer or a failure
// of one line, never a crash. The check runs over a real loopback
// connection, as against a monitored site; the server's bytes also go
// through the answer's readers on their own.
#include <cstdint>
#include <cstdlib>

#include "kyv_apps/monitor/probe.h"
#include "kyv_core/net.h"
#include "support.h"

namespace probe = kyv_apps::monitor::probe;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  static kyv_fuzz::LoopbackPeer peer;
  const std::string_view answer = kyv_fuzz::bytes_of(data + 1, size - 1);
  peer.answer_with(answer);
  probe::HttpProbe p;
  p.url = "http://site.example.com/health?x=1";
  p.method = data[0] & 1 ? "HEAD" : "GET";
  p.follow = data[0] & 2;
  p.allow_private = true;
  p.timeout = std::chrono::seconds(5);
  p.dialer = peer.dialer();
  auto got = probe::http(p);
  if (got) {
    if (got->body.size() > probe::kBodyKept) std::abort();
  } else if (got.error().empty()) {
    std::abort();
  }
  peer.done();

  (void)probe::complete(answer);
  if (auto a = probe::parse(answer, false); a && a->location) {
    auto target = kyv_core::net::parse_url("https://site.example.com/a/b?c");
    (void)probe::join(*target, *a->location);
  }
  (void)probe::dechunk(answer);
  (void)probe::cert_not_after(answer);
  (void)probe::asn1_time(answer, data[0] & 4);
  return 0;
}
