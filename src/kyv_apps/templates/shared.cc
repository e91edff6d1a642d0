/*
 * Provides the common steps for translating a Dokploy template with its compose file into a
 * validated Template. A Tx gathers the variables, notes and refusals along the way, and its name
 * set must stay in step with its variable list. Compose nodes are read into plain texts, words and
 * pairs, service names are mapped to app names, and host addresses inside values are rewritten to
 * app references. A refusal does not stop the work, so one run can report several problems. The
 * finish step comes last: it consumes the Tx and hands out a template only when nothing was
 * refused and validation passes.
 */
#include "kyv_apps/templates/shared.h"

#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "kyv_apps/templates/dokploy.h"
#include "kyv_core/compose.h"
#include "kyv_core/flex.h"
#include "kyv_core/record/yaml.h"

namespace kyv_apps::templates::shared {

namespace {

// Compares byte ranges instead of calling std::isalnum, so the locale has no influence and bytes
// of a multi-byte UTF-8 character do not count as letters.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Escapes literal text for a template expression: "a$b" becomes "a$$b", so the dollar sign cannot
// start a reference.
std::string doubled(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    out += c;
    if (c == '$') out += '$';
  }
  return out;
}

// The doubled braces are fmt escapes; "db" gives "${db}".
std::string var_ref(std::string_view name) { return fmt::format("${{{}}}", name); }

}  // namespace

// ---- the context ----

void Tx::note(std::string text) {
  // The set takes a copy before the text is moved into the list, so repeats are dropped and the
  // list keeps first-seen order.
  if (note_set_.insert(text).second) notes.push_back(std::move(text));
}

void Tx::refuse(std::string text) {
  if (refusal_set_.insert(text).second) refusals.push_back(std::move(text));
}

// Does not look for an existing variable of that name, so callers take the name from fresh_name
// first. At the limit nothing is stored and the refusal, recorded once however often this happens,
// keeps the template from being offered.
bool Tx::add(Variable v) {
  if (variables.size() >= kMaxVariables) {
    refuse(fmt::format("the translation would make more than {} variables", kMaxVariables));
    return false;
  }
  names_.insert(v.name);
  variables.push_back(std::move(v));
  return true;
}

void Tx::remove(std::string_view name) {
  auto it = std::find_if(variables.begin(), variables.end(), [&](const Variable& v) { return v.name == name; });
  if (it == variables.end()) return;
  // The name has to leave the set first, since it is read through an iterator that the next line
  // invalidates.
  names_.erase(it->name);
  variables.erase(it);
}

// The pointer leads into the variable list, so do not keep it across a later add or remove.
Variable* Tx::find(std::string_view name) {
  if (!has(name)) return nullptr;
  for (auto& v : variables)
    if (v.name == name) return &v;
  return nullptr;
}

// "DB-Pass" gives db_pass, then db_pass_2 and db_pass_3 as names are taken. The name is not
// reserved: until add is called with it, a second call returns the same one. The last suffix tried
// is remembered per base, so a long series is not scanned from 2 each time.
std::string Tx::fresh_name(std::string_view base) {
  std::string candidate = var_name(base);
  if (!names_.contains(candidate)) return candidate;
  auto& n = next_suffix_.try_emplace(candidate, 2).first->second;
  for (;; ++n) {
    std::string name = fmt::format("{}_{}", candidate, n);
    if (!names_.contains(name)) return name;
  }
}

