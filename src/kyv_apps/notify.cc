#include "kyv_apps/notify.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "kyv_apps/notify/engine.h"
#include "kyv_core/error.h"
#include "kyv_core/os.h"
#include "kyv_core/text.h"

namespace kyv_apps::notify {

namespace record = kyv_core::record;
namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using kyv_core::error::IoKind;
using kyv_core::net::SendError;
using kyv_core::text::quote;

// ---------------------------------------------------------------- records

const record::Table<Rule>& Rule::table() {
  static const record::Table<Rule> t(
      "Rule", {record::field("events", &Rule::events).keep_empty(), record::field("projects", &Rule::projects),
               record::field("apps", &Rule::apps), record::field("stacks", &Rule::stacks)});
  return t;
}

const record::Table<Channel>& Channel::table() {
  static const record::Table<Channel> t(
      "Channel", {record::field("name", &Channel::name).require(),
                  record::field("provider", &Channel::provider).require(),
                  record::field("enabled", &Channel::enabled),
                  record::field("rules", &Channel::rules).keep_empty(),
                  record::field("created_at", &Channel::created_at),
                  record::field("updated_at", &Channel::updated_at)});
  return t;
}

const record::Table<Settings>& Settings::table() {
  static const record::Table<Settings> t(
      "Settings", record::Unknown::Skip, {record::field("allow_private_targets", &Settings::allow_private_targets)});
  return t;
}

const record::Table<Delivery>& Delivery::table() {
  static const record::Table<Delivery> t(
      "Delivery", record::Unknown::Skip,
      {record::field("id", &Delivery::id).require(), record::field("at", &Delivery::at).require(),
       record::field("kind", &Delivery::kind).require(), record::field("seq", &Delivery::seq).require(),
       record::field("summary", &Delivery::summary).require(), record::field("status", &Delivery::status).require(),
       record::field("attempts", &Delivery::attempts).require(), record::field("http_status", &Delivery::http_status),
       record::field("error", &Delivery::error), record::field("finished_at", &Delivery::finished_at),
       record::field("test", &Delivery::test)});
  return t;
}

std::vector<std::string> all_events() { return {"*"}; }

bool glob_match(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (pi < p.size() && p[pi] == s[si]) {
      ++pi;
      ++si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

bool Rule::matches(std::string_view kind, std::string_view stack, std::string_view service,
                   const std::optional<std::string>& project) const {
  auto any = [](const std::vector<std::string>& v, std::string_view x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  bool kind_ok = std::any_of(events.begin(), events.end(), [&](const std::string& p) { return glob_match(p, kind); });
  if (!kind_ok) return false;
  if (!stacks.empty() && !any(stacks, stack)) return false;
  if (!apps.empty() && !any(apps, service)) return false;
  if (!projects.empty() && (!project || !any(projects, *project))) return false;
  return true;
}

void validate_name(std::string_view name) {
  bool ok = !name.empty() && name.size() <= 40 && name.front() >= 'a' && name.front() <= 'z';
  for (char c : name) ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-');
  if (!ok) {
    throw Error::invalid(
        fmt::format("channel name {}: [a-z0-9-], starting with a letter, at most 40 characters", quote(name)));
  }
}

void Channel::validate() const {
  validate_name(name);
  if (auto why = provider.validate()) throw Error::invalid(*why);
  if (rules.size() > kMaxRules) throw Error::invalid("at most 20 rules per channel");
  for (const auto& r : rules) {
    if (r.events.empty()) throw Error::invalid("a rule needs at least one event pattern");
    for (const auto& p : r.events) {
      bool ok = !p.empty() && p.size() <= 64;
      for (char c : p) {
        ok = ok && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-' || c == '*');
      }
      if (!ok) {
        throw Error::invalid(
            fmt::format("event pattern {}: [a-z0-9._-] and * globs, like deploy.* or *.failed", quote(p)));
      }
    }
  }
}

// ------------------------------------------------------------------ files

namespace {

Error io_error(const fs::path& path, std::string_view what, int err) {
  return Error::io(IoError{IoKind::Other, fmt::format("{} {}: {}", what, path.string(), std::strerror(err)), err});
}

// The file's bytes; nothing when it does not exist.
std::optional<std::string> read_file(const fs::path& path) {
  auto got = kyv_core::os::try_read_file(path);
  if (!got && got.error() == ENOENT) return std::nullopt;
  if (!got) throw io_error(path, "read", got.error());
  return std::move(*got);
}

std::string pretty(const record::Node& n) { return record::json::print(n, true); }

}  // namespace

void write_atomic(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) throw io_error(path.parent_path(), "create", ec.value());
  }
  fs::path tmp = path;
  tmp.replace_extension("tmp");
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw io_error(tmp, "write", errno);
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      throw io_error(tmp, "write", e);
    }
    off += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) throw io_error(tmp, "write", errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) throw io_error(path, "rename to", errno);
}

