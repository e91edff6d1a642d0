// Interception of TLS to a host a secret is bound to: the guest's TLS ends
// here with a leaf of the sandbox's CA, the proxy speaks TLS of its own to
// the real host, and HTTP/1.1 exchanges are relayed one by one with the
// placeholders put in on the way out and the values scrubbed on the way back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "kyv_core/egress/policy.h"
#include "kyv_core/fd.h"
#include "kyv_egress/http1.h"
#include "kyv_egress/rewrite.h"
#include "kyv_egress/shared.h"

namespace kyv_egress::mitm {

using kyv_core::egress::policy::SecretBinding;

inline constexpr std::uint64_t kWholeBody = 1'048'576;
inline constexpr std::size_t kPiece = 65'536;
inline constexpr std::size_t kTlsCacheMax = 256;
inline constexpr auto kTlsCacheLife = std::chrono::hours(24);
inline constexpr auto kSecretLife = std::chrono::seconds(30);
inline constexpr auto kHandshakeWait = std::chrono::seconds(10);
inline constexpr auto kIdle = std::chrono::seconds(600);

struct Rewrite {
  std::string host;
  std::vector<rewrite::Pair> pairs;
};

struct Done {
  bool upgraded = false;
};

// The guest-side server configuration for the host: from the TLS cache
// while a day old at most, else issued by the CA and cached; the failure
// text otherwise.
std::expected<net::TlsConfigPtr, std::string> guest_config(Shared& shared, const std::string& host);

// Serves the connection to its end and closes the client socket.
void intercept(const std::shared_ptr<Shared>& shared, kyv_core::fd::UniqueFd client, std::string sniffed,
               const std::string& host, std::uint16_t port, const std::vector<SecretBinding>& bindings);

http1::IoResult<Done> serve(http1::Conn& guest, http1::Conn& host, const Rewrite& rw);
void prepare(http1::Request& request, const std::vector<rewrite::Pair>& pairs);
// Whether the connection must close after this answer.
http1::IoResult<bool> send_body(net::Stream& guest, http1::Conn& host, http1::Head head, const http1::Framing& framing,
                                rewrite::Scrubber& scrubber, bool http10);
http1::IoResult<void> tunnel(http1::Conn& guest, http1::Conn& host, std::chrono::nanoseconds idle,
                             kyv_core::clock::Clock& clock = kyv_core::clock::system());

}  // namespace kyv_egress::mitm
