#include "kyv_core/stack/source.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/interp.h"
#include "kyv_core/text.h"

namespace kyv_core::stack::source {

using error::Error;

namespace {

bool key_is(const record::node::Entry& e, std::string_view k) { return e.key.is_string() && e.key.text == k; }

Node* find_mut(Node& map, std::string_view k) {
  if (!map.is_map()) return nullptr;
  for (auto& e : map.entries) {
    if (key_is(e, k)) return &e.value;
  }
  return nullptr;
}

const Node* find_const(const Node& map, std::string_view k) {
  if (!map.is_map()) return nullptr;
  for (const auto& e : map.entries) {
    if (key_is(e, k)) return &e.value;
  }
  return nullptr;
}

template <class N, class F>
void blocks_of(N& doc, F&& add) {
  auto* services = [&]() -> N* {
    if constexpr (std::is_const_v<N>) {
      return find_const(doc, "services");
    } else {
      return find_mut(doc, "services");
    }
  }();
  if (!services || !services->is_map()) return;
  for (auto& s : services->entries) {
    auto& svc = s.value;
    if (!svc.is_map()) continue;
    for (auto& e : svc.entries) {
      if (key_is(e, "environment")) {
        add(&e.value);
      } else if (key_is(e, "exec") && e.value.is_map()) {
        for (auto& x : e.value.entries) {
          if (key_is(x, "env")) add(&x.value);
        }
      }
    }
  }
}

bool name_char(char c, bool first) {
  bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  return first ? letter : letter || (c >= '0' && c <= '9');
}

// NAME of "$NAME" or "${NAME}", nothing for any other text.
std::optional<std::string> whole_ref(std::string_view t) {
  if (t.size() < 2 || t.front() != '$') return std::nullopt;
  std::string_view name = t.substr(1);
  if (name.front() == '{') {
    if (name.size() < 3 || name.back() != '}') return std::nullopt;
    name = name.substr(1, name.size() - 2);
  }
  if (name.empty()) return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (!name_char(name[i], i == 0)) return std::nullopt;
  }
  return std::string(name);
}

std::string normal_host(std::string_view host) { return text::to_lower_ascii(text::trim(host)); }

}  // namespace

std::vector<Node*> env_blocks(Node& doc) {
  std::vector<Node*> out;
  blocks_of(doc, [&](Node* n) { out.push_back(n); });
  return out;
}

std::vector<const Node*> env_blocks(const Node& doc) {
  std::vector<const Node*> out;
  blocks_of(doc, [&](const Node* n) { out.push_back(n); });
  return out;
}

void walk_strings(const Node& value, const std::function<void(const std::string&)>& f) {
  switch (value.kind) {
    case record::node::Kind::String:
      f(value.text);
      break;
    case record::node::Kind::Seq:
      for (const auto& i : value.items) walk_strings(i, f);
      break;
    case record::node::Kind::Map:
      for (const auto& e : value.entries) {
        walk_strings(e.key, f);
        walk_strings(e.value, f);
      }
      break;
    default:
      break;
  }
}

std::set<std::string> referenced_vars(const Node& doc) {
  std::set<std::string> out;
  walk_strings(doc, [&](const std::string& s) {
    std::vector<std::string> names;
    interp::refs_in(s, names);
    out.insert(names.begin(), names.end());
  });
  for (const Node* b : env_blocks(doc)) {
    if (!b->is_seq()) continue;
    for (const auto& i : b->items) {
      if (i.is_string() && i.text.find('=') == std::string::npos) out.insert(i.text);
    }
  }
  return out;
}

