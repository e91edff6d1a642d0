#include "kyv_apps/monitor/view.h"

#include <algorithm>

#include "kyv_apps/monitor/service.h"
#include "kyv_core/error.h"
#include "kyv_core/record.h"

namespace kyv_apps::monitor::view {

using kyv_core::error::Error;
using Json = nlohmann::json;
namespace record = kyv_core::record;

namespace {

std::uint64_t before(std::uint64_t now, std::uint64_t span) { return now < span ? 0 : now - span; }

Json percent(std::pair<std::uint64_t, std::uint64_t> counts) {
  if (counts.first == 0) return nullptr;
  return static_cast<double>(counts.second) * 100.0 / static_cast<double>(counts.first);
}


}  // namespace

std::pair<std::uint64_t, std::uint64_t> range(std::string_view text) {
  if (text == "1h") return {3600000, 60000};
  if (text == "24h") return {kDay, 1800000};
  if (text == "7d") return {7 * kDay, 7200000};
  if (text == "30d") return {30 * kDay, 28800000};
  if (text == "90d") return {90 * kDay, kDay};
  throw Error::invalid("range: 1h, 24h, 7d, 30d or 90d");
}

Json uptimes(store::Db& db, const std::string& monitor, std::uint64_t now) {
  Json out = Json::object();
  out["24h"] = percent(db.counts(monitor, before(now, kDay), now + 1));
  out["7d"] = percent(db.counts(monitor, before(now, 7 * kDay), now + 1));
  out["30d"] = percent(db.counts(monitor, before(now, 30 * kDay), now + 1));
  return out;
}

}  // namespace kyv_apps::monitor::view

namespace kyv_apps::monitor::service {

using kyv_core::error::Error;
using Json = nlohmann::json;
namespace record = kyv_core::record;

Json Monitors::summary(const OrgId& org, const Monitor& m) const {
  auto now = now_ms();
  auto st = stored(org, m.name);
  auto d = db(org);
  std::lock_guard lock(d->mu);
  Json out = record::to_json_value(m);
  if (!out.is_object()) out = Json::object();
  out["status"] = m.paused ? std::string("paused")
                           : std::string(state::word_list(st.state.status).word(st.state.status));
  out["since"] = st.state.since;
  out["flapping"] = st.state.flapping;
  out["never_up"] = !m.paused && st.state.never_up;
  out["target"] = m.target();
  out["last"] = st.last ? record::to_json_value(*st.last) : Json(nullptr);
  out["uptime"] = view::uptimes(d->db, m.name, now);
  auto [p50, p95] = d->db.latency(m.name, now < view::kDay ? 0 : now - view::kDay);
  out["latency"] = Json{{"p50", p50 ? Json(*p50) : Json(nullptr)}, {"p95", p95 ? Json(*p95) : Json(nullptr)}};
  Json bars = Json::array();
  for (const auto& b : d->db.buckets(m.name, now < 82800000 ? 0 : now - 82800000, now + 1, store::kHour)) {
    bars.push_back(Json::array({b.at, b.uptime ? Json(*b.uptime) : Json(nullptr), b.pending}));
  }
  out["bars"] = bars;
  auto recent = d->db.recent(m.name, 30);
  std::reverse(recent.begin(), recent.end());
  Json spark = Json::array();
  for (const auto& c : recent) {
    spark.push_back(Json::array({c.at, c.ok && c.latency_ms ? Json(*c.latency_ms) : Json(nullptr)}));
  }
  out["spark"] = spark;
  auto inc = d->db.incidents(m.name, 1, now);
  out["incident"] = !inc.empty() && !inc[0].ended ? inc[0].to_json() : Json(nullptr);
  out["cert_expires"] = st.last && st.last->cert_expires ? Json(*st.last->cert_expires) : Json(nullptr);
  auto l = link(org, m.name);
  out["link"] = l ? Json(*l) : Json(nullptr);
  return out;
}

Json Monitors::detail(const OrgId& org, const std::string& name) const {
  auto m = get(org, name);
  auto out = summary(org, m);
  auto now = now_ms();
  auto d = db(org);
  std::lock_guard lock(d->mu);
  Json incidents = Json::array();
  for (const auto& i : d->db.incidents(name, 20, now)) incidents.push_back(i.to_json());
  Json checks = Json::array();
  for (const auto& c : d->db.recent(name, 20)) checks.push_back(c.to_json());
  out["incidents"] = incidents;
  out["checks"] = checks;
  return out;
}

Json Monitors::history(const OrgId& org, const std::string& name, const std::string& range_text,
                       std::uint64_t limit) const {
  get(org, name);
  auto [span, width] = view::range(range_text);
  auto now = now_ms();
  auto start = now < span ? 0 : now - span;
  auto d = db(org);
  std::lock_guard lock(d->mu);
  Json buckets = Json::array();
  for (const auto& b : d->db.buckets(name, start + width, now + 1, width)) buckets.push_back(b.to_json());
  auto counts = d->db.counts(name, start, now + 1);
  Json checks = Json::array();
  for (const auto& c : d->db.recent(name, std::min<std::uint64_t>(limit, 500))) checks.push_back(c.to_json());
  Json out = Json::object();
  out["buckets"] = buckets;
  out["checks"] = checks;
  out["range"] = range_text;
  out["step_ms"] = width;
  out["uptime"] = counts.first == 0 ? Json(nullptr)
                                    : Json(static_cast<double>(counts.second) * 100.0 / static_cast<double>(counts.first));
  return out;
}

Json Monitors::overview(const OrgId& org) const {
  auto monitors = list(org);
  Json summaries = Json::array();
  for (const auto& m : monitors) summaries.push_back(summary(org, m));
  Json incidents = Json::array();
  std::uint64_t down = 0;
  if (!monitors.empty()) {
    auto d = db(org);
    std::lock_guard lock(d->mu);
    for (const auto& i : d->db.incidents(std::nullopt, 20, now_ms())) incidents.push_back(i.to_json());
    for (const auto& s : summaries) {
      if (s["status"] == "down") ++down;
    }
  }
  Json out = Json::object();
  out["down"] = down;
  out["incidents"] = incidents;
  out["monitors"] = summaries;
  out["settings"] = record::to_json_value(settings(org));
  return out;
}

}  // namespace kyv_apps::monitor::service
