// Docker's KEY=VALUE lists turned into mappings inside a parsed compose
// tree, before the records are read, so that the records see one form and
// a bare KEY in an environment list can take its value from the variables.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "kyv_core/record/node.h"

namespace kyv_core::compose::normalize_lists {

// What a list item without '=' becomes: a value under the item as key, or
// nothing to leave the item out. The caller's context travels inside.
using BareItemRule = std::function<std::optional<std::string>(const std::string& item)>;

// The label rule: a bare item is a key with the empty text.
std::optional<std::string> label_rule(const std::string& item);

// A sequence of texts becomes a mapping in place: KEY=VALUE items split at
// the first '=', bare items through the rule; a repeated key keeps its first
// position and takes the later value. Anything that is not such a sequence
// (a tagged sequence, an item that is no text) is left as it is, for the
// record readers to judge. Never fails.
void to_map(record::node::Node& value, const BareItemRule& bare_item);

// The places the loader normalises in one document, for every service whose
// value is a mapping: its `environment` and its `exec`'s `env` with the
// variable lookup, then its `labels` with the label rule.
void normalize_services(record::node::Node& document, const BareItemRule& lookup);

}  // namespace kyv_core::compose::normalize_lists
