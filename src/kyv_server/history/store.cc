// The history table of the audit log: appends, listings and the chain walk.
#include <algorithm>

#include <fmt/format.h>

#include "kyv_core/text.h"
#include "kyv_server/audit.h"
#include "kyv_server/audit/chain.h"

namespace kyv_server::audit {

namespace sqlite = kyv_core::sqlite;
namespace text = kyv_core::text;
using history::NewRecord;
using history::Record;

namespace {

constexpr const char* kHistoryColumns =
    "id, time, source, org, project, kind, object_type, object, objects, actor, level, message, details, "
    "prev_hash, hash";

Json opt_json(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

Record history_row(const sqlite::Stmt& st) {
  Record r;
  r.id = st.column_int64(0);
  r.time = st.column_int64(1);
  r.source = st.column_text(2);
  r.org = st.column_opt_text(3);
  r.project = st.column_opt_text(4);
  r.kind = st.column_text(5);
  r.object_type = st.column_opt_text(6);
  r.object = st.column_opt_text(7);
  r.objects = st.column_text(8);
  r.actor = st.column_opt_text(9);
  r.level = st.column_opt_text(10);
  r.message = st.column_opt_text(11);
  r.details = Json::parse(st.column_text(12), nullptr, false);
  if (r.details.is_discarded()) r.details = nullptr;
  r.prev_hash = st.column_text(13);
  r.hash = st.column_text(14);
  return r;
}

std::string history_hash(const Record& r) {
  const Json row = {
      {"id", r.id},
      {"time", r.time},
      {"source", r.source},
      {"org", opt_json(r.org)},
      {"project", opt_json(r.project)},
      {"kind", r.kind},
      {"object_type", opt_json(r.object_type)},
      {"object", opt_json(r.object)},
      {"objects", r.objects},
      {"actor", opt_json(r.actor)},
      {"level", opt_json(r.level)},
      {"message", opt_json(r.message)},
      {"details", r.details},
  };
  std::string bytes = r.prev_hash;
  bytes += '\n';
  bytes += canonical(row);
  return sha256_hex(bytes);
}

void org_filter(chain::Sql& sql, const std::vector<std::string>& orgs) {
  sql.add(" AND org IN (");
  for (std::size_t i = 0; i < orgs.size(); ++i) sql.add(i ? ",?" : "?", orgs[i]);
  sql.add(")");
}

}  // namespace

Record AuditLog::history_append(const NewRecord& n) {
  const std::int64_t now = clock_();
  std::vector<std::string> objects;
  for (const auto& o : n.objects) {
    if (!o.empty()) objects.push_back(clip(o, 128));
  }
  if (n.object && !n.object->empty()) objects.push_back(clip(*n.object, 128));
  std::erase_if(objects, [](const std::string& o) { return o.empty(); });
  std::sort(objects.begin(), objects.end());
  objects.erase(std::unique(objects.begin(), objects.end()), objects.end());

  Record r;
  r.time = n.time >= 1 ? n.time : now;
  r.source = clip(n.source, 16);
  r.org = clip_opt(n.org, 64);
  r.project = clip_opt(n.project, 64);
  r.kind = clip(n.kind, 128);
  r.object_type = clip_opt(n.object_type, 64);
  r.object = clip_opt(n.object, 256);
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (i) r.objects += ' ';
    r.objects += objects[i];
  }
  r.actor = clip_opt(n.actor, 256);
  r.level = clip_opt(n.level, 16);
  r.message = clip_opt(n.message, 2000);
  chain::Details details = chain::stored_details(n.details);
  r.details = std::move(details.value);

