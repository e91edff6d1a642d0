/*
 * Brings one sandbox on incusd to its wanted state. `ensure` takes the name lock, plans through
 * `plan_against`, passes the plan to `apply`, and may then wait for readiness and run the egress
 * step. `apply` walks the actions in order, collecting configuration and device changes in a
 * pending list that `flush_updates` writes together before the next unbatched action reaches
 * `execute`. A creation puts a random token in the instance's configuration, by which
 * `cleanup_half_created` later recognises its own leftovers. The egress steps are shared by the
 * whole process behind a mutex, and a wanted state with an egress record is refused until they are
 * set.
 */
#include "kyv_core/sandbox/converge.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/lock.h"
#include "kyv_core/org/disk.h"
#include "kyv_core/owner.h"
#include "kyv_core/plan/actual.h"
#include "kyv_core/plan/diff.h"
#include "kyv_core/sandbox/images.h"
#include "kyv_core/sandbox/ops.h"
#include "kyv_core/sandbox/ports.h"
#include "kyv_core/sandbox/readiness.h"
#include "kyv_core/text.h"
#include "kyv_core/volume.h"

namespace kyv_core::sandbox {

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Guards the static inside `egress_steps`. That function takes no lock itself, so its callers must
// hold this one.
std::mutex egress_mu;
EgressSteps& egress_steps() {
  static EgressSteps steps;
  return steps;
}

// Hands out a copy, so the steps run after the mutex is released: a slow step blocks nobody, and
// one that calls `set_egress_steps` does not deadlock.
EgressSteps current_egress() {
  std::lock_guard lk(egress_mu);
  return egress_steps();
}

error::Error no_egress(std::string_view name) {
  return error::Error::invalid(fmt::format("{}: egress policy is not available in this program", name));
}

void say(const Progress& progress, const std::string& line) {
  if (progress) progress(line);
}

std::string type_word(spec::InstanceType t) {
  return t == spec::InstanceType::VirtualMachine ? "virtual-machine" : "container";
}

Json props_json(const plan::Props& props) {
  Json out = Json::object();
  for (const auto& [k, v] : props) out[k] = v;
  return out;
}

// A timed-out step is tried exactly once more; the second result decides.
template <class F>
auto once_more_after_timeout(const Progress& progress, F&& f) {
  try {
    return f();
  } catch (const error::Error& e) {
    // Errors other than a timeout leave at once; trying again is reserved for steps whose outcome
    // is unknown.
    if (!is_timeout_kind(e)) throw;
    say(progress, fmt::format("{}; retrying once", e.message()));
  }
  // Stands outside the try block, so a second timeout reaches the caller like any other error.
  return f();
}

// The fingerprint of a local image's alias (as the run read it, when it
// shares its reads); the missing-image error when this host lacks it.
std::string local_fingerprint(const client::Client& client, const plan::Desired& desired,
                              ImageFingerprints* images = nullptr) {
  auto fp = images ? images->of(client, desired.image.alias) : local_image(client, desired.image.alias);
  if (!fp) throw images::missing_on(client, desired.image.alias);
  return *fp;
}

// Layers the configuration: the wanted keys first, then `create_config`, which wins over them on a
// shared key, then the token.
Json create_body(const client::Client& client, const plan::Desired& desired,
                 const std::optional<std::string>& fingerprint, const std::string& token) {
  Json config = props_json(desired.config);
  // The marks travel with the creation itself, so that no failure or kill
  // between creation and a later update leaves an instance nobody owns.
  for (const auto& [k, v] : desired.create_config) config[k] = v;
  // Written last, so that no key from the wanted state can replace the token that cleanup compares
  // against.
  config[std::string(kCreateTokenKey)] = token;
  Json devices = Json::object();
  for (const auto& [name, dev] : desired.devices) {
    // A device whose port is searched for is left out of the creation; an AddPort action brings it
    // in through `add_port_searching`, which settles the listen address.
    if (!dev.search) devices[name] = props_json(dev.props);
  }
  Json body{{"config", std::move(config)},
            {"devices", std::move(devices)},
            {"name", desired.name},
            {"profiles", desired.profiles},
            {"source", desired.image.to_api(fingerprint)},
            {"type", type_word(desired.instance_type)}};
  return org::disk::sized_root(client, std::move(body));
}

// One creation of the instance: up to two attempts after timeouts, each
// with its own token; only an instance carrying that token is cleaned up.
// The client's create timeout bounds the whole step: both attempts, every
// request and wait of theirs, and the grace given to a late creation.
void create_step(const client::Client& client, const plan::Desired& desired, ApplyReport& report,
                 const Progress& progress, clock::Clock& clk) {
  const std::string& name = desired.name;
  say(progress, fmt::format("{}: creating from {}", name, desired.image.spec));
  std::optional<std::string> fingerprint;
  // Read once, before the loop, so that both attempts build from the same image and a missing
  // alias fails before any creation request is sent.
  if (!desired.image.server) fingerprint = local_fingerprint(client, desired);
  const std::string step = fmt::format("create instance {}", name);
  const auto deadline = clk.now() + client.create_timeout;
  auto left = [&] {
    // Clamped at zero, so that a passed deadline reads as "no time left" and not as a negative
    // duration.
    return std::max<client::Duration>(client::Duration::zero(),
                                      std::chrono::duration_cast<client::Duration>(deadline - clk.now()));
  };
  // A client whose every request ends by the deadline.
  auto bounded = [&] {
    client::Client c = client;
    // With a request timeout of 30 s and 4 s left, the copy gets 4 s. Once the deadline has
    // passed, the floor of 1 ms keeps the timeout above zero.
    c.request_timeout = std::max<client::Duration>(std::min(client.request_timeout, left()), 1ms);
    return c;
  };
  for (int attempt = 1;; ++attempt) {
    // New for each attempt: an instance left by the first attempt does not carry the second one's
    // token and is not taken for its work.
    const std::string token = creation_token();
    const Json body = create_body(client, desired, fingerprint, token);
    // The grace for a late creation comes out of the same budget: the
    // operation is waited for until the grace is all that is left.
    const client::Duration grace = std::min(client.create_grace, left() / 2);
    try {
      // With 600 s left and a grace of 30 s, the operation is waited for about 570 s. With 40 s
      // left the grace is halved to 20 s, which leaves 20 s for this wait.
      bounded().mutate("POST", "/1.0/instances", &body, step, left() - grace);
      report.created = true;
      return;
    } catch (const error::Error& e) {
      if (!is_timeout_kind(e)) {
        // A conflict is passed on without a search for leftovers. After other failures an instance
        // may exist in part, so cleanup looks for one with this attempt's token.
        if (!e.is_conflict()) {
          try {
            cleanup_half_created(client, name, token, progress, clk);
          } catch (const error::Error&) {
            // The creation's own error is the one to report.
          }
        }
        // The inner handler has ended by now, so this rethrows the creation's error and not the
        // one from cleanup.
        throw;
      }
      say(progress, e.message());
      const auto* late = e.get<error::OperationTimeout>();
      // An OperationTimeout names the operation, so it can still be waited for. Other timeouts
      // give nothing to wait on and go straight to cleanup.
      if (late && left() > client::Duration::zero()) {
        try {
          bounded().wait_operation(late->operation, step, std::min(client.create_grace, left()), clk);
          say(progress, fmt::format("{}: finished late; keeping it", step));
          report.created = true;
          return;
        } catch (const error::Error&) {
          // Not finished within the grace: clean up below.
        }
      }
      try {
        cleanup_half_created(client, name, token, progress, clk);
      } catch (const error::Error& cleanup) {
        say(progress, fmt::format("{}: cleanup failed: {}", name, cleanup.message()));
        // The name belongs to an instance with another token or none, so a second attempt is
        // pointless. The creation's timeout is thrown by name, because a bare `throw` here would
        // send the cleanup error instead.
        if (cleanup.kind() == error::Kind::AlreadyExists) throw e;
      }
      // Other cleanup failures were only reported and do not prevent the second attempt; a spent
      // budget does, even after the first.
      if (attempt == 2 || left() == client::Duration::zero()) throw;
      say(progress, fmt::format("{}: retrying once", step));
    }
  }
}

// The request is completed, mode included, before `owner::apply` is called, so a mode that does
// not parse throws without that call being made.
void fix_owner(const client::Client& client, const plan::Desired& desired, const plan::Action& action,
               const plan::FixOwner& fix, const Progress& progress, clock::Clock& clk) {
  // A virtual machine's files are reachable only once its agent runs.
  if (desired.instance_type == spec::InstanceType::VirtualMachine) {
    wait_ready(client, desired.name, {spec::ReadyCheck{spec::ReadyCheck::Kind::Agent, {}, {}}}, desired.ready_timeout,
               desired.exec, clk);
  }
  owner::Fixup request;
  request.path = fix.path;
  request.owner = fix.owner;
  request.fresh_only = fix.fresh_only;
  if (fix.mode) {
    auto mode = owner::parse_mode(*fix.mode);
    if (!mode) throw error::Error::invalid(mode.error());
    request.mode = *mode;
  }
  if (!owner::apply(client, desired.name, request)) {
    say(progress, fmt::format("{}: {} came seeded from the image; owner left as is", desired.name, fix.path));
  } else {
    say(progress, fmt::format("{}: {}", desired.name, action.display()));
  }
}

// One action that is not batched.
void execute(const client::Client& client, const plan::Desired& desired, const plan::Action& action,
             ApplyReport& report, const Progress& progress, clock::Clock& clk) {
  const std::string& name = desired.name;
  if (const auto* v = action.get_if<plan::CreateVolume>()) {
    say(progress, fmt::format("{}: creating volume {} on {}", name, v->volume, v->pool));
    once_more_after_timeout(progress, [&] { return volume::ensure(client, v->pool, v->volume, v->config); });
  } else if (action.get_if<plan::CreateInstance>()) {
    create_step(client, desired, report, progress, clk);
  } else if (action.get_if<plan::StartInstance>()) {
    // The hook runs between creation and first start, and only when this same run created the
    // instance. It relies on `create_step` having set `report.created`, so the plan must list the
    // creation before the start.
    if (report.created && desired.hook && *desired.hook) (*desired.hook)(client, name);
    say(progress, fmt::format("{}: starting", name));
    once_more_after_timeout(progress, [&] {
      start_instance(client, name);
      return 0;
    });
  } else if (const auto* p = action.get_if<plan::AddPort>()) {
    std::string listen = add_port_searching(client, name, p->device, p->props, p->search);
    say(progress, fmt::format("{}: port {} listening on {}", name, p->device, listen));
    // Kept in the report because the address found by the search may not be known from the wanted
    // state.
    report.ports[p->device] = listen;
  } else if (const auto* f = action.get_if<plan::FixOwner>()) {
    fix_owner(client, desired, action, *f, progress, clk);
  } else if (const auto* n = action.get_if<plan::Note>()) {
    // A note changes nothing on incusd. The batched kinds match no branch here; `apply` routes
    // them to `flush_updates`.
    say(progress, fmt::format("{}: note: {}", name, n->message));
  }
}

// What planning reads besides the instance, each at most once, so that a
// plan made again from a fresh read of the instance costs only that read.
class PlanReads {
 public:
  // Keeps references to the client and the wanted state and a plain pointer to `images`, which may
  // be null; all of them must outlive this object.
  PlanReads(const client::Client& client, const plan::Desired& desired, ImageFingerprints* images = nullptr)
      : client_(client), desired_(desired), images_(images) {}

