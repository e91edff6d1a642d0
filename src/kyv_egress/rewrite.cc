#include "kyv_egress/rewrite.h"
#include "kyv_core/rpc.h"
#include "kyv_core/text.h"

#include <algorithm>
#include <cstring>

namespace kyv_egress::rewrite {

namespace {

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

bool is_ascii_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::string> replace_all(std::string_view haystack, std::string_view needle,
                                       std::string_view replacement) {
  if (needle.empty()) return std::nullopt;
  std::size_t at = haystack.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string out;
  std::size_t from = 0;
  while (at != std::string_view::npos) {
    out.append(haystack.substr(from, at - from));
    out.append(replacement);
    from = at + needle.size();
    at = haystack.find(needle, from);
  }
  out.append(haystack.substr(from));
  return out;
}

std::string url_encode(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char c : bytes) {
    if (is_unreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string base64_encode(std::string_view bytes) { return kyv_core::rpc::b64_encode(bytes); }

std::optional<std::string> base64_decode(std::string_view text) { return kyv_core::text::base64_decode(text, false, true); }

std::string request_header(std::string_view value, const std::vector<Pair>& pairs) {
  std::string current(value);
  if (value.size() >= 7 && std::equal(value.begin(), value.begin() + 6, "basic ",
                                      [](char a, char b) { return (a | 0x20) == b || (a == ' ' && b == ' '); })) {
    std::string_view token = value.substr(6);
    while (!token.empty() && is_ascii_space(static_cast<unsigned char>(token.front()))) token.remove_prefix(1);
    while (!token.empty() && is_ascii_space(static_cast<unsigned char>(token.back()))) token.remove_suffix(1);
    if (auto decoded = base64_decode(token)) {
      std::string changed = *decoded;
      for (const auto& p : pairs) {
        if (auto r = replace_all(changed, p.placeholder, p.value)) changed = std::move(*r);
      }
      if (changed != *decoded) current = "Basic " + base64_encode(changed);
    }
  }
  for (const auto& p : pairs) {
    if (auto r = replace_all(current, p.placeholder, p.value)) current = std::move(*r);
  }
  return current;
}

std::string request_target(std::string_view target, const std::vector<Pair>& pairs) {
  std::string current(target);
  for (const auto& p : pairs) {
    if (auto r = replace_all(current, p.placeholder, url_encode(p.value))) current = std::move(*r);
  }
  return current;
}

std::vector<Pattern> scrub_patterns(const std::vector<Pair>& pairs) {
  std::vector<Pattern> out;
  for (const auto& p : pairs) {
    if (p.value.empty()) continue;
    out.emplace_back(p.value, p.placeholder);
    std::string enc = url_encode(p.value);
    if (enc != p.value) out.emplace_back(std::move(enc), p.placeholder);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Pattern& a, const Pattern& b) { return a.first.size() > b.first.size(); });
  return out;
}

std::string scrub_header(std::string_view value, const std::vector<Pattern>& patterns) {
  std::string current(value);
  for (const auto& [pat, rep] : patterns) {
    if (auto r = replace_all(current, pat, rep)) current = std::move(*r);
  }
  return current;
}

std::string scan_plain(std::string_view buffer, std::size_t limit, const std::vector<Pattern>& patterns,
                       std::size_t& end) {
  std::string out;
  std::size_t pos = 0;
  while (pos < limit) {
    const Pattern* hit = nullptr;
    for (const auto& p : patterns) {
      if (buffer.size() - pos >= p.first.size() && buffer.compare(pos, p.first.size(), p.first) == 0) {
        hit = &p;
        break;
      }
    }
    if (hit) {
      out += hit->second;
      pos += hit->first.size();
    } else {
      out.push_back(buffer[pos]);
      ++pos;
    }
  }
  end = pos;
  return out;
}

Scrubber::Scrubber(std::vector<Pattern> patterns) : patterns_(std::move(patterns)) {
  std::size_t longest = 0;
  for (std::size_t i = 0; i < patterns_.size(); ++i) {
    longest = std::max(longest, patterns_[i].first.size());
    by_first_[static_cast<unsigned char>(patterns_[i].first[0])].push_back(i);
  }
  keep_ = longest == 0 ? 0 : longest - 1;
}

std::string Scrubber::run(std::string_view piece, bool last) {
  if (patterns_.empty()) {
    // keep is 0: nothing is ever held back.
    return std::string(piece);
  }
  std::string buffer = std::move(carry_);
  carry_.clear();
  buffer.append(piece);
  std::size_t limit = last ? buffer.size() : (buffer.size() < keep_ ? 0 : buffer.size() - keep_);
  std::string out;
  out.reserve(limit);
  std::size_t pos = 0;
  const char* data = buffer.data();
  while (pos < limit) {
    // Copy the run of bytes that start no pattern in one go.
    std::size_t run = pos;
    while (run < limit && by_first_[static_cast<unsigned char>(data[run])].empty()) ++run;
    out.append(data + pos, run - pos);
    pos = run;
    if (pos >= limit) break;
    const Pattern* hit = nullptr;
    for (std::size_t i : by_first_[static_cast<unsigned char>(data[pos])]) {
      const auto& p = patterns_[i];
      if (buffer.size() - pos >= p.first.size() && std::memcmp(data + pos, p.first.data(), p.first.size()) == 0) {
        hit = &p;
        break;
      }
    }
    if (hit) {
      out += hit->second;
      pos += hit->first.size();
    } else {
      out.push_back(data[pos]);
      ++pos;
    }
  }
  if (pos < buffer.size()) carry_.assign(buffer, pos, std::string::npos);
  return out;
}

std::string Scrubber::finish() {
  if (patterns_.empty()) return {};
  return run({}, true);
}

}  // namespace kyv_egress::rewrite