// Creates the variable that stands for one Dokploy helper and returns its name. Email and some Jwt
// helpers need a second variable, which is added before the one that refers to it. The name is
// returned even when add refuses, because that refusal already rules out the template.
std::string Tx::helper_var(const dokploy::Helper& h, std::string_view hint) {
  using K = dokploy::Helper::Kind;
  std::string name = fresh_name(hint);
  Variable v;
  v.name = name;
  // Follows the same path as expr, renames first and var_name otherwise, so both arrive at the
  // same variable.
  auto source = [&](const std::string& s) {
    auto it = renames.find(s);
    return it != renames.end() ? it->second : var_name(s);
  };
  switch (h.kind) {
    case K::Domain: v.type = VarKind::Domain; break;
    // The helper has one length field: it goes into length for a password, but into bytes for
    // base64 and hex.
    case K::Password: v.type = VarKind::Password; v.length = h.length; break;
    case K::Base64: v.type = VarKind::Base64; v.bytes = h.length; break;
    case K::Hash:
    case K::JwtKey: v.type = VarKind::Hex; v.bytes = h.length; v.secret = true; break;
    // A UUID is often just an identifier, so it is secret only when its hint looks like one, as
    // "api_key" does.
    case K::Uuid: v.type = VarKind::Uuid; v.secret = secretish(hint); break;
    case K::RandomPort: v.type = VarKind::Port; break;
    case K::Username: v.type = VarKind::Username; break;
    // For hint "admin" with both names free, this makes admin_user and gives admin the default
    // "${admin_user}@example.com".
    case K::Email: {
      Variable user;
      user.name = fresh_name(fmt::format("{}_user", hint));
      user.type = VarKind::Username;
      v.type = VarKind::Email;
      v.default_value = var_ref(user.name) + "@example.com";
      add(std::move(user));
      break;
    }
    case K::Timestamp:
      v.type = VarKind::Timestamp;
      v.unit = h.millis ? "ms" : "s";
      if (h.at) v.at = doubled(*h.at);
      break;
    case K::Jwt: {
      v.type = VarKind::Jwt;
      JwtSpec spec;
      // With a named secret the token is signed by an existing variable, and only then is a
      // payload taken over. Otherwise a password variable of length 32 is made for it. The secret
      // is stored as a bare name, the payload as a reference.
      if (h.secret) {
        spec.secret = source(*h.secret);
        if (h.payload) spec.payload = var_ref(source(*h.payload));
      } else {
        Variable secret;
        secret.name = fresh_name(fmt::format("{}_secret", hint));
        secret.type = VarKind::Password;
        secret.length = 32;
        spec.secret = secret.name;
        add(std::move(secret));
      }
      v.jwt = std::move(spec);
      break;
    }
  }
  add(std::move(v));
  return name;
}

// Literal dollar signs are doubled and references get their translated names. Each helper
// occurrence makes a variable of its own, so two helpers under hint "key" become "${key}" and
// "${key_2}" when those names are free. Calling this twice on one text therefore creates the
// helper variables twice.
std::string Tx::expr(std::string_view text, std::string_view hint, const VarTable& table) {
  std::string out;
  for (const auto& p : dokploy::dparse(text, table)) {
    switch (p.kind) {
      case dokploy::DPart::Kind::Lit: out += doubled(p.text); break;
      case dokploy::DPart::Kind::Var: {
        auto it = renames.find(p.text);
        out += var_ref(it != renames.end() ? it->second : var_name(p.text));
        break;
      }
      case dokploy::DPart::Kind::Helper: out += var_ref(helper_var(p.helper, hint)); break;
    }
  }
  return out;
}

// ---- the report ----

const char* status_word(Status s) {
  switch (s) {
    case Status::Clean: return "clean";
    case Status::Notes: return "notes";
    case Status::Refused: return "refused";
  }
  return "clean";
}

OrderedJson to_json(const Report& r) {
  OrderedJson j = OrderedJson::object();
  j["status"] = status_word(r.status);
  if (!r.notes.empty()) j["notes"] = r.notes;
  if (!r.refusals.empty()) j["refusals"] = r.refusals;
  return j;
}

// Takes both arguments by value because it empties them into the outcome. Without a template it
// still reports the notes and refusals gathered so far.
Outcome finish(std::optional<Template> t, Tx tx) {
  Outcome out;
  if (t) {
    // Planning refuses a plain value spelling an org secret at deploy; a
    // translated template holding one is never offered.
    for (const auto& app : t->apps) {
      for (const auto& [key, text] : app.env) {
        auto parts = parse_expr(text);
        if (!parts) continue;
        for (const auto& p : *parts) {
          // plan_app makes the matching check on the rendered value; here the literal parts are
          // enough to refuse early. The break limits this to one refusal per env entry.
          if (p.kind == Part::Kind::Lit && p.text.find("${{") != std::string::npos) {
            tx.refuse(fmt::format(
                "app {} env {}: ${{{{secret.…}}}} names an org secret; a template reaches secrets only through its "
                "variables",
                app.name, key));
            break;
          }
        }
      }
    }
  }
  if (t && tx.refusals.empty()) {
    try {
      // The template is moved out only after validate returns, so a failure leaves the outcome
      // without one and becomes a refusal.
      t->validate();
      out.tmpl = std::move(t);
    } catch (const std::exception& e) {
      tx.refuse(fmt::format("the translation does not validate: {}", e.what()));
    }
  }
  // Must run before the two moves below, which empty the lists it looks at. A single refusal
  // outweighs any number of notes.
  out.report.status = !tx.refusals.empty() ? Status::Refused : !tx.notes.empty() ? Status::Notes : Status::Clean;
  out.report.notes = std::move(tx.notes);
  out.report.refusals = std::move(tx.refusals);
  return out;
}

