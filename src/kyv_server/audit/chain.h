// What the audit and the history chains share: the statement builder of
// their listings, and the chain itself: appending a row linked to the head,
// and the walk that verifies it.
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

// A row's details as stored: their canonical text (null is an empty
// object), and the value read back from that text, which is what the row's
// hash covers, so that a verifier parsing the column sees the same value.
struct Details {
  std::string text;
  Json value;
};
Details stored_details(const Json& details);

// One hash chain of the log: each row carries the hash of the one before
// it, the newest's id and hash kept under `keys` in audit_meta.
class Chain {
 public:
  explicit constexpr Chain(Keys keys) : keys_(keys) {}
  const Keys& keys() const { return keys_; }

  // The newest row's id; 0 when there is none.
  std::int64_t head(const kyv_core::sqlite::Db& db) const;

  // Appends one row in one immediate transaction: `insert` gets the row's
  // id (one past the head) and the hash it links to, stores the row and
  // returns its hash, which becomes the head.
  using Insert = std::function<std::string(std::int64_t id, const std::string& prev_hash)>;
  void append(const kyv_core::sqlite::Db& db, const Insert& insert) const;

  // Walks `select` (rows in id order) on `db`, the key reads and the walk
  // in one read transaction, so that an append or prune by anyone else is
  // seen either wholly or not at all.
  Verified verify(const kyv_core::sqlite::Db& db, std::string_view select,
                  const std::function<Link(const kyv_core::sqlite::Stmt&)>& link, std::string_view context) const;

 private:
  Keys keys_;
};
inline constexpr Chain kAudit{kAuditKeys};
inline constexpr Chain kHistory{kHistoryKeys};

}  // namespace kyv_server::audit::chain
