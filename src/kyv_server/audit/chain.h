// What the audit and the history chains share: the statement builder of
// their listings and the walk that verifies a chain.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/sqlite.h"
#include "kyv_server/audit.h"

namespace kyv_server::audit::chain {

// A statement grown clause by clause; each "?" of a clause becomes "?N",
// N being the position of the value just added.
class Sql {
 public:
  // One bound value: an integer or a text.
  struct Value {
    Value(std::int64_t v) : is_int(true), i(v) {}  // NOLINT: either kind converts
    Value(std::string v) : s(std::move(v)) {}     // NOLINT
    Value(const char* v) : s(v) {}                // NOLINT
    bool is_int = false;
    std::int64_t i = 0;
    std::string s;
  };

  explicit Sql(std::string start) : sql_(std::move(start)) {}
  void add(std::string_view clause) { sql_ += clause; }
  void add(std::string_view clause, Value value) {
    const std::size_t n = this->value(std::move(value));
    for (char c : clause) {
      if (c == '?') {
        sql_ += fmt::format("?{}", n);
      } else {
        sql_ += c;
      }
    }
  }
  // A value without a clause; its placeholder is "?N" with the number given back.
  std::size_t value(Value value) {
    params_.push_back(std::move(value));
    return params_.size();
  }
  void bind(kyv_core::sqlite::Stmt& st) const {
    for (std::size_t i = 0; i < params_.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      if (params_[i].is_int) {
        st.int64(at, params_[i].i);
      } else {
        st.text(at, params_[i].s);
      }
    }
  }
  const std::string& text() const { return sql_; }

 private:
  std::string sql_;
  std::vector<Value> params_;
};

// The keys of one chain in `audit_meta`.
struct Keys {
  const char* pruned_through;
  const char* pruned_hash;
  const char* head_id;
  const char* head_hash;
};
inline constexpr Keys kAuditKeys{"pruned_through", "pruned_hash", "head_id", "head_hash"};
inline constexpr Keys kHistoryKeys{"history_pruned_through", "history_pruned_hash", "history_head_id",
                                   "history_head_hash"};

// What the walk needs of one row.
struct Link {
  std::int64_t id;
  std::string prev_hash;
  std::string hash;
  std::string recomputed;
};

// Walks `select` (rows in id order) on `db`, the key reads and the walk in
// one read transaction, so that an append or prune by anyone else is seen
// either wholly or not at all.
Verified walk(const kyv_core::sqlite::Db& db, const Keys& keys, std::string_view select,
              const std::function<Link(const kyv_core::sqlite::Stmt&)>& link, std::string_view context);

}  // namespace kyv_server::audit::chain
