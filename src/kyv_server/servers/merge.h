// One listing over the whole fleet: the control plane's own answer with
// every answering server's items tagged by its name, the per-server parts
// of other answers gathered by server, and the servers that did not answer.
#pragma once

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace kyv_server::servers::merge {

// A server's answer, or the text of why there is none.
using Outcome = std::variant<nlohmann::json, std::string>;

nlohmann::json merge(const std::string& tool, nlohmann::json local,
                     const std::vector<std::pair<std::string, Outcome>>& answers);
// Adds items to the array member `key` (made when missing or not an array);
// no items touch nothing.
void append(nlohmann::json& target, const std::string& key, std::vector<nlohmann::json> items);
// Copies with object items' "server" set to the server.
std::vector<nlohmann::json> tagged(const nlohmann::json& items, const std::string& server);

}  // namespace kyv_server::servers::merge