  const std::string& fingerprint() {
    if (!fingerprint_) fingerprint_ = local_fingerprint(client_, desired_, images_);
    return *fingerprint_;
  }

  const std::vector<plan::VolumeKey>& missing_volumes() {
    if (!missing_) {
      missing_.emplace();
      for (const auto& v : desired_.volumes) {
        std::optional<Json> got = client_.get_opt(volume::vol_path(v.pool, v.name));
        // No answer and a JSON null both count as a missing volume.
        if (!got || got->is_null()) missing_->emplace_back(v.pool, v.name);
      }
    }
    return *missing_;
  }

  const plan::Desired& desired() const { return desired_; }

 private:
  const client::Client& client_;
  const plan::Desired& desired_;
  ImageFingerprints* images_;
  std::optional<std::string> fingerprint_;
  // Unset means not read yet, while an empty list means read and nothing missing; without the
  // difference, a complete set of volumes would be read again for each plan.
  std::optional<std::vector<plan::VolumeKey>> missing_;
};

plan::SandboxPlan plan_against(PlanReads& reads, const std::optional<plan::Actual>& actual, bool prune_devices) {
  const plan::Desired& desired = reads.desired();
  const bool local = !desired.image.server;
  // Called for its throw: when the instance still has to be created from a local image, a missing
  // alias ends planning before the volumes are read.
  if (!actual && local) reads.fingerprint();
  plan::SandboxPlan plan = plan::diff(desired, actual, reads.missing_volumes(), prune_devices);
  if (actual && local) {
    const std::string& current = reads.fingerprint();
    auto base = actual->config.find("volatile.base_image");
    // Compares the full fingerprints; the 12-character cut is for the message alone. A moved alias
    // yields a note and no rebuild, and an instance without the key gets no note.
    if (base != actual->config.end() && base->second != current) {
      plan.actions.push_back(plan::Note{fmt::format(
          "image {} is now {} but this instance was built from {}; recreate to pick it up", desired.image.alias,
          current.substr(0, 12), base->second.substr(0, 12))});
    }
  }
  return plan;
}

// Anything but a JSON object, null included, stands for "no instance".
std::optional<plan::Actual> actual_of(const Json& listed) {
  if (!listed.is_object()) return std::nullopt;
  return plan::Actual::from_api(listed);
}

// True for an empty list as well, so a plan without actions counts as asking for nothing.
bool only_notes(const std::vector<plan::Action>& actions) {
  return std::all_of(actions.begin(), actions.end(), [](const plan::Action& a) { return a.get_if<plan::Note>(); });
}

// Must agree with the branches in `flush_updates`: a kind accepted here but not handled there
// would be reported as applied without changing anything.
bool is_batched(const plan::Action& a) {
  return a.get_if<plan::SetConfig>() || a.get_if<plan::AddDevice>() || a.get_if<plan::ReplaceDevice>() ||
         a.get_if<plan::RemoveDevice>();
}

}  // namespace

