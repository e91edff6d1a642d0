#include "kyv_server/server/mcp/caller.h"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

namespace kyv_server::server::mcp {

namespace {

template <class... F>
struct Overload : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... F>
Overload(F...) -> Overload<F...>;

// One code point from UTF-8; a byte that starts no valid sequence stands
// for itself, so any name can be matched.
char32_t next_char(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len <= 1 || i + len > s.size()) {
    ++i;
    return b;
  }
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  i += len;
  return c;
}

std::u32string decode(std::string_view s) {
  std::u32string out;
  for (std::size_t i = 0; i < s.size();) out.push_back(next_char(s, i));
  return out;
}

struct Token {
  enum Kind { Star, Any, Literal, Class } kind;
  char32_t c = 0;
  bool negated = false;
  std::vector<std::pair<char32_t, char32_t>> ranges = {};
};

std::vector<Token> compile(const std::u32string& p) {
  std::vector<Token> out;
  std::size_t i = 0;
  while (i < p.size()) {
    char32_t c = p[i];
    if (c == U'*') {
      out.push_back({Token::Star});
      ++i;
    } else if (c == U'?') {
      out.push_back({Token::Any});
      ++i;
    } else if (c == U'[') {
      std::size_t start = i + 1;
      bool negated = false;
      if (start < p.size() && (p[start] == U'!' || p[start] == U'^')) {
        negated = true;
        ++start;
      }
      std::size_t search = start;
      if (search < p.size() && p[search] == U']') ++search;
      std::size_t close = p.find(U']', search);
      if (close == std::u32string::npos) {
        out.push_back({Token::Literal, U'['});
        ++i;
        continue;
      }
      Token t{Token::Class};
      t.negated = negated;
      for (std::size_t k = start; k < close;) {
        if (k + 2 < close && p[k + 1] == U'-') {
          t.ranges.emplace_back(p[k], p[k + 2]);
          k += 3;
        } else {
          t.ranges.emplace_back(p[k], p[k]);
          ++k;
        }
      }
      out.push_back(std::move(t));
      i = close + 1;
    } else {
      out.push_back({Token::Literal, c});
      ++i;
    }
  }
  return out;
}

bool token_matches(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::Any:
      return true;
    case Token::Literal:
      return t.c == c;
    case Token::Class: {
      bool in = false;
      for (auto [lo, hi] : t.ranges) in = in || (lo <= c && c <= hi);
      return in != t.negated;
    }
    case Token::Star:
      break;
  }
  return false;
}

bool unicode_space(char32_t c) {
  return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  // Leading: step over whole characters.
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t j = i;
    if (!unicode_space(next_char(s, j))) break;
    i = j;
  }
  s.remove_prefix(i);
  // Trailing: find the end of the last non-space character.
  std::size_t end = 0;
  for (std::size_t k = 0; k < s.size();) {
    bool space = unicode_space(next_char(s, k));
    if (!space) end = k;
  }
  return s.substr(0, end);
}

std::vector<std::string> split_patterns(std::string_view text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = text.find(',', pos);
    std::string_view piece = text.substr(pos, comma == std::string_view::npos ? text.size() - pos : comma - pos);
    piece = trim_unicode(piece);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view name) {
  std::vector<Token> tokens = compile(decode(pattern));
  std::u32string n = decode(name);
  std::size_t ni = 0, ti = 0;
  std::optional<std::size_t> star_t;
  std::size_t star_n = 0;
  while (ni < n.size()) {
    if (ti < tokens.size() && tokens[ti].kind == Token::Star) {
      star_t = ti;
      star_n = ni;
      ++ti;
      continue;
    }
    if (ti < tokens.size() && token_matches(tokens[ti], n[ni])) {
      ++ti;
      ++ni;
      continue;
    }
    if (!star_t) return false;
    ti = *star_t + 1;
    ni = ++star_n;
  }
  for (; ti < tokens.size(); ++ti) {
    if (tokens[ti].kind != Token::Star) return false;
  }
  return true;
}

ToolPolicy ToolPolicy::from_lists(std::string_view allow, std::string_view deny) {
  return ToolPolicy{split_patterns(allow), split_patterns(deny)};
}

bool ToolPolicy::permits(std::string_view name) const {
  bool allowed = allow.empty();
  for (const auto& p : allow) allowed = allowed || glob_match(p, name);
  if (!allowed) return false;
  for (const auto& p : deny) {
    if (glob_match(p, name)) return false;
  }
  return true;
}

std::string Caller::text() const {
  return std::visit(
      Overload{
          [](const Local& l) { return l.uid ? fmt::format("local(uid {})", *l.uid) : std::string("local"); },
          [](const Access& a) {
            if (a.identity.email) return *a.identity.email;
            if (a.identity.common_name) return fmt::format("service-token {}", *a.identity.common_name);
            return a.identity.subject;
          },
          [](const Unauthenticated& u) { return fmt::format("unauthenticated {}", u.addr.str()); },
          [](const Principal& p) {
            const auth::Principal& pr = *p.principal;
            if (pr.kind.get<auth::PrincipalKind::ApiToken>()) return fmt::format("{} (token)", pr.user.email);
            if (pr.kind.get<auth::PrincipalKind::Workspace>()) return std::string("workspace");
            return pr.user.email;
          },
          [](const Superadmin& s) { return fmt::format("superadmin {}", s.superadmin->source.label()); },
      },
      v);
}

Caller Caller::downscoped_to(const OrgId& org) && {
  if (const auto* p = get<Principal>(); p && p->principal->platform_admin) {
    return Caller{Principal{std::make_shared<const auth::Principal>(p->principal->downscoped_to(org))}};
  }
  if (const auto* s = get<Superadmin>()) {
    return Caller{Principal{std::make_shared<const auth::Principal>(s->superadmin->principal.downscoped_to(org))}};
  }
  return std::move(*this);
}

std::optional<std::string> Caller::superadmin_source() const {
  if (get<Local>()) return "socket";
  if (const auto* s = get<Superadmin>()) return s->superadmin->source.label();
  return std::nullopt;
}

}  // namespace kyv_server::server::mcp