fs::path Notifier::dir(const fs::path& root, const OrgId& org) { return root / "orgs" / org.str() / "notify"; }

fs::path Notifier::log_path(const fs::path& root, const OrgId& org, const std::string& channel) {
  return dir(root, org) / "deliveries" / (channel + ".json");
}

std::pair<OrgId, std::string> event_org(std::string_view stack) {
  auto slash = stack.find('/');
  if (slash == std::string_view::npos) return {OrgId::default_org(), std::string(stack)};
  auto head = stack.substr(0, slash);
  std::string name(stack.substr(slash + 1));
  if (OrgId::valid(head)) return {OrgId::parse(head), name};
  return {OrgId::default_org(), name};
}

// ------------------------------------------------------------------- open

namespace {

constexpr std::string_view kInterrupted = "interrupted: the daemon stopped during it";

// Deliveries a stopped daemon left waiting will never be sent.
void repair_logs(const fs::path& root) {
  std::error_code ec;
  fs::path orgs = root / "orgs";
  if (!fs::is_directory(orgs, ec)) return;
  for (const auto& org : fs::directory_iterator(orgs, ec)) {
    fs::path logs = org.path() / "notify" / "deliveries";
    std::error_code ec2;
    if (!fs::is_directory(logs, ec2)) continue;
    for (const auto& f : fs::directory_iterator(logs, ec2)) {
      if (f.path().extension() != ".json") continue;
      try {
        auto text = read_file(f.path());
        if (!text) continue;
        auto list = record::from_json<std::vector<Delivery>>(*text);
        bool changed = false;
        std::uint64_t now = wall_ms();
        for (auto& d : list) {
          if (d.status == "queued" || d.status == "retrying") {
            d.status = "failed";
            d.error = std::string(kInterrupted);
            d.finished_at = now;
            changed = true;
          }
        }
        if (changed) write_atomic(f.path(), record::to_json(list));
      } catch (const Error& e) {
        // An unreadable log reads as empty later; one that cannot be
        // written keeps its records.
        std::fprintf(stderr, "kyv serve: notify: cannot repair %s: %s\n", f.path().c_str(), e.message().c_str());
      }
    }
  }
}

}  // namespace

Notifier Notifier::open(fs::path root, std::shared_ptr<kyv_core::secrets::Secrets> secrets, ProjectLookup lookup,
                        Network network, Tuning tuning) {
  auto inner = std::make_shared<Inner>();
  inner->root = std::move(root);
  inner->secrets = std::move(secrets);
  inner->lookup = std::move(lookup);
  inner->network = std::move(network);
  inner->tuning = std::move(tuning);
  inner->clock = inner->network.clock ? inner->network.clock : &kyv_core::clock::system();
  fs::path settings = inner->root / "notify.json";
  if (auto text = read_file(settings)) {
    try {
      inner->settings = record::from_json<Settings>(*text);
    } catch (const Error& e) {
      throw Error::invalid(fmt::format("{}: {}", settings.string(), e.message()));
    }
  }
  repair_logs(inner->root);
  return Notifier(std::move(inner));
}

// ------------------------------------------------------------------ reads

std::vector<Channel> Notifier::list(const OrgId& org) const {
  auto text = read_file(dir(inner_->root, org) / "channels.json");
  if (!text) return {};
  return record::from_json<std::vector<Channel>>(*text);
}

