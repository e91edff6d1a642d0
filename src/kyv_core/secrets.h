// The org's secret store: what every name it holds must look like.
#pragma once

#include <string_view>

namespace kyv_core::secrets {

// 1 to 128 bytes of ASCII letters, digits, '_', '.' and '-', not starting
// with '.'. Throws an Invalid error naming the name otherwise; the store
// applies it to every name it is given, so a name can never climb out of
// the store's directory or hide as a dot file.
void validate_name(std::string_view name);

}  // namespace kyv_core::secrets
