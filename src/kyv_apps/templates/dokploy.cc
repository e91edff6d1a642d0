#include "kyv_apps/templates/dokploy.h"

#include <charconv>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_apps::templates::dokploy {

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool name_start(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// An optional single '+' then decimal digits fitting 32 bits.
std::optional<std::uint32_t> length_arg(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<Helper> helper(std::string_view inner, const shared::VarTable& table) {
  using K = Helper::Kind;
  auto colon = inner.find(':');
  std::string_view kw = inner.substr(0, colon);
  std::optional<std::string_view> arg;
  if (colon != std::string_view::npos) arg = inner.substr(colon + 1);
  Helper h;
  auto plain = [&](K k) -> std::optional<Helper> {
    if (arg) return std::nullopt;
    h.kind = k;
    return h;
  };
  auto sized = [&](K k, std::uint32_t def) -> std::optional<Helper> {
    h.kind = k;
    h.length = def;
    if (arg)
      if (auto n = length_arg(*arg)) h.length = *n;
    return h;
  };
  if (kw == "domain") return plain(K::Domain);
  if (kw == "uuid") return plain(K::Uuid);
  if (kw == "randomPort") return plain(K::RandomPort);
  if (kw == "email") return plain(K::Email);
  if (kw == "username") return plain(K::Username);
  if (kw == "password") return sized(K::Password, 16);
  if (kw == "base64") return sized(K::Base64, 32);
  if (kw == "hash") return sized(K::Hash, 8);
  if (kw == "timestamp" || kw == "timestampms" || kw == "timestamps") {
    h.kind = K::Timestamp;
    h.millis = kw != "timestamps";
    if (arg) h.at = std::string(*arg);
    return h;
  }
  if (kw == "jwt") {
    if (!arg) {
      h.kind = K::Jwt;
      return h;
    }
    if (arg->empty()) return std::nullopt;
    if (arg->size() <= 3 && arg->find_first_not_of("0123456789") == std::string_view::npos) {
      h.kind = K::JwtKey;
      h.length = *length_arg(*arg);
      return h;
    }
    auto c2 = arg->find(':');
    std::string s(arg->substr(0, c2));
    if (!table.contains(s)) return std::nullopt;
    h.kind = K::Jwt;
    h.secret = s;
    if (c2 != std::string_view::npos) {
      std::string p(arg->substr(c2 + 1));
      if (table.contains(p)) h.payload = p;
    }
    return h;
  }
  return std::nullopt;
}

struct Interp {
  const std::map<std::string, std::string>& env;
  std::set<std::string>& unset;
  std::string_view whole;

  std::expected<std::string, std::string> run(std::string_view text, int depth) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
      char c = text[i];
      if (c != '$') {
        out += c;
        ++i;
        continue;
      }
      if (i + 1 < text.size() && text[i + 1] == '$') {
        out += "$$";
        i += 2;
        continue;
      }
      if (i + 1 >= text.size() || (!name_start(text[i + 1]) && text[i + 1] != '{')) {
        out += "$$";
        ++i;
        continue;
      }
      if (text[i + 1] != '{') {
        std::size_t j = i + 1;
        while (j < text.size() && name_char(text[j])) ++j;
        std::string name(text.substr(i + 1, j - i - 1));
        if (auto it = env.find(name); it != env.end())
          out += it->second;
        else
          unset.insert(name);
        i = j;
        continue;
      }
      // A braced expression, balanced over nested braces.
      if (depth >= kMaxNesting)
        return std::unexpected(fmt::format("interpolation nests deeper than {} levels in {}", kMaxNesting,
                                           kyv_core::text::quote(whole)));
      std::size_t j = i + 2;
      int open = 1;
      for (; j < text.size(); ++j) {
        if (text[j] == '{') ++open;
        if (text[j] == '}' && --open == 0) break;
      }
      if (j >= text.size())
        return std::unexpected(fmt::format("unterminated ${{ in {}", kyv_core::text::quote(text)));
      std::string_view inner = text.substr(i + 2, j - i - 2);
      i = j + 1;
      std::size_t n = 0;
      while (n < inner.size() && name_char(inner[n])) ++n;
      if (n == 0) return std::unexpected(fmt::format("${{{}}} is not a variable", inner));
      std::string name(inner.substr(0, n));
      std::string_view rest = inner.substr(n);
      auto it = env.find(name);
      bool set = it != env.end();
      bool full = set && !it->second.empty();
      std::string value = set ? it->second : std::string();
      auto sub = [&](std::size_t skip) { return run(rest.substr(skip), depth + 1); };
      std::expected<std::string, std::string> branch = std::string();
      if (rest.empty()) {
        if (!set) unset.insert(name);
        out += value;
        continue;
      } else if (rest.starts_with(":-")) {
        if (full) out += value; else branch = sub(2);
      } else if (rest.starts_with("-")) {
        if (set) out += value; else branch = sub(1);
      } else if (rest.starts_with(":+")) {
        if (full) branch = sub(2);
      } else if (rest.starts_with("+")) {
        if (set) branch = sub(1);
      } else if (rest.starts_with(":?") || rest.starts_with("?")) {
        if (!set) unset.insert(name);
        out += value;
        continue;
      } else {
        return std::unexpected(fmt::format("${{{}}}: unsupported interpolation", inner));
      }
      if (!branch) return branch;
      out += *branch;
    }
    return out;
  }
};

}  // namespace

std::vector<DPart> dparse(std::string_view text, const shared::VarTable& table) {
  std::vector<DPart> out;
  std::string buf;
  auto push = [&](DPart p) {
    if (!buf.empty()) out.push_back(DPart{DPart::Kind::Lit, std::move(buf), {}});
    buf.clear();
    out.push_back(std::move(p));
  };
  std::size_t i = 0;
  while (i < text.size()) {
    auto open = text.find("${", i);
    if (open == std::string_view::npos) {
      buf += text.substr(i);
      break;
    }
    buf += text.substr(i, open - i);
    auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      buf += text.substr(open);
      break;
    }
    std::string inner(text.substr(open + 2, close - open - 2));
    i = close + 1;
    if (table.contains(inner)) {
      push(DPart{DPart::Kind::Var, inner, {}});
      continue;
    }
    if (auto h = helper(inner, table)) {
      push(DPart{DPart::Kind::Helper, {}, *h});
      continue;
    }
    buf += text.substr(open, close + 1 - open);
  }
  if (!buf.empty()) out.push_back(DPart{DPart::Kind::Lit, std::move(buf), {}});
  return out;
}

std::expected<std::string, std::string> interpolate(std::string_view text,
                                                    const std::map<std::string, std::string>& env,
                                                    std::set<std::string>& unset) {
  Interp in{env, unset, text};
  return in.run(text, 0);
}

}  // namespace kyv_apps::templates::dokploy
