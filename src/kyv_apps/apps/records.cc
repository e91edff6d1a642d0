#include "kyv_apps/apps/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/apps.h"
#include "kyv_apps/apps/files.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/text.h"

namespace kyv_apps::apps {

namespace record = kyv_core::record;
using kyv_core::error::Error;

const record::WordList<Status>& word_list(Status) {
  static const record::WordList<Status> w("Status", {{Status::Queued, "queued"},
                                                     {Status::Building, "building"},
                                                     {Status::Deploying, "deploying"},
                                                     {Status::Done, "done"},
                                                     {Status::Failed, "failed"},
                                                     {Status::Superseded, "superseded"},
                                                     {Status::Cancelled, "cancelled"}});
  return w;
}

std::string_view status_word(Status s) { return word_list(s).word(s); }

std::string_view status_name(Status s) {
  switch (s) {
    case Status::Queued: return "Queued";
    case Status::Building: return "Building";
    case Status::Deploying: return "Deploying";
    case Status::Done: return "Done";
    case Status::Failed: return "Failed";
    case Status::Superseded: return "Superseded";
    case Status::Cancelled: return "Cancelled";
  }
  return "Queued";
}

bool is_final(Status s) {
  return s == Status::Done || s == Status::Failed || s == Status::Superseded || s == Status::Cancelled;
}

const record::WordList<Trigger>& word_list(Trigger) {
  static const record::WordList<Trigger> w(
      "Trigger", {{Trigger::Manual, "manual"}, {Trigger::Api, "api"}, {Trigger::Webhook, "webhook"}});
  return w;
}

const record::Table<Commit>& Commit::table() {
  static const record::Table<Commit> t("Commit", record::Unknown::Skip,
                                       {
                                           record::field("sha", &Commit::sha).require(),
                                           record::field("message", &Commit::message).require().keep_empty(),
                                       });
  return t;
}

const record::Table<Deployment>& Deployment::table() {
  static const record::Table<Deployment> t("Deployment", record::Unknown::Skip,
                                           {
                                               record::field("id", &Deployment::id).require(),
                                               record::field("app", &Deployment::app).require().keep_empty(),
                                               record::field("trigger", &Deployment::trigger).require(),
                                               record::field("by", &Deployment::by).require().keep_empty(),
                                               record::field("status", &Deployment::status).require(),
                                               record::field("requested", &Deployment::requested),
                                               record::field("rollback_of", &Deployment::rollback_of),
                                               record::field("commit", &Deployment::commit),
                                               record::field("image", &Deployment::image),
                                               record::field("digest", &Deployment::digest),
                                               record::field("error", &Deployment::error),
                                               record::field("created_at", &Deployment::created_at).require(),
                                               record::field("started_at", &Deployment::started_at),
                                               record::field("finished_at", &Deployment::finished_at),
                                               record::field("rendered", &Deployment::rendered),
                                           });
  return t;
}

std::uint64_t now_ms() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

void Deployment::advance(Status to) {
  bool ok = false;
  switch (status) {
    case Status::Queued:
      ok = to == Status::Building || to == Status::Failed || to == Status::Superseded || to == Status::Cancelled;
      break;
    case Status::Building: ok = to == Status::Deploying || to == Status::Failed; break;
    case Status::Deploying: ok = to == Status::Done || to == Status::Failed; break;
    default: ok = false;
  }
  if (!ok) {
    throw Error::invalid(fmt::format("deployment {}: cannot go from {} to {}", id, status_name(status), status_name(to)));
  }
  if (status == Status::Queued && to == Status::Building) {
    started_at = now_ms();
  } else if (is_final(to)) {
    finished_at = now_ms();
  }
  status = to;
}

nlohmann::json Deployment::summary() const {
  nlohmann::json v = record::to_json_value(*this);
  v.erase("rendered");
  return v;
}

std::string Deployment::to_text() const { return record::to_json_pretty(*this); }

Deployment Deployment::from_text(std::string_view text) { return record::from_json<Deployment>(text); }

std::optional<std::uint64_t> record_id(std::string_view name) {
  if (!name.ends_with(".json")) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - 5);
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// The ids of the record files in a directory; none when it cannot be listed.
std::optional<std::vector<std::uint64_t>> ids_in(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::nullopt;
  std::vector<std::uint64_t> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!kyv_core::text::is_utf8(name)) continue;
    if (auto id = record_id(name)) ids.push_back(*id);
  }
  return ids;
}

}  // namespace

void Apps::set_status(const OrgId& org, Deployment& d, Status to) const {
  bool forward = (d.status == Status::Queued && to == Status::Building) ||
                 (d.status == Status::Building && to == Status::Deploying) ||
                 (d.status == Status::Deploying && to == Status::Done);
  if (!forward) {
    throw Error::invalid(
        fmt::format("deployment {}: cannot go from {} to {}", d.id, status_name(d.status), status_name(to)));
  }
  Deployment next = d;
  next.advance(to);
  save_dep(org, next);
  d = std::move(next);
  event(org, d.app, "info", fmt::format("deployment {}: {}", d.id, word_list(Status{}).word(to)));
}