// ---- naming ----

std::string var_name(std::string_view text) {
  // "DB-Host" becomes db_host and "2fa" becomes v_2fa. Different texts can give the same name, so
  // uniqueness is left to fresh_name.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += alnum(static_cast<char>(c)) ? static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c) : '_';
      ++i;
      continue;
    }
    // One "_" per character: a lead byte takes its continuation bytes along.
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    // A stray or cut-off byte still counts as one character, so the loop moves forward on
    // malformed UTF-8 too.
    std::size_t j = i + 1;
    while (j < text.size() && j < i + len && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) ++j;
    out += '_';
    i = j;
  }
  if (out.empty() || out[0] < 'a' || out[0] > 'z') out = "v_" + out;
  // The cut comes after the prefix, so 60 is the limit for the whole name. The output is pure
  // ASCII by now and cannot be split inside a character.
  if (out.size() > 60) out.resize(60);
  return out;
}

// Matches anywhere in the name and ignores ASCII case: DB_PASSWORD counts through "pass", and
// "monkey" counts through "key". The test leans towards calling a name secret.
bool secretish(std::string_view name) {
  std::string l = lower(name);
  for (const char* w : {"pass", "secret", "token", "key", "salt", "private", "jwt"})
    if (l.find(w) != std::string::npos) return true;
  return false;
}

// ---- compose reading ----

bool tagged(const Node& n) { return !n.tag.empty() && n.tag[0] == '!'; }

std::optional<Node> parse_compose(std::string_view text, Tx& tx) {
  Node doc;
  try {
    doc = kyv_core::record::yaml::parse(text);
  } catch (const std::exception& e) {
    tx.refuse(fmt::format("docker-compose.yml does not parse: {}", e.what()));
    return std::nullopt;
  }
  try {
    // Merge keys are expanded right after parsing, so the later readers find inherited entries in
    // place. When nothing is returned, the reason is already among the refusals.
    kyv_core::compose::apply_merge_keys(doc);
  } catch (const std::exception& e) {
    tx.refuse(fmt::format("docker-compose.yml merge keys: {}", e.what()));
    return std::nullopt;
  }
  return doc;
}

void check_top_level(const Node& doc, Tx& tx) {
  for (const auto& e : doc.entries) {
    std::string key = yscalar(e.key).value_or("");
    if (key == "name" || key == "version" || key == "services" || key == "networks" || key == "volumes" ||
        key.starts_with("x-"))
      continue;
    // Top-level secrets and configs are refused because services may depend on them; an unfamiliar
    // key only earns a note.
    if (key == "secrets" || key == "configs")
      tx.refuse(fmt::format("top-level compose {}", key));
    else
      tx.note(fmt::format("top-level compose key {} is ignored", key));
  }
}

Node declared_volumes(const Node& doc, Tx& tx) {
  const Node* v = doc.find("volumes");
  if (!v || !v->is_map()) return Node::map();
  for (const auto& e : v->entries) {
    // An entry without settings, such as "data:", is an ordinary local volume and has nothing to
    // check.
    if (!e.value.is_map()) continue;
    std::string name = yscalar(e.key).value_or("");
    if (const Node* ext = e.value.find("external"); ext && ext->kind == kyv_core::record::node::Kind::Bool && ext->boolean)
      tx.refuse(fmt::format("volume {} is external (it must exist beforehand)", name));
    if (const Node* d = e.value.find("driver")) {
      auto text = yscalar(*d);
      if (text && *text != "local") tx.refuse(fmt::format("volume {} uses driver {}", name, *text));
    }
    if (e.value.find("driver_opts")) tx.refuse(fmt::format("volume {} has driver_opts (a bind or NFS mount)", name));
  }
  return *v;
}

