#include "kyv_core/metrics_history.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/sqlite.h"
#include "kyv_core/text.h"
#include "kyv_core/threads.h"

namespace kyv_core::metrics_history {

namespace fs = std::filesystem;
using error::Error;
using sqlite::Stmt;

// ------------------------------------------------------------- channel

bool Channel::try_send(orgs::Sample sample) {
  {
    std::lock_guard l(mu_);
    if (closed_ || queue_.size() >= capacity_) return false;
    queue_.push_back(std::move(sample));
  }
  cv_.notify_one();
  return true;
}

std::optional<orgs::Sample> Channel::receive() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || !queue_.empty(); });
  if (queue_.empty()) return std::nullopt;
  std::optional<orgs::Sample> out(std::in_place);
  std::swap(*out, queue_.front());
  queue_.pop_front();
  return out;
}

void Channel::close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

void offer(const Sink& sink, orgs::Sample sample) {
  if (sink) sink->try_send(std::move(sample));
}

// ------------------------------------------------------------- JSON

nlohmann::json Series::to_json() const {
  nlohmann::json j{{"name", name}, {"stack", stack}, {"service", service}};
  if (replicas) j["replicas"] = *replicas;
  nlohmann::json pts = nlohmann::json::array();
  for (const auto& [t, v] : points) pts.push_back(nlohmann::json::array({t, v}));
  j["points"] = std::move(pts);
  return j;
}

nlohmann::json Answer::to_json() const {
  nlohmann::json s = nlohmann::json::array();
  for (const auto& x : series) s.push_back(x.to_json());
  return {{"metric", metric}, {"from", from}, {"to", to}, {"step", step}, {"tier_step", tier_step}, {"series", s}};
}

// ------------------------------------------------------------- history

namespace {

constexpr std::array<std::string_view, 6> kMetrics = {"cpu", "memory", "net_rx", "net_tx", "disk_read", "disk_write"};
struct Tier {
  std::uint64_t step, keep;
};
constexpr std::array<Tier, 3> kTiers = {{{10, 86'400}, {60, 604'800}, {600, 2'592'000}}};
constexpr std::int64_t kPruneEveryMs = 60'000;

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string schema() {
  std::string sql;
  for (std::size_t k = 0; k < kTiers.size(); ++k) {
    sql += fmt::format(
        "CREATE TABLE IF NOT EXISTS tier{} (t INTEGER NOT NULL, instance TEXT NOT NULL, stack TEXT NOT NULL,"
        " service TEXT NOT NULL",
        k);
    for (auto m : kMetrics) sql += fmt::format(", s_{0} REAL NOT NULL DEFAULT 0, n_{0} INTEGER NOT NULL DEFAULT 0", m);
    sql += ", PRIMARY KEY (t, instance)) WITHOUT ROWID;";
  }
  return sql;
}

std::string upsert_sql(std::size_t k) {
  std::string cols = "t, instance, stack, service", vals = "?1, ?2, ?3, ?4", set = "stack = excluded.stack, service = excluded.service";
  int i = 5;
  for (auto m : kMetrics) {
    cols += fmt::format(", s_{0}, n_{0}", m);
    vals += fmt::format(", ?{}, ?{}", i, i + 1);
    i += 2;
    set += fmt::format(", s_{0} = s_{0} + excluded.s_{0}, n_{0} = n_{0} + excluded.n_{0}", m);
  }
  return fmt::format("INSERT INTO tier{} ({}) VALUES ({}) ON CONFLICT (t, instance) DO UPDATE SET {}", k, cols, vals,
                     set);
}

// A rate that is negative or not a number is a counter that went back or
// a bad read: it is left out, never kept.
std::optional<double> usable(std::optional<double> v) {
  if (!v || !std::isfinite(*v) || *v < 0) return std::nullopt;
  return v;
}

std::array<std::optional<double>, 6> figures(const metrics::InstanceSample& s) {
  return {usable(s.cpu_pct ? std::optional<double>(*s.cpu_pct) : std::nullopt),
          usable(s.mem_bytes ? std::optional<double>(static_cast<double>(*s.mem_bytes)) : std::nullopt),
          usable(s.net_rx_rate),
          usable(s.net_tx_rate),
          usable(s.disk_read_rate),
          usable(s.disk_write_rate)};
}

std::string label_of(const metrics::InstanceSample& s, const char* key) {
  auto it = s.labels.find(key);
  return it == s.labels.end() ? std::string() : it->second;
}

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

struct History::Inner {
  fs::path root;
  clock::Clock* clock;
  mutable std::mutex mu;  // the history's one lock: databases, stamps, tombstones
  mutable std::map<org::OrgId, sqlite::Db> dbs;
  std::map<org::OrgId, std::int64_t> pruned_ms;
  std::map<org::OrgId, std::int64_t> forgotten_ms;
  std::mutex thread_mu;
  Sink sink;
  std::unique_ptr<threads::OwnedThread> writer;

  ~Inner() {
    // The writer reads this state: it must have ended before it goes.
    while (!stop(std::chrono::hours(1))) {
    }
  }

  std::int64_t now_ms() const { return clock->unix_seconds() * 1000; }

