// Where engine steps report: one line of text per step, no line break
// inside. The caller decides where lines go.
#pragma once

#include <functional>
#include <string_view>

namespace kyv_core::sandbox {

using Progress = std::function<void(std::string_view line)>;

}  // namespace kyv_core::sandbox
