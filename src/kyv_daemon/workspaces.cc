/*
 * Turns workspace tokens into principals and keeps the live facts about workspaces: last use,
 * activity, open terminals and ssh connections. The constructors set up a service with or without
 * a state root, and make also fills the digest index from the stored records; mint and index
 * change it, and authenticate answers from it in memory. Activity, terminal and ssh entries share
 * the key form "project/name", so a caller has to pass "kyv-<org>" as the project for sessions to
 * find its terminals. Each map has its own mutex, and authenticate takes used_mu_ while holding
 * index_mu_, so code must not nest those two the other way round.
 */
#include "kyv_daemon/workspaces.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/secrets/inline_value.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"
#include "kyv_daemon/owned_thread.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/secret.h"

namespace kyv_daemon::daemon::workspaces {

using kyv_core::error::Error;
using kyv_core::org::OrgId;
namespace secret = kyv_server::auth::secret;

// The first part is a project for activity and sessions but the bare org for token use:
// "kyv-acme/dev" and "acme/dev" are different keys, and mixing them finds nothing.
std::string key(std::string_view project, std::string_view name) { return fmt::format("{}/{}", project, name); }

namespace {

// Either letter case gives the same value ('c' and 'C' are both 12); -1 marks anything else, which
// unhex tests for.
int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The digest a record's hash stands for, none when it cannot be one.
std::optional<std::string> digest_of(const workspace::Workspace& w) {
  // unhex ignores a last unpaired digit, so an odd-length hash has to be refused here or it would
  // be indexed under a shortened digest.
  if (!w.token || w.token->hash.size() % 2 != 0) return std::nullopt;
  return unhex(w.token->hash);
}

}  // namespace

std::string random_hex(std::size_t n) {
  std::string bytes(n, '\0');
  // The buffer starts as zeros, so a failed read must throw; otherwise the caller would get n zero
  // bytes as its random digits.
  if (!secret::random_bytes(reinterpret_cast<unsigned char*>(bytes.data()), n)) {
    throw kyv_server::auth::into_error(kyv_server::auth::AuthError::internal("the OS random source failed"));
  }
  return kyv_core::text::hex(bytes);
}

std::optional<std::string> unhex(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // Two digits make a byte: "4f" gives 4 * 16 + 15 = 79. The bound i + 1 stops before an unpaired
  // last digit, and empty text gives an empty string rather than none.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    const int hi = nibble(text[i]);
    const int lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

SessionGuard::~SessionGuard() {
  // A moved-from guard has an empty counts_, so one session is counted down once however often its
  // guard is moved.
  if (!counts_) return;
  std::lock_guard lock(counts_->mu);
  auto it = counts_->n.find(key_);
  if (it == counts_->n.end()) return;
  // The last session removes the entry, so the map holds keys with live sessions only, and the
  // unsigned count cannot wrap below zero.
  if (it->second <= 1) {
    counts_->n.erase(it);
  } else {
    --it->second;
  }
}

nlohmann::json Sessions::to_json() const {
  // ssh is null when the count is unknown, which readers must keep apart from a counted 0.
  return {{"terminals", terminals}, {"ssh", ssh ? nlohmann::json(*ssh) : nlohmann::json(nullptr)}, {"total", total}};
}

// Without options there is no recorder and no secrets store: record does nothing, mint throws, and
// has_root_ stays false so user_of never asks the store.
Workspaces::Workspaces() : store_(std::filesystem::path()), start_(kyv_core::stack::now_secs()) {}

Workspaces::Workspaces(Options o)
    : store_(o.root),
      client_(std::move(o.client)),
      secrets_(std::move(o.secrets)),
      recorder_(std::move(o.recorder)),
      mcp_port_(o.mcp_port),
      pool_(std::move(o.pool)),
      home_root_(std::move(o.home_root)),
      has_root_(true),
      start_(kyv_core::stack::now_secs()) {}

// The constructor is private, hence new instead of make_shared. Records without a usable digest
// are skipped and open nothing.
std::shared_ptr<Workspaces> Workspaces::make(Options options) {
  std::shared_ptr<Workspaces> w(new Workspaces(std::move(options)));
  std::lock_guard lock(w->index_mu_);
  for (const auto& org : w->store_.orgs()) {
    std::vector<workspace::Workspace> records;
    try {
      records = w->store_.list(org);
    } catch (const Error&) {
      continue;  // an org whose listing fails opens no workspace
    }
    for (const auto& r : records) {
      if (auto d = digest_of(r)) {
        w->index_.insert_or_assign(*d, TokenRef{org, r.name, r.token_role, key(org.str(), r.name)});
      }
    }
  }
  return w;
}

void Workspaces::index(const OrgId& org, const workspace::Workspace& w) {
  std::lock_guard lock(index_mu_);
  // The map is keyed by digest, so a new token would not overwrite the old one; the workspace's
  // earlier entries are erased first. A record whose token is gone therefore ends with no entry.
  std::erase_if(index_, [&](const auto& e) { return e.second.org == org && e.second.name == w.name; });
  if (auto d = digest_of(w)) index_.insert_or_assign(*d, TokenRef{org, w.name, w.token_role, key(org.str(), w.name)});
}

// Call it after the org's records are deleted. The inner block releases index_mu_ before
// ensure_bridge runs.
void Workspaces::forget_org(const OrgId& org) {
  {
    std::lock_guard lock(index_mu_);
    std::erase_if(index_, [&](const auto& e) { return e.second.org == org; });
  }
  // With its records gone the org has no workspace: the bridge stops.
  ensure_bridge(org);
}

// The steps that can fail come first: if sealing or writing throws, the record and the index still
// hold the old token. The caller must then store w, because the next start rebuilds the index from
// the records.
void Workspaces::mint(const OrgId& org, workspace::Workspace& w) {
  if (!secrets_) throw Error::invalid("workspace tokens need the secrets store");
  secret::Token t = [] {
    try {
      return secret::new_token(secret::TokenKind::Workspace);
    } catch (kyv_server::auth::AuthError& e) {
      throw kyv_server::auth::into_error(std::move(e));
    }
  }();
  const auto keyring = secrets_->keyring();
  const std::string sealed = kyv_core::secrets::inline_value::encrypt(t.text, keyring->recipients);
  kyv_apps::app::write_atomic(store_.token_path(org, w.name), sealed);
  workspace::TokenMeta meta;
  meta.id = random_hex(4);
  // The record keeps the digest as hexadecimal text, which digest_of turns back into the raw bytes
  // the index uses; the token's text goes only into the sealed file.
  meta.hash = kyv_core::text::hex(secret::digest_view(t.digest));
  meta.created_at = kyv_core::stack::now_secs();
  w.token = std::move(meta);
  index(org, w);
}

std::optional<kyv_server::auth::Principal> Workspaces::authenticate(std::string_view token) {
  // Text without a workspace token's shape is turned away before any hashing or locking.
  if (!secret::has_shape(secret::TokenKind::Workspace, token)) return std::nullopt;
  const secret::Digest d = secret::hash_token(token);
  const std::string_view digest = secret::digest_view(d);
  std::lock_guard lock(index_mu_);
  auto it = index_.find(digest);
  if (it == index_.end() || !secret::equal_ct(it->first, digest)) return std::nullopt;
  {
    const std::uint64_t now = kyv_core::stack::now_secs();
    // Taken inside index_mu_ because it still points into index_. Looking up before emplacing
    // spares a copy of the key on repeat requests.
    std::lock_guard used(used_mu_);
    if (auto u = used_.find(it->second.used_key); u != used_.end()) {
      u->second = now;
    } else {
      used_.emplace(it->second.used_key, now);
    }
  }
  return kyv_server::auth::Principal::workspace(it->second.org, it->second.name, it->second.role);
}

std::optional<std::string> Workspaces::read_token(const OrgId& org, std::string_view name) const {
  std::ifstream in(store_.token_path(org, name), std::ios::binary);
  if (!in) {
    // errno is read straight after the failed open, before another call can change it. A missing
    // file means no token; other failures throw.
    if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
    throw Error::io(kyv_core::error::IoError::from_errno(errno));
  }
  std::stringstream text;
  text << in.rdbuf();
  if (!secrets_) throw Error::invalid("workspace tokens need the secrets store");
  return kyv_core::secrets::inline_value::decrypt(text.str(), secrets_->keyring()->identities);
}

std::optional<std::uint64_t> Workspaces::last_used(const OrgId& org, std::string_view name) const {
  std::lock_guard lock(used_mu_);
  if (auto it = used_.find(key(org.str(), name)); it != used_.end()) return it->second;
  return std::nullopt;
}

void Workspaces::mark_active(std::string_view project, std::string_view name) {
  const std::uint64_t now = kyv_core::stack::now_secs();
  std::lock_guard lock(mu_);
  activity_.insert_or_assign(key(project, name), now);
}

std::uint64_t Workspaces::last_active(std::string_view project, std::string_view name) const {
  // start_ is the floor: with a start at 1000 and nothing seen since, the answer is 1000, so a
  // restart does not make a workspace look idle for ages.
  return std::max(last_seen(project, name).value_or(0), start_);
}

std::optional<std::uint64_t> Workspaces::last_seen(std::string_view project, std::string_view name) const {
  const std::string k = key(project, name);
  std::lock_guard lock(mu_);
  if (auto it = activity_.find(k); it != activity_.end()) return it->second;
  return std::nullopt;
}

// The guard shares ownership of the counts, so it may outlive the service. Opening a session also
// marks the workspace active, but closing it does not.
SessionGuard Workspaces::session(std::string_view project, std::string_view name) {
  std::string k = key(project, name);
  {
    std::lock_guard lock(counts_->mu);
    ++counts_->n[k];
  }
  mark_active(project, name);
  return SessionGuard(std::move(k), counts_);
}

std::uint64_t Workspaces::terminals(std::string_view project, std::string_view name) const {
  const std::string k = key(project, name);
  std::lock_guard lock(counts_->mu);
  if (auto it = counts_->n.find(k); it != counts_->n.end()) return it->second;
  return 0;
}

Sessions Workspaces::sessions(const OrgId& org, const workspace::Workspace& w, bool running) {
  const std::string project = "kyv-" + org.str();
  Sessions out;
  out.terminals = terminals(project, w.name);
  const std::string k = key(project, w.name);
  const auto now = std::chrono::steady_clock::now();
  bool cached = false;
  {
    std::lock_guard lock(ssh_mu_);
    // A count 29 seconds old is reused, one of 30 is taken again. An entry another thread stamped
    // after now was read is fresh too.
    if (auto it = ssh_.find(k); it != ssh_.end() && (now - it->second.first < std::chrono::seconds(30) || now < it->second.first)) {
      cached = true;
      if (running) out.ssh = it->second.second;
    }
  }
  // The command runs without ssh_mu_, so a slow workspace does not block the others for up to its
  // 10 second timeout. Two callers may count at once; the later store wins.
  if (!cached && running) {
    try {
      auto box = kyv_core::sandbox::Sandbox::get(kyv_core::org::client(client_, org), w.name);
      kyv_core::exec::ExecOptions opts;
      opts.timeout = std::chrono::seconds(10);
      // -H drops the heading, so each line wc counts is one established connection to local port
      // 22. Exit code 3 says ss is not installed, which leaves ssh unknown instead of 0.
      auto res = box.exec_with(
          std::vector<std::string>{"sh", "-c",
                                   "command -v ss >/dev/null 2>&1 || exit 3; ss -Htn state established '( sport = :22 )' | wc -l"},
          opts);
      if (res.exit_code == 0) {
        const std::string text(kyv_core::text::trim(kyv_core::text::lossy_utf8(res.stdout)));
        if (auto n = workspace::read_secs(text); n && !text.empty() && text.front() != '+') out.ssh = *n;
      }
    } catch (const Error&) {
      // A failed count leaves ssh unknown.
    }
    std::lock_guard lock(ssh_mu_);
    // Failures are cached as well, so a broken workspace is not asked again on every call. The
    // time is taken after the command, so its run does not eat into the 30 seconds.
    ssh_.insert_or_assign(k, std::pair{std::chrono::steady_clock::now(), out.ssh});
  }
  // An unknown ssh count adds nothing: 2 terminals and no ssh answer give a total of 2.
  out.total = out.terminals + out.ssh.value_or(0);
  return out;
}

void Workspaces::record(const OrgId& org, std::string_view kind, std::string_view object, std::string_view actor,
                        std::string_view message, nlohmann::json details) const {
  if (!recorder_) return;
  kyv_server::history::NewRecord r;
  r.source = "controller";
  r.org = org.str();
  r.project = "kyv-" + org.str();
  r.kind = std::string(kind);
  // The kind's prefix picks the object type: "sandbox." kinds are about an instance, others about
  // a workspace.
  r.object_type = kind.starts_with("sandbox.") ? "instance" : "workspace";
  r.object = std::string(object);
  r.objects = {std::string(object)};
  r.actor = std::string(actor);
  r.level = "info";
  r.message = std::string(message);
  r.details = std::move(details);
  recorder_->record(std::move(r));
}

std::optional<std::string> Workspaces::user_of(const OrgId& org, std::string_view workspace) const {
  if (!has_root_) return std::nullopt;
  try {
    if (auto w = store_.get(org, workspace)) return w->user;
  } catch (const Error&) {
    // An unreadable record names no user.
  }
  return std::nullopt;
}

bool project_has_disk_limit(const kyv_core::client::Client& client, const OrgId& org) {
  try {
    kyv_core::client::Client host = client;
    // Works on a copy: the project is cleared so the request is not scoped to one, and the
    // caller's client keeps its own.
    host.project.reset();
    auto project = host.get(fmt::format("/1.0/projects/kyv-{}", org.str()));
    if (!project.is_object() || !project.contains("config") || !project["config"].is_object()) return false;
    // Only the key's presence counts, so a limit of any value gives true.
    return project["config"].contains("limits.disk");
  } catch (const Error&) {
    return false;  // an unreadable project sets no limit we could honour
  }
}

}  // namespace kyv_daemon::daemon::workspaces
