#include "kyv_server/auth/pending.h"

#include <fmt/format.h>

#include "kyv_server/auth/secret.h"
#include "kyv_server/auth/unicode.h"

namespace kyv_server::auth::http::external {

std::string random_raw(std::size_t n) {
  std::string out(n, '\0');
  if (!secret::random_bytes(reinterpret_cast<unsigned char*>(out.data()), n)) {
    throw AuthError::internal("the OS random source failed");
  }
  return out;
}

std::string random_b64() { return secret::base64_encode(random_raw(32), true, false); }

std::int64_t session_only(const Principal& p, std::string_view action) {
  if (!p.kind.get<PrincipalKind::Session>()) {
    throw AuthError::forbidden(fmt::format("{} from a signed-in browser session, not with an API token", action));
  }
  return p.user.id;
}

std::optional<std::string> safe_next(std::string_view next) {
  if (next.empty() || next.size() > 2048 || next[0] != '/' || next.starts_with("//")) return std::nullopt;
  if (next.find('\\') != std::string_view::npos) return std::nullopt;
  auto cps = unicode::decode(next);
  if (!cps) {
    // Invalid UTF-8: only the ASCII rules can be applied, byte by byte.
    for (unsigned char c : next) {
      if (c <= 0x20 || c == 0x7f) return std::nullopt;
    }
    return std::string(next);
  }
  for (char32_t c : *cps) {
    if (c <= 0x20 || unicode::is_control(c) || unicode::is_space(c)) return std::nullopt;
  }
  return std::string(next);
}

}  // namespace kyv_server::auth::http::external
