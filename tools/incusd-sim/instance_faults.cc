/*
 * Wraps the work of a start or restart so that a matching fault changes its outcome. The wrapped
 * work runs first, then a detached thread may be armed to stop the instance after a delay, and
 * last the operation may be made to fail. Which faults apply is settled when the request is
 * handled, before the work runs.
 */
#include "instance_faults.h"

#include <chrono>
#include <thread>

#include "envelope.h"

namespace incusd_sim {

namespace {

// delay_ms after the start that began at `started_at`: the instance stops as
// a crashed guest does, unless it was stopped or started again meanwhile.
void stop_later(State* st, std::string project, std::string name, std::string started_at, int delay_ms) {
  std::thread([=] {
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::lock_guard lk(st->mu);
    Instance* i = st->find_instance(project, name);
    if (!i || i->status != "Running" || i->started_at != started_at) return;
    instance_stopped(*st, *i, "instance-stopped");
  }).detach();
}

}  // namespace

void wrap_start_faults(Ctx& c, const std::string& action, const std::string& project, const std::string& name,
                       OpSpec& spec) {
  if (action != "start" && action != "restart") return;
  std::optional<Fault> error_running;
  if (action == "start") error_running = c.state.faults.take(c.req, {"start_error_running"});
  std::optional<Fault> self_stop = c.state.faults.take(c.req, {"self_stop"});
  if (!error_running && !self_stop) return;
  spec.work = [inner = std::move(spec.work), error_running, self_stop, project, name](State& st) {
    // An exception from the real work leaves here at once, so neither fault acts on a start that
    // failed by itself.
    Json md = inner ? inner(st) : Json(nullptr);
    Instance* i = st.find_instance(project, name);
    // Armed before the throw below, so one start can both report an error and stop later.
    if (self_stop && i && i->status == "Running") {
      stop_later(&st, project, name, i->started_at, self_stop->delay_ms);
    }
    if (error_running) {
      throw HttpError{400, error_running->message.empty() ? "Failed to start instance: the guest reported an error"
                                                           : error_running->message};
    }
    return md;
  };
}

}  // namespace incusd_sim
