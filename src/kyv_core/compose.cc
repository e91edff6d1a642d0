#include "kyv_core/compose.h"

namespace kyv_core::compose {

std::string sanitize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  // Every byte of a non-ASCII character is a separator, and runs of
  // separators collapse to one dash, so walking bytes equals walking
  // characters here.
  for (char raw : text) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Leading dashes never get in: a separator is only appended after
  // something.
  if (!out.empty() && out.front() >= 'a' && out.front() <= 'z') return out;
  std::string name = "kyv-" + out;
  while (name.back() == '-') name.pop_back();
  return name;
}

}  // namespace kyv_core::compose
