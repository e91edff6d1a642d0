// Shell-like variable references in compose files: $NAME and ${NAME} with
// defaults (:- -), alternatives (:+ +) and required-variable messages
// (:? ?), plus dotenv files. Interpolation never reads the process
// environment by itself: callers pass the lookup, so a daemon can load a
// stack with only that stack's variables.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/record/node.h"

namespace kyv_core::interp {

// A variable's value, or nothing when it is not set. The empty text is set.
using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

// The text with every reference resolved; throws an Interpolation error.
std::string interpolate(std::string_view text, const Lookup& lookup);

// Interpolates every text of the tree in place, mapping keys included; a
// tag is kept and no value changes its kind (a text that becomes 8080 stays
// a text). Keys that become equal leave one entry: the later value at the
// earlier place. Throws the first Interpolation error.
void interpolate_yaml(record::node::Node& tree, const Lookup& lookup);

// Appends every variable name the text refers to, in order, repeats
// included; resolves nothing and never fails.
void refs_in(std::string_view text, std::vector<std::string>& names);

// The (name, value) pairs of a dotenv file in file order; throws Invalid.
std::vector<std::pair<std::string, std::string>> parse_env_file(std::string_view text);

}  // namespace kyv_core::interp
