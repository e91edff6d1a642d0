#include "kyv_apps/jobs/runs.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/app/git.h"
#include "kyv_apps/app/records.h"
#include "kyv_core/error.h"
#include "kyv_core/os.h"
#include "kyv_core/text.h"

namespace kyv_apps::jobs::runs {

namespace record = kyv_core::record;
namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;

const record::WordList<RunStatus>& word_list(RunStatus) {
  static const record::WordList<RunStatus> w("RunStatus", {{RunStatus::Running, "running"},
                                                           {RunStatus::Succeeded, "succeeded"},
                                                           {RunStatus::Failed, "failed"},
                                                           {RunStatus::Skipped, "skipped"}});
  return w;
}

const record::WordList<RunTrigger>& word_list(RunTrigger) {
  static const record::WordList<RunTrigger> w(
      "RunTrigger", {{RunTrigger::Schedule, "schedule"}, {RunTrigger::Missed, "missed"}, {RunTrigger::Manual, "manual"}});
  return w;
}

const record::Table<Run>& Run::table() {
  static const record::Table<Run> t(
      "Run", record::Unknown::Skip,
      {
          record::field("id", &Run::id).require(),
          record::field("kind", &Run::kind).require(),
          record::field("trigger", &Run::trigger).require(),
          record::field("by", &Run::by).require(),
          record::field("scheduled_for", &Run::scheduled_for),
          record::field("status", &Run::status).require(),
          record::field("started_at", &Run::started_at).require(),
          record::field("finished_at", &Run::finished_at),
          record::field("duration_ms", &Run::duration_ms),
          record::field("exit_code", &Run::exit_code),
          record::field("error", &Run::error),
          record::field("output_bytes", &Run::output_bytes),
          record::field("detail", &Run::detail).omit_if([](const Run& r) { return r.detail.is_null(); }),
      });
  return t;
}

void Run::finish(std::uint64_t now) {
  finished_at = now;
  duration_ms = now > started_at ? now - started_at : 0;
}

std::string to_json_pretty(const Run& run) { return record::to_json_pretty(run); }
nlohmann::json to_json(const Run& run) { return record::to_json_value(run); }

std::uint64_t now_ms(kyv_core::clock::Clock& clk) {
  if (&clk == &kyv_core::clock::system()) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
  }
  long long s = clk.unix_seconds();
  return s > 0 ? static_cast<std::uint64_t>(s) * 1000 : 0;
}

// ---- RunLog ----

namespace {

// Writes all of it, retrying interrupted writes; gives up silently on any
// other error or a write that makes no progress.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

RunLog::RunLog(RunLog&& o) noexcept
    : file_(std::move(o.file_)),
      tail_(std::move(o.tail_)),
      tail_start_(std::exchange(o.tail_start_, 0)),
      tail_len_(std::exchange(o.tail_len_, 0)),
      head_bytes_(std::exchange(o.head_bytes_, 0)),
      total_(std::exchange(o.total_, 0)) {}

RunLog& RunLog::operator=(RunLog&& o) noexcept {
  if (this != &o) {
    close();
    file_ = std::move(o.file_);
    tail_ = std::move(o.tail_);
    tail_start_ = std::exchange(o.tail_start_, 0);
    tail_len_ = std::exchange(o.tail_len_, 0);
    head_bytes_ = std::exchange(o.head_bytes_, 0);
    total_ = std::exchange(o.total_, 0);
  }
  return *this;
}

RunLog::~RunLog() { close(); }

void RunLog::write(std::string_view bytes) {
  total_ += bytes.size();
  const std::uint64_t room = head_bytes_ <= kHeadLimit ? kHeadLimit - head_bytes_ : 0;
  const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), room));
  if (head > 0) {
    if (file_) write_all(file_.get(), bytes.substr(0, head));
    head_bytes_ += head;
  }
  push_tail(bytes.substr(head));
}

void RunLog::push_tail(std::string_view bytes) {
  if (bytes.empty()) return;
  if (tail_.size() < kTailCapacity) tail_.resize(kTailCapacity);
  // Only the last kTailCapacity bytes of this write can survive it.
  if (bytes.size() >= kTailCapacity) {
    bytes = bytes.substr(bytes.size() - kTailCapacity);
    std::copy(bytes.begin(), bytes.end(), tail_.begin());
    tail_start_ = 0;
    tail_len_ = kTailCapacity;
    return;
  }
  for (char c : bytes) {
    if (tail_len_ < kTailCapacity) {
      tail_[(tail_start_ + tail_len_) % kTailCapacity] = c;
      ++tail_len_;
    } else {
      tail_[tail_start_] = c;
      tail_start_ = (tail_start_ + 1) % kTailCapacity;
    }
  }
}

