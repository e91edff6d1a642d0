// The one reader of JSON text from outside (request bodies, websocket
// control messages, the answers of incusd and of a remote daemon): nesting
// deeper than 128 levels is refused while the text is read, before any
// value exists, so nothing later walks or copies a tree deep enough to
// exhaust a thread's stack.
#pragma once

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kyv_core::json_parse {

inline constexpr std::size_t kMaxDepth = 128;

// One JSON document. Throws nlohmann::json::parse_error on a syntax error
// and on nesting deeper than kMaxDepth ("... parse error at byte N: JSON
// nests deeper than 128 levels"); out_of_range for a number past the
// double range, as the library's own reader does.
nlohmann::json parse(std::string_view text);

// The same through the library's callback reader, for callers that watch
// keys as they come (a repeated member refused); the callback runs after
// the depth rule and may throw.
nlohmann::json parse(std::string_view text, const nlohmann::json::parser_callback_t& callback);

// The same with any fault as a discarded value.
nlohmann::json parse_or_discarded(std::string_view text);

}  // namespace kyv_core::json_parse