Channel Notifier::get(const OrgId& org, const std::string& name) const {
  for (auto& c : list(org)) {
    if (c.name == name) return c;
  }
  throw Error::not_found(fmt::format("notification channel {}", name));
}

std::expected<std::string, SendError> Notifier::secret_value(const OrgId& org, const std::string& name) const {
  std::string value;
  try {
    value = inner_->secrets->get(org.str(), name).value;
  } catch (const Error& e) {
    if (e.is_not_found()) return std::unexpected(SendError{fmt::format("secret {} is gone", name), false});
    return std::unexpected(SendError{fmt::format("secret {}: {}", name, e.message()), true});
  }
  if (!kyv_core::text::is_utf8(value)) {
    return std::unexpected(SendError{fmt::format("secret {} is not UTF-8 text", name), false});
  }
  return std::string(kyv_core::text::trim(value));
}

Delivery Notifier::delivery(const Message& m, std::string status) const {
  Delivery d;
  d.id = m.id;
  d.at = wall_ms();
  d.kind = m.kind;
  d.seq = m.seq;
  d.summary = provider::first_chars(m.message, 200);
  d.status = std::move(status);
  d.test = m.test;
  return d;
}

std::deque<Delivery>& Inner::log_of(const OrgId& org, const std::string& channel) {
  Key key{org.str(), channel};
  auto it = logs.find(key);
  if (it != logs.end()) return it->second;
  std::deque<Delivery> log;
  try {
    if (auto text = read_file(Notifier::log_path(root, org, channel))) {
      auto list = record::from_json<std::vector<Delivery>>(*text);
      log.assign(list.begin(), list.end());
    }
  } catch (const Error&) {
    log.clear();  // an unreadable log starts afresh
  }
  return logs.emplace(key, std::move(log)).first->second;
}

void Notifier::record(const OrgId& org, const std::string& channel, const Delivery& d) const {
  std::lock_guard lk(inner_->log_mu);
  auto& log = inner_->log_of(org, channel);
  auto same = std::find_if(log.begin(), log.end(), [&](const Delivery& x) { return x.id == d.id; });
  if (same != log.end()) {
    *same = d;
  } else {
    log.push_back(d);
    while (log.size() > kLogSize) log.pop_front();
  }
  std::vector<Delivery> all(log.begin(), log.end());
  try {
    write_atomic(log_path(inner_->root, org, channel), record::to_json(all));
  } catch (const Error& e) {
    std::fprintf(stderr, "kyv serve: notify: cannot save the delivery log of %s/%s: %s\n", org.str().c_str(),
                 channel.c_str(), e.message().c_str());
  }
}

std::vector<Delivery> Notifier::deliveries(const OrgId& org, const std::string& name) const {
  (void)get(org, name);
  std::lock_guard lk(inner_->log_mu);
  auto& log = inner_->log_of(org, name);
  return std::vector<Delivery>(log.rbegin(), log.rend());
}

// ---------------------------------------------------------------- changes

void Notifier::save(const OrgId& org, const std::vector<Channel>& channels) const {
  write_atomic(dir(inner_->root, org) / "channels.json", pretty(record::to_tree(channels)));
}

void Notifier::check_secrets(const OrgId& org, const Channel& c) const {
  for (const auto& name : c.provider.secrets()) {
    try {
      (void)inner_->secrets->holder(org.str(), name);
    } catch (const Error& e) {
      if (e.is_not_found()) {
        throw Error::invalid(fmt::format("no secret {} in org {}: create it first (kyv secret create {})", name,
                                         org.str(), name));
      }
      throw;
    }
  }
  std::optional<std::string> url_secret;
  if (const auto* w = std::get_if<provider::Webhook>(&c.provider.kind)) url_secret = w->url_secret;
  if (const auto* s = std::get_if<provider::Slack>(&c.provider.kind)) url_secret = s->url_secret;
  if (const auto* d = std::get_if<provider::Discord>(&c.provider.kind)) url_secret = d->url_secret;
  if (!url_secret) return;
  auto value = secret_value(org, *url_secret);
  if (!value) throw Error::invalid(value.error().message);
  if (auto t = provider::checked_url(c.provider, *value); !t) {
    throw Error::invalid(fmt::format("secret {}: {}", *url_secret, t.error().message));
  }
}

