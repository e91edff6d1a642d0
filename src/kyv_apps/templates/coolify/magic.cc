/*
 * Recognises Coolify's SERVICE_ names in a compose file and rewrites its interpolations into
 * references to template variables. classify parses a single name, and Cx::make uses it while
 * scanning the whole document to learn which service owns each domain and which ordinary variables
 * are in use. Cx::expr then rewrites one piece of text at a time, calling reference for each
 * variable, which in turn calls generated for secrets and expr again for defaults. tx.renames maps
 * each source name to its variable, so repeated uses share one. Cx::finish must run last, when the
 * defaults and required marks have been gathered.
 */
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

// Only a valid last piece counts as a port: "MY_APP_8080" gives MY_APP and 8080, while "APP_0",
// "APP_70000" and "APP_WEB" are returned whole with no port.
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
    // A size counts only when a name follows it: "64_DB" gives 64, but "64" or "64_" alone falls
    // back to the default.
    if (rest.starts_with(prefix) && rest.size() > prefix.size()) return s;
  }
  return dflt;
}

std::optional<MagicKind> classify(std::string_view name) {
  constexpr std::string_view kPrefix = "SERVICE_";
  if (name.size() < 8 || !name.starts_with(kPrefix)) return std::nullopt;
  std::string_view body = name.substr(kPrefix.size());
  // Lower case anywhere after the prefix makes it an ordinary variable, so SERVICE_URL_app is not
  // magic.
  for (char c : body)
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return std::nullopt;
  auto u = body.find('_');
  if (u == std::string_view::npos || u + 1 >= body.size()) return std::nullopt;
  std::string_view word = body.substr(0, u), rest = body.substr(u + 1);
  MagicKind k;
  using G = Generator::Kind;
  // Without a size the name is not magic at all. Flags such as symbols or role must be set on k
  // before this is called, since it returns a copy of k.
  auto generated = [&](G g, std::optional<std::uint32_t> size) -> std::optional<MagicKind> {
    if (!size) return std::nullopt;
    k.kind = MagicKind::Kind::Generated;
    k.generator.kind = g;
    k.generator.size = *size;
    return k;
  };
  if (word == "URL" || word == "FQDN") {
    k.kind = word == "URL" ? MagicKind::Kind::Url : MagicKind::Kind::Fqdn;
    // SERVICE_FQDN_APP_3000 ends up as kind Fqdn with name APP and port 3000.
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
  // This is the one word with no default size: HEX_32_KEY is recognised, HEX_KEY is not.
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

#include "kyv_core/text.h"

namespace kyv_apps::templates::coolify::magic {

namespace {
// Bounds the recursion from expr through reference and back, so deeply nested defaults end in a
// refusal instead of exhausting the stack.
constexpr int kMaxDefaults = 16;
bool alnum_(char c) { return name_char(c); }
// In the template's text a literal dollar is written as two, so text that must survive unexpanded
// goes through here.
std::string doubled(std::string_view s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}
}  // namespace

void scan_text(std::string_view text, Names& magic, Names& referenced) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Magic names count even without a dollar, because environment keys are written bare. The look
    // at the preceding character keeps the tail of MY_SERVICE_URL_APP from matching.
    if (text.substr(i).starts_with("SERVICE_") && (i == 0 || !alnum_(text[i - 1]))) {
      auto n = name_at(text, i);
      if (classify(n)) magic.insert(std::string(n));
      i += std::max<std::size_t>(n.size(), 1);
      continue;
    }
    // An escaped dollar is skipped as a pair, so "$$HOME" does not mark HOME as referenced.
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') {
      i += 2;
      continue;
    }
    if (text[i] == '$') {
      std::size_t at = i + 1 < text.size() && text[i + 1] == '{' ? i + 2 : i + 1;
      auto n = name_at(text, at);
      if (!n.empty() && !(n[0] >= '0' && n[0] <= '9')) referenced.insert(std::string(n));
      // Only the dollar is consumed, so the name is scanned again as a possible magic name and a
      // nested default such as ${A:-$B} still yields B.
      ++i;
      continue;
    }
    ++i;
  }
}