// Builds two views: service name to app name, and a list of the host names under which each app
// may be addressed. A service with profiles enters neither, so addresses pointing to it are not
// rewritten.
ServiceNames service_names(const Node& services, Tx& tx) {
  ServiceNames out;
  std::map<std::string, std::string> app_owner;  // app name to the first service
  for (const auto& e : services.entries) {
    std::string name = yscalar(e.key).value_or("");
    if (e.value.is_map() && e.value.find("profiles")) {
      tx.note(fmt::format("{} has compose profiles (off by default in docker); it is not deployed", name));
      continue;
    }
    std::string app = key_name(name);
    // Two different service names can shorten or sanitize to one app name; the first keeps it and
    // the second causes a refusal.
    if (!app_owner.try_emplace(app, name).second)
      tx.refuse(fmt::format("services {} and another both become app {}", name, app));
    out.service_apps[name] = app;
    // An empty name reaches nothing, and would match everywhere.
    auto add_host = [&](std::string h) {
      if (!h.empty()) out.hosts.emplace_back(std::move(h), app);
    };
    add_host(name);
    if (!e.value.is_map()) continue;
    for (const char* key : {"hostname", "container_name"}) {
      const Node* h = e.value.find(key);
      if (!h) continue;
      auto text = yscalar(*h);
      // A name holding "$" depends on interpolation and is not a fixed host, and one equal to the
      // service name is already listed.
      if (text && *text != name && text->find('$') == std::string::npos) add_host(*text);
    }
    if (const Node* nets = e.value.find("networks"); nets && nets->is_map()) {
      for (const auto& net : nets->entries) {
        if (!net.value.is_map()) continue;
        const Node* aliases = net.value.find("aliases");
        if (!aliases || !aliases->is_seq()) continue;
        for (const auto& a : aliases->items)
          if (auto text = yscalar(a)) add_host(*text);
      }
    }
  }
  // rewrite_hosts takes the first host that fits, so longer names come first. The stable sort
  // keeps service order among names of equal length, which decides between two apps that claim the
  // same host.
  std::stable_sort(out.hosts.begin(), out.hosts.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return out;
}

Rewritten rewrite_hosts(std::string_view text, const std::vector<std::pair<std::string, std::string>>& hosts,
                        bool whole) {
  Rewritten out;
  if (whole) {
    for (const auto& [host, app] : hosts) {
      // The host is doubled for the comparison because a dollar sign in the text is already
      // escaped.
      if (text == doubled(host)) {
        out.text = fmt::format("${{host:{}}}", app);
        out.used.push_back(host);
        return out;
      }
    }
    // No whole match: a URL-like value is still rewritten where it holds
    // an address.
  }
  // These characters can continue a host name, so "mydb:5432" and "db.local:80" do not match host
  // "db".
  auto boundary = [](char c) { return alnum(c) || c == '.' || c == '-' || c == '_'; };
  auto use = [&](const std::string& h) {
    if (std::find(out.used.begin(), out.used.end(), h) == out.used.end()) out.used.push_back(h);
  };
  // Rewrites the literal stretch [from, to).
  auto literal = [&](std::size_t from, std::size_t to) {
    std::size_t i = from;
    while (i < to) {
      bool matched = false;
      if (i == 0 || !boundary(text[i - 1])) {
        // An address is recognised by "//" or "@" in front of it, or by a colon and a digit after
        // it.
        bool after_scheme = (i >= 2 && text.substr(i - 2, 2) == "//") || (i >= 1 && text[i - 1] == '@');
        for (const auto& [host, app] : hosts) {
          std::size_t end = i + host.size();
          if (end > to || text.substr(i, host.size()) != host) continue;
          if (end < text.size() && boundary(text[end])) continue;
          bool port = end + 1 < text.size() && text[end] == ':' && text[end + 1] >= '0' && text[end + 1] <= '9';
          if (!after_scheme && !port) continue;
          out.text += fmt::format("${{host:{}}}", app);
          use(host);
          i = end;
          matched = true;
          break;
        }
      }
      if (!matched) out.text += text[i++];
    }
  };
  // start marks the beginning of the literal text not yet written. References from "${" to the
  // next "}" are copied untouched, so a host name inside one is not rewritten. "$$" is stepped
  // over as a pair, which keeps "$${x}" from being taken for a reference.
  std::size_t i = 0, start = 0;
  while (i < text.size()) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '$') {
      i += 2;
      continue;
    }
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      auto close = text.find('}', i + 2);
      if (close == std::string_view::npos) break;  // the rest is literal
      literal(start, i);
      out.text += text.substr(i, close + 1 - i);
      i = start = close + 1;
      continue;
    }
    ++i;
  }
  literal(start, text.size());
  return out;
}

// Matches anywhere in the key, ignoring ASCII case, so DATABASE_URL counts through "URL".
bool hostish_key(std::string_view key) {
  std::string u = upper(key);
  for (const char* w : {"HOST", "SERVER", "ADDR", "ENDPOINT", "URL", "URI", "DSN", "BROKER", "NODES", "UPSTREAM",
                        "BACKEND"})
    if (u.find(w) != std::string::npos) return true;
  return false;
}