Channel Notifier::create(const OrgId& org, Channel c) const {
  c.validate();
  check_secrets(org, c);
  std::lock_guard lk(inner_->channel_mu);
  auto all = list(org);
  for (const auto& x : all) {
    if (x.name == c.name) throw Error::invalid(fmt::format("notification channel {} exists", c.name));
  }
  if (all.size() >= kMaxChannels) throw Error::invalid("at most 50 notification channels per org");
  c.created_at = c.updated_at = wall_ms() / 1000;
  all.push_back(c);
  save(org, all);
  return c;
}

Channel Notifier::update(const OrgId& org, const std::string& name, std::optional<Provider> p,
                         std::optional<std::vector<Rule>> rules, std::optional<bool> enabled) const {
  std::lock_guard lk(inner_->channel_mu);
  auto all = list(org);
  auto it = std::find_if(all.begin(), all.end(), [&](const Channel& c) { return c.name == name; });
  if (it == all.end()) throw Error::not_found(fmt::format("notification channel {}", name));
  Channel c = *it;
  if (p) c.provider = std::move(*p);
  if (rules) c.rules = std::move(*rules);
  if (enabled) c.enabled = *enabled;
  c.validate();
  check_secrets(org, c);
  c.updated_at = wall_ms() / 1000;
  *it = c;
  save(org, all);
  return c;
}

void Notifier::remove(const OrgId& org, const std::string& name) const {
  std::lock_guard lk(inner_->channel_mu);
  auto all = list(org);
  auto before = all.size();
  std::erase_if(all, [&](const Channel& c) { return c.name == name; });
  if (all.size() == before) throw Error::not_found(fmt::format("notification channel {}", name));
  save(org, all);
  {
    std::lock_guard lg(inner_->log_mu);
    inner_->logs.erase(Key{org.str(), name});
  }
  std::error_code ec;
  fs::remove(log_path(inner_->root, org, name), ec);
  std::lock_guard tl(inner_->table_mu);
  if (auto q = inner_->queues.find(Key{org.str(), name}); q != inner_->queues.end()) {
    std::lock_guard ql(q->second->mu);
    q->second->jobs.clear();
  }
}

Delivery Notifier::test(const OrgId& org, const std::string& name, const std::string& by) const {
  Channel c = get(org, name);
  std::uint64_t now = wall_ms();
  Message m;
  m.id = fmt::format("{}-{}", now, inner_->counter.fetch_add(1, std::memory_order_acq_rel));
  m.org = org.str();
  m.kind = "test";
  m.level = "info";
  m.stack = "-";
  m.message = fmt::format("A test notification from kyv for channel {}, sent by {}.", name, by);
  m.at = now;
  m.test = true;
  Delivery d = delivery(m, "sent");
  d.attempts = 1;
  Attempt a = send(org, c, m);
  d.http_status = a.http_status;
  if (!a.ok) {
    d.status = "failed";
    d.error = a.error;
  }
  d.finished_at = wall_ms();
  record(org, name, d);
  return d;
}

bool Notifier::settings() const {
  std::lock_guard lk(inner_->settings_mu);
  return inner_->settings.allow_private_targets;
}

void Notifier::set_settings(bool allow) const {
  // The lock covers the write and the flag, so the file and the flag in
  // memory never disagree after two writers race.
  std::lock_guard lk(inner_->settings_mu);
  Settings s;
  s.allow_private_targets = allow;
  write_atomic(inner_->root / "notify.json", pretty(record::to_tree(s)));
  inner_->settings = s;
}

void Notifier::set_details(DetailsFn fn) const {
  auto shared = std::make_shared<const DetailsFn>(std::move(fn));
  std::lock_guard lk(inner_->details_mu);
  inner_->details = std::move(shared);
}

std::size_t Notifier::live_senders() const {
  std::lock_guard lk(inner_->table_mu);
  return inner_->senders.size();
}

std::uint64_t Notifier::senders_started() const {
  std::lock_guard lk(inner_->table_mu);
  return inner_->started;
}

}  // namespace kyv_apps::notify
