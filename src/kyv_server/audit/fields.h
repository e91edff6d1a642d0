// Reads a filter record from a JSON object (or an array holding the values
// in field order), refusing unknown fields and values of the wrong type in
// the record readers' words. Null is the same as a missing value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/record/message.h"

namespace kyv_server::audit::fields {

class Reader {
 public:
  // `null_flags`: whether a boolean may be null (as absent) too.
  Reader(const nlohmann::json& j, std::vector<std::string_view> keys, std::string_view what, bool null_flags = true)
      : j_(j), keys_(std::move(keys)), what_(what), null_flags_(null_flags) {
    if (j.is_object()) {
      for (const auto& [k, v] : j.items()) {
        bool known = false;
        for (auto key : keys_) known = known || key == k;
        if (!known) fail(kyv_core::record::message::unknown_field(k, keys_));
      }
    } else if (j.is_array()) {
      if (j.size() > keys_.size()) {
        fail(kyv_core::record::message::invalid_length(
            j.size(), fmt::format("{} with {} elements", what_, keys_.size())));
      }
    } else if (!j.is_null()) {
      fail(kyv_core::record::message::invalid_type(kind(j), what_));
    }
  }

  std::optional<std::string> text(std::string_view key) const {
    const auto* v = at(key);
    if (!v) return std::nullopt;
    if (!v->is_string()) fail(kyv_core::record::message::invalid_type(kind(*v), "a string"));
    return v->get<std::string>();
  }
  std::optional<std::int64_t> i64(std::string_view key) const {
    const auto* v = at(key);
    if (!v) return std::nullopt;
    if (v->is_number_integer() && !(v->is_number_unsigned() && v->get<std::uint64_t>() > INT64_MAX)) {
      return v->get<std::int64_t>();
    }
    fail(kyv_core::record::message::invalid_type(kind(*v), "i64"));
  }
  std::optional<std::uint64_t> u64(std::string_view key) const {
    const auto* v = at(key);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    fail(kyv_core::record::message::invalid_type(kind(*v), "u64"));
  }
  bool flag(std::string_view key) const {
    const auto* v = at(key, !null_flags_);
    if (!v) return false;
    if (!v->is_boolean()) fail(kyv_core::record::message::invalid_type(kind(*v), "a boolean"));
    return v->get<bool>();
  }

 private:
  const nlohmann::json* at(std::string_view key, bool keep_null = false) const {
    const nlohmann::json* v = nullptr;
    if (j_.is_object()) {
      auto it = j_.find(std::string(key));
      if (it != j_.end()) v = &*it;
    } else if (j_.is_array()) {
      for (std::size_t i = 0; i < keys_.size() && i < j_.size(); ++i) {
        if (keys_[i] == key) v = &j_[i];
      }
    }
    return v && (keep_null || !v->is_null()) ? v : nullptr;
  }
  static std::string kind(const nlohmann::json& v) {
    switch (v.type()) {
      case nlohmann::json::value_t::string: return fmt::format("string {}", kyv_core::record::message::quoted(v.get<std::string>()));
      case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
      case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
      case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
      case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
      case nlohmann::json::value_t::array: return "sequence";
      case nlohmann::json::value_t::object: return "map";
      default: return "null";
    }
  }
  [[noreturn]] void fail(const std::string& msg) const { throw kyv_core::error::Error::invalid(msg); }

  const nlohmann::json& j_;
  std::vector<std::string_view> keys_;
  std::string_view what_;
  bool null_flags_;
};

}  // namespace kyv_server::audit::fields
