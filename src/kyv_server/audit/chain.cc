#include "kyv_server/audit/chain.h"

namespace kyv_server::audit::chain {

namespace sqlite = kyv_core::sqlite;

Details stored_details(const Json& details) {
  Details d;
  d.text = canonical(details.is_null() ? Json::object() : details);
  d.value = Json::parse(d.text);
  return d;
}

std::int64_t Chain::head(const sqlite::Db& db) const {
  const auto v = meta(db, keys_.head_id);
  if (!v) return 0;
  return parse_i64(*v).value_or(0);
}

void Chain::append(const sqlite::Db& db, const Insert& insert) const {
  sqlite::Transaction tx(db, sqlite::Transaction::Mode::Immediate);
  const auto head_id = meta(db, keys_.head_id);
  const auto parsed = head_id ? parse_i64(*head_id) : std::nullopt;
  const std::int64_t id = parsed ? *parsed + 1 : 1;
  const std::string hash = insert(id, meta(db, keys_.head_hash).value_or(kZeroHash));
  set_meta(db, keys_.head_id, std::to_string(id));
  set_meta(db, keys_.head_hash, hash);
  tx.commit();
}

Verified Chain::verify(const sqlite::Db& db, std::string_view select,
                       const std::function<Link(const sqlite::Stmt&)>& link, std::string_view context) const {
  const Keys& keys = keys_;
  return guarded(db, context, [&] {
    sqlite::Transaction tx(db, sqlite::Transaction::Mode::Deferred);
    Verified v;
    const auto pt = meta(db, keys.pruned_through);
    v.pruned_through = pt ? parse_i64(*pt) : std::nullopt;
    const std::string pruned_hash = meta(db, keys.pruned_hash).value_or(kZeroHash);
    const auto hid = meta(db, keys.head_id);
    const auto parsed_head = hid ? parse_i64(*hid) : std::nullopt;
    // Plain values: g++ 12 at -O3 misreads comparisons of the optionals.
    const bool has_head_id = parsed_head.has_value();
    const std::int64_t head_id = parsed_head.value_or(0);
    const auto head_hash = meta(db, keys.head_hash);

    std::int64_t expected = v.pruned_through.value_or(0) + 1;
    std::string expected_prev = pruned_hash;
    sqlite::Stmt st(db, select);
    while (st.step()) {
      Link l = link(st);
      std::optional<std::string> broken;
      if (l.id != expected) {
        broken = fmt::format("expected row {} next, found {}", expected, l.id);
      } else if (l.prev_hash != expected_prev) {
        broken = "prev_hash does not match the row before it";
      } else if (l.recomputed != l.hash) {
        broken = "the row's contents do not match its hash";
      }
      ++v.rows;
      if (broken) {
        v.ok = false;
        v.broken = std::make_pair(l.id, std::move(*broken));
        return v;
      }
      v.head = std::make_pair(l.id, l.hash);
      expected = l.id + 1;
      expected_prev = std::move(l.hash);
    }
    bool whole;
    if (v.head) {
      whole = has_head_id && head_hash && head_id == v.head->first && *head_hash == v.head->second;
    } else {
      whole = (has_head_id && v.pruned_through && head_id == *v.pruned_through) || (!hid && !head_hash);
    }
    if (!whole) {
      v.ok = false;
      v.broken = std::make_pair(head_id, std::string("the newest rows are missing (the head does not match)"));
    }
    return v;
  });
}

}  // namespace kyv_server::audit::chain
