/*
 * Translates a Dokploy blueprint, a TOML text plus a compose text, into a Template. The TOML is
 * screened for input the parser must not get, then read into variables, environment, domains and
 * files. Variable names are reserved before any value is translated, and the compose services are
 * then translated one by one against the collected data, followed by checks that span services.
 * Problems gather in one Tx, and an exception on the way becomes a refusal too. Two text readers
 * stand beside this: dparse splits text at its ${...} helpers, and interpolate resolves $
 * references in the compose style against an environment map.
 */
#include "kyv_apps/templates/dokploy.h"

#include <charconv>

#include <fmt/format.h>

#include "kyv_core/text.h"

namespace kyv_apps::templates::dokploy {

namespace {

bool name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
// A name cannot begin with a digit, which is why interpolation takes the '$' of "$5" as a plain
// dollar sign.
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

// Reads the inside of ${...} as a keyword with an optional argument after the first colon:
// "password:32" has the keyword "password" and the argument "32". None means this is no helper,
// and dparse then leaves the text as it was.
std::optional<Helper> helper(std::string_view inner, const shared::VarTable& table) {
  using K = Helper::Kind;
  auto colon = inner.find(':');
  std::string_view kw = inner.substr(0, colon);
  std::optional<std::string_view> arg;
  if (colon != std::string_view::npos) arg = inner.substr(colon + 1);
  Helper h;
  // For keywords that take no argument. Even an empty one counts, so "domain:" is not a helper.
  auto plain = [&](K k) -> std::optional<Helper> {
    if (arg) return std::nullopt;
    h.kind = k;
    return h;
  };
  // An unreadable length does not disqualify the helper but falls back to the default:
  // "password:24" has length 24, "password:abc" has 16.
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
    // Plain "timestamp" counts in milliseconds just as "timestampms" does; only "timestamps" does
    // not.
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
    // One to three digits are a key length, as in "jwt:64", and are never looked up as a variable
    // name. Such a string is not empty and fits 32 bits, so length_arg has a value to dereference.
    // Four digits or more are taken as the name of a secret.
    if (arg->size() <= 3 && arg->find_first_not_of("0123456789") == std::string_view::npos) {
      h.kind = K::JwtKey;
      h.length = *length_arg(*arg);
      return h;
    }
    // What remains is "secret" or "secret:payload", both names of template variables. An unknown
    // secret means no helper at all, while an unknown payload is dropped and the helper stays.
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

// Holds references to the caller's map and set and a view of its text, so it must not outlive the
// interpolate call. The full text is kept for the nesting message, since deeper levels see only a
// fragment.
struct Interp {
  const std::map<std::string, std::string>& env;
  std::set<std::string>& unset;
  std::string_view whole;

  // Copies the text and replaces references from left to right, calling itself for the word after
  // an operator. A word is expanded only when its branch is taken, so names in an unused default
  // are not reported as unset.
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
      // An escaped dollar stays doubled, because the result is still text in which a single '$'
      // would start a reference.
      if (i + 1 < text.size() && text[i + 1] == '$') {
        out += "$$";
        i += 2;
        continue;
      }
      // A '$' that starts no reference is doubled for the same reason: "cost $5" becomes "cost
      // $$5".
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
      // Counts braces so that the matching one ends the expression: in "${A:-${B}}" the inner
      // brace pair raises the count to 2 and back to 1, and the last brace brings it to 0.
      std::size_t j = i + 2;
      int open = 1;
      for (; j < text.size(); ++j) {
        if (text[j] == '{') ++open;
        if (text[j] == '}' && --open == 0) break;
      }
      if (j >= text.size())
        return std::unexpected(fmt::format("unterminated ${{ in {}", kyv_core::text::quote(text)));
      std::string_view inner = text.substr(i + 2, j - i - 2);
      // Moves past the closing brace now, because several branches below continue the loop
      // directly.
      i = j + 1;
      std::size_t n = 0;
      while (n < inner.size() && name_char(inner[n])) ++n;
      if (n == 0) return std::unexpected(fmt::format("${{{}}} is not a variable", inner));
      std::string name(inner.substr(0, n));
      std::string_view rest = inner.substr(n);
      auto it = env.find(name);
      // The two flags carry the difference the colon makes. With A set to an empty string,
      // "${A:-x}" gives "x" but "${A-x}" gives nothing.
      bool set = it != env.end();
      bool full = set && !it->second.empty();
      std::string value = set ? it->second : std::string();
      auto sub = [&](std::size_t skip) { return run(rest.substr(skip), depth + 1); };
      // Starts as an empty success, so a case that takes no branch, such as ":+" on an empty
      // variable, adds nothing at the end.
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
        // The required forms do not fail: an unset name is recorded and yields an empty value, and
        // the message after the '?' is not used.
        if (!set) unset.insert(name);
        out += value;
        continue;
      } else {
        return std::unexpected(fmt::format("${{{}}}: unsupported interpolation", inner));
      }
      // An error from a nested level ends the whole run, and the partial output is dropped.
      if (!branch) return branch;
      out += *branch;
    }
    return out;
  }
};

}  // namespace

