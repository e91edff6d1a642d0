// A cross-process lock per instance name, and one per compose project: an
// advisory lock on a small file (0600, in 0700 directories) under the
// user's runtime directory. Holding the value holds the lock;
// dropping it releases the lock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "kyv_core/clock.h"
#include "kyv_core/fd.h"

namespace kyv_core::lock {

using Duration = std::chrono::nanoseconds;

class NameLock {
 public:
  // Called at most once, with the lock file's path, the first time the lock
  // is found held by someone else.
  using OnWait = std::function<void(const std::filesystem::path&)>;

  // Takes the lock of `name` in the incus project `project`, waiting up to
  // `timeout` (polling every 100 ms) for another holder.
  static NameLock acquire(std::string_view project, std::string_view name, Duration timeout,
                          const OnWait& on_wait, clock::Clock& clock = clock::system());

  // Takes the lock of the compose project `compose_project` in the incus
  // project `project`, held around a whole up, down or plan.
  static NameLock acquire_compose(std::string_view project, std::string_view compose_project, Duration timeout,
                                  const OnWait& on_wait, clock::Clock& clock = clock::system());

  NameLock(NameLock&&) noexcept = default;
  NameLock& operator=(NameLock&&) noexcept = default;

  const std::filesystem::path& path() const { return path_; }

 private:
  NameLock(std::filesystem::path path, fd::UniqueFd file)
      : path_(std::move(path)), file_(std::move(file)) {}
  static NameLock take(std::filesystem::path path, std::string_view what, Duration timeout, const OnWait& on_wait,
                       clock::Clock& clock);

  std::filesystem::path path_;
  fd::UniqueFd file_;
};

}  // namespace kyv_core::lock