// The ordered type keeps the keys in the sequence written here. `applied` and `ports` are set up
// as an empty array and object first, so that they come out as [] and {} and not as null when
// there is nothing to list.
nlohmann::ordered_json ApplyReport::to_json() const {
  nlohmann::ordered_json out;
  out["name"] = name;
  out["created"] = created;
  out["applied"] = nlohmann::ordered_json::array();
  for (const auto& a : applied) out["applied"].push_back(a.to_json());
  out["ports"] = nlohmann::ordered_json::object();
  for (const auto& [k, v] : ports) out["ports"][k] = v;
  out["restart_needed"] = restart_needed;
  return out;
}

void set_egress_steps(EgressSteps steps) {
  std::lock_guard lk(egress_mu);
  egress_steps() = std::move(steps);
}

void run_after_ready(const client::Client& client, const plan::Desired& desired) {
  if (!desired.egress) return;
  EgressSteps steps = current_egress();
  // Thrown when the record exists but the step was not set, so the sandbox is not passed off as
  // finished without it.
  if (!steps.after_ready) throw no_egress(desired.name);
  steps.after_ready(client, *desired.egress);
}

void run_teardown(const client::Client& client, std::string_view name) {
  EgressSteps steps = current_egress();
  // Unlike the other two steps, a teardown that is not set is no error.
  if (!steps.teardown) return;
  try {
    steps.teardown(client, name);
  } catch (const error::Error&) {
    // Leftovers of a removed sandbox's egress do not undo the removal.
  }
}