// Splits text into literal, variable and helper parts. An unknown ${...} goes back into the
// literal unchanged: "a${password:8}b" gives the literal "a", a helper and the literal "b", while
// "a${X}b" with no variable X is a single literal.
std::vector<DPart> dparse(std::string_view text, const shared::VarTable& table) {
  std::vector<DPart> out;
  std::string buf;
  // Pending literal text must go out before the new part to keep the order. The clear is needed
  // because a string that has been moved from has no specified content.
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
    // The first '}' closes the expression, with no nesting. For "${A:-${B}}" the inner text is
    // "A:-${B", and if no variable has that name the whole text comes out as a literal again.
    auto close = text.find('}', open + 2);
    if (close == std::string_view::npos) {
      buf += text.substr(open);
      break;
    }
    std::string inner(text.substr(open + 2, close - open - 2));
    i = close + 1;
    // The table is asked before the helpers, so a template variable named "domain" hides the
    // helper of that name.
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

// Names are added to unset without clearing it, so one set can collect over many calls. On an
// error it may already hold names met before the failure.
std::expected<std::string, std::string> interpolate(std::string_view text,
                                                    const std::map<std::string, std::string>& env,
                                                    std::set<std::string>& unset) {
  Interp in{env, unset, text};
  return in.run(text, 0);
}

}  // namespace kyv_apps::templates::dokploy

#include <sstream>

#include <toml++/toml.h>

#include "kyv_apps/templates/dokploy/service.h"
#include "kyv_core/error.h"
#include "kyv_core/record/node.h"

namespace kyv_apps::templates::dokploy {

namespace {

// Serves messages and is also the fallback of scalar for values that are not plain scalars. Tables
// and arrays need the formatter; other values are streamed directly.
std::string diagnostic(const toml::node& n) {
  std::ostringstream s;
  if (const auto* t = n.as_table())
    s << toml::toml_formatter(*t, toml::format_flags::none);
  else if (const auto* a = n.as_array())
    s << toml::toml_formatter(*a, toml::format_flags::none);
  else
    n.visit([&](const auto& v) { s << v; });
  return s.str();
}

const char* type_word(const toml::node& n) {
  switch (n.type()) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date:
    case toml::node_type::time:
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "value";
  }
}

std::string trim_white(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n");
  return std::string(s.substr(b, e - b + 1));
}

struct Blueprint {
  // A list and not a map, so that the order and repeated keys of the blueprint survive until
  // translate_inner settles them.
  std::vector<std::pair<std::string, std::string>> env;
  std::vector<service::DomainEntry> domains;
  shared::VarTable table;
  // Keyed by mount path without its leading "./" and "/".
  std::map<std::string, std::string> files;
};

// What toml++ 3.3 must not be handed: its debug assertions and unreachable
// branches (undefined behaviour in a release build) are reached by a "}"
// where an array expects a value and by a non-ASCII character outside
// strings and comments (or escaped inside one). Valid TOML has none of
// these. The refusal's text, or none.
std::optional<std::string> unsafe_toml(std::string_view text) {
  std::size_t line = 1;
  // The last character that was not white space or part of a comment, so "[" and "}" are seen as
  // neighbours even across lines. A finished string is stored as 's', which stands for an ordinary
  // value.
  char last = 0;
  auto non_ascii = [](char c) { return static_cast<unsigned char>(c) >= 0x80; };
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n') {
      ++line;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\r') continue;
    // Stops before the line end, so that the main loop still counts the line.
    if (c == '#') {
      while (i + 1 < text.size() && text[i + 1] != '\n') ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      // Near the end of the text substr returns fewer than three characters and the comparison
      // fails. An empty string "" is not triple either: its second quote closes it at once.
      bool triple = text.substr(i, 3) == std::string(3, c);
      std::string_view close = triple ? text.substr(i, 3) : text.substr(i, 1);
      std::size_t j = i + close.size();
      while (j < text.size()) {
        // Only double-quoted strings have escapes; in a single-quoted one the backslash is an
        // ordinary character and must not hide the closing quote.
        if (c == '"' && text[j] == '\\') {
          if (j + 1 < text.size() && non_ascii(text[j + 1]))
            return fmt::format("an escaped non-ASCII character on line {}", line);
          // The jump by two would pass over an escaped line end uncounted, and later messages
          // would name the wrong line.
          if (j + 1 < text.size() && text[j + 1] == '\n') ++line;
          j += 2;
          continue;
        }
        if (text.substr(j, close.size()) == close) break;
        if (text[j] == '\n') ++line;
        ++j;
      }
      if (j >= text.size()) return std::nullopt;  // unterminated: toml++ reports it
      // Rests on the last closing quote; the loop's own increment then steps past it.
      i = j + close.size() - 1;
      // A closing triple quote may be followed by up to two more quotes.
      if (triple)
        while (i + 1 < text.size() && text[i + 1] == c) ++i;
      last = 's';
      continue;
    }
    if (non_ascii(c)) return fmt::format("a non-ASCII character outside a string on line {}", line);
    if (c == '}' && (last == '[' || last == ',')) return fmt::format("a closing brace where a value belongs on line {}", line);
    last = c;
  }
  return std::nullopt;
}

