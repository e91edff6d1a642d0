// The daemon's tools: each a checked unique name, a description, an input
// schema and a handler. Filled once at start-up, then shared read-only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_server/server/mcp/caller.h"

namespace kyv_server::server::mcp {

// Takes the arguments and the caller; gives the result or throws
// kyv_core::error::Error. Called from many threads at once.
using ToolHandler = std::function<nlohmann::json(nlohmann::json, const Caller&)>;

struct Tool {
  std::string name;
  std::optional<std::string> title;
  std::string description;
  nlohmann::json input_schema;
  std::optional<nlohmann::json> annotations;
  std::shared_ptr<const ToolHandler> handler;

  // Any callable of the handler's signature.
  template <class F>
  static Tool make(std::string_view name, std::string_view description, nlohmann::json input_schema, F&& f) {
    return Tool{std::string(name), std::nullopt, std::string(description), std::move(input_schema), std::nullopt,
                std::make_shared<const ToolHandler>(std::forward<F>(f))};
  }
  Tool with_title(std::string_view t) && {
    title = std::string(t);
    return std::move(*this);
  }
  Tool with_annotations(nlohmann::json a) && {
    annotations = std::move(a);
    return std::move(*this);
  }
  // The listed form: name, description, inputSchema, and title and
  // annotations when set.
  nlohmann::json describe() const;
};

struct Registry {
  std::vector<Tool> tools;
  std::optional<std::string> instructions;

  // Invalid for a bad name or one already registered; the tool is dropped.
  void register_tool(Tool tool);
  // The first tool of exactly that name.
  const Tool* find(std::string_view name) const;
};

}  // namespace kyv_server::server::mcp
