#include "kyv_core/stack/deployments.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/os.h"
#include "kyv_core/stack/files.h"
#include "kyv_core/stack/lenient.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_core::stack::deployments {

namespace fs = std::filesystem;
using error::Error;
using record::field;

constexpr std::size_t kKept = 30;

const record::WordList<Status>& word_list(Status) {
  static const record::WordList<Status> w("Status", {{Status::Queued, "queued"},
                                                     {Status::Deploying, "deploying"},
                                                     {Status::Done, "done"},
                                                     {Status::Failed, "failed"},
                                                     {Status::Superseded, "superseded"}});
  return w;
}

bool is_final(Status s) { return s == Status::Done || s == Status::Failed || s == Status::Superseded; }

const record::Table<LogLine>& LogLine::record_table() {
  static const record::Table<LogLine> t(
      "LogLine", {
                     field("at", &LogLine::at).require(),
                     field("level", &LogLine::level).require(),
                     field("service", &LogLine::service).omit_if([](const LogLine& l) { return l.service.empty(); }),
                     field("message", &LogLine::message).require(),
                 });
  return t;
}

}  // namespace kyv_core::stack::deployments

namespace kyv_core::record {

stack::deployments::LogLine Codec<stack::deployments::LogLine>::read(const Node& n, Reader& r) {
  return stack::read_lenient(stack::deployments::LogLine::record_table(), n, r);
}

stack::deployments::Deployment Codec<stack::deployments::Deployment>::read(const Node& n, Reader& r) {
  return stack::read_lenient(stack::deployments::Deployment::record_table(), n, r);
}

}  // namespace kyv_core::record

namespace kyv_core::stack::deployments {

const record::Table<Deployment>& Deployment::record_table() {
  static const record::Table<Deployment> t("Deployment", {
                                                             field("id", &Deployment::id).require(),
                                                             field("stack", &Deployment::stack).require(),
                                                             field("trigger", &Deployment::trigger).require(),
                                                             field("action", &Deployment::action).require(),
                                                             field("actor", &Deployment::actor).require(),
                                                             field("status", &Deployment::status).require(),
                                                             field("rollback_of", &Deployment::rollback_of),
                                                             field("services", &Deployment::services).keep_empty(),
                                                             field("reused_secrets", &Deployment::reused_secrets),
                                                             field("error", &Deployment::error),
                                                             field("created_at", &Deployment::created_at).require(),
                                                             field("started_at", &Deployment::started_at),
                                                             field("finished_at", &Deployment::finished_at),
                                                             field("source", &Deployment::source),
                                                             field("base_dir", &Deployment::base_dir),
                                                             field("env", &Deployment::env),
                                                             field("domains", &Deployment::domains),
                                                             field("events", &Deployment::events).keep_empty(),
                                                             field("events_seq", &Deployment::events_seq),
                                                             field("failed_attempts", &Deployment::failed_attempts),
                                                         });
  return t;
}

nlohmann::ordered_json Deployment::summary() const {
  if (!text::is_utf8(base_dir)) return nullptr;
  auto j = nlohmann::ordered_json::parse(record::to_json(*this));
  for (const char* k : {"source", "base_dir", "env", "domains", "events", "events_seq", "failed_attempts"}) j.erase(k);
  return j;
}

std::string Deployment::log() const {
  std::string out;
  for (const auto& l : events) {
    std::uint64_t s = l.at / 1000 % 86400;
    out += fmt::format("{:02}:{:02}:{:02} ", s / 3600, s / 60 % 60, s % 60);
    if (l.level != "info" && l.level != "log") out += fmt::format("[{}] ", l.level);
    if (!l.service.empty()) out += fmt::format("{}: ", l.service);
    out += l.message;
    out += '\n';
  }
  return out;
}

namespace {

std::string render(const Deployment& d) {
  if (!text::is_utf8(d.base_dir)) {
    throw Error(error::JsonError{"base_dir is not UTF-8 text", std::nullopt, std::nullopt});
  }
  return record::to_json_pretty(d);
}

// The whole file, or nothing when it is not there; never through a link.
std::optional<std::string> read_opt(const fs::path& p) { return os::read_file_if_exists(p, O_NOFOLLOW); }

fs::path record_path(const fs::path& dir, std::uint64_t id) { return dir / "deployments" / fmt::format("{}.json", id); }

}  // namespace

void write_private(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) files::make_dirs(path.parent_path());
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  files::replace(path, tmp, bytes);
}

fs::path StackMeta::stack_dir(const org::OrgId& org, std::string_view stack) const {
  validate_stack_name(stack);
  if (org == org::OrgId::default_org()) return root_ / "stack-meta" / stack;
  return root_ / "orgs" / org.str() / "stack-meta" / stack;
}

bool StackMeta::exists(const org::OrgId& org, std::string_view stack) const {
  try {
    std::error_code ec;
    return fs::is_directory(stack_dir(org, stack), ec);
  } catch (const Error&) {
    return false;
  }
}

void StackMeta::remove(const org::OrgId& org, std::string_view stack) const {
  fs::path dir = stack_dir(org, stack);
  std::lock_guard<std::mutex> l(*lock_);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec && ec.value() != ENOENT) throw Error::io(error::IoError::from_errno(ec.value()));
}

