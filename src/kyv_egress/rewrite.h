// Secrets in and out of intercepted traffic: a placeholder in a request's
// target or headers becomes the secret's value on its way to a bound host,
// and the value (raw or percent-encoded) becomes the placeholder again in
// whatever comes back, wherever the answer's pieces are cut.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kyv_egress::rewrite {

struct Pair {
  std::string placeholder;
  std::string value;  // never holds NUL, CR or LF
};

// (pattern, replacement)
using Pattern = std::pair<std::string, std::string>;

// Nothing when the needle is empty or absent.
std::optional<std::string> replace_all(std::string_view haystack, std::string_view needle,
                                       std::string_view replacement);
// RFC 3986 unreserved bytes kept, every other byte as %XX (upper case).
std::string url_encode(std::string_view bytes);
std::string request_header(std::string_view value, const std::vector<Pair>& pairs);
std::string request_target(std::string_view target, const std::vector<Pair>& pairs);
// Longest first, equal lengths in pair order.
std::vector<Pattern> scrub_patterns(const std::vector<Pair>& pairs);
// Every pattern replaced, in list order.
std::string scrub_header(std::string_view value, const std::vector<Pattern>& patterns);

std::string base64_encode(std::string_view bytes);
// Canonical padding only; nothing on any fault.
std::optional<std::string> base64_decode(std::string_view text);

// One answer body's scrubber: holds back at most the longest pattern less
// one byte between pieces.
class Scrubber {
 public:
  explicit Scrubber(std::vector<Pattern> patterns);
  std::string run(std::string_view piece, bool last);
  std::string finish();
  bool empty() const { return patterns_.empty(); }

 private:
  std::vector<Pattern> patterns_;
  std::string carry_;
  std::size_t keep_ = 0;
  // For each first byte, the patterns (in list order) starting with it: a
  // position whose byte starts none is copied without trying any.
  std::array<std::vector<std::size_t>, 256> by_first_{};
};

// The plain scan (every pattern at every position), kept as the reference
// the prefiltered scan is checked and measured against.
std::string scan_plain(std::string_view buffer, std::size_t limit, const std::vector<Pattern>& patterns,
                       std::size_t& end);

}  // namespace kyv_egress::rewrite