std::string key_name(std::string_view name) {
  std::string s = kyv_core::compose::sanitize_name(name);
  if (s.starts_with("kyv-")) s.erase(0, 4);
  // Cutting at 30 can leave a hyphen at the end, which the next loop removes. The "s" put before a
  // name that does not start with a letter can bring it back to 31, hence the second cut.
  // "9router" becomes "s9router".
  if (s.size() > 30) s.resize(30);
  while (!s.empty() && s.back() == '-') s.pop_back();
  if (s.empty() || s[0] < 'a' || s[0] > 'z') s = "s" + s;
  if (s.size() > 30) s.resize(30);
  return s;
}

// Follows Docker's rule for the part before the first slash: it is a registry only if it has a dot
// or a colon or is "localhost". So "bitnami/redis" gives "docker:bitnami/redis", while
// "ghcr.io/a/b" gives "ghcr:a/b".
std::string image_ref(std::string_view ref) {
  auto slash = ref.find('/');
  if (slash == std::string_view::npos) return fmt::format("docker:{}", ref);
  std::string_view host = ref.substr(0, slash);
  if (host.empty() ||
      (host.find('.') == std::string_view::npos && host.find(':') == std::string_view::npos && host != "localhost"))
    return fmt::format("docker:{}", ref);
  std::string_view rest = ref.substr(slash + 1);
  if (host == "ghcr.io") return fmt::format("ghcr:{}", rest);
  if (host == "quay.io") return fmt::format("quay:{}", rest);
  if (host == "docker.io" || host == "index.docker.io" || host == "registry-1.docker.io")
    return fmt::format("docker:{}", rest);
  // Another registry has no short prefix here, so its host stays in the reference.
  return fmt::format("oci:{}", ref);
}

// Null reads as an empty text, whereas a map, a sequence or a tagged node gives nothing. Callers
// that must tell null from "" have to test for it first, as pairs does.
std::optional<std::string> yscalar(const Node& n) {
  using kyv_core::record::node::Kind;
  if (tagged(n)) return std::nullopt;
  switch (n.kind) {
    case Kind::Null: return std::string();
    case Kind::Bool: return std::string(n.boolean ? "true" : "false");
    case Kind::Int: return n.negative ? std::to_string(n.sint) : std::to_string(n.uint);
    case Kind::Float: return kyv_core::record::node::format_double_ryu(n.real);
    case Kind::String: return n.text;
    default: return std::nullopt;
  }
}

// An empty list means the node was null or an empty sequence; no value means it could not be read.
// One unreadable item fails the whole sequence, since dropping a word would change the command.
std::optional<std::vector<std::string>> words(const Node& n) {
  if (tagged(n)) return std::nullopt;
  if (n.is_null()) return std::vector<std::string>{};
  if (n.is_string()) {
    auto w = kyv_core::flex::split_words(n.text);
    if (!w || w->empty()) return std::nullopt;
    return *w;
  }
  if (n.is_seq()) {
    std::vector<std::string> out;
    for (const auto& item : n.items) {
      auto t = yscalar(item);
      if (!t) return std::nullopt;
      out.push_back(std::move(*t));
    }
    return out;
  }
  return std::nullopt;
}

// Reads both compose forms, a map or a list of "KEY=value". Entries whose key or item is not a
// scalar are left out.
std::vector<std::pair<std::string, std::optional<std::string>>> pairs(const Node& n) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  if (tagged(n)) return out;
  if (n.is_map()) {
    for (const auto& e : n.entries) {
      auto k = yscalar(e.key);
      if (!k) continue;
      std::optional<std::string> v;
      // A null value stays absent instead of turning into the empty text yscalar would give. That
      // matches a list item "KEY" without "=", while "KEY=" has an empty value.
      if (!e.value.is_null()) v = yscalar(e.value);
      out.emplace_back(std::move(*k), std::move(v));
    }
  } else if (n.is_seq()) {
    for (const auto& item : n.items) {
      auto t = yscalar(item);
      if (!t) continue;
      // Splits at the first "=" only, so "OPTS=a=b" gives OPTS and "a=b".
      auto eq = t->find('=');
      if (eq == std::string::npos)
        out.emplace_back(std::move(*t), std::nullopt);
      else
        out.emplace_back(t->substr(0, eq), t->substr(eq + 1));
    }
  }
  return out;
}

}  // namespace kyv_apps::templates::shared