void RunLog::line(std::string_view text) { write(fmt::format("{}\n", text)); }

void RunLog::close() {
  const std::uint64_t dropped = total_ - (head_bytes_ + tail_len_);
  if (file_) {
    if (dropped > 0) write_all(file_.get(), fmt::format("\n[... {} bytes of output not kept ...]\n", dropped));
    if (tail_len_ > 0) {
      const std::size_t first = std::min(tail_len_, kTailCapacity - tail_start_);
      write_all(file_.get(), std::string_view(tail_.data() + tail_start_, first));
      write_all(file_.get(), std::string_view(tail_.data(), tail_len_ - first));
    }
    while (::fsync(file_.get()) != 0 && errno == EINTR) {
    }
  }
  // What close wrote is accounted for: the count stays, the ring empties.
  head_bytes_ += tail_len_;
  tail_.clear();
  tail_.shrink_to_fit();
  tail_start_ = 0;
  tail_len_ = 0;
  file_.reset();
}

// ---- RunStore ----

namespace {

std::optional<std::uint64_t> stem_id(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - 5);
  if (stem.empty()) return std::nullopt;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(stem.data(), stem.data() + stem.size(), v);
  if (ec != std::errc() || p != stem.data() + stem.size()) return std::nullopt;
  return v;
}

void sync_dir(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  kyv_core::fd::UniqueFd owned(fd);
  while (::fsync(fd) != 0 && errno == EINTR) {
  }
}

// Writes the record under its id only when no record has that name yet:
// a fresh temporary file, flushed, then renamed without replacing. False
// when the name is taken.
bool create_exclusive(const fs::path& dir, const fs::path& target, std::string_view bytes) {
  fs::path tmp;
  kyv_core::fd::UniqueFd fd;
  for (int attempt = 0;; ++attempt) {
    tmp = dir / fmt::format(".start-{}.tmp", kyv_apps::app::git::random_hex(6));
    int raw = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw >= 0) {
      fd = kyv_core::fd::UniqueFd(raw);
      break;
    }
    if (errno != EEXIST || attempt >= 64) throw Error::io(IoError::from_errno(errno));
  }
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    throw Error::io(IoError::from_errno(err));
  };
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail(errno);
    if (n == 0) fail(EIO);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  while (::fsync(fd.get()) != 0) {
    if (errno != EINTR) fail(errno);
  }
  fd.reset();
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    if (err == EEXIST) return false;
    throw Error::io(IoError::from_errno(err));
  }
  sync_dir(dir);
  return true;
}

}  // namespace

fs::path RunStore::record_path(std::uint64_t id) const { return dir_ / fmt::format("{}.json", id); }
fs::path RunStore::log_path(std::uint64_t id) const { return dir_ / fmt::format("{}.log", id); }

std::pair<Run, RunLog> RunStore::start(std::string_view kind, RunTrigger trigger, std::string_view by,
                                       std::optional<std::int64_t> scheduled_for, std::uint32_t keep) const {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) throw Error::io(IoError::from_errno(ec.value()));
  Run run;
  run.kind = std::string(kind);
  run.trigger = trigger;
  run.by = std::string(by);
  run.scheduled_for = scheduled_for;
  run.status = RunStatus::Running;
  run.started_at = now_ms(*clk_);
  auto existing = ids();
  run.id = existing.empty() ? 1 : existing.back() + 1;
  // Another start may take the same id at the same moment: the name is
  // taken by an exclusive creation, and the loser moves on.
  while (!create_exclusive(dir_, record_path(run.id), to_json_pretty(run))) ++run.id;
  int fd = ::open(log_path(run.id).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) throw Error::io(IoError::from_errno(errno));
  RunLog log{kyv_core::fd::UniqueFd(fd)};
  prune(keep);
  return {std::move(run), std::move(log)};
}

namespace {

// The waits of this process by the run they wait on: the directory's
// normal form and the id.
using WatchKey = std::pair<std::string, std::uint64_t>;

WatchKey watch_key(const fs::path& dir, std::uint64_t id) { return {(dir / "").lexically_normal().string(), id}; }

}  // namespace

struct FinishWatch::Entry {
  WatchKey key;
  // Replaced once it has woken a wait, so each final save wakes once.
  std::shared_ptr<kyv_core::clock::Cancel> finished = std::make_shared<kyv_core::clock::Cancel>();
};

namespace {

struct Watches {
  std::mutex mu;
  std::multimap<WatchKey, std::shared_ptr<FinishWatch::Entry>> by_run;
};

Watches& watches() {
  static Watches w;
  return w;
}

void wake_watches(const fs::path& dir, std::uint64_t id) {
  auto& w = watches();
  std::lock_guard l(w.mu);
  auto [from, to] = w.by_run.equal_range(watch_key(dir, id));
  for (auto it = from; it != to; ++it) it->second->finished->raise();
}

}  // namespace

