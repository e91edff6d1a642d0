#include "kyv_core/secrets.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_core::secrets {

namespace {

bool name_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
}

}  // namespace

void validate_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 128 && name.front() != '.';
  for (std::size_t i = 0; ok && i < name.size(); ++i) ok = name_byte(name[i]);
  if (!ok) {
    throw error::Error::invalid(
        fmt::format("secret name {}: 1-128 characters of [A-Za-z0-9_.-], not starting with '.'", text::quote(name)));
  }
}

}  // namespace kyv_core::secrets