  bool stop(std::chrono::milliseconds limit) {
    std::lock_guard l(thread_mu);
    if (sink) sink->close();
    if (writer && !writer->join_or_report(limit)) return false;
    writer.reset();
    sink.reset();
    return true;
  }

  // The org's open database; with `create`, made (and its schema) when
  // missing, else nothing for a missing file. Called under `mu`.
  sqlite::Db* db(const org::OrgId& org, bool create) const {
    auto it = dbs.find(org);
    if (it != dbs.end()) return &it->second;
    const fs::path path = History::db_path(root, org);
    if (!create && !file_exists(path)) return nullptr;
    if (create) {
      std::error_code ec;
      fs::create_directories(path.parent_path(), ec);
      if (ec) {
        throw Error::invalid(fmt::format("metrics history: {}: {}", path.parent_path().string(),
                                         error::IoError::from_errno(ec.value()).text));
      }
    }
    sqlite::OpenOptions opts;
    opts.create = create;
    sqlite::Db d = sqlite::Db::open(path, fmt::format("metrics history: {}", path.string()), opts);
    d.exec(schema(), "schema");
    return &dbs.emplace(org, std::move(d)).first->second;
  }

  void prune(const org::OrgId& org, sqlite::Db& d, std::int64_t now) {
    auto& last = pruned_ms[org];
    if (last != 0 && now - last < kPruneEveryMs) return;
    last = now;
    const std::int64_t secs = now / 1000;
    for (std::size_t k = 0; k < kTiers.size(); ++k) {
      Stmt del(d, fmt::format("DELETE FROM tier{} WHERE t < ?1", k));
      del.int64(1, secs - static_cast<std::int64_t>(kTiers[k].keep));
      del.run();
    }
  }

  void write(const orgs::Sample& sample) {
    std::map<std::string, std::vector<const metrics::InstanceSample*>> by_project;
    for (const auto& i : sample.instances) by_project[i.project].push_back(&i);
    std::lock_guard l(mu);
    const std::int64_t now = now_ms();
    std::set<org::OrgId> listed;
    if (sample.orgs) listed.insert(sample.orgs->begin(), sample.orgs->end());
    for (const auto& [project, instances] : by_project) {
      if (!project.starts_with("kyv-") || !org::OrgId::valid(project.substr(4))) continue;
      const org::OrgId org = org::OrgId::parse(project.substr(4));
      // Files only for orgs in the set; before a first org list, only for
      // orgs that have one already.
      const bool in_set = listed.count(org) > 0;
      if (sample.orgs && !in_set) continue;
      if (auto t = forgotten_ms.find(org); t != forgotten_ms.end()) {
        if (!in_set || static_cast<std::int64_t>(sample.orgs_read_ms) <= t->second) continue;
        forgotten_ms.erase(t);
      }
      try {
        sqlite::Db* d = db(org, sample.orgs.has_value());
        if (!d) continue;
        write_org(*d, instances, sample.time_ms / 1000);
        prune(org, *d, now);
      } catch (const Error& e) {
        // One org's fault (a full disk, a damaged file) must not stop the
        // others; the next sample tries again.
        dbs.erase(org);
        fmt::print(stderr, "kyv: metrics history of org {}: {}\n", org.str(), e.message());
      }
    }
  }

  void write_org(sqlite::Db& d, const std::vector<const metrics::InstanceSample*>& instances, std::uint64_t t) {
    sqlite::Transaction tx(d);
    for (std::size_t k = 0; k < kTiers.size(); ++k) {
      Stmt up(d, upsert_sql(k));
      const auto bucket = static_cast<std::int64_t>(t - t % kTiers[k].step);
      for (const auto* s : instances) {
        up.reset();
        up.int64(1, bucket).text(2, s->name).text(3, label_of(*s, "kyv.stack")).text(4, label_of(*s, "kyv.service"));
        auto f = figures(*s);
        for (std::size_t m = 0; m < f.size(); ++m) {
          up.real(static_cast<int>(5 + 2 * m), f[m].value_or(0));
          up.int64(static_cast<int>(6 + 2 * m), f[m] ? 1 : 0);
        }
        up.run();
      }
    }
    tx.commit();
  }
};

History::History(fs::path state_root, clock::Clock& clock) : inner_(std::make_shared<Inner>()) {
  inner_->root = std::move(state_root);
  inner_->clock = &clock;
}

fs::path History::db_path(const fs::path& state_root, const org::OrgId& org) {
  return org.state_dir(state_root) / "metrics.db";
}

Sink History::start() {
  std::lock_guard l(inner_->thread_mu);
  if (inner_->sink) return inner_->sink;
  inner_->sink = std::make_shared<Channel>();
  Inner* in = inner_.get();
  Sink sink = inner_->sink;
  inner_->writer = std::make_unique<threads::OwnedThread>("kyv-metrics-history", [in, sink] {
    while (auto s = sink->receive()) in->write(*s);
  });
  return sink;
}

bool History::stop(std::chrono::milliseconds limit) { return inner_->stop(limit); }

void History::write(const orgs::Sample& sample) { inner_->write(sample); }

void History::forget_org(const org::OrgId& org) {
  std::lock_guard l(inner_->mu);
  inner_->dbs.erase(org);
  inner_->pruned_ms.erase(org);
  inner_->forgotten_ms[org] = inner_->now_ms();
  const fs::path p = db_path(inner_->root, org);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    fs::path f = p;
    f += suffix;
    std::error_code ec;
    fs::remove(f, ec);
  }
}

