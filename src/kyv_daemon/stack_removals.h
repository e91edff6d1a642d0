// Stack removals that outlasted their wait: the stack's settings, project
// attachment and owned secrets stay until the controller has let the stack
// go, then a thread of this table removes them. The pending ones are kept
// in a file beside the stacks, so a daemon stopped meanwhile finishes them
// at its next start.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kyv_core/record.h"
#include "kyv_daemon/owned_thread.h"

namespace kyv_daemon::daemon::stack_removals {

// What is left to do for one removed stack.
struct Pending {
  std::string org;
  std::string stack;                 // the bare name
  std::vector<std::string> secrets;  // the owned store names, in the order they are deleted
  bool operator==(const Pending&) const = default;
  static const kyv_core::record::Table<Pending>& table();
};

class Removals {
 public:
  // Waits up to the limit for the stack to be gone: true once it is.
  using Gone = std::function<bool(const Pending&, std::chrono::milliseconds)>;
  using Finish = std::function<void(const Pending&)>;

  // `file`: where the pending ones are kept; empty keeps them in memory
  // only.
  explicit Removals(std::filesystem::path file = {});
  ~Removals();
  Removals(const Removals&) = delete;
  Removals& operator=(const Removals&) = delete;

  // Keeps it, then on a thread of its own asks `gone` (in short waits, so
  // a stop is noticed) and runs `finish` once it answers true; the record
  // is dropped after. Without a thread the record stays for the next start.
  void start(Pending pending, Gone gone, Finish finish);
  // The ones a stopped daemon left, oldest first.
  std::vector<Pending> left() const;
  // Forgets a finished one.
  void drop(const Pending& pending);
  // The threads told to stop and joined within the bound; false when one
  // is still running. What they had not finished stays for the next start.
  bool shutdown(std::chrono::milliseconds limit);

 private:
  // What the threads share with the table: a thread may outlive it (the
  // daemon's last reference can be one of theirs).
  struct Kept {
    std::filesystem::path file;
    std::mutex mu;
    std::vector<Pending> memory;  // without a file, under mu
    std::vector<Pending> read_locked() const;
    void write_locked(const std::vector<Pending>& all);
    void keep(const Pending& pending);
    std::vector<Pending> left();
    void drop(const Pending& pending);
  };

  std::shared_ptr<Kept> kept_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  kyv_core::threads::OwnedThreads threads_;
};

}  // namespace kyv_daemon::daemon::stack_removals
