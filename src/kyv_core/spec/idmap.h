// The `idmap` setting of a service: how host user and group ids are mapped
// into the guest so that a host user can write bind-mounted directories.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "kyv_core/record.h"

namespace kyv_core::spec {

enum class IdmapMode { Auto, None, Always };
const record::WordList<IdmapMode>& word_list(IdmapMode);

// Explicit ids, mapped as `mode` says.
struct IdmapMap {
  IdmapMode mode = IdmapMode::Auto;
  std::uint32_t host_uid = 1000;
  std::uint32_t host_gid = 1000;
  std::uint32_t guest_uid = 1000;
  std::uint32_t guest_gid = 1000;

  bool operator==(const IdmapMap&) const = default;
  static const record::Table<IdmapMap>& table();
};

// A `raw.idmap` value, passed on verbatim.
struct IdmapRaw {
  std::string raw;

  bool operator==(const IdmapRaw&) const = default;
  static const record::Table<IdmapRaw>& table();
};

// A mode word, a map of ids, or a raw value; tried in that order.
struct IdmapSpec {
  std::variant<IdmapMode, IdmapMap, IdmapRaw> value;

  bool operator==(const IdmapSpec&) const = default;
};

}  // namespace kyv_core::spec

namespace kyv_core::record {

template <>
struct Codec<spec::IdmapSpec> {
  static spec::IdmapSpec read(const Node& n, Reader& r);
  static Node write(const spec::IdmapSpec& v);
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
