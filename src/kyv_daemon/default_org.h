// The built-in org `default` made sure of at start-up, the watcher that
// keeps every org's service names resolvable by its bridge's dnsmasq, and a
// warning about default-org stacks left in incus' own "default" project.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "kyv_core/client.h"
#include "kyv_core/clock.h"
#include "kyv_core/stack/store.h"
#include "kyv_daemon/owned_thread.h"

namespace kyv_daemon::daemon::default_org {

// Writes one line to standard error; a failed write is ignored.
using LineFn = std::function<void(const std::string&)>;
void stderr_line(const std::string& line);

// The service-name watcher: a pass over every org at once, then one every
// `period`, each new message printed once; ends when stopped.
class Watcher {
 public:
  static std::unique_ptr<Watcher> start(kyv_core::client::Client client, LineFn line = stderr_line,
                                        std::chrono::milliseconds period = std::chrono::seconds(60));
  ~Watcher();
  // Asks the thread to end and waits up to `limit`; false when it did not.
  bool stop(std::chrono::milliseconds limit);

  // One pass: the messages not printed before, in order (also printed).
  static std::vector<std::string> pass(const kyv_core::client::Client& client, std::set<std::string>& seen,
                                       const LineFn& line);

 private:
  Watcher() = default;
  // Shared with the thread, which may outlive a stop that timed out.
  std::shared_ptr<kyv_core::clock::Cancel> cancel_ = std::make_shared<kyv_core::clock::Cancel>();
  std::unique_ptr<OwnedThread> thread_;
  bool stopped_ = false;
};

// Ensures the org, starts the watcher (none when it cannot start) and warns
// about stray default-org stacks. Never fails.
std::unique_ptr<Watcher> ensure(const kyv_core::client::Client& client, const kyv_core::stack::Store& store,
                                const LineFn& line = stderr_line);

// The warning about default-org stacks with instances in incus' "default"
// project; none when there are none.
std::optional<std::string> stray_warning(const kyv_core::client::Client& client,
                                         const kyv_core::stack::Store& store);

}  // namespace kyv_daemon::daemon::default_org
