#include "kyv_core/egress/policy.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>

#include "kyv_core/flex.h"
#include "kyv_core/json_parse.h"

namespace kyv_core::egress::policy {

namespace {

std::string quote_text(std::string_view s) { return record::message::quoted(s); }

bool is_ip_address(const std::string& s) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

bool label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool valid_label(std::string_view l) {
  if (l.empty() || l.size() > 63 || l.front() == '-' || l.back() == '-') return false;
  return std::all_of(l.begin(), l.end(), label_char);
}

std::optional<std::uint16_t> parse_port(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  if (v == 0) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

bool env_name_ok(std::string_view e) {
  if (e.empty() || e.size() > 128) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!alpha(e.front())) return false;
  return std::all_of(e.begin(), e.end(), [&](char c) { return alpha(c) || (c >= '0' && c <= '9'); });
}

bool secret_name_ok(std::string_view n) {
  if (n.empty() || n.size() > 128 || n.front() == '.') return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

}  // namespace

std::string normalize_host(std::string_view text) {
  std::string_view t = flex::trim_white(text);
  while (!t.empty() && t.back() == '.') t.remove_suffix(1);
  if (t.empty()) throw error::Error::invalid(fmt::format("egress host {}: not a hostname", quote_text(text)));
  std::string h(t);
  for (char& c : h) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (h.size() > 253) throw error::Error::invalid(fmt::format("egress host {}: not a hostname", quote_text(text)));
  if (h.front() == '[' || is_ip_address(h)) {
    throw error::Error::invalid(
        fmt::format("egress host {}: egress is by hostname; an IP address cannot be allowed", quote_text(text)));
  }
  std::string_view rest = h;
  while (true) {
    const auto dot = rest.find('.');
    const std::string_view label = rest.substr(0, dot);
    if (!valid_label(label)) {
      throw error::Error::invalid(
          fmt::format("egress host {}: {} is not a valid DNS label", quote_text(text), quote_text(label)));
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return h;
}

Entry Entry::from_str(std::string_view text) {
  const std::string_view t = flex::trim_white(text);
  std::string_view host = t;
  Entry e;
  // A bracketed IPv6 literal would otherwise read as a bad port; what the
  // user needs to hear is that addresses are not allowed.
  if (t.starts_with('[')) normalize_host(t);
  if (const auto colon = t.rfind(':'); colon != std::string_view::npos) {
    const std::string_view port_text = t.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) throw error::Error::invalid(fmt::format("egress {}: bad port {}", quote_text(t), quote_text(port_text)));
    e.port = *port;
    host = t.substr(0, colon);
  }
  if (host.starts_with("*.")) {
    e.host = normalize_host(host.substr(2));
    if (e.host.find('.') == std::string::npos) {
      throw error::Error::invalid(fmt::format("egress {}: a wildcard needs a domain of at least two labels", quote_text(t)));
    }
    e.wildcard = true;
    return e;
  }
  if (host.find('*') != std::string_view::npos) {
    throw error::Error::invalid(fmt::format("egress {}: `*` is only allowed as a leading `*.`", quote_text(t)));
  }
  e.host = normalize_host(host);
  return e;
}

std::string Entry::text() const { return fmt::format("{}{}:{}", wildcard ? "*." : "", host, port); }

bool Entry::matches(std::string_view h, std::uint16_t p) const {
  if (p != port) return false;
  if (!wildcard) return h == host;
  return h.size() > host.size() + 1 && h.ends_with(host) && h[h.size() - host.size() - 1] == '.';
}

std::string placeholder(std::string_view network, std::string_view env) {
  std::string input = "kyv-egress-placeholder";
  input.push_back('\0');
  input.append(network);
  input.push_back('\0');
  input.append(env);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  std::string out = "kyv_placeholder_";
  for (int i = 0; i < 16; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

Policy Policy::from_spec(const EgressSpec& spec, std::string_view network) {
  if (spec.none && (!spec.allow.empty() || !spec.secrets.empty())) {
    throw error::Error::invalid("egress: none cannot be combined with hosts or secrets");
  }
  std::set<Entry> entries;
  for (const auto& a : spec.allow) entries.insert(Entry::from_str(a));
  Policy out;
  for (const auto& s : spec.secrets) {
    if (!env_name_ok(s.env)) {
      throw error::Error::invalid(fmt::format("egress secret: {} is not an environment variable name", quote_text(s.env)));
    }
    for (const auto& b : out.secrets) {
      if (b.env == s.env) throw error::Error::invalid(fmt::format("egress secret {}: listed twice", s.env));
    }
    const std::string name = s.secret.value_or(s.env);
    if (!secret_name_ok(name)) {
      throw error::Error::invalid(fmt::format(
          "secret name {}: 1-128 characters of [A-Za-z0-9_.-], not starting with '.'", quote_text(name)));
    }
    if (s.hosts.empty()) {
      throw error::Error::invalid(
          fmt::format("egress secret {}: name the hosts it may be sent to (NAME@host1,host2)", s.env));
    }
    SecretBinding b{s.env, name, {}, placeholder(network, s.env)};
    for (const auto& h : s.hosts) {
      b.hosts.push_back(Entry::from_str(h));
      entries.insert(b.hosts.back());
    }
    out.secrets.push_back(std::move(b));
  }
  if (entries.size() > kMaxEntries || out.secrets.size() > kMaxSecrets) {
    throw error::Error::invalid(
        fmt::format("egress: at most {} hosts and {} secrets per sandbox", kMaxEntries, kMaxSecrets));
  }
  out.entries.assign(entries.begin(), entries.end());
  return out;
}

std::set<std::uint16_t> Policy::ports() const {
  std::set<std::uint16_t> out;
  for (const auto& e : entries) out.insert(e.port);
  return out;
}

std::set<std::string> Policy::dns_names() const {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(e.host);
  return out;
}

std::vector<SecretBinding> Policy::secrets_for(std::string_view host, std::uint16_t port) const {
  std::vector<SecretBinding> out;
  for (const auto& b : secrets) {
    if (std::any_of(b.hosts.begin(), b.hosts.end(), [&](const Entry& e) { return e.matches(host, port); })) {
      out.push_back(b);
    }
  }
  return out;
}

nlohmann::json Policy::to_json() const {
  nlohmann::json es = nlohmann::json::array();
  for (const auto& e : entries) es.push_back(e.text());
  nlohmann::json ss = nlohmann::json::array();
  for (const auto& b : secrets) {
    nlohmann::json hs = nlohmann::json::array();
    for (const auto& h : b.hosts) hs.push_back(h.text());
    ss.push_back({{"env", b.env}, {"hosts", std::move(hs)}, {"placeholder", b.placeholder}, {"secret", b.secret}});
  }
  return {{"entries", std::move(es)}, {"secrets", std::move(ss)}};
}

namespace {

// The stored form is ours, but a network's config can be edited by anyone:
// a repeated key must not silently pick one of two policies.
struct Duplicates {
  std::vector<std::set<std::string>> open;
  std::string top_key;  // the current key of the outermost object
  std::optional<std::string> found;
};

const nlohmann::json& field(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw error::Error::invalid(fmt::format("missing field `{}`", key));
  return *it;
}

std::string string_field(const nlohmann::json& obj, const char* key) {
  const auto& v = field(obj, key);
  if (!v.is_string()) throw error::Error::invalid(fmt::format("invalid type for `{}`: expected a string", key));
  return v.get<std::string>();
}

std::vector<Entry> entry_list(const nlohmann::json& obj, const char* key) {
  const auto& v = field(obj, key);
  if (!v.is_array()) throw error::Error::invalid(fmt::format("invalid type for `{}`: expected a sequence", key));
  std::vector<Entry> out;
  for (const auto& item : v) {
    if (!item.is_string()) throw error::Error::invalid(fmt::format("invalid type in `{}`: expected a string", key));
    out.push_back(Entry::from_str(item.get<std::string>()));
  }
  return out;
}

}  // namespace

Policy Policy::from_json(std::string_view text) {
  Duplicates d;
  auto cb = [&](int depth, nlohmann::json::parse_event_t ev, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (ev == E::object_start) d.open.emplace_back();
    if (ev == E::object_end && !d.open.empty()) d.open.pop_back();
    if (ev == E::key && !d.open.empty()) {
      const std::string k = parsed.get<std::string>();
      if (depth == 1) d.top_key = k;
      const bool known = (depth == 1 && (k == "entries" || k == "secrets")) ||
                         (depth == 3 && d.top_key == "secrets" &&
                          (k == "env" || k == "secret" || k == "hosts" || k == "placeholder"));
      if (!d.open.back().insert(k).second && known && !d.found) d.found = k;
    }
    return true;
  };
  nlohmann::json j;
  try {
    j = json_parse::parse(text, cb);
  } catch (const nlohmann::json::exception& e) {
    throw error::Error::invalid(e.what());
  }
  if (d.found) throw error::Error::invalid(fmt::format("duplicate field `{}`", *d.found));
  if (!j.is_object()) throw error::Error::invalid("invalid type: expected a map");
  Policy out;
  out.entries = entry_list(j, "entries");
  const auto& ss = field(j, "secrets");
  if (!ss.is_array()) throw error::Error::invalid("invalid type for `secrets`: expected a sequence");
  for (const auto& s : ss) {
    if (!s.is_object()) throw error::Error::invalid("invalid type in `secrets`: expected a map");
    SecretBinding b;
    b.env = string_field(s, "env");
    b.secret = string_field(s, "secret");
    b.hosts = entry_list(s, "hosts");
    b.placeholder = string_field(s, "placeholder");
    out.secrets.push_back(std::move(b));
  }
  return out;
}

EgressSecretSpec EgressSecretSpec::parse(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) {
    throw error::Error::invalid(fmt::format("egress secret {}: expected NAME@host1,host2 (the hosts it may be sent to)",
                                            quote_text(text)));
  }
  EgressSecretSpec out;
  const std::string_view names = text.substr(0, at);
  if (const auto eq = names.find('='); eq != std::string_view::npos) {
    out.env = std::string(names.substr(0, eq));
    out.secret = std::string(names.substr(eq + 1));
  } else {
    out.env = std::string(names);
  }
  std::string_view hosts = text.substr(at + 1);
  while (true) {
    const auto comma = hosts.find(',');
    out.hosts.emplace_back(flex::trim_white(hosts.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    hosts.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace kyv_core::egress::policy

namespace kyv_core::record {

namespace {

using egress::policy::EgressSecretSpec;
using egress::policy::EgressSpec;
using node::Entry;

// The shapes are judged on the value held whole, so that YAML's plain
// scalars keep their types on every road. A form that does not fit gives
// nothing; the caller names the choice that failed.
std::optional<std::vector<std::string>> strings(const Node& n) {
  if (!n.is_seq()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(n.items.size());
  for (const auto& item : n.items) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.text);
  }
  return out;
}

// The entries of a mapping with text keys, each key once; other keys than
// the named ones are ignored.
std::optional<std::vector<const Entry*>> entries(const Node& n) {
  if (!n.is_map()) return std::nullopt;
  std::vector<const Entry*> out;
  for (const auto& e : n.entries) {
    if (!e.key.is_string()) return std::nullopt;
    for (const auto* seen : out) {
      if (seen->key.text == e.key.text) return std::nullopt;
    }
    out.push_back(&e);
  }
  return out;
}

std::optional<EgressSecretSpec> full_secret(const Node& n) {
  auto es = entries(n);
  if (!es) return std::nullopt;
  EgressSecretSpec out;
  bool has_env = false, has_hosts = false;
  for (const Entry* e : *es) {
    const std::string& k = e->key.text;
    if (k == "env") {
      if (!e->value.is_string()) return std::nullopt;
      out.env = e->value.text;
      has_env = true;
    } else if (k == "secret") {
      if (e->value.is_null()) continue;
      if (!e->value.is_string()) return std::nullopt;
      out.secret = e->value.text;
    } else if (k == "hosts") {
      auto hosts = strings(e->value);
      if (!hosts) return std::nullopt;
      out.hosts = std::move(*hosts);
      has_hosts = true;
    }
  }
  if (!has_env || !has_hosts) return std::nullopt;
  return out;
}

// One secret; `refusal` receives the message when none of its forms fits.
std::optional<EgressSecretSpec> secret(const Node& n, std::string& refusal) {
  if (n.is_string()) {
    try {
      return EgressSecretSpec::parse(n.text);
    } catch (const error::Error& e) {
      refusal = e.message();  // a short form without '@'
      return std::nullopt;
    }
  }
  if (auto s = full_secret(n)) return s;
  refusal = message::untagged("SecretRepr");
  return std::nullopt;
}

std::optional<EgressSpec> full(const Node& n) {
  auto es = entries(n);
  if (!es) return std::nullopt;
  EgressSpec out;
  for (const Entry* e : *es) {
    const std::string& k = e->key.text;
    if (k == "allow") {
      auto allow = strings(e->value);
      if (!allow) return std::nullopt;
      out.allow = std::move(*allow);
    } else if (k == "secrets") {
      if (!e->value.is_seq()) return std::nullopt;
      std::string ignored;
      for (const auto& item : e->value.items) {
        auto s = secret(item, ignored);
        if (!s) return std::nullopt;
        out.secrets.push_back(std::move(*s));
      }
    }
  }
  return out;
}

Json string_list() { return Json{{"type", "array"}, {"items", {{"type", "string"}}}}; }

}  // namespace

EgressSpec Codec<EgressSpec>::read(const Node& n, Reader& r) {
  if (n.is_string()) {
    if (n.text == "none") return EgressSpec{.allow = {}, .secrets = {}, .none = true};
    r.fail(n, fmt::format("egress: {} is not `none`, a list of host[:port] or an object with allow/secrets",
                          message::quoted(n.text)));
  }
  if (auto allow = strings(n)) return EgressSpec{.allow = std::move(*allow), .secrets = {}, .none = false};
  if (auto f = full(n)) return std::move(*f);
  r.fail(n, message::untagged("EgressRepr"));
}

Node Codec<EgressSpec>::write(const EgressSpec& v) {
  if (v.none) return Node::string("none");
  Node allow = Codec<std::vector<std::string>>::write(v.allow);
  if (v.secrets.empty()) return allow;
  Node m = Node::map();
  m.add("allow", std::move(allow));
  m.add("secrets", Codec<std::vector<EgressSecretSpec>>::write(v.secrets));
  return m;
}

Json Codec<EgressSpec>::schema(Schema& s) {
  return s.ref("EgressSpec", [](Schema& s2) {
    Json list = string_list();
    list["description"] =
        "The hosts the sandbox may reach: `host[:port]` (port 443 by default),\n`*.example.com` for subdomains.";
    Json allow = string_list();
    allow["description"] = "The hosts the sandbox may reach: `host[:port]`.";
    allow["default"] = Json::array();
    Json secrets{{"type", "array"}, {"items", Codec<EgressSecretSpec>::schema(s2)}};
    secrets["description"] = "Secrets the guest sees only as placeholders.";
    secrets["default"] = Json::array();
    Json object{{"type", "object"},
                {"description", "Hosts and secrets."},
                {"properties", {{"allow", std::move(allow)}, {"secrets", std::move(secrets)}}}};
    return Json{{"anyOf", Json::array({Json{{"type", "string"}, {"description", "`none`: no network at all."}},
                                       std::move(list), std::move(object)})}};
  });
}

EgressSecretSpec Codec<EgressSecretSpec>::read(const Node& n, Reader& r) {
  std::string refusal;
  if (auto s = secret(n, refusal)) return std::move(*s);
  r.fail(n, std::move(refusal));
}

Node Codec<EgressSecretSpec>::write(const EgressSecretSpec& v) {
  Node m = Node::map();
  m.add("env", Node::string(v.env));
  if (v.secret) m.add("secret", Node::string(*v.secret));
  m.add("hosts", Codec<std::vector<std::string>>::write(v.hosts));
  return m;
}

Json Codec<EgressSecretSpec>::schema(Schema& s) {
  return s.ref("EgressSecretSpec", [](Schema&) {
    Json hosts = string_list();
    hosts["description"] = "Hosts the real value may be sent to: `host[:port]`, port 443 by default.";
    Json object{
        {"type", "object"},
        {"description", "A secret with its fields spelled out."},
        {"properties",
         {{"env",
           {{"type", "string"}, {"description", "The environment variable the guest sees (holding a placeholder)."}}},
          {"secret",
           {{"type", Json::array({"string", "null"})},
            {"description", "The secret in the org's store (default: the variable's name)."}}},
          {"hosts", std::move(hosts)}}},
        {"required", Json::array({"env", "hosts"})}};
    return Json{{"anyOf", Json::array({Json{{"type", "string"}, {"description", "`ENV[=SECRET]@host1,host2`"}},
                                       std::move(object)})}};
  });
}

}  // namespace kyv_core::record
