/*
 * Computes AWS Signature Version 4 values from the strings it is given, with no clock, network or
 * stored state. sign reduces the request to a canonical text, hashes that into the string to sign
 * and signs it with a key derived by signing_key. The server repeats the same steps, so each byte
 * of encoding, order and spacing here affects whether a request is accepted.
 */
#include "kyv_apps/s3/sign.h"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

#include "kyv_core/error.h"
#include "kyv_core/net.h"

namespace kyv_apps::s3::sign {

namespace {

using Key = std::array<std::uint8_t, 32>;

// OpenSSL treats a null key as a request to reuse an earlier one, and the data pointer of an empty
// view may be null. Empty inputs therefore point at a static byte and pass length 0.
Key hmac(std::string_view key, std::string_view message) {
  Key out{};
  unsigned int len = 0;
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  const auto* m = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), m, message.size(), out.data(), &len) ||
      len != out.size()) {
    throw kyv_core::error::Error::protocol("HMAC-SHA256 failed");
  }
  return out;
}

// Borrows the bytes of k, so the Key must outlive the view. That is why signing_key names each
// intermediate key.
std::string_view view(const Key& k) {
  return std::string_view(reinterpret_cast<const char*>(k.data()), k.size());
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Leading and trailing blanks removed, each inner run made one space.
std::string squeeze(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool pending = false;
  for (char c : v) {
    if (blank(c)) {
      // A blank is only remembered, and written when a later character follows. Leading blanks are
      // dropped because out is still empty, trailing ones because nothing follows: "  a   b "
      // becomes "a b".
      pending = !out.empty();
      continue;
    }
    if (pending) out.push_back(' ');
    pending = false;
    out.push_back(c);
  }
  return out;
}

// Changes ASCII letters only, whatever the locale, so header names sort and compare the same
// everywhere.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// RFC 3986 dot-segment removal plus collapsing empty segments.
std::string normalized(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // Going on to i == path.size() handles an empty last segment as well. For "/a/./b//../c/" the
  // kept segments are a and b, then b is popped and c added, giving "/a/c/". A ".." with nothing
  // left to pop is ignored.
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
    } else if (!seg.empty() && seg != ".") {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = "/";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  // A trailing slash stays, unless the path ended in a dot segment.
  bool trailing = path.size() > 1 && path.back() == '/';
  if (trailing && !out.empty()) result += '/';
  return result;
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Plain char may be signed, and a byte such as 0xC3 would then shift to a negative index into
    // kHex. As unsigned it gives "%C3".
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~' || (c == '/' && keep_slash)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xf]);
    }
  }
  return out;
}

std::string sha256_hex(std::string_view bytes) { return kyv_core::net::sha256_hex(bytes); }

std::array<std::uint8_t, 32> signing_key(std::string_view secret, std::string_view date,
                                         std::string_view region, std::string_view service) {
  const Key k_date = hmac(fmt::format("AWS4{}", secret), date);
  const Key k_region = hmac(view(k_date), region);
  const Key k_service = hmac(view(k_region), service);
  return hmac(view(k_service), "aws4_request");
}

std::string canonical_query(const Pairs& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [n, v] : query) enc.emplace_back(uri_encode(n, false), uri_encode(v, false));
  // Sorting has to follow encoding because the order can change: raw "a-b" comes before "a/b", but
  // "a%2Fb" comes before "a-b".
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [n, v] : enc) {
    // Works as a test for the first pair because each pair writes at least "=", even with an empty
    // name and value.
    if (!out.empty()) out += '&';
    out += n;
    out += '=';
    out += v;
  }
  return out;
}

// The caller keeps three inputs consistent: payload_hash and amz_date must match the headers sent,
// and path must be the encoded path in the URL. Null query or headers count as empty lists.
Signed sign(const Input& in) {
  static const Pairs kNone;
  const Pairs& query = in.query ? *in.query : kNone;
  const Pairs& headers = in.headers ? *in.headers : kNone;

  // One line per name: the values of a repeated name joined by "," in the
  // order given; names in byte order.
  std::vector<std::pair<std::string, std::string>> lines;
  for (const auto& [name, value] : headers) {
    std::string n = lower(name);
    std::string v = squeeze(value);
    // Names are compared after lower-casing, so "X-A: 1" followed by "x-a: 2" gives the single
    // line "x-a:1,2".
    auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.first == n; });
    if (it == lines.end()) {
      lines.emplace_back(std::move(n), std::move(v));
    } else {
      it->second += ',';
      it->second += v;
    }
  }
  std::stable_sort(lines.begin(), lines.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string canonical_headers;
  std::string signed_headers;
  for (const auto& [n, v] : lines) {
    canonical_headers += fmt::format("{}:{}\n", n, v);
    if (!signed_headers.empty()) signed_headers += ';';
    signed_headers += n;
  }

  const std::string path = in.normalize_path ? normalized(in.path) : std::string(in.path);
  Signed out;
  // canonical_headers already ends in a newline, so the one added after it makes the blank line
  // the format requires before the signed names.
  out.canonical_request = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", in.method, path, canonical_query(query),
                                      canonical_headers, signed_headers, in.payload_hash);
  // Scope and key use the day from amz_date, the part before "T", so they cannot disagree with the
  // timestamp around midnight.
  const std::string_view date = in.amz_date.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, in.region, in.service);
  out.string_to_sign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", in.amz_date, scope,
                                   sha256_hex(out.canonical_request));
  const Key key = signing_key(in.secret_key, date, in.region, in.service);
  const Key sig = hmac(view(key), out.string_to_sign);
  out.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  in.access_key, scope, signed_headers, hex(view(sig)));
  return out;
}

}  // namespace kyv_apps::s3::sign