void scan(const shared::Node& v, Names& magic, Names& referenced) {
  if (shared::tagged(v)) return;
  if (v.is_string()) {
    scan_text(v.text, magic, referenced);
  } else if (v.is_seq()) {
    for (const auto& item : v.items) scan(item, magic, referenced);
  } else if (v.is_map()) {
    for (const auto& e : v.entries) {
      if (e.key.is_string()) scan_text(e.key.text, magic, referenced);
      // Inline file content may hold variables of its own syntax. Its magic names count, but its
      // other names are dropped, so they cannot make themselves look like compose variables to the
      // lenient mode of expr.
      if (e.key.is_string() && e.key.text == "content") {
        if (e.value.is_string()) {
          Names dropped;
          scan_text(e.value.text, magic, dropped);
        }
        continue;
      }
      scan(e.value, magic, referenced);
    }
  }
}

Cx Cx::make(const shared::Node& doc, const shared::Node& services, const shared::ServiceNames& names,
            std::optional<std::uint16_t> header_port, shared::Tx& tx) {
  Cx cx;
  cx.service_apps = names.service_apps;
  cx.hosts = names.hosts;
  cx.header_port = header_port;
  for (const auto& [svc, _] : cx.service_apps) {
    // Builds the form a service name takes inside a magic name: "my-app" becomes MY_APP.
    std::string key;
    for (char c : svc) {
      if (c >= 'a' && c <= 'z') key += static_cast<char>(c - 'a' + 'A');
      else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) key += c;
      else key += '_';
    }
    cx.service_keys[key] = svc;  // the map is in name order: the last name wins
  }
  auto declared = [&](const std::string& part) {
    for (const auto& d : cx.decls)
      if (d.name == part) return true;
    return false;
  };
  for (const auto& e : services.entries) {
    auto svc = shared::yscalar(e.key);
    if (!svc || !cx.service_apps.contains(*svc) || !e.value.is_map()) continue;
    const shared::Node* env = e.value.find("environment");
    if (!env) continue;
    for (const auto& [k, v] : shared::pairs(*env)) {
      auto kind = classify(k);
      if (!kind || (kind->kind != MagicKind::Kind::Url && kind->kind != MagicKind::Kind::Fqdn)) continue;
      // An empty value or a path declares a domain for this service; any other value merely uses
      // the variable. SERVICE_FQDN_APP_3000 set to /api declares APP with path /api and port 3000.
      if (!v || v->empty() || *v == "/")
        cx.decls.push_back(Decl{*svc, kind->name, std::nullopt, kind->port});
      else if ((*v)[0] == '/')
        cx.decls.push_back(Decl{*svc, kind->name, *v, kind->port});
    }
  }
  Names magic, referenced;
  scan(doc, magic, referenced);
  // scan_text records a magic name written with a dollar in both sets, so those are filtered out
  // here.
  for (const auto& r : referenced)
    if (!classify(r)) cx.referenced.insert(r);
  for (const auto& m : magic) {
    // The result needs no check, because scan_text inserts only names that classify accepts.
    auto kind = classify(m);
    if (kind->kind != MagicKind::Kind::Url && kind->kind != MagicKind::Kind::Fqdn) continue;
    // Declarations in an environment take precedence; matching by service name only fills in
    // domains that none of them declared.
    if (declared(kind->name)) continue;
    if (auto it = cx.service_keys.find(kind->name); it != cx.service_keys.end()) {
      cx.decls.push_back(Decl{it->second, kind->name, std::nullopt, kind->port});
    } else if (auto it2 = cx.service_keys.find(fmt::format("{}_{}", kind->name, kind->port.value_or(0)));
               it2 != cx.service_keys.end()) {
      cx.decls.push_back(Decl{it2->second, kind->name, std::nullopt, std::nullopt});
    }
  }
  for (const auto& d : cx.decls) {
    // Several declarations may share a name with different ports or paths, but they get a single
    // domain variable.
    if (cx.domains.contains(d.name)) continue;
    Variable v;
    v.name = tx.fresh_name(fmt::format("domain_{}", d.name));
    v.type = VarKind::Domain;
    cx.domains[d.name] = v.name;
    tx.add(std::move(v));
  }
  return cx;
}