std::vector<Deployment> StackMeta::deployments(const org::OrgId& org, std::string_view stack) const {
  fs::path dir = stack_dir(org, stack) / "deployments";
  std::vector<Deployment> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".json") continue;
    try {
      auto text = read_opt(it->path());
      if (text) out.push_back(record::from_json<Deployment>(*text));
    } catch (const Error&) {
      // a stray file or directory never blocks the stack's deploys
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const Deployment& a, const Deployment& b) { return a.id > b.id; });
  return out;
}

Deployment StackMeta::deployment(const org::OrgId& org, std::string_view stack, std::uint64_t id) const {
  auto text = read_opt(record_path(stack_dir(org, stack), id));
  if (!text) throw Error::not_found(fmt::format("deployment {} of stack {} (the last {} are kept)", id, stack, kKept));
  return record::from_json<Deployment>(*text);
}

void StackMeta::save(const org::OrgId& org, const Deployment& d) const {
  fs::path dir = stack_dir(org, d.stack);
  write_private(record_path(dir, d.id), render(d));
}

Deployment StackMeta::start(const org::OrgId& org, Deployment d) const {
  fs::path dir = stack_dir(org, d.stack);
  std::lock_guard<std::mutex> l(*lock_);
  auto listed = deployments(org, d.stack);
  d.id = listed.empty() ? 1 : listed.front().id + 1;
  d.status = Status::Deploying;
  d.created_at = now_secs();
  d.started_at = d.created_at;
  for (const auto& old : listed) {
    if (old.status != Status::Queued && old.status != Status::Deploying) continue;
    Deployment s = old;
    s.status = Status::Superseded;
    s.finished_at = d.created_at;
    s.error = fmt::format("superseded by deployment {}", d.id);
    save(org, s);
  }
  save(org, d);
  for (std::size_t i = kKept - 1; i < listed.size(); ++i) {
    ::unlink(record_path(dir, listed[i].id).c_str());
  }
  return d;
}

void StackMeta::recover(std::shared_ptr<RolloutSource> source, clock::Duration limit) const {
  // (org, its stack-meta directory): the default org's at the top.
  std::vector<std::pair<org::OrgId, fs::path>> roots{{org::OrgId::default_org(), root_ / "stack-meta"}};
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "orgs", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!org::OrgId::valid(name) || name == "default") continue;
    roots.emplace_back(org::OrgId::parse(name), it->path() / "stack-meta");
  }
  for (const auto& [org, meta] : roots) {
    std::error_code e1;
    for (fs::directory_iterator s(meta, e1); !e1 && s != fs::directory_iterator(); s.increment(e1)) {
      const std::string stack = s->path().filename().string();
      std::vector<Deployment> listed;
      try {
        listed = deployments(org, stack);
      } catch (const Error&) {
        continue;  // no stack name
      }
      for (std::size_t i = 0; i < listed.size(); ++i) {
        Deployment d = listed[i];
        if (d.status != Status::Queued && d.status != Status::Deploying) continue;
        // The newest record of a stack the controller still runs is what
        // the controller went on rolling out: it is followed again, to
        // done or failed by what the controller reaches.
        bool follow = false;
        if (source && i == 0) {
          try {
            follow = source->definition(qualified(org, stack)) != nullptr;
          } catch (const Error&) {
            follow = false;
          }
        }
        if (follow) {
          // The controller's event numbers start again with the daemon.
          d.events_seq = 0;
          const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
          d.events.push_back(LogLine{static_cast<std::uint64_t>(std::max<std::int64_t>(ms, 0)), "warn", "",
                                     "kyv serve restarted during the rollout: following it again"});
          if (d.events.size() > 1000) d.events.erase(d.events.begin());
        } else {
          d.status = Status::Failed;
          d.finished_at = now_secs();
          d.error = "kyv serve stopped before the rollout settled";
        }
        try {
          save(org, d);
        } catch (const Error&) {
          continue;  // an unwritable record stays as it is
        }
        if (follow) watch(source, org, stack, d.id, limit);
      }
    }
  }
}

std::map<std::string, std::vector<spec::DomainSpec>> StackMeta::domains(const org::OrgId& org,
                                                                        std::string_view stack) const {
  auto text = read_opt(stack_dir(org, stack) / "domains.json");
  if (!text) return {};
  return record::from_json<std::map<std::string, std::vector<spec::DomainSpec>>>(*text);
}

void StackMeta::set_domains(const org::OrgId& org, std::string_view stack,
                            const std::map<std::string, std::vector<spec::DomainSpec>>& domains) const {
  std::map<std::string, std::vector<spec::DomainSpec>> kept;
  for (const auto& [service, list] : domains) {
    if (!list.empty()) kept.emplace(service, list);
  }
  write_private(stack_dir(org, stack) / "domains.json", record::to_json_pretty(kept));
}

std::string StackMeta::env(const org::OrgId& org, std::string_view stack) const {
  auto text = read_opt(stack_dir(org, stack) / "env");
  return text ? text::lossy_utf8(*text) : std::string();
}

void StackMeta::set_env(const org::OrgId& org, std::string_view stack, std::string_view text) const {
  write_private(stack_dir(org, stack) / "env", text);
}

}  // namespace kyv_core::stack::deployments