void Apps::save_dep(const OrgId& org, const Deployment& d) const { app::write_atomic(dep_path(org, d.app, d.id), d.to_text()); }

Deployment Apps::deployment(const OrgId& org, std::string_view a, std::uint64_t id) const {
  app::validate_app_name(a);
  auto text = files::read(dep_path(org, a, id));
  if (!text) throw Error::not_found(fmt::format("deployment {} of app {}", id, a));
  return Deployment::from_text(*text);
}

std::vector<Deployment> Apps::deployments(const OrgId& org, std::string_view a) const {
  get(org, a);
  auto ids = ids_in(deployments_dir(org, a));
  if (!ids) return {};
  std::sort(ids->begin(), ids->end(), std::greater<>());
  std::vector<Deployment> out;
  out.reserve(ids->size());
  for (auto id : *ids) out.push_back(deployment(org, a, id));
  return out;
}

void Apps::prune(const OrgId& org, std::string_view a, std::optional<std::uint64_t> keep) const {
  auto ids = ids_in(deployments_dir(org, a));
  if (!ids || ids->size() <= kKeptRecords) return;
  std::sort(ids->begin(), ids->end());
  ids->erase(std::unique(ids->begin(), ids->end()), ids->end());
  if (ids->size() <= kKeptRecords) return;
  const std::size_t excess = ids->size() - kKeptRecords;
  for (std::size_t i = 0; i < excess; ++i) {
    std::uint64_t id = (*ids)[i];
    if (keep && *keep == id) continue;
    // A record still waiting or running keeps its file and its open log.
    try {
      if (!is_final(deployment(org, a, id).status)) continue;
    } catch (const Error&) {
      continue;
    }
    std::error_code ec;
    fs::remove(dep_path(org, a, id), ec);
    fs::remove(log_path(org, a, id), ec);
  }
}

namespace {

// How many bytes at the end of `s` belong to a character that the bytes
// do not finish.
std::size_t incomplete_tail(std::string_view s) {
  std::size_t n = s.size();
  for (std::size_t back = 1; back <= 4 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return len > back ? back : 0;
  }
  return 0;
}

}  // namespace

LogRead read_log(const fs::path& path, std::uint64_t offset) {
  LogRead out;
  kyv_core::fd::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return out;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return out;
  out.length = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t start = std::min(offset, out.length);
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.length - start, kLogWindow));
  std::string buf(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::pread(fd.get(), buf.data() + got, want - got, static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  buf.resize(got);
  // A window that stops short of the end keeps a cut character for the
  // next read.
  if (start + got < out.length) buf.resize(buf.size() - incomplete_tail(buf));
  out.end = start + buf.size();
  out.text = kyv_core::text::lossy_utf8(buf);
  return out;
}

LogRead Apps::log_and_record(const OrgId& org, std::string_view a, std::uint64_t id, std::uint64_t offset) const {
  Deployment record = deployment(org, a, id);
  LogRead out = read_log(log_path(org, a, id), offset);
  out.record = std::move(record);
  return out;
}

// ---- the deployment log ----

DeployLog::DeployLog(std::shared_ptr<Inner> inner, OrgId org, std::string app, std::uint64_t id, int fd,
                     std::string stack)
    : inner_(std::move(inner)), org_(std::move(org)), app_(std::move(app)), id_(id), fd_(fd), stack_(std::move(stack)) {}

DeployLog::~DeployLog() {
  flush();
  if (fd_ >= 0) ::close(fd_);
}

void DeployLog::line(std::string_view text) {
  std::lock_guard lock(mu_);
  std::string l(text);
  l += '\n';
  std::size_t off = 0;
  while (off < l.size()) {
    ssize_t n = ::write(fd_, l.data() + off, l.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  auto now = std::chrono::steady_clock::now();
  if (now - window_ >= std::chrono::seconds(1)) {
    if (held_ > 0) {
      inner_->controller.emit_kind(std::nullopt, "log", stack_, app_, std::nullopt,
                                   fmt::format("app {}: #{}: {} more lines in the deployment log", app_, id_, held_));
    }
    window_ = now;
    sent_ = 0;
    held_ = 0;
  }
  if (sent_ < kLogEventsPerSecond) {
    ++sent_;
    inner_->controller.emit_kind(std::nullopt, "log", stack_, app_, std::nullopt,
                                 fmt::format("app {}: #{}: {}", app_, id_, kyv_core::text::lossy_utf8(text)));
  } else {
    ++held_;
  }
}

void DeployLog::flush() {
  std::lock_guard lock(mu_);
  if (held_ == 0) return;
  inner_->controller.emit_kind(std::nullopt, "log", stack_, app_, std::nullopt,
                               fmt::format("app {}: #{}: {} more lines in the deployment log", app_, id_, held_));
  held_ = 0;
}

}  // namespace kyv_apps::apps