  {
    std::lock_guard lk(conn_mu_);
    guarded(conn_, "history append", [&] {
      chain::kHistory.append(conn_, [&](std::int64_t id, const std::string& prev_hash) {
        r.id = id;
        r.prev_hash = prev_hash;
        r.hash = history_hash(r);
        sqlite::Stmt st(conn_, fmt::format("INSERT INTO history ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, "
                                           "?11, ?12, ?13, ?14, ?15)",
                                           kHistoryColumns));
        st.int64(1, r.id)
            .int64(2, r.time)
            .text(3, r.source)
            .opt_text(4, r.org)
            .opt_text(5, r.project)
            .text(6, r.kind)
            .opt_text(7, r.object_type)
            .opt_text(8, r.object)
            .text(9, r.objects)
            .opt_text(10, r.actor)
            .opt_text(11, r.level)
            .opt_text(12, r.message)
            .text(13, details.text)
            .text(14, r.prev_hash)
            .text(15, r.hash);
        st.run();
        return r.hash;
      });
    });
  }
  appended_one();
  return r;
}

std::vector<Record> AuditLog::history_list(const history::HistoryQuery& q,
                                           const std::optional<std::vector<std::string>>& orgs,
                                           std::optional<std::int64_t> at_or_before,
                                           std::optional<std::int64_t> at_or_after, std::uint64_t limit) {
  chain::Sql sql(fmt::format("SELECT {} FROM history WHERE 1=1", kHistoryColumns));
  if (orgs) {
    if (orgs->empty()) return {};
    org_filter(sql, *orgs);
  }
  if (q.platform) {
    sql.add(" AND org IS NULL");
  } else if (q.org) {
    sql.add(" AND org = ?", *q.org);
  }
  std::string sources;
  for (const char* s : {"controller", "incus", "marker"}) {
    if (!q.wants(s)) continue;
    if (!sources.empty()) sources += ',';
    sources += fmt::format("'{}'", s);
  }
  if (sources.empty()) return {};
  sql.add(fmt::format(" AND source IN ({})", sources));
  if (q.object) {
    const std::string object(text::trim(*q.object));
    if (!object.empty()) {
      const std::string escaped = history::like_escape(object);
      if (q.exact) {
        sql.add(" AND ((' ' || objects || ' ') LIKE ? ESCAPE '\\' OR source = 'marker')", fmt::format("% {} %", escaped));
      } else {
        sql.add(" AND (objects LIKE ? ESCAPE '\\' OR source = 'marker')", fmt::format("%{}%", escaped));
      }
    }
  }
  if (q.kind) sql.add(" AND kind GLOB ?", sql_glob(*q.kind));
  if (q.actor) sql.add(" AND IFNULL(actor, '') GLOB ?", sql_glob(*q.actor));
  if (q.since) sql.add(" AND time >= ?", *q.since);
  if (q.until) sql.add(" AND time < ?", *q.until);
  if (at_or_before) sql.add(" AND time <= ?", *at_or_before);
  if (at_or_after) sql.add(" AND time >= ?", *at_or_after);
  sql.add(q.ascending ? " ORDER BY time ASC, id ASC" : " ORDER BY time DESC, id DESC");
  sql.add(fmt::format(" LIMIT {}", std::clamp<std::uint64_t>(limit, 1, 5000)));

  std::lock_guard lk(conn_mu_);
  return guarded(conn_, "history query", [&] {
    sqlite::Stmt st(conn_, sql.text());
    sql.bind(st);
    std::vector<Record> out;
    while (st.step()) out.push_back(history_row(st));
    return out;
  });
}

std::vector<Record> AuditLog::history_after(std::int64_t id, const std::optional<std::vector<std::string>>& orgs,
                                            std::int64_t limit) {
  // The org filter is part of the statement, so that the limit counts
  // visible rows: rows of other orgs never stall a stream.
  chain::Sql sql(fmt::format("SELECT {} FROM history WHERE id > ?1", kHistoryColumns));
  sql.value(id);
  if (orgs) {
    if (orgs->empty()) return {};
    org_filter(sql, *orgs);
  }
  const auto n = sql.value(limit);
  sql.add(fmt::format(" ORDER BY id ASC LIMIT ?{}", n));
  std::lock_guard lk(conn_mu_);
  return guarded(conn_, "history query", [&] {
    sqlite::Stmt st(conn_, sql.text());
    sql.bind(st);
    std::vector<Record> out;
    while (st.step()) out.push_back(history_row(st));
    return out;
  });
}

std::int64_t AuditLog::history_head() {
  std::lock_guard lk(conn_mu_);
  return guarded(conn_, "history head", [&] { return chain::kHistory.head(conn_); });
}

Verified AuditLog::history_verify() const {
  const sqlite::Db db = reader();
  return chain::kHistory.verify(
      db, fmt::format("SELECT {} FROM history ORDER BY id ASC", kHistoryColumns),
      [](const sqlite::Stmt& st) {
        Record r = history_row(st);
        std::string recomputed = history_hash(r);
        return chain::Link{r.id, std::move(r.prev_hash), std::move(r.hash), std::move(recomputed)};
      },
      "history verify");
}

}  // namespace kyv_server::audit
