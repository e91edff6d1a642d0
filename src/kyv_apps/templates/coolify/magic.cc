#include "kyv_apps/templates/coolify/magic.h"

#include <charconv>

#include <fmt/format.h>

namespace kyv_apps::templates::coolify::magic {

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::optional<std::uint16_t> port_of(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v == 0) return std::nullopt;
  return v;
}

}  // namespace

std::string_view name_at(std::string_view text, std::size_t pos) {
  std::size_t end = pos;
  while (end < text.size() && name_char(text[end])) ++end;
  return pos < text.size() ? text.substr(pos, end - pos) : std::string_view();
}

std::pair<std::string, std::optional<std::uint16_t>> split_port(std::string_view rest) {
  auto u = rest.rfind('_');
  if (u != std::string_view::npos && u > 0)
    if (auto p = port_of(rest.substr(u + 1))) return {std::string(rest.substr(0, u)), p};
  return {std::string(rest), std::nullopt};
}

std::optional<std::uint32_t> sized(std::string_view rest, std::initializer_list<std::uint32_t> sizes,
                                   std::optional<std::uint32_t> dflt) {
  for (auto s : sizes) {
    std::string prefix = fmt::format("{}_", s);
    if (rest.starts_with(prefix) && rest.size() > prefix.size()) return s;
  }
  return dflt;
}

std::optional<MagicKind> classify(std::string_view name) {
  constexpr std::string_view kPrefix = "SERVICE_";
  if (name.size() < 8 || !name.starts_with(kPrefix)) return std::nullopt;
  std::string_view body = name.substr(kPrefix.size());
  for (char c : body)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  auto u = body.find('_');
  if (u == std::string_view::npos || u + 1 >= body.size()) return std::nullopt;
  std::string_view word = body.substr(0, u), rest = body.substr(u + 1);
  MagicKind k;
  using G = Generator::Kind;
  auto generated = [&](G g, std::optional<std::uint32_t> size) -> std::optional<MagicKind> {
    if (!size) return std::nullopt;
    k.kind = MagicKind::Kind::Generated;
    k.generator.kind = g;
    k.generator.size = *size;
    return k;
  };
  if (word == "URL" || word == "FQDN") {
    k.kind = word == "URL" ? MagicKind::Kind::Url : MagicKind::Kind::Fqdn;
    std::tie(k.name, k.port) = split_port(rest);
    return k;
  }
  if (word == "NAME") {
    k.kind = MagicKind::Kind::Name;
    k.name = std::string(rest);
    return k;
  }
  if (word == "PASSWORD" || word == "PASSWORDWITHSYMBOLS") {
    k.generator.symbols = word == "PASSWORDWITHSYMBOLS";
    return generated(G::Password, sized(rest, {64}, 32));
  }
  if (word == "BASE64") return generated(G::Base64, sized(rest, {32, 64, 128}, 32));
  if (word == "REALBASE64") return generated(G::RealBase64, sized(rest, {32, 64, 128}, 32));
  if (word == "HEX") return generated(G::Hex, sized(rest, {32, 64, 128}, std::nullopt));
  if (word == "USER" || word == "LOWERCASEUSER") {
    k.generator.lower = word == "LOWERCASEUSER";
    return generated(G::User, 0);
  }
  if (word == "SUPABASEANON" || word == "SUPABASESERVICE") {
    k.generator.role = word == "SUPABASEANON" ? "anon" : "service_role";
    return generated(G::Jwt, 0);
  }
  return std::nullopt;
}

}  // namespace kyv_apps::templates::coolify::magic