Answer History::query(const org::OrgId& org, const Query& q) const {
  Answer a;
  a.metric = q.metric;
  a.from = q.from;
  a.to = q.to;
  std::lock_guard l(inner_->mu);
  sqlite::Db* d = inner_->db(org, false);
  if (!d) {
    a.step = std::max<std::uint64_t>(q.step, 10);
    a.tier_step = 10;
    return a;
  }
  const auto now = static_cast<std::uint64_t>(std::max<long long>(0, inner_->clock->unix_seconds()));
  std::size_t tier = sat_add(q.from, kTiers[0].keep) >= now ? 0 : sat_add(q.from, kTiers[1].keep) >= now ? 1 : 2;
  const std::uint64_t ts = kTiers[tier].step;
  const std::uint64_t window = q.to > q.from ? q.to - q.from : 1;
  std::uint64_t step = std::max({q.step, ts, window / 2000 + (window % 2000 != 0)});
  step = step % ts == 0 ? step : sat_add(step - step % ts, ts);
  a.step = step;
  a.tier_step = ts;

  if (std::find(kMetrics.begin(), kMetrics.end(), q.metric) == kMetrics.end()) {
    throw Error::invalid(fmt::format("metric {}: one of {}", text::quote(q.metric),
                                     "cpu, memory, net_rx, net_tx, disk_read, disk_write"));
  }
  static const std::set<std::string> kAggregates{"sum", "avg", "max", "min"};
  if (q.aggregate && !kAggregates.count(*q.aggregate)) {
    throw Error::invalid(fmt::format("aggregate {}: sum, avg, max or min", text::quote(*q.aggregate)));
  }

  // The metric's column comes from the fixed list above; every value from
  // the caller is bound.
  std::string sql = fmt::format(
      "SELECT instance, stack, service, (t / ?3) * ?3 AS b, sum(s_{0}), sum(n_{0}) FROM tier{1}"
      " WHERE t >= ?1 AND t <= ?2 AND n_{0} > 0",
      q.metric, tier);
  if (q.stack) sql += " AND stack = ?4";
  if (q.service) sql += " AND service = ?5";
  if (q.instance) sql += " AND instance = ?6";
  sql += " GROUP BY instance, b ORDER BY instance, b";

  struct Row {
    std::string instance, stack, service;
    std::uint64_t b;
    double mean;
  };
  std::vector<Row> rows;
  try {
    auto clamp = [](std::uint64_t v) {
      return static_cast<std::int64_t>(std::min<std::uint64_t>(v, std::numeric_limits<std::int64_t>::max()));
    };
    Stmt st(*d, sql);
    // A tier point covers its whole step: one that began before `from`
    // still holds samples of the window.
    const std::uint64_t lowest = q.from >= ts ? q.from - ts + 1 : 0;
    st.int64(1, clamp(lowest)).int64(2, clamp(q.to)).int64(3, clamp(step));
    if (q.stack) st.text(4, *q.stack);
    if (q.service) st.text(5, *q.service);
    if (q.instance) st.text(6, *q.instance);
    while (st.step()) {
      const double n = static_cast<double>(st.column_int64(5));
      rows.push_back({st.column_text(0), st.column_text(1), st.column_text(2),
                      static_cast<std::uint64_t>(st.column_int64(3)), st.column_double(4) / n});
    }
  } catch (const Error& e) {
    throw Error::invalid(e.message());
  }

  if (!q.aggregate) {
    for (auto& r : rows) {
      if (a.series.empty() || a.series.back().name != r.instance) a.series.push_back({r.instance, "", "", {}, {}});
      // The latest row names the instance's stack and service.
      a.series.back().stack = r.stack;
      a.series.back().service = r.service;
      a.series.back().points.emplace_back(r.b, r.mean);
    }
    return a;
  }
  struct Group {
    std::set<std::string> instances;
    std::map<std::uint64_t, std::vector<double>> buckets;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  for (const auto& r : rows) {
    auto& g = groups[{r.stack, r.service}];
    g.instances.insert(r.instance);
    g.buckets[r.b].push_back(r.mean);
  }
  for (auto& [key, g] : groups) {
    Series s{key.second, key.first, key.second, g.instances.size(), {}};
    for (const auto& [b, vals] : g.buckets) {
      double v = 0;
      if (*q.aggregate == "max") {
        v = *std::max_element(vals.begin(), vals.end());
      } else if (*q.aggregate == "min") {
        v = *std::min_element(vals.begin(), vals.end());
      } else {
        for (double x : vals) v += x;
        if (*q.aggregate == "avg") v /= static_cast<double>(vals.size());
      }
      s.points.emplace_back(b, v);
    }
    a.series.push_back(std::move(s));
  }
  return a;
}

}  // namespace kyv_core::metrics_history
