#include "kyv_core/egress/policy.h"

#include <fmt/format.h>

#include "kyv_core/flex.h"

namespace kyv_core::egress::policy {

EgressSecretSpec EgressSecretSpec::parse(std::string_view text) {
  const auto at = text.find('@');
  if (at == std::string_view::npos) {
    throw error::Error::invalid(fmt::format("egress secret {}: expected NAME@host1,host2 (the hosts it may be sent to)",
                                            record::message::quoted(text)));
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
