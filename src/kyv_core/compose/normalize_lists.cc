#include "kyv_core/compose/normalize_lists.h"

namespace kyv_core::compose::normalize_lists {

using record::node::Kind;
using record::node::Node;

namespace {

// The value under a plain text key of a mapping, or null.
Node* member(Node& map, std::string_view key) {
  if (!map.is_map()) return nullptr;
  for (auto& e : map.entries) {
    if (e.key.is_string() && e.key.text == key) return &e.value;
  }
  return nullptr;
}

// Inserts a text entry; an existing key keeps its place and takes the value.
void put(Node& map, std::string key, std::string value) {
  for (auto& e : map.entries) {
    if (e.key.is_string() && e.key.text == key) {
      e.value = Node::string(std::move(value));
      return;
    }
  }
  map.add(std::move(key), Node::string(std::move(value)));
}

}  // namespace

std::optional<std::string> label_rule(const std::string&) { return std::string(); }

void to_map(Node& value, const BareItemRule& bare_item) {
  if (!value.is_seq() || !value.tag.empty()) return;
  for (const auto& item : value.items) {
    if (!item.is_string()) return;  // a list the readers must judge as it is
  }
  Node map = Node::map();
  for (const auto& item : value.items) {
    const std::string& text = item.text;
    auto eq = text.find('=');
    if (eq != std::string::npos) {
      put(map, text.substr(0, eq), text.substr(eq + 1));
    } else if (auto v = bare_item(text)) {
      put(map, text, std::move(*v));
    }
  }
  map.start = value.start;
  map.end = value.end;
  value = std::move(map);
}

void normalize_services(Node& document, const BareItemRule& lookup) {
  Node* services = member(document, "services");
  if (!services || !services->is_map()) return;
  for (auto& entry : services->entries) {
    Node& service = entry.value;
    if (!service.is_map()) continue;
    if (Node* env = member(service, "environment")) to_map(*env, lookup);
    if (Node* exec = member(service, "exec"); exec && exec->is_map()) {
      if (Node* env = member(*exec, "env")) to_map(*env, lookup);
    }
    if (Node* labels = member(service, "labels")) to_map(*labels, label_rule);
  }
}

}  // namespace kyv_core::compose::normalize_lists
