/*
 * Prepares the `default` org when the daemon starts, then keeps a background thread that goes over
 * service names. `ensure` drives it in order: the org, the watcher, then one look for stray
 * stacks; a `kyv_core` Error in any of these does not stop the ones after it. The thread loops
 * over `Watcher::pass` and shares only the cancel flag with its `Watcher`. Output goes through the
 * caller's `LineFn`, which the thread and `ensure` may call at the same time.
 */
#include "kyv_daemon/default_org.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "kyv_core/org/names.h"
#include "kyv_core/stack/def.h"

namespace kyv_daemon::daemon::default_org {

using kyv_core::error::Error;

void stderr_line(const std::string& line) {
  // The newline is joined on first so that the line goes out in one fwrite; stdio locks the stream
  // per call, so lines from two threads do not mix.
  std::string out = line + "\n";
  // Logging never ends a thread: a failed write (a closed stderr) is dropped.
  (void)std::fwrite(out.data(), 1, out.size(), stderr);
  (void)std::fflush(stderr);
}

std::vector<std::string> Watcher::pass(const kyv_core::client::Client& client, std::set<std::string>& seen,
                                       const LineFn& line) {
  std::vector<std::string> messages;
  try {
    kyv_core::org::names::ensure_all_service_names(client,
                                                   [&](const std::string& m) { messages.push_back(m); });
  } catch (const Error&) {
    // A failed pass as a whole waits for the next one.
  }
  std::vector<std::string> fresh;
  // Messages gathered before a pass failed are still handled here. `seen` is not pruned, so a
  // problem that goes away and returns with the same text is not printed again.
  for (auto& m : messages) {
    if (!seen.insert(m).second) continue;
    line(fmt::format("kyv serve: {}", m));
    fresh.push_back(std::move(m));
  }
  return fresh;
}

std::unique_ptr<Watcher> Watcher::start(kyv_core::client::Client client, LineFn line,
                                        std::chrono::milliseconds period) {
  std::unique_ptr<Watcher> w(new Watcher());
  // The lambda captures no pointer to the Watcher, only its own copies and a share of the flag, so
  // it can run on after the Watcher is destroyed.
  w->thread_ = std::make_unique<OwnedThread>("service-names", [cancel = w->cancel_, client = std::move(client),
                                                               line = std::move(line), period] {
    std::set<std::string> seen;
    do {
      pass(client, seen, line);
    } while (!cancel->wait_for(period));
  });
  return w;
}

Watcher::~Watcher() {
  // After an explicit stop, even one that timed out, the destructor does not wait again here.
  if (!stopped_) stop(std::chrono::seconds(10));
}

bool Watcher::stop(std::chrono::milliseconds limit) {
  stopped_ = true;
  cancel_->raise();
  if (!thread_) return true;
  return thread_->join_for(limit);
}

std::optional<std::string> stray_warning(const kyv_core::client::Client& client,
                                         const kyv_core::stack::Store& store) {
  std::set<std::string> names;
  try {
    for (const auto& def : store.load_all([](const std::string&) {})) {
      if (def.org.str() == "default") names.insert(def.name);
    }
  } catch (const Error&) {
    return std::nullopt;
  }
  if (names.empty()) return std::nullopt;
  nlohmann::json listed;
  try {
    listed = client.in_project("default").get("/1.0/instances?recursion=1");
  } catch (const Error&) {
    return std::nullopt;
  }
  std::set<std::string> found;
  if (listed.is_array()) {
    for (const auto& inst : listed) {
      if (!inst.is_object()) continue;
      auto config = inst.find("config");
      if (config == inst.end() || !config->is_object()) continue;
      auto label = config->find("user.kyv.stack");
      if (label == config->end() || !label->is_string()) continue;
      // A set, so a stack `web` with three labelled instances is named once.
      if (names.contains(label->get<std::string>())) found.insert(label->get<std::string>());
    }
  }
  if (found.empty()) return std::nullopt;
  return fmt::format(
      "kyv serve: WARNING: default-org stack(s) {} have instances in incus' default project, which is not an org: "
      "they run afresh in {} (new volumes), and the old instances and volumes there are left for you to move or "
      "delete",
      fmt::join(found, ", "), "kyv-default");
}

std::unique_ptr<Watcher> ensure(const kyv_core::client::Client& client, const kyv_core::stack::Store& store,
                                const LineFn& line) {
  try {
    bool created = kyv_core::org::names::ensure_default(
        client, [&](const std::string& m) { line(fmt::format("kyv serve: default org: {}", m)); });
    if (created) line("kyv serve: created the default org (incus project kyv-default)");
  } catch (const Error& e) {
    line(fmt::format("kyv serve: WARNING: the default org: {}", e.message()));
  }
  std::unique_ptr<Watcher> watcher;
  try {
    // A thread that cannot be created throws std::system_error, which is not an `Error`; the
    // result is then null.
    watcher = Watcher::start(client, line);
  } catch (const std::system_error& e) {
    line(fmt::format("kyv serve: WARNING: cannot watch service names: {}", e.what()));
  }
  if (auto w = stray_warning(client, store)) line(*w);
  return watcher;
}

}  // namespace kyv_daemon::daemon::default_org