bool deliver_secret_vars(Node& doc, const std::map<std::string, std::string>& secret_vars,
                         const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  if (secret_vars.empty()) return false;
  auto is_secret = [&](const std::string& v) { return secret_vars.contains(v); };
  for (Node* b : env_blocks(doc)) {
    if (!b->is_seq()) continue;
    bool convert = false;
    for (const auto& i : b->items) {
      if (!i.is_string()) continue;
      auto eq = i.text.find('=');
      if (eq == std::string::npos) {
        convert = convert || is_secret(i.text);
      } else if (auto r = whole_ref(std::string_view(i.text).substr(eq + 1))) {
        convert = convert || is_secret(*r);
      }
    }
    if (!convert) continue;
    Node m = Node::map();
    for (const auto& i : b->items) {
      if (!i.is_string()) continue;
      auto eq = i.text.find('=');
      if (eq != std::string::npos) {
        m.add(i.text.substr(0, eq), Node::string(i.text.substr(eq + 1)));
      } else if (is_secret(i.text)) {
        m.add(i.text, Node::string("${" + i.text + "}"));
      } else if (auto v = lookup(i.text)) {
        m.add(i.text, Node::string(*v));
      }
    }
    *b = std::move(m);
  }
  std::set<std::string> used;
  for (Node* b : env_blocks(doc)) {
    if (!b->is_map()) continue;
    for (auto& e : b->entries) {
      if (!e.value.is_string()) continue;
      auto r = whole_ref(e.value.text);
      if (!r || !is_secret(*r)) continue;
      const std::string& secret = secret_vars.at(*r);
      Node ref = Node::map();
      ref.add("secret", Node::string("env." + secret));
      e.value = std::move(ref);
      used.insert(secret);
    }
  }
  std::optional<std::pair<std::string, std::string>> offending;
  walk_strings(doc, [&](const std::string& s) {
    if (offending) return;
    std::vector<std::string> names;
    interp::refs_in(s, names);
    for (const auto& n : names) {
      if (is_secret(n)) {
        offending = {n, secret_vars.at(n)};
        return;
      }
    }
  });
  if (offending) {
    throw Error::invalid(
        "variable " + offending->first + " is the secret ${{secret." + offending->second +
        "}}: a secret is only delivered as the whole value of a service's environment variable (KEY: ${" +
        offending->first + "}), never written into the file");
  }
  if (used.empty()) return false;
  Node* top = find_mut(doc, "secrets");
  if (!top) {
    doc.add("secrets", Node::map());
    top = &doc.entries.back().value;
  }
  if (top->is_null()) *top = Node::map();
  if (!top->is_map()) throw Error::invalid("top-level secrets: expected a mapping");
  for (const auto& s : used) {
    std::string key = "env." + s;
    if (find_const(*top, key)) {
      throw Error::invalid(fmt::format("top-level secret {} is the stack environment's; name yours otherwise", key));
    }
    Node decl = Node::map();
    decl.add("external", Node::boolean_value(true));
    decl.add("name", Node::string(s));
    top->add(key, std::move(decl));
  }
  return true;
}

void merge_domains(spec::ComposeFile& file, const Domains& stack_domains) {
  std::map<std::string, std::string> index;
  for (const auto& [service, s] : file.services) {
    for (const auto& d : s.domains) index.insert_or_assign(normal_host(d.host), service);
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& [service, list] : stack_domains) {
    auto svc = file.services.find(service);
    if (svc == file.services.end()) continue;
    for (const auto& d : list) {
      std::string host = normal_host(d.host);
      bool automatic = host == "auto";
      if (!automatic) {
        if (auto in = index.find(host); in != index.end()) {
          throw Error::invalid(fmt::format(
              "domain {} is in the compose file (service {}) and in the stack's domains (service {}); keep one", host,
              in->second, service));
        }
      }
      std::string path = d.path.value_or("/");
      std::string scoped = service;
      scoped.push_back('\0');
      scoped += host;
      bool fresh = seen.emplace(scoped, path).second;
      if (fresh && !automatic) fresh = seen.emplace(host, path).second;
      if (!fresh) {
        throw Error::invalid(
            fmt::format("domain {}{} is given twice in the stack's domains", host, path == "/" ? std::string() : path));
      }
      svc->second.domains.push_back(d);
    }
  }
}

Domains file_domains(const spec::ComposeFile& file, const Domains& stack_domains) {
  Domains out;
  for (const auto& [service, s] : file.services) {
    auto list = s.domains;
    if (auto st = stack_domains.find(service); st != stack_domains.end()) {
      for (const auto& d : st->second) {
        for (auto it = list.rbegin(); it != list.rend(); ++it) {
          if (*it == d) {
            list.erase(std::next(it).base());
            break;
          }
        }
      }
    }
    out.emplace(service, std::move(list));
  }
  return out;
}

}  // namespace kyv_core::stack::source