// Runs its text checks before toml::parse, and that order must stay, because they turn away input
// the parser must not receive. Text that does not parse gives none. A bad entry in a parsed
// document is refused by itself and the other entries are still read.
std::optional<Blueprint> read_toml(std::string_view text, shared::Tx& tx) {
  Blueprint out;
  // TOML allows no control character but tab and line ends anywhere.
  std::size_t line = 1;
  for (char ch : text) {
    // Plain char may be signed, and then bytes of 0x80 and above would be negative and pass for
    // control characters.
    auto c = static_cast<unsigned char>(ch);
    if (c == '\n') ++line;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
      tx.refuse(fmt::format("template.toml does not parse: control character U+{:04X} on line {}", c, line));
      return std::nullopt;
    }
  }
  // toml++ 3.3 asserts (a debug check, undefined behaviour without it) on
  // a table header that begins with anything but a key: refuse such a
  // line before it reads.
  line = 0;
  // Setting at to size() + 1 ends the loop, so a last line without a line end is still examined.
  for (std::size_t at = 0; at <= text.size();) {
    ++line;
    auto end = text.find('\n', at);
    std::string_view l = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    at = end == std::string_view::npos ? text.size() + 1 : end + 1;
    std::size_t i = l.find_first_not_of(" \t");
    if (i == std::string_view::npos || l[i] != '[') continue;
    ++i;
    // A second bracket begins an array of tables, whose key follows it.
    if (i < l.size() && l[i] == '[') ++i;
    while (i < l.size() && (l[i] == ' ' || l[i] == '\t')) ++i;
    char c = i < l.size() ? l[i] : '\n';
    bool key = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
               c == '"' || c == '\'' || c == ']';
    if (!key) {
      tx.refuse(fmt::format("template.toml does not parse: the table header on line {} does not begin with a key", line));
      return std::nullopt;
    }
  }
  if (auto why = unsafe_toml(text)) {
    tx.refuse(fmt::format("template.toml does not parse: {}", *why));
    return std::nullopt;
  }
  toml::table doc;
  try {
    doc = toml::parse(text);
  } catch (const toml::parse_error& e) {
    tx.refuse(fmt::format("template.toml does not parse: {}", e.description()));
    return std::nullopt;
  } catch (const std::exception& e) {
    tx.refuse(fmt::format("template.toml does not parse: {}", e.what()));
    return std::nullopt;
  }
  // Every value is stored as text, so an integer 8080 becomes "8080". Variables are read before
  // the config test below, since a template without a config table is still returned with them.
  if (const auto* vars = doc.get_as<toml::table>("variables"))
    for (const auto& [k, v] : *vars) out.table[std::string(k.str())] = scalar(v);
  const toml::table* config = doc.get_as<toml::table>("config");
  for (const auto& [k, v] : doc)
    if (k.str() != "config" && k.str() != "variables")
      tx.note(fmt::format("template.toml section [{}] is not used by Dokploy or kyv", k.str()));
  if (!config) return out;
  if (const toml::node* env = config->get("env")) {
    // The environment may be a list, whose entries are strings or tables, or a single table. All
    // forms end up as pairs in the same list.
    if (const auto* arr = env->as_array()) {
      for (const auto& entry : *arr) {
        if (const auto* s = entry.as_string()) {
          std::string_view t = s->get();
          // Splits at the first '=' only: "URL=a=b" gives the key "URL" and the value "a=b". The
          // key is trimmed and the value is kept exactly; without '=' the value is empty.
          auto eq = t.find('=');
          if (eq == std::string_view::npos)
            out.env.emplace_back(trim_white(t), "");
          else
            out.env.emplace_back(trim_white(t.substr(0, eq)), std::string(t.substr(eq + 1)));
        } else if (const auto* tbl = entry.as_table()) {
          for (const auto& [k, v] : *tbl) out.env.emplace_back(std::string(k.str()), scalar(v));
        } else {
          tx.refuse(fmt::format("config.env entry {} is not KEY=VALUE", diagnostic(entry)));
        }
      }
    } else if (const auto* tbl = env->as_table()) {
      for (const auto& [k, v] : *tbl) out.env.emplace_back(std::string(k.str()), scalar(v));
    } else {
      tx.refuse(fmt::format("config.env is a {}", type_word(*env)));
    }
  }
  if (const auto* doms = config->get_as<toml::array>("domains")) {
    for (const auto& entry : *doms) {
      const auto* tbl = entry.as_table();
      if (!tbl || !tbl->get("serviceName")) {
        tx.refuse("a config.domains entry lacks serviceName");
        continue;
      }
      service::DomainEntry d;
      d.service = scalar(*tbl->get("serviceName"));
      if (const toml::node* h = tbl->get("host")) d.host = scalar(*h);
      // Covers both an absent and an empty host. The placeholder is the domain helper, written as
      // a template author would write it.
      if (d.host.empty()) {
        tx.note(fmt::format("config.domains for {} has no host; it gets a generated one", d.service));
        d.host = "${domain}";
      }
      // Only a TOML integer counts, so port = "80" is refused as well. The range test must precede
      // the cast to 16 bits, which would wrap larger numbers.
      const auto* port = tbl->get_as<std::int64_t>("port");
      if (!port || port->get() < 1 || port->get() > 65535) {
        tx.refuse(fmt::format("config.domains for {}: no valid port", d.service));
        continue;
      }
      d.port = static_cast<std::uint16_t>(port->get());
      if (const toml::node* p = tbl->get("path")) d.path = scalar(*p);
      if (d.path.empty()) d.path = "/";
      for (const auto& [k, v] : *tbl)
        if (k.str() != "host" && k.str() != "port" && k.str() != "path" && k.str() != "serviceName")
          tx.note(fmt::format("config.domains key {} is ignored", k.str()));
      out.domains.push_back(std::move(d));
    }
  }
  if (const auto* mounts = config->get_as<toml::array>("mounts")) {
    for (const auto& entry : *mounts) {
      const auto* tbl = entry.as_table();
      if (!tbl || !tbl->get("filePath") || !tbl->get("content")) {
        tx.refuse("a config.mounts entry lacks filePath or content");
        continue;
      }
      // Leading "./" and "/" are removed so that different spellings meet under one key:
      // "./conf/a" and "/conf/a" both become "conf/a". When two entries share a key, the later
      // content wins.
      std::string path = scalar(*tbl->get("filePath"));
      std::string_view p = path;
      while (p.starts_with("./")) p.remove_prefix(2);
      while (p.starts_with("/")) p.remove_prefix(1);
      out.files[std::string(p)] = scalar(*tbl->get("content"));
    }
  }
  // "isolated" is not read anywhere above; it is listed here only to keep it from being noted.
  for (const auto& [k, v] : *config)
    if (k.str() != "env" && k.str() != "mounts" && k.str() != "domains" && k.str() != "isolated")
      tx.note(fmt::format("config.{} is ignored", k.str()));
  return out;
}

