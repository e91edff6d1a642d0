// One paged list of history rows and audit rows, with incus instance
// events linked to the audited call that likely caused them.
#include <algorithm>
#include <cstdlib>
#include <tuple>

#include "kyv_server/audit.h"

namespace kyv_server::audit {

using history::Item;
using history::Page;

namespace {

using Key = std::tuple<std::int64_t, std::uint8_t, std::int64_t>;

Key key_of(const Item& i) { return {i.time, history::source_rank(i.source), i.id}; }

bool names_instance(const Entry& e, const std::string& instance) {
  auto names = [&](const std::string& s) { return s.size() >= 2 && instance.find(s) != std::string::npos; };
  if (e.target && names(*e.target)) return true;
  if (!e.details.is_object()) return false;
  for (const char* k : {"name", "app", "stack", "project", "service"}) {
    const auto it = e.details.find(k);
    if (it != e.details.end() && it->is_string() && names(it->get_ref<const std::string&>())) return true;
  }
  return false;
}

}  // namespace

Page AuditLog::timeline(const history::HistoryQuery& q, const std::optional<std::vector<std::string>>& orgs,
                        const std::optional<Visibility>& audit_vis) {
  const std::uint64_t page_size = std::clamp<std::uint64_t>(q.limit.value_or(100), 1, 1000);
  const auto cursor = q.before ? history::parse_cursor(*q.before) : std::nullopt;

  std::vector<Item> items;
  std::optional<std::int64_t> at_or_before, at_or_after;
  if (cursor) (q.ascending ? at_or_after : at_or_before) = std::get<0>(*cursor);
  for (const auto& r : history_list(q, orgs, at_or_before, at_or_after, page_size + 50)) {
    items.push_back(Item::from_record(r));
  }

  if (audit_vis && q.wants("audit")) {
    Query aq;
    aq.org = q.org;
    aq.platform = q.platform;
    aq.actor = q.actor;
    aq.action = q.kind;
    aq.object = q.object;
    aq.object_exact = q.exact;
    aq.ascending = q.ascending;
    aq.since = q.since;
    aq.until = q.until;
    if (cursor) {
      const std::int64_t ct = std::get<0>(*cursor);
      if (q.ascending) {
        aq.since = q.since ? std::max(*q.since, ct) : ct;
      } else {
        aq.until = q.until ? std::min(*q.until, ct + 1) : ct + 1;
      }
    }
    aq.limit = std::min<std::uint64_t>(page_size + 50, 1000);
    for (const auto& e : list(aq, *audit_vis)) items.push_back(Item::from_audit(e));
  }

  if (q.ascending) {
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return key_of(a) < key_of(b); });
  } else {
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return key_of(b) < key_of(a); });
  }
  if (cursor) {
    std::erase_if(items, [&](const Item& i) { return q.ascending ? !(key_of(i) > *cursor) : !(key_of(i) < *cursor); });
  }
  if (items.size() > page_size) items.resize(page_size);

  Page page;
  if (items.size() == page_size) page.next = items.back().cursor();

  if (q.correlate && audit_vis) {
    for (auto& item : items) {
      if (item.source != "incus" || item.object_type != "instance" || !item.object) continue;
      const std::int64_t t = item.time;
      Query cq;
      cq.since = t - 120000;
      cq.until = t + 120000;
      if (item.org) {
        cq.org = item.org;
      } else {
        cq.platform = true;
      }
      cq.outcome = "ok";
      cq.limit = 200;
      std::vector<Entry> kept;
      for (auto& e : list(cq, *audit_vis)) {
        if (e.action != "audit_list" && names_instance(e, *item.object)) kept.push_back(std::move(e));
      }
      std::stable_sort(kept.begin(), kept.end(), [&](const Entry& a, const Entry& b) {
        const auto ka = std::make_pair(a.time > t, std::llabs(t - a.time));
        const auto kb = std::make_pair(b.time > t, std::llabs(t - b.time));
        return ka < kb;
      });
      if (kept.empty()) continue;
      const Entry& e = kept.front();
      item.inferred = Json{
          {"action", e.action},
          {"actor", e.actor},
          {"audit_id", e.id},
          {"seconds_before", static_cast<double>(t - e.time) / 1000.0},
          {"why",
           "inferred by time and name: an audit row in the same org within two minutes (written when its call "
           "returned) naming this instance's stack or app"},
      };
    }
  }
  page.items = std::move(items);
  return page;
}

}  // namespace kyv_server::audit