// Rewrites the interpolations in text and escapes literal dollars. Strict mode follows compose
// rules and refuses malformed references. Lenient mode leaves what it does not recognise as
// literal text, doubling its dollars so that it comes out unchanged.
std::string Cx::expr(std::string_view text, bool lenient, shared::Tx& tx, int depth) const {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '$') {
      // In strict mode the pair already means one dollar and is passed on; in lenient mode both
      // characters are literal, so each is doubled.
      out += lenient ? "$$$$" : "$$";
      i += 2;
      continue;
    }
    char next = i + 1 < text.size() ? text[i + 1] : '\0';
    bool starts = (next >= 'a' && next <= 'z') || (next >= 'A' && next <= 'Z') || next == '_' || next == '{';
    if (!starts) {
      out += "$$";
      ++i;
      continue;
    }
    if (next == '{') {
      std::size_t j = i + 2;
      // Braces are counted so that ${A:-${B}} ends at the outer brace and its default keeps the
      // inner reference whole.
      int open = 1;
      for (; j < text.size(); ++j) {
        if (text[j] == '{') ++open;
        if (text[j] == '}' && --open == 0) break;
      }
      if (j >= text.size()) {
        if (!lenient) tx.refuse(fmt::format("unterminated ${{ in {}", kyv_core::text::quote(text)));
        // Only the dollar is consumed, so text after an unterminated brace is still rewritten.
        out += "$$";
        ++i;
        continue;
      }
      std::string_view inner = text.substr(i + 2, j - i - 2);
      std::string_view whole = text.substr(i, j + 1 - i);
      i = j + 1;
      auto n = name_at(inner, 0);
      if (n.empty() || (n[0] >= '0' && n[0] <= '9')) {
        if (lenient)
          out += doubled(whole);
        else
          tx.refuse(fmt::format("${{{}}} is not a variable", inner));
        continue;
      }
      std::string name(n);
      // A braced name that is neither magic nor used elsewhere in the compose file is taken as the
      // text's own syntax: ${uri} becomes $${uri}.
      if (lenient && !classify(name) && !referenced.contains(name)) {
        out += doubled(whole);
        continue;
      }
      out += reference(name, inner.substr(n.size()), tx, depth);
      continue;
    }
    std::string name(name_at(text, i + 1));
    i += 1 + name.size();
    // Stricter than the braced case: a bare $NAME stays literal even when the compose file
    // references NAME, and only magic names are replaced.
    if (lenient && !classify(name)) {
      out += "$$" + name;
      continue;
    }
    out += reference(name, {}, tx, depth);
  }
  return out;
}

std::string Cx::reference(const std::string& name, std::string_view rest, shared::Tx& tx, int depth) const {
  auto kind = classify(name);
  if (!kind) {
    std::string var;
    if (auto it = tx.renames.find(name); it != tx.renames.end()) {
      var = it->second;
    } else {
      Variable v;
      v.name = tx.fresh_name(name);
      var = v.name;
      tx.renames[name] = var;
      tx.add(std::move(v));
    }
    auto set_default = [&](std::string_view d) {
      std::string text;
      if (depth + 1 > kMaxDefaults) {
        tx.refuse(fmt::format("defaults nest deeper than {} levels in {}", kMaxDefaults, kyv_core::text::quote(d)));
      } else {
        // A default is expanded in strict mode even when the surrounding text is lenient.
        text = expr(d, false, tx, depth + 1);
      }
      // Looked up only after expr has run, since expanding the default may itself add variables or
      // give this one a default.
      Variable* v = tx.find(var);
      if (!v) return;
      if (!v->default_value)
        v->default_value = text;
      else if (*v->default_value != text)
        tx.note(fmt::format("{} has different defaults in different places; the first is used", var));
    };
    if (rest.empty()) {
    } else if (rest.starts_with(":-")) {
      set_default(rest.substr(2));
    } else if (rest.starts_with("-")) {
      set_default(rest.substr(1));
    } else if (rest.starts_with(":?") || rest.starts_with("?")) {
      // The message after the question mark is dropped; only the required mark survives.
      if (Variable* v = tx.find(var)) v->required = true;
    } else {
      tx.refuse(fmt::format("${{{}{}}}: conditional interpolation", name, rest));
    }
    return fmt::format("${{{}}}", var);
  }
  switch (kind->kind) {
    case MagicKind::Kind::Generated: return fmt::format("${{{}}}", generated(name, kind->generator, tx));
    case MagicKind::Kind::Name: {
      auto k = service_keys.find(kind->name);
      if (k != service_keys.end())
        if (auto a = service_apps.find(k->second); a != service_apps.end()) return fmt::format("${{host:{}}}", a->second);
      tx.refuse(fmt::format("{}: no service named {}", name, kind->name));
      return {};
    }
    default: {
      auto d = domains.find(kind->name);
      if (d == domains.end()) {
        tx.refuse(fmt::format("{}: no service declares or is named {}", name, kind->name));
        return {};
      }
      if (kind->kind == MagicKind::Kind::Fqdn) return fmt::format("${{{}}}", d->second);
      std::string path;
      // The path comes from a declaration with the same port. If APP_3000 was declared with /api,
      // SERVICE_URL_APP_3000 ends in /api, while SERVICE_URL_APP does not take that path.
      for (const auto& decl : decls)
        if (decl.name == kind->name && decl.path && decl.port == kind->port) {
          path = doubled(*decl.path);
          break;
        }
      return fmt::format("https://${{{}}}{}", d->second, path);
    }
  }
}