// Returns none where nothing useful can follow, such as an unreadable document or no services.
// Other problems are refused in tx and the work goes on, so a returned Template does not mean that
// nothing was refused.
std::optional<Template> translate_inner(const Meta& meta, std::string_view compose, std::string_view toml_text,
                                        shared::Tx& tx) {
  auto bp = read_toml(toml_text, tx);
  if (!bp) return std::nullopt;

  // Variables: reserve every name first, so that references between them
  // resolve whatever their order; helper variables move to the end.
  for (const auto& [src, _] : bp->table) {
    // The source name is mapped to a fresh one and an empty variable is added under it. The next
    // loop relies on both.
    std::string name = tx.fresh_name(src);
    tx.renames[src] = name;
    Variable v;
    v.name = name;
    tx.add(std::move(v));
  }
  for (const auto& [src, text] : bp->table) {
    const std::string& name = tx.renames[src];
    // The shape of the value decides: a lone helper becomes a generated variable, empty or purely
    // literal text a default value, and a mixture an expression.
    auto parts = dparse(text, bp->table);
    if (parts.size() == 1 && parts[0].kind == DPart::Kind::Helper) {
      // The reserved entry goes first, so that the helper variable can take over its name.
      tx.remove(name);
      std::string made = tx.helper_var(parts[0].helper, name);
      // A UUID may be a mere identifier or a credential, so the source name decides whether it is
      // secret.
      if (parts[0].helper.kind == Helper::Kind::Uuid)
        if (Variable* v = tx.find(made)) v->secret = shared::secretish(src);
      continue;
    }
    Variable* v = tx.find(name);
    if (!v) continue;  // past the variables cap
    if (parts.empty()) {
      // A value the deployer types for a secret-looking name stays secret.
      v->default_value = "";
      if (shared::secretish(src)) v->secret = true;
    } else if (parts.size() == 1 && parts[0].kind == DPart::Kind::Lit) {
      std::string d;
      // In a default value '$' starts a reference, so literal ones are doubled: "a$b" is stored as
      // "a$$b".
      for (char c : parts[0].text) d += c == '$' ? std::string("$$") : std::string(1, c);
      v->default_value = std::move(d);
      v->secret = shared::secretish(src);
    } else {
      std::string d = tx.expr(text, name, bp->table);
      // Looks the variable up again instead of using v, because expr works on the same tx and the
      // earlier pointer may no longer hold.
      if (Variable* again = tx.find(name)) again->default_value = std::move(d);
    }
  }

  service::ServiceInputs in;
  for (const auto& [k, v] : bp->env) {
    std::string text = tx.expr(v, fmt::format("env_{}", k), bp->table);
    // A repeated key keeps its first position but takes its last value: A=1, B=2, A=3 gives the
    // order A, B with A as 3.
    if (!in.env.contains(k)) in.env_order.push_back(k);
    in.env[k] = std::move(text);
  }
  for (const auto& [path, content] : bp->files) in.files[path] = tx.expr(content, "file", bp->table);

  auto doc = shared::parse_compose(compose, tx);
  if (!doc) return std::nullopt;
  if (!doc->is_map()) {
    tx.refuse("docker-compose.yml is not a mapping");
    return std::nullopt;
  }
  shared::check_top_level(*doc, tx);
  in.volumes = shared::declared_volumes(*doc, tx);
  const shared::Node* services = doc->find("services");
  if (!services || !services->is_map()) {
    tx.refuse("docker-compose.yml has no services");
    return std::nullopt;
  }
  // Checked before names are made and services translated, so an oversized file costs no further
  // work.
  if (services->entries.size() > shared::kMaxServices) {
    tx.refuse(fmt::format("the compose file has more than {} services", shared::kMaxServices));
    return std::nullopt;
  }
  // All app names are settled before the first service is translated, because a service can refer
  // to one that comes later in the file.
  in.names = shared::service_names(*services, tx);
  in.domains = bp->domains;
  in.table = bp->table;

  // Shared by all the translate calls below; it gathers volume users and unset names, which can be
  // judged only once every service has been read.
  service::Acc acc;
  std::vector<AppTemplate> apps;
  for (const auto& e : services->entries) {
    std::string name = shared::yscalar(e.key).value_or("");
    auto it = in.names.service_apps.find(name);
    // A service that was given no app name is passed over here without a further message.
    if (it == in.names.service_apps.end()) continue;
    if (!e.value.is_map()) {
      tx.refuse(fmt::format("service {} is not a mapping", name));
      continue;
    }
    if (auto app = service::translate(in, acc, name, it->second, e.value, tx)) apps.push_back(std::move(*app));
  }

  // One user is the normal case. With "web" and "api" on the volume "data", the refusal names
  // both.
  for (const auto& [key, users] : acc.volume_users) {
    if (users.size() < 2) continue;
    std::string joined;
    for (const auto& u : users) joined += (joined.empty() ? "" : ", ") + u;
    tx.refuse(fmt::format("volume {} is shared by {} (an app's volumes are its own)", key, joined));
  }
  for (const auto& n : acc.unset)
    tx.note(fmt::format("${{{}}} is not set in the template; it is empty, as in docker compose", n));
  // Checked against the names in the compose file and not the translated apps, so a service that
  // was itself refused does not bring a second, misleading message here.
  for (const auto& d : bp->domains)
    if (!in.names.service_apps.contains(d.service))
      tx.refuse(fmt::format("config.domains names service {}, which the compose file lacks", d.service));

  if (apps.empty()) {
    tx.refuse("no service to deploy");
    return std::nullopt;
  }
  if (apps.size() > 1) tx.note("its services reach each other as <app>.<project>-<env> (an org's service names)");

  Template t;
  // The first translated app is the main one unless the first domain entry names a known service,
  // which then takes its place.
  t.main = apps.front().name;
  if (!bp->domains.empty()) {
    auto it = in.names.service_apps.find(bp->domains.front().service);
    if (it != in.names.service_apps.end()) t.main = it->second;
  }
  t.id = shared::key_name(meta.id);
  t.name = meta.name.empty() ? meta.id : meta.name;
  t.description = meta.description;
  t.version = meta.version;
  t.tags = meta.tags;
  t.links = meta.links;
  // A logo with any other scheme, or a relative one, is dropped without a note.
  if (meta.logo && meta.logo->starts_with("https://")) t.logo = meta.logo;
  // Copied only now, because translating the environment, files and services can still add
  // variables. The copy leaves tx whole for the finish step in translate.
  t.variables = tx.variables;
  t.apps = std::move(apps);
  return t;
}

}  // namespace

