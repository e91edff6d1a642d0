// A stored record's own fields as a tool's arguments: a field of an argument
// record that reads, writes and describes one field of the record it holds
// by that record's own table, so a tool that takes a specification reads it
// with the specification's readers and publishes exactly its fields. A patch
// field keeps the value as given (null clears it), checked first by the
// record's reader.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/record.h"

namespace kyv_daemon::daemon::record_args {

// T's field `name`; Invalid when T has none (a registration fault).
template <class T>
const kyv_core::record::Field<T>& field_of(std::string_view name) {
  for (const auto& f : T::table().fields()) {
    if (f.name == name) return f;
  }
  throw kyv_core::error::Error::invalid(
      "record " + T::table().name() + " has no field " + std::string(name));
}

// A's field over T's field `name` of the record `member` holds: T's reader,
// writer, schema and whether it is required.
template <class A, class T>
kyv_core::record::Field<A> lifted(T A::*member, std::string_view name) {
  namespace rec = kyv_core::record;
  const rec::Field<T>& f = field_of<T>(name);
  rec::Field<A> out;
  out.name = f.name;
  out.description = f.description;
  out.default_value = f.default_value;
  out.required = f.required;
  out.extra = f.extra;
  out.read = [read = f.read, member](A& a, const rec::Node& n, rec::Reader& r) { read(a.*member, n, r); };
  out.write = [write = f.write, member](const A& a) { return write(a.*member); };
  out.skip = [skip = f.skip, member](const A& a) { return skip(a.*member); };
  if (f.absent) out.absent = [absent = f.absent, member](const A& a) { return absent(a.*member); };
  out.schema = f.schema;
  return out;
}

// How a patch field checks its value before keeping it.
enum class Patch {
  // Replaces the stored value: read whole by T's reader.
  Replace,
  // An object merged into the stored one: only its being an object is
  // checked, since a part of it need not read on its own.
  Merge,
};

// A's field keeping T's field `name` as a JSON merge patch member in the
// object `patch` holds: null (clear) or a value T's reader takes, never
// required.
template <class A, class T>
kyv_core::record::Field<A> patched(nlohmann::json A::*patch, std::string_view name, Patch how = Patch::Replace) {
  namespace rec = kyv_core::record;
  const rec::Field<T>& f = field_of<T>(name);
  rec::Field<A> out;
  out.name = f.name;
  out.description = f.description;
  out.extra = f.extra;
  out.schema = f.schema;
  out.read = [read = f.read, patch, how, key = f.name](A& a, const rec::Node& n, rec::Reader& r) {
    if (!r.is_null(n)) {
      if (how == Patch::Merge && !n.is_map()) r.invalid_type(n, "a map");
      if (how == Patch::Replace) {
        T scratch{};
        read(scratch, n, r);
      }
    }
    (a.*patch)[key] = rec::json::to_value(n);
  };
  out.absent = [patch, key = f.name](const A& a) { return !(a.*patch).is_object() || !(a.*patch).contains(key); };
  out.skip = out.absent;
  out.write = [patch, key = f.name](const A& a) { return rec::json::from_value((a.*patch).at(key)); };
  return out;
}

}  // namespace kyv_daemon::daemon::record_args
