// AWS Signature Version 4 as a pure function of exactly what it is given:
// the canonical request, the string to sign and the Authorization value.
// It adds no header of its own; the client hands it every header it sends.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/text.h"

namespace kyv_apps::s3::sign {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Byte-wise percent-encoding: A-Z a-z 0-9 - . _ ~ stay, "/" stays when
// `keep_slash`, every other byte becomes %XX (upper-case hex).
std::string uri_encode(std::string_view text, bool keep_slash);
// Two lower-case hex digits per byte.
using kyv_core::text::hex;
// The SHA-256 of the bytes in lower-case hex.
std::string sha256_hex(std::string_view bytes);

// HMAC-SHA256 chain over date, region, service and "aws4_request", keyed
// first with "AWS4" and the secret. `date` is YYYYMMDD.
std::array<std::uint8_t, 32> signing_key(std::string_view secret, std::string_view date,
                                         std::string_view region, std::string_view service);

struct Signed {
  std::string canonical_request;
  std::string string_to_sign;
  std::string authorization;
};

struct Input {
  std::string_view method;
  // The path as sent, already encoded once.
  std::string_view path;
  const Pairs* query = nullptr;    // raw (unencoded) name and value pairs
  const Pairs* headers = nullptr;  // in the order given; a name may repeat
  std::string_view payload_hash;
  std::string_view access_key;
  std::string_view secret_key;
  std::string_view region;
  std::string_view service;
  std::string_view amz_date;  // YYYYMMDDTHHMMSSZ
  // Removes "." and ".." segments and collapses "//" in the path, as
  // services other than s3 do. The S3 client never sets it.
  bool normalize_path = false;
};

Signed sign(const Input& in);

// The canonical query string: pairs encoded, then sorted by encoded name and
// encoded value, joined by "&" (an empty value keeps its "=").
std::string canonical_query(const Pairs& query);

}  // namespace kyv_apps::s3::sign
