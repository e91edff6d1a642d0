// Records of the stack model read as files written by other releases:
// keys a record does not know are passed over; a repeated key and a
// missing required one are still refused.
#pragma once

#include <vector>

#include "kyv_core/record.h"

namespace kyv_core::stack {

template <class R>
R read_lenient(const record::Table<R>& table, const record::Node& n, record::Reader& r) {
  if (!n.is_map()) return table.read(n, r);  // arrays and the wrong shapes as the table reads them
  const auto& fields = table.fields();
  R out{};
  std::vector<bool> seen(fields.size());
  for (const auto& e : n.entries) {
    const std::string& k = r.key_text(e.key, "field identifier");
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != k) ++i;
    if (i == fields.size()) continue;
    if (seen[i]) r.fail(e.key, record::message::duplicate_field(k));
    seen[i] = true;
    auto scope = r.key(k);
    fields[i].read(out, e.value, r);
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !seen[i]) r.fail(n, record::message::missing_field(fields[i].name));
  }
  return out;
}

}  // namespace kyv_core::stack
