#include "kyv_server/servers/merge.h"

namespace kyv_server::servers::merge {

namespace {

using nlohmann::json;

// The tagged copy of a member of an answer; nothing when it is not a list.
std::vector<json> member_items(const json& v, const char* key, const std::string& server) {
  if (!v.is_object()) return {};
  auto it = v.find(key);
  if (it == v.end() || !it->is_array()) return {};
  return tagged(*it, server);
}

json member_or_null(const json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? json(nullptr) : *it;
}

}  // namespace

void append(json& target, const std::string& key, std::vector<json> items) {
  if (items.empty()) return;
  if (target.is_object()) {
    auto it = target.find(key);
    if (it != target.end() && it->is_array()) {
      for (auto& i : items) it->push_back(std::move(i));
      return;
    }
  }
  if (!target.is_object()) target = json::object();
  target[key] = json(std::move(items));
}

std::vector<json> tagged(const json& items, const std::string& server) {
  std::vector<json> out;
  if (!items.is_array()) return out;
  out.reserve(items.size());
  for (const auto& i : items) {
    json c = i;
    if (c.is_object()) c["server"] = server;
    out.push_back(std::move(c));
  }
  return out;
}

json merge(const std::string& tool, json local, const std::vector<std::pair<std::string, Outcome>>& answers) {
  // A local answer that is not an object is taken as an empty one, so the
  // servers' parts are never lost.
  if (!local.is_object()) local = json::object();
  if (tool == "org_list") {
    if (auto it = local.find("orgs"); it != local.end() && it->is_array()) {
      for (auto& o : *it) {
        if (o.is_object() && !o.contains("server")) o["server"] = "local";
      }
    }
  }
  json servers = json::object();
  json unreachable = json::array();
  for (const auto& [name, outcome] : answers) {
    if (const auto* why = std::get_if<std::string>(&outcome)) {
      unreachable.push_back({{"server", name}, {"error", *why}});
      continue;
    }
    const json& v = std::get<json>(outcome);
    if (tool == "org_list") {
      append(local, "orgs", member_items(v, "orgs", name));
    } else if (tool == "overview") {
      append(local, "stacks", member_items(v, "stacks", name));
      append(local, "sandboxes", member_items(v, "sandboxes", name));
      servers[name] = {{"host", member_or_null(v, "host")},
                       {"kyv", member_or_null(v, "kyv")},
                       {"sampled_at", member_or_null(v, "sampled_at")}};
    } else if (tool == "stack_list") {
      append(local, "stacks", member_items(v, "stacks", name));
    } else {
      servers[name] = v;
    }
  }
  if (!servers.empty()) local["servers"] = std::move(servers);
  if (!unreachable.empty()) local["unreachable"] = std::move(unreachable);
  return local;
}

}  // namespace kyv_server::servers::merge
