// Helpers of the audit log's tests: a log on a fake clock, the sqlite3
// command line as a second process holding the write lock, and children
// that append to the same file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kyv_core/sqlite.h"
#include "kyv_server/audit.h"
#include "support/paths.h"

namespace kyv_audit_test {

using kyv_server::audit::AuditLog;

constexpr std::int64_t kDay = 86'400'000;
// 2026-01-01T00:00:00Z.
constexpr std::int64_t kNow = 1'767'225'600'000;

// A log whose clock reads `*now`.
inline std::shared_ptr<AuditLog> open_log(const std::filesystem::path& path,
                                          std::shared_ptr<std::atomic<std::int64_t>> now,
                                          AuditLog::Options o = {}) {
  o.clock = [now] { return now->load(); };
  return AuditLog::open(path, std::move(o));
}

inline kyv_server::audit::NewEntry entry(std::string action, std::optional<std::string> org = "acme",
                                         std::optional<std::string> target = std::nullopt,
                                         nlohmann::json details = nlohmann::json::object()) {
  kyv_server::audit::NewEntry e;
  e.actor = kyv_server::audit::Actor::anonymous("alice@example.com");
  e.origin.surface = "rest";
  e.org = std::move(org);
  e.action = std::move(action);
  e.target = std::move(target);
  e.details = std::move(details);
  return e;
}

inline kyv_server::history::NewRecord record(std::string kind, std::optional<std::string> org = "acme",
                                             std::optional<std::string> object = std::nullopt,
                                             std::int64_t time = 0, std::string source = "incus") {
  kyv_server::history::NewRecord r;
  r.source = std::move(source);
  r.kind = std::move(kind);
  r.org = std::move(org);
  r.object = std::move(object);
  r.object_type = "instance";
  r.time = time;
  return r;
}

// Runs a sqlite3 statement on the file; its stdout and stderr together.
inline kyv_test::CommandResult cli(const std::filesystem::path& db, const std::string& sql) {
  return kyv_test::run_command("sqlite3 -batch " + db.string() + " \"" + sql + "\" 2>&1");
}

// The sqlite3 command line holding BEGIN IMMEDIATE on the file until
// released.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& db) : db_(db) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::execlp("sqlite3", "sqlite3", "-batch", db.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[0]);
    in_ = fds[1];
    send(".timeout 5000\nBEGIN IMMEDIATE;\nSELECT 1;\n");
    // Ready when another writer can no longer take the lock.
    for (;;) {
      kyv_core::sqlite::OpenOptions o;
      o.wal = false;
      o.create = false;
      o.busy_timeout = std::chrono::milliseconds(0);
      auto probe = kyv_core::sqlite::Db::open(db_, "probe", o);
      try {
        probe.exec("BEGIN IMMEDIATE");
        probe.exec("ROLLBACK");
      } catch (const kyv_core::error::Error&) {
        break;
      }
      std::this_thread::yield();
    }
  }
  ~LockHolder() { release(); }
  void release() {
    if (pid_ <= 0) return;
    send("COMMIT;\n.quit\n");
    ::close(in_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  void send(const std::string& s) { (void)!::write(in_, s.data(), s.size()); }
  std::filesystem::path db_;
  pid_t pid_ = -1;
  int in_ = -1;
};

// A child process running `f`; exits 0 when it returned, 1 when it threw.
inline pid_t spawn(const std::function<void()>& f) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    try {
      f();
    } catch (...) {
      code = 1;
    }
    ::_exit(code);
  }
  return pid;
}

inline int wait_for(pid_t pid) {
  int st = 0;
  ::waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace kyv_audit_test
