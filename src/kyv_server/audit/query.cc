// The read side and the retention of the audit log: listings, the chain
// walk and pruning of both tables.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/audit.h"
#include "kyv_server/audit/chain.h"
#include "kyv_server/audit/fields.h"

namespace kyv_server::audit {

namespace sqlite = kyv_core::sqlite;
namespace text = kyv_core::text;
using kyv_core::error::Error;

namespace {

std::string like_escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

std::int64_t to_ms(std::chrono::milliseconds d) { return d.count(); }

}  // namespace

Query Query::from_json(const Json& j) {
  const fields::Reader r(j, {"org", "platform", "actor", "user_id", "token_id", "action", "target", "outcome",
                             "surface", "since", "until", "before", "after", "limit", "object", "object_exact",
                             "ascending"},
                         "struct Query");
  Query q;
  q.org = r.text("org");
  q.platform = r.flag("platform");
  q.actor = r.text("actor");
  q.user_id = r.i64("user_id");
  q.token_id = r.i64("token_id");
  q.action = r.text("action");
  q.target = r.text("target");
  q.outcome = r.text("outcome");
  q.surface = r.text("surface");
  q.since = r.i64("since");
  q.until = r.i64("until");
  q.before = r.i64("before");
  q.after = r.i64("after");
  q.limit = r.u64("limit");
  q.object = r.text("object");
  q.object_exact = r.flag("object_exact");
  q.ascending = r.flag("ascending");
  return q;
}

std::vector<Entry> AuditLog::list(const Query& q, const Visibility& vis) {
  chain::Sql sql(fmt::format("SELECT {} FROM audit WHERE 1=1", kColumns));
  if (vis.orgs) {
    if (vis.orgs->empty()) return {};
    sql.add(" AND org IN (");
    for (std::size_t i = 0; i < vis.orgs->size(); ++i) sql.add(i ? ",?" : "?", (*vis.orgs)[i]);
    sql.add(")");
  }
  if (q.platform) {
    sql.add(" AND org IS NULL");
  } else if (q.org) {
    sql.add(" AND org = ?", *q.org);
  }
  if (q.actor) sql.add(" AND (actor GLOB ? OR IFNULL(user_email, '') GLOB ?)", sql_glob(*q.actor));
  if (q.user_id) sql.add(" AND user_id = ?", *q.user_id);
  if (q.token_id) sql.add(" AND token_id = ?", *q.token_id);
  if (q.action) sql.add(" AND action GLOB ?", sql_glob(*q.action));
  if (q.target) sql.add(" AND IFNULL(target, '') GLOB ?", sql_glob(*q.target));
  if (q.outcome) {
    if (*q.outcome == "error") {
      sql.add(" AND outcome != 'ok'");
    } else if (!q.outcome->empty()) {
      sql.add(" AND outcome = ?", *q.outcome);
    }
  }
  if (q.surface) sql.add(" AND surface = ?", *q.surface);
  if (q.since) sql.add(" AND time >= ?", *q.since);
  if (q.until) sql.add(" AND time < ?", *q.until);
  if (q.before) sql.add(" AND id < ?", *q.before);
  if (q.after) sql.add(" AND id > ?", *q.after);
  if (q.object) {
    const std::string object(text::trim(*q.object));
    if (!object.empty()) {
      const std::string escaped = like_escaped(object);
      if (!q.object_exact) {
        sql.add(" AND (IFNULL(target, '') LIKE ? ESCAPE '\\' OR details LIKE ? ESCAPE '\\')", fmt::format("%{}%", escaped));
      } else {
        const auto a = sql.value(object);
        const auto b = sql.value(fmt::format("%\"{}\"%", escaped));
        sql.add(fmt::format(" AND (target = ?{} OR details LIKE ?{} ESCAPE '\\')", a, b));
      }
    }
  }
  sql.add(q.ascending || q.after ? " ORDER BY id ASC" : " ORDER BY id DESC");
  const std::uint64_t limit = std::clamp<std::uint64_t>(q.limit.value_or(100), 1, 1000);
  sql.add(fmt::format(" LIMIT {}", limit));

  std::lock_guard lk(conn_mu_);
  return guarded(conn_, "query", [&] {
    sqlite::Stmt st(conn_, sql.text());
    sql.bind(st);
    std::vector<Entry> out;
    while (st.step()) out.push_back(row(st));
    return out;
  });
}

// ---------------------------------------------------------------- verify

Verified AuditLog::verify() const {
  const sqlite::Db db = reader();
  Verified v = chain::kAudit.verify(
      db, fmt::format("SELECT {} FROM audit ORDER BY id ASC", kColumns),
      [](const sqlite::Stmt& st) {
        Entry e = row(st);
        std::string recomputed = row_hash(e);
        return chain::Link{e.id, std::move(e.prev_hash), std::move(e.hash), std::move(recomputed)};
      },
      "verify");
  if (head_store_) {
    // The log against the head recorded outside it: an emptied or replaced
    // log verifies as a chain, but not against what was written.
    const auto written = read_written(*head_store_);
    const Written here = read_log_head(path_);
    if (written) v.written = written->rows;
    v.lost = lost_rows(here, written);
    if (v.lost) v.ok = false;
  }
  return v;
}

// ---------------------------------------------------------------- prune

std::uint64_t AuditLog::prune() {
  {
    std::lock_guard lk(prune_mu_);
    last_prune_ = std::chrono::steady_clock::now();
  }
  // Removal is by id prefix: everything up to the row just before the first
  // one that is still young enough (or capped), so that one row with a
  // stale clock never takes newer rows with it.
  auto first_young = [&](std::string_view table, std::int64_t cutoff) -> std::optional<std::int64_t> {
    sqlite::Stmt st(conn_, fmt::format("SELECT id FROM {} WHERE time >= ?1 ORDER BY id ASC LIMIT 1", table));
    st.int64(1, cutoff);
    if (!st.step()) return std::nullopt;
    return st.column_int64(0);
  };
  auto max_id = [&](std::string_view table) -> std::optional<std::int64_t> {
    sqlite::Stmt st(conn_, fmt::format("SELECT MAX(id) FROM {}", table));
    if (!st.step() || st.is_null(0)) return std::nullopt;
    return st.column_int64(0);
  };
  auto hash_of = [&](std::string_view table, std::int64_t id) -> std::optional<std::string> {
    sqlite::Stmt st(conn_, fmt::format("SELECT hash FROM {} WHERE id = ?1", table));
    st.int64(1, id);
    if (!st.step()) return std::nullopt;
    return st.column_text(0);
  };
  auto remove = [&](std::string_view table, std::int64_t through) {
    set_meta(conn_, "pruning", "1");
    sqlite::Stmt st(conn_, fmt::format("DELETE FROM {} WHERE id <= ?1", table));
    st.int64(1, through);
    st.run();
    const auto n = static_cast<std::uint64_t>(conn_.changes());
    set_meta(conn_, "pruning", "0");
    return n;
  };
  auto through_by_time = [&](std::string_view table, std::int64_t cutoff) -> std::optional<std::int64_t> {
    const auto young = first_young(table, cutoff);
    if (young) return *young - 1;
    return max_id(table);
  };

  std::uint64_t removed = 0;
  {
    const std::int64_t cutoff = clock_() - to_ms(history_retention_);
    std::lock_guard lk(conn_mu_);
    removed += guarded(conn_, "history prune", [&]() -> std::uint64_t {
      sqlite::Transaction tx(conn_, sqlite::Transaction::Mode::Immediate);
      std::optional<std::int64_t> through = through_by_time("history", cutoff);
      sqlite::Stmt cnt(conn_, "SELECT COUNT(*) FROM history");
      const auto count = static_cast<std::uint64_t>(cnt.step() ? cnt.column_int64(0) : 0);
      if (count > history_max_rows_) {
        const std::int64_t by_cap = max_id("history").value_or(0) - static_cast<std::int64_t>(history_max_rows_);
        through = through ? std::max(*through, by_cap) : by_cap;
      }
      std::uint64_t n = 0;
      if (through && *through > 0) {
        if (const auto hash = hash_of("history", *through)) {
          n = remove("history", *through);
          set_meta(conn_, "history_pruned_through", std::to_string(*through));
          set_meta(conn_, "history_pruned_hash", *hash);
        }
      }
      tx.commit();
      return n;
    });
  }
  {
    const std::int64_t cutoff = clock_() - to_ms(retention_);
    std::lock_guard lk(conn_mu_);
    removed += guarded(conn_, "prune", [&]() -> std::uint64_t {
      sqlite::Transaction tx(conn_, sqlite::Transaction::Mode::Immediate);
      const std::optional<std::int64_t> through = through_by_time("audit", cutoff);
      std::uint64_t n = 0;
      if (through && *through > 0) {
        if (const auto hash = hash_of("audit", *through)) {
          n = remove("audit", *through);
          set_meta(conn_, "pruned_through", std::to_string(*through));
          set_meta(conn_, "pruned_hash", *hash);
        }
      }
      tx.commit();
      return n;
    });
  }
  return removed;
}

}  // namespace kyv_server::audit
