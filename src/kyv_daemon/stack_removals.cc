#include "kyv_daemon/stack_removals.h"

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_core/error.h"

namespace kyv_daemon::daemon::stack_removals {

using kyv_core::error::Error;
namespace rec = kyv_core::record;

namespace {

// How long each wait for the stack lasts: a stop is noticed within it.
constexpr std::chrono::milliseconds kSlice{250};

// Set on the removals' own threads: the daemon's last reference can be
// one of theirs, and its table then never waits for the thread it runs on.
thread_local bool on_removal_thread = false;

}  // namespace

const rec::Table<Pending>& Pending::table() {
  static const rec::Table<Pending> t("Pending", {rec::field("org", &Pending::org).require(),
                                                 rec::field("stack", &Pending::stack).require(),
                                                 rec::field("secrets", &Pending::secrets).keep_empty()});
  return t;
}

Removals::Removals(std::filesystem::path file) : kept_(std::make_shared<Kept>()) { kept_->file = std::move(file); }

Removals::~Removals() { shutdown(std::chrono::seconds(1)); }

std::vector<Pending> Removals::Kept::read_locked() const {
  if (file.empty()) return memory;
  int err = 0;
  auto text = kyv_apps::app::read_file(file, &err);
  if (!text) {
    if (err == ENOENT) return {};
    throw Error::io(kyv_core::error::IoError::from_errno(err));
  }
  return rec::from_json<std::vector<Pending>>(*text);
}

void Removals::Kept::write_locked(const std::vector<Pending>& all) {
  if (file.empty()) {
    memory = all;
    return;
  }
  if (all.empty()) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    return;
  }
  kyv_apps::app::write_atomic(file, rec::to_json_pretty(all));
}

void Removals::Kept::keep(const Pending& pending) {
  std::lock_guard lock(mu);
  std::vector<Pending> all;
  try {
    all = read_locked();
  } catch (const Error&) {
    // an unreadable list is replaced: this removal is the one to keep
  }
  std::erase_if(all, [&](const Pending& p) { return p.org == pending.org && p.stack == pending.stack; });
  all.push_back(pending);
  write_locked(all);
}

std::vector<Pending> Removals::Kept::left() {
  std::lock_guard lock(mu);
  try {
    return read_locked();
  } catch (const Error&) {
    return {};
  }
}

void Removals::Kept::drop(const Pending& pending) {
  std::lock_guard lock(mu);
  try {
    auto all = read_locked();
    std::erase_if(all, [&](const Pending& p) { return p == pending; });
    write_locked(all);
  } catch (const Error&) {
    // the next start finds it done again: finishing twice removes nothing more
  }
}

std::vector<Pending> Removals::left() const { return kept_->left(); }

void Removals::drop(const Pending& pending) { kept_->drop(pending); }

void Removals::start(Pending pending, Gone gone, Finish finish) {
  try {
    kept_->keep(pending);
  } catch (const Error&) {
    // kept in this run only
  }
  auto body = [kept = kept_, stop = stop_, pending, gone = std::move(gone), finish = std::move(finish)] {
    on_removal_thread = true;
    for (;;) {
      if (stop->load()) return;
      if (gone(pending, kSlice)) break;
    }
    finish(pending);
    kept->drop(pending);
  };
  try {
    threads_.start(fmt::format("kyv-remove-{}", pending.stack), std::move(body));
  } catch (const std::system_error&) {
    // left for the next start, which finishes it
  }
}

bool Removals::shutdown(std::chrono::milliseconds limit) {
  stop_->store(true);
  if (on_removal_thread) limit = std::chrono::milliseconds(0);
  // A removal still running holds only what it shares with the service.
  return threads_.join_or_report(limit);
}

}  // namespace kyv_daemon::daemon::stack_removals