lock::NameLock take_lock(const client::Client& client, std::string_view name) {
  return lock::NameLock::acquire(client.project_or_default(), name, std::chrono::seconds(900),
                                 lock::NameLock::OnWait());
}

std::string creation_token() {
  unsigned char bytes[12];
  fd::UniqueFd f(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!f) throw error::Error::last_os_error();
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so the loop goes on until all 12 are filled; an
  // interrupted read is simply repeated.
  while (got < sizeof bytes) {
    ssize_t n = ::read(f.get(), bytes + got, sizeof bytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw error::Error::last_os_error();
    if (n == 0) {
      throw error::Error::io(error::IoError::custom(error::IoKind::UnexpectedEof, "/dev/urandom ended early"));
    }
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (unsigned char b : bytes) out += fmt::format("{:02x}", b);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  // Not padded, so the length varies: 1000000 ns is 0xf4240, whose low 16 bits add "4240", while a
  // value of 0x00ab adds just "ab". The token thus has 25 to 28 characters.
  out += fmt::format("{:x}", ns < 0 ? 0 : static_cast<unsigned long long>(ns) & 0xffffu);
  return out;
}

// Takes no lock, so the instance may change after the plan is made.
plan::SandboxPlan plan_desired(const client::Client& client, const plan::Desired& desired, bool prune_devices) {
  PlanReads reads(client, desired);
  return plan_against(reads, get_actual(client, desired.name), prune_devices);
}

plan::SandboxPlan plan_desired(const client::Client& client, const plan::Desired& desired, bool prune_devices,
                               const Json& listed, ImageFingerprints* images) {
  PlanReads reads(client, desired, images);
  return plan_against(reads, actual_of(listed), prune_devices);
}

void flush_updates(const client::Client& client, const plan::Desired& desired, std::vector<plan::Action>& pending,
                   ApplyReport& report, const Progress& progress) {
  if (pending.empty()) return;
  for (const auto& a : pending) say(progress, fmt::format("{}: {}", desired.name, a.display()));
  // The callback works on its own copy, since the entries of `pending` are moved into the report
  // further down.
  const std::vector<plan::Action> changes = pending;
  const Change change = [&](Json& config, Json& devices) {
    for (const auto& a : changes) {
      if (const auto* s = a.get_if<plan::SetConfig>()) {
        auto real = desired.config.find(s->key);
        // A secret's value is taken from the wanted configuration whenever the key is there; the
        // action's own `to` is the fallback.
        config[s->key] = s->secret && real != desired.config.end() ? real->second : s->to;
      } else if (const auto* d = a.get_if<plan::AddDevice>()) {
        devices[d->device] = props_json(d->props);
      } else if (const auto* r = a.get_if<plan::ReplaceDevice>()) {
        // Erasing comes first, so that the new device survives when it keeps the name of the one
        // it replaces.
        devices.erase(r->replaces);
        devices[r->device] = props_json(r->to);
      } else if (const auto* x = a.get_if<plan::RemoveDevice>()) {
        devices.erase(x->device);
      }
    }
  };
  // The callback only assigns and erases by key, so running it again over a configuration that
  // already has the changes gives the same result.
  once_more_after_timeout(progress, [&] {
    update_instance(client, desired.name, fmt::format("update {}", desired.name), change);
    return 0;
  });
  // Reached only once the write has succeeded. The restart key is copied before the move, because
  // `s` points into the action being moved.
  for (auto& a : pending) {
    if (const auto* s = a.get_if<plan::SetConfig>(); s && s->restart) report.restart_needed.push_back(s->key);
    report.applied.push_back(std::move(a));
  }
  pending.clear();
}

ApplyReport apply(const client::Client& client, const plan::Desired& desired, const plan::SandboxPlan& plan,
                  const Progress& progress, clock::Clock& clk) {
  ApplyReport report;
  report.name = desired.name;
  if (desired.egress) {
    EgressSteps steps = current_egress();
    // Checked before any action runs, so a refusal leaves the instance as it was.
    if (!steps.before_apply) throw no_egress(desired.name);
    steps.before_apply(client, *desired.egress, progress);
  }
  std::vector<plan::Action> pending;
  for (const auto& action : plan.actions) {
    if (is_batched(action)) {
      pending.push_back(action);
      continue;
    }
    // Keeps the plan's order: changes listed before this action are written before it runs. For
    // set, add, start, set, that means one write of two changes, the start, then one write of one.
    flush_updates(client, desired, pending, report, progress);
    execute(client, desired, action, report, progress, clk);
    // Recorded after `execute` returns, so an action that throws is not counted as applied.
    report.applied.push_back(action);
  }
  // Writes the changes at the end of the plan, which no unbatched action follows.
  flush_updates(client, desired, pending, report, progress);
  return report;
}

ApplyReport ensure(const client::Client& client, const plan::Desired& desired, const EnsureOptions& options,
                   const Progress& progress, clock::Clock& clk) {
  const std::string& name = desired.name;
  // The lock lives until `ensure` returns, so it also covers the readiness wait and the egress
  // step.
  auto held = lock::NameLock::acquire(
      client.project_or_default(), name, options.lock_wait,
      [&](const std::filesystem::path& path) {
        say(progress, fmt::format("{}: waiting for another kyv holding {}", name, path.string()));
      },
      clk);
  if (options.before_apply) {
    std::optional<Json> obj = client.get_opt(instance_path(name));
    options.before_apply(obj && obj->is_object() ? obj : std::nullopt);
  }
  PlanReads reads(client, desired, options.images.get());
  // The listing was taken before this lock: it stands only when it asks for
  // nothing, and is then what incusd still shows, as nothing was written.
  std::optional<plan::Actual> listed = options.listed ? actual_of(*options.listed) : std::nullopt;
  plan::SandboxPlan plan;
  if (listed) {
    plan = plan_against(reads, listed, options.prune_devices);
    // From here on, a set `listed` means that the listing was accepted and the plan holds nothing
    // but notes; the port lookup and the readiness wait below depend on that.
    if (!only_notes(plan.actions)) listed.reset();
  }
  // Also taken when the listing showed no instance, since one may have appeared before the lock
  // was held.
  if (!listed) plan = plan_against(reads, get_actual(client, name), options.prune_devices);
  ApplyReport report = apply(client, desired, plan, progress, clk);

  bool searched = false;
  for (const auto& [dev, want] : desired.devices) searched = searched || want.search.has_value();
  if (searched) {
    // Ports that were already in place had no AddPort action, so their addresses are missing from
    // the report and come from the instance itself, read after the changes unless the listing
    // stands.
    std::optional<plan::Actual> seen = listed ? listed : get_actual(client, name);
    if (seen) {
      const plan::Actual& actual = *seen;
      for (const auto& [dev, want] : desired.devices) {
        if (!want.search) continue;
        auto have = actual.devices.find(dev);
        if (have == actual.devices.end()) continue;
        if (auto listen = have->second.find("listen"); listen != have->second.end()) report.ports[dev] = listen->second;
      }
    }
  }

  if (!report.restart_needed.empty()) {
    std::string keys;
    for (const auto& k : report.restart_needed) keys += (keys.empty() ? "" : ", ") + k;
    say(progress, fmt::format("{}: {} changed; takes effect after `kyv restart {}`", name, keys, name));
  }

  if (options.wait_ready) {
    // An instance the listing showed running, and that nothing was asked
    // of since, passes the running checks without another read.
    auto first = desired.ready.begin();
    // Skips Running checks at the front only: from Running, Agent just Agent remains, while Agent,
    // Running stays whole because the loop stops at the first other kind.
    if (listed && text::iequals_ascii(listed->status, "running")) {
      while (first != desired.ready.end() && first->kind == spec::ReadyCheck::Kind::Running) ++first;
    }
    wait_ready(client, name, std::vector<spec::ReadyCheck>(first, desired.ready.end()), desired.ready_timeout,
               desired.exec, clk);
    run_after_ready(client, desired);
  }
  return report;
}

void cleanup_half_created(const client::Client& client, std::string_view name, std::string_view token,
                          const Progress& progress, clock::Clock& clk) {
  std::optional<Json> obj = client.get_opt(instance_path(name));
  if (!obj || obj->is_null()) return;
  plan::Actual actual = plan::Actual::from_api(*obj);
  auto it = actual.config.find(std::string(kCreateTokenKey));
  // The token decides, not the name: another token, or none, means that this attempt did not make
  // the instance, and deleting it would destroy someone else's sandbox.
  if (it != actual.config.end() && it->second == token) {
    say(progress, fmt::format("{}: removing half-created instance", name));
    force_delete(client, name, clk);
    return;
  }
  say(progress, fmt::format("{}: exists but was not created by this call; leaving it alone", name));
  // Tells `create_step` that the name is taken, which makes it give up instead of trying again.
  throw error::Error::already_exists(fmt::format("sandbox {}", name));
}

}  // namespace kyv_core::sandbox