FinishWatch::FinishWatch(const RunStore& store, std::uint64_t id) : entry_(std::make_shared<Entry>()) {
  entry_->key = watch_key(store.dir(), id);
  auto& w = watches();
  std::lock_guard l(w.mu);
  w.by_run.emplace(entry_->key, entry_);
}

FinishWatch::~FinishWatch() {
  auto& w = watches();
  std::lock_guard l(w.mu);
  auto [from, to] = w.by_run.equal_range(entry_->key);
  for (auto it = from; it != to; ++it) {
    if (it->second == entry_) {
      w.by_run.erase(it);
      break;
    }
  }
}

bool FinishWatch::wait(kyv_core::clock::Clock& clock, kyv_core::clock::Duration d) {
  std::shared_ptr<kyv_core::clock::Cancel> finished;
  {
    std::lock_guard l(watches().mu);
    finished = entry_->finished;
  }
  if (!clock.sleep_unless(d, *finished)) return false;
  std::lock_guard l(watches().mu);
  if (entry_->finished == finished) entry_->finished = std::make_shared<kyv_core::clock::Cancel>();
  return true;
}

void RunStore::save(const Run& run) const {
  kyv_apps::app::write_atomic(record_path(run.id), to_json_pretty(run));
  if (run.status != RunStatus::Running) wake_watches(dir_, run.id);
}

Run RunStore::get(std::uint64_t id) const {
  auto text = kyv_core::os::try_read_file(record_path(id));
  if (!text) {
    if (text.error() == ENOENT) throw Error::not_found(fmt::format("run {}", id));
    throw Error::io(IoError::from_errno(text.error()));
  }
  return record::from_json<Run>(*text);
}

void RunStore::fail_unstarted(Run& run, RunLog& log, std::string_view why, std::int64_t now_ms) const {
  run.status = RunStatus::Failed;
  run.error = std::string(why);
  run.finish(now_ms);
  log.close();
  run.output_bytes = log.total();
  try {
    save(run);
  } catch (const Error&) {
    // recover() repairs it at the next start
  }
}

std::vector<std::uint64_t> RunStore::ids() const {
  std::vector<std::uint64_t> out;
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!kyv_core::text::is_utf8(name)) continue;
    if (auto id = stem_id(name)) out.push_back(*id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<Run> RunStore::list(std::size_t n) const {
  std::vector<Run> out;
  auto all = ids();
  for (auto it = all.rbegin(); it != all.rend() && out.size() < n; ++it) {
    try {
      out.push_back(get(*it));
    } catch (const Error&) {
      continue;  // an unreadable record is left out
    }
  }
  return out;
}

std::optional<Run> RunStore::last() const {
  auto all = ids();
  if (all.empty()) return std::nullopt;
  try {
    return get(all.back());
  } catch (const Error&) {
    return std::nullopt;  // an older run is not tried
  }
}

LogSlice RunStore::log(std::uint64_t id, std::uint64_t offset) const {
  Run run = get(id);
  std::string bytes = kyv_core::os::try_read_file(log_path(id)).value_or("");
  const std::size_t start = static_cast<std::size_t>(std::min<std::uint64_t>(offset, bytes.size()));
  LogSlice out;
  out.text = kyv_core::text::lossy_utf8(std::string_view(bytes).substr(start));
  out.next = bytes.size();
  out.finished = run.status != RunStatus::Running;
  return out;
}

void RunStore::prune(std::uint32_t keep) const {
  const std::size_t k = std::max<std::uint32_t>(keep, 1);
  auto all = ids();
  if (all.size() <= k) return;
  // The newest `k` always stay; of the older ones, a run still going stays
  // too, so its log is never unlinked under its writer.
  for (std::size_t i = 0; i + k < all.size(); ++i) {
    try {
      if (get(all[i]).status == RunStatus::Running) continue;
    } catch (const Error&) {
      // an unreadable record is pruned like a finished one
    }
    std::error_code ec;
    fs::remove(record_path(all[i]), ec);
    fs::remove(log_path(all[i]), ec);
  }
}

void RunStore::recover() const {
  for (auto id : ids()) {
    Run run;
    try {
      run = get(id);
    } catch (const Error&) {
      continue;
    }
    if (run.status != RunStatus::Running) continue;
    run.error = std::string(kInterrupted);
    run.finish(now_ms(*clk_));
    run.status = RunStatus::Failed;
    try {
      save(run);
    } catch (const Error&) {
      // the next start tries again
    }
  }
}

}  // namespace kyv_apps::jobs::runs