// Gives a value as the text a template author means: strings come without quotes and booleans as
// words. Dates, arrays and tables fall through to their TOML notation.
std::string scalar(const toml::node& v) {
  if (const auto* s = v.as_string()) return s->get();
  if (const auto* i = v.as_integer()) return std::to_string(i->get());
  if (const auto* f = v.as_floating_point()) return kyv_core::record::node::format_double(f->get(), false);
  if (const auto* b = v.as_boolean()) return b->get() ? "true" : "false";
  return diagnostic(v);
}

// Reads the metadata strictly: a field of the wrong type throws, while an absent or null optional
// field keeps its default. Unknown fields are ignored.
Meta Meta::from_json(const Json& v) {
  using kyv_core::error::Error;
  if (!v.is_object()) throw Error::invalid("invalid type: expected a blueprint object");
  Meta m;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return;
    if (!it->is_string()) throw Error::invalid(fmt::format("invalid type for `{}`: expected a string", key));
    out = it->get<std::string>();
  };
  if (!v.contains("id")) throw Error::invalid("missing field `id`");
  text("id", m.id);
  text("name", m.name);
  text("version", m.version);
  text("description", m.description);
  // Handled apart from the other texts because the field is optional: an absent logo stays unset
  // instead of becoming an empty string.
  if (auto it = v.find("logo"); it != v.end() && !it->is_null()) {
    std::string logo;
    text("logo", logo);
    m.logo = logo;
  }
  if (auto it = v.find("links"); it != v.end() && !it->is_null()) {
    if (!it->is_object()) throw Error::invalid("invalid type for `links`: expected a map");
    for (const auto& [k, val] : it->items()) {
      if (!val.is_string()) throw Error::invalid("invalid type for `links`: expected a map of strings");
      m.links[k] = val.get<std::string>();
    }
  }
  if (auto it = v.find("tags"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) throw Error::invalid("invalid type for `tags`: expected a list");
    for (const auto& t : *it) {
      if (!t.is_string()) throw Error::invalid("invalid type for `tags`: expected a list of strings");
      m.tags.push_back(t.get<std::string>());
    }
  }
  return m;
}

// The entry point. It reports failure through the Outcome rather than by throwing, so callers need
// no handler for a bad blueprint.
shared::Outcome translate(const Meta& meta, std::string_view compose, std::string_view toml_text) {
  // Declared outside the try block, so refusals and notes recorded before an exception still reach
  // finish.
  shared::Tx tx;
  std::optional<Template> t;
  try {
    t = translate_inner(meta, compose, toml_text, tx);
  } catch (const std::exception& e) {
    // Every reader's failure is caught where it is read; this keeps a
    // translation from ever throwing.
    tx.refuse(fmt::format("the blueprint could not be translated: {}", e.what()));
    t.reset();
  }
  return shared::finish(std::move(t), std::move(tx));
}

}  // namespace kyv_apps::templates::dokploy