std::string Cx::generated(const std::string& name, const Generator& g, shared::Tx& tx) const {
  // The first use creates the variable and later ones return it, so a password named in two
  // services is the same in both.
  if (auto it = tx.renames.find(name); it != tx.renames.end()) return it->second;
  std::string secret;
  if (g.kind == Generator::Kind::Jwt) {
    Generator pw;
    pw.kind = Generator::Kind::Password;
    pw.size = 32;
    // Both token roles sign with this one secret. The size matches what classify gives
    // SERVICE_PASSWORD_JWT, so it does not matter whether the file or a token asks for it first.
    // The recursion stops after one level, as the request is for a password.
    secret = generated("SERVICE_PASSWORD_JWT", pw, tx);
  }
  std::string_view base = name;
  while (base.starts_with("SERVICE_")) base.remove_prefix(8);
  Variable v;
  v.name = tx.fresh_name(base);
  using K = Generator::Kind;
  switch (g.kind) {
    case K::Password:
      v.type = VarKind::Password;
      v.length = g.size;
      if (g.symbols) tx.note(fmt::format("{} has no symbols (letters and digits only)", name));
      break;
    case K::User: v.type = VarKind::Username; v.length = 16; break;
    // Here the size is a number of characters, so this is a password of that length; REALBASE64
    // below counts the bytes to encode.
    case K::Base64: v.type = VarKind::Password; v.length = g.size; break;
    case K::RealBase64: v.type = VarKind::Base64; v.bytes = g.size; break;
    // The size counts hex digits, two to a byte, so HEX_32 asks for 16 bytes.
    case K::Hex: v.type = VarKind::Hex; v.bytes = g.size / 2; v.secret = true; break;
    case K::Jwt:
      v.type = VarKind::Jwt;
      v.jwt = JwtSpec{secret, fmt::format("{{\"role\":\"{}\",\"iss\":\"supabase\"}}", g.role)};
      break;
  }
  std::string out = v.name;
  tx.renames[name] = out;
  tx.add(std::move(v));
  return out;
}

void Cx::finish(shared::Tx& tx) const {
  std::map<std::string, std::string> source;
  // Inverts the renames so that the secrecy check below sees the name from the compose file, which
  // fresh_name may have changed.
  for (const auto& [src, var] : tx.renames) source[var] = src;
  for (auto& v : tx.variables) {
    if (v.type != VarKind::String) continue;
    if (v.default_value) {
      // A default makes the required mark pointless, so it is cleared.
      v.required.reset();
    } else if (!v.required.value_or(false)) {
      // A plain variable with neither a default nor a required mark becomes optional and empty,
      // much as compose substitutes an empty string for an unset variable.
      v.default_value = "";
      v.required.reset();
    }
    // A value the deployer types for a secret-looking name is secret,
    // required or not; a default made of references is decided by them.
    auto it = source.find(v.name);
    bool refs = v.default_value && v.default_value->find("${") != std::string::npos;
    if (it != source.end() && shared::secretish(it->second) && !refs) v.secret = true;
  }
}

}  // namespace kyv_apps::templates::coolify::magic
