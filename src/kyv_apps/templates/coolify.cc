/*
 * Reads the listing facts from a compose file's leading comments and translates the file itself
 * into a Template. header splits the comment block into pairs, and meta picks and cleans the
 * values it wants from them. translate then runs translate_inner, which parses the compose text,
 * builds the magic-variable context, turns each service into an app and only then settles the
 * variables. One shared::Tx is passed through all those steps and gathers refusals and variables,
 * and shared::finish makes the outcome from it and the template.
 */
#include "kyv_apps/templates/coolify.h"

#include <charconv>
#include <clocale>
#include <cwctype>
#include <locale.h>

#include <fmt/format.h>

#include "kyv_apps/templates/coolify/magic.h"
#include "kyv_apps/templates/coolify/service.h"
#include "kyv_core/text.h"

namespace kyv_apps::templates::coolify {

namespace {

std::string_view trim_white(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\f\v");
  return s.substr(b, e - b + 1);
}

// The sign is stripped by hand because from_chars does not take a plus. "+80" gives 80, while
// "65536" overflows 16 bits and gives none. Zero is accepted here, unlike in the port suffix of a
// magic name.
std::optional<std::uint16_t> port_text(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The value becomes part of an address under the catalog's public directory, so it must stay a
// plain relative path: "svgs/app.svg" passes, while "/app.svg", "../app.svg" and anything with a
// query or a blank do not.
bool logo_ok(std::string_view v) {
  if (v.empty() || v.size() > 200 || v.starts_with('.') || v.starts_with('/') || v.find("..") != std::string_view::npos)
    return false;
  for (char c : v) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
              c == '/' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// One code point from the front of valid UTF-8, else the byte itself.
std::pair<char32_t, std::size_t> first_code_point(std::string_view s) {
  auto b = static_cast<unsigned char>(s[0]);
  // The leading bits of the first byte give the sequence length; a continuation byte or an invalid
  // lead gives 0. The caller must pass a non-empty string.
  std::size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  // Length 0 tells upper_first that there is nothing to decode, and it then returns the piece
  // untouched.
  if (n == 0 || n > s.size() || !kyv_core::text::is_utf8(s.substr(0, n))) return {0, 0};
  if (n == 1) return {b, 1};
  // The shift leaves just the payload bits of the lead byte. For C3 A9, n is 2 and the mask 0x1F,
  // so 3 is shifted by six and joined with 0x29 to give 0xE9.
  char32_t cp = b & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) cp = (cp << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
  return {cp, n};
}

std::string upper_first(std::string_view piece) {
  auto [cp, n] = first_code_point(piece);
  if (n == 0) return std::string(piece);
  std::string out;
  // The capital form is two letters, which a mapping from one code point to one code point cannot
  // express.
  if (cp == U'ß') {
    out = "SS";
  } else {
    // The C.UTF-8 locale carries Unicode's simple case mappings whatever
    // the process locale is.
    static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    char32_t up = cp;
    if (cp < 0x80) {
      // ASCII is handled without the locale, so it still works when newlocale fails; other letters
      // then stay as they are.
      if (cp >= 'a' && cp <= 'z') up = cp - 'a' + 'A';
    } else if (utf8) {
      up = static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), utf8));
    }
    kyv_core::text::append_utf8(out, up);
  }
  out += piece.substr(n);
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> header(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t at = 0;
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    // Stepping past text.size() ends the loop after a last line that has no newline.
    at = end == std::string_view::npos ? text.size() + 1 : end + 1;
    line = trim_white(line);
    if (line.empty()) continue;
    // Blank lines do not end the block, but the first line of real YAML does, so comments further
    // down are never taken for facts.
    if (!line.starts_with('#')) break;
    line.remove_prefix(1);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = kyv_core::text::to_lower_ascii(trim_white(line.substr(0, colon)));
    // Ordinary prose with a colon in it is dropped here, since a key may hold only letters and
    // underscores: "# Note well: this" has a blank in its key.
    if (key.empty() || key.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") != std::string::npos) continue;
    out.emplace_back(std::move(key), std::string(trim_white(line.substr(colon + 1))));
  }
  return out;
}

// Empty pieces add no blank, so "my--app_v2" becomes "My App V2".
std::string titled(std::string_view id) {
  std::string out;
  std::size_t at = 0;
  while (at <= id.size()) {
    auto end = id.find_first_of("-_.", at);
    std::string_view piece = id.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? id.size() + 1 : end + 1;
    if (piece.empty()) continue;
    if (!out.empty()) out += ' ';
    out += upper_first(piece);
  }
  return out;
}

std::map<std::string, std::string> links(const std::optional<std::string>& documentation) {
  std::map<std::string, std::string> out;
  if (documentation) out["docs"] = *documentation;
  return out;
}

Meta meta(std::string_view id, std::string_view text, const std::optional<std::string>& base) {
  Meta m;
  m.id = std::string(id);
  m.name = titled(id);
  auto pairs = header(text);
  // When a key is repeated, the first pair wins, even if its value is empty or later fails a
  // check.
  auto first = [&](std::string_view key) -> const std::string* {
    for (const auto& [k, v] : pairs)
      if (k == key) return &v;
    return nullptr;
  };
  if (const std::string* s = first("slogan")) {
    std::string_view v = *s;
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    m.description = std::string(trim_white(v));
  }
  // Tags are compared after trimming and lower-casing. With category "AI" and tags "ai,
  // Chat,,chat" the result is "ai" and "chat", while m.category keeps its "AI".
  auto add_tag = [&](std::string_view t) {
    std::string tag = kyv_core::text::to_lower_ascii(trim_white(t));
    if (tag.empty()) return;
    for (const auto& have : m.tags)
      if (have == tag) return;
    m.tags.push_back(std::move(tag));
  };
  if (const std::string* c = first("category")) {
    m.category = *c;
    add_tag(*c);
  }
  if (const std::string* t = first("tags")) {
    std::string_view rest = *t;
    while (true) {
      auto comma = rest.find(',');
      add_tag(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (const std::string* l = first("logo"); l && base && logo_ok(*l)) {
    std::string_view b = *base;
    while (!b.empty() && b.back() == '/') b.remove_suffix(1);
    m.logo = fmt::format("{}/public/{}", b, *l);
  }
  if (const std::string* d = first("documentation"); d && (d->starts_with("https://") || d->starts_with("http://")))
    m.documentation = *d;
  if (const std::string* p = first("port")) m.port = port_text(*p);
  if (const std::string* i = first("ignore")) m.ignore = kyv_core::text::iequals_ascii(*i, "true");
  return m;
}

namespace {

std::optional<Template> translate_inner(const Meta& meta, std::string_view text, shared::Tx& tx) {
  auto doc = shared::parse_compose(text, tx);
  if (!doc) return std::nullopt;
  if (!doc->is_map()) {
    tx.refuse("the compose file is not a mapping");
    return std::nullopt;
  }
  shared::check_top_level(*doc, tx);
  (void)shared::declared_volumes(*doc, tx);
  const shared::Node* services = doc->find("services");
  if (!services || !services->is_map()) {
    tx.refuse("the compose file has no services");
    return std::nullopt;
  }
  if (services->entries.size() > shared::kMaxServices) {
    tx.refuse(fmt::format("the compose file has more than {} services", shared::kMaxServices));
    return std::nullopt;
  }
  auto names = shared::service_names(*services, tx);
  // The context needs the whole document before any service is translated, because one service may
  // refer to a domain that another declares.
  auto cx = magic::Cx::make(*doc, *services, names, meta.port, tx);
  if (services->entries.empty()) {
    tx.refuse("no service to deploy");
    return std::nullopt;
  }
  service::VolumeUsers volume_users;
  std::vector<AppTemplate> apps;
  for (const auto& e : services->entries) {
    std::string name = shared::yscalar(e.key).value_or("");
    auto it = names.service_apps.find(name);
    if (it == names.service_apps.end()) continue;
    if (!e.value.is_map()) {
      tx.refuse(fmt::format("service {} is not a mapping", name));
      // A bad service is refused but the loop goes on, so a single run can report problems in
      // several services.
      continue;
    }
    if (auto app = service::translate(cx, volume_users, name, it->second, e.value, tx)) apps.push_back(std::move(*app));
  }
  // Can only be judged once the loop has run for all services, since each one may add itself as a
  // user of a volume.
  for (const auto& [key, users] : volume_users) {
    if (users.size() < 2) continue;
    std::string joined;
    for (const auto& u : users) joined += (joined.empty() ? "" : ", ") + u;
    tx.refuse(fmt::format("volume {} is shared by {} (an app's volumes are its own)", key, joined));
  }
  if (apps.empty()) {
    tx.refuse("no service to deploy");
    return std::nullopt;
  }
  // Must follow the service loop and precede the copy of tx.variables below: a default or a
  // required mark may turn up in a later service than the variable's first use.
  cx.finish(tx);
  Template t;
  t.main = apps.front().name;
  // The first declared domain that belongs to a known service decides the main app, so a database
  // listed first does not win over the web service that has the address. Without such a domain the
  // first app stays.
  for (const auto& d : cx.decls)
    if (auto it = names.service_apps.find(d.service); it != names.service_apps.end()) {
      t.main = it->second;
      break;
    }
  t.id = shared::key_name(meta.id);
  t.name = meta.name;
  t.description = meta.description;
  t.logo = meta.logo;
  t.tags = meta.tags;
  t.links = links(meta.documentation);
  t.variables = tx.variables;
  t.apps = std::move(apps);
  return t;
}

}  // namespace

shared::Outcome translate(const Meta& meta, std::string_view text) {
  shared::Tx tx;
  std::optional<Template> t;
  try {
    t = translate_inner(meta, text, tx);
  } catch (const std::exception& e) {
    // Every reader's failure is caught where it is read; this keeps a
    // translation from ever throwing.
    tx.refuse(fmt::format("the template could not be translated: {}", e.what()));
    t.reset();
  }
  // Refusals do not by themselves drop the template, so t may hold a value even when tx carries
  // some; both are handed over together.
  return shared::finish(std::move(t), std::move(tx));
}

}  // namespace kyv_apps::templates::coolify
