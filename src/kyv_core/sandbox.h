// The handle on one sandbox (one incus instance): every part of the system
// that acts on an existing sandbox goes through it. A handle holds no
// connection and no lock; copies may be used from different threads.
//
// Holders such as the foreground runner of `kyv up` copy it, read its
// client and instance name, run commands through it and stop it; those
// members are virtual so that tests can stand in for a sandbox.
#pragma once

#include <chrono>
#include <concepts>
#include <ranges>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_core/plan/desired.h"
#include "kyv_core/sandbox/converge.h"
#include "kyv_core/sandbox/progress.h"
#include "kyv_core/spec/mount.h"
#include "kyv_core/spec/port_spec.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/spec/exec_defaults.h"
#include "kyv_core/spec/ready_check.h"

namespace kyv_core::sandbox {

using Duration = std::chrono::nanoseconds;

// One listing condition: a label that exists, or one with exactly this value.
struct LabelFilter {
  std::string key;
  std::optional<std::string> value;

  // KEY or KEY=VALUE, split at the first "="; never fails.
  static LabelFilter parse(std::string_view text);
  bool operator==(const LabelFilter&) const = default;
};

// One instance as shown to callers.
struct SandboxInfo {
  std::string name;
  std::string status;
  std::string type;
  std::map<std::string, std::string> labels;  // "user." keys but "user.kyv.*", prefix dropped
  std::map<std::string, std::string> config;
  std::map<std::string, std::map<std::string, std::string>> devices;
  std::vector<std::string> profiles;
  std::string created_at;
  std::string description;

  // From incusd's instance object; never fails.
  static SandboxInfo from_api(const nlohmann::json& object);
  // Every filter holds; with filters, a record without labels never matches.
  bool matches(const std::vector<LabelFilter>& filters) const;
  // The fields in declared order.
  nlohmann::ordered_json serialize() const;
  bool operator==(const SandboxInfo&) const = default;
};

// A sequence of texts other than the owned list itself.
template <class R>
concept TextRange = std::ranges::input_range<const R> &&
                    std::convertible_to<std::ranges::range_reference_t<const R>, std::string_view> &&
                    !std::same_as<std::remove_cvref_t<R>, std::vector<std::string>>;

class Sandbox {
 public:
  Sandbox(client::Client client, std::string name, std::vector<spec::ReadyCheck> ready, spec::ExecDefaults exec,
          Duration ready_timeout);
  Sandbox(const Sandbox&) = default;
  Sandbox& operator=(const Sandbox&) = default;
  Sandbox(Sandbox&&) = default;
  Sandbox& operator=(Sandbox&&) = default;
  virtual ~Sandbox();

  // The handle of an existing instance (NotFound "sandbox NAME" when there is
  // none): ready when running, within 60 seconds, no exec defaults.
  static Sandbox get(const client::Client& client, std::string_view name);

  // The handle of a resolved wanted state: its name, ready checks, exec
  // defaults and ready timeout.
  static Sandbox from_desired(const client::Client& client, const plan::Desired& desired);

  // Creates a sandbox that must not exist yet (AlreadyExists otherwise):
  // resolves the record against this host (relative paths from the current
  // directory), then plans and applies under the per-name lock, waiting
  // until ready when asked.
  static Sandbox create_with(const client::Client& client, const spec::SandboxSpec& spec,
                             const std::map<std::string, spec::NamedVolumeSpec>& volumes,
                             const EnsureOptions& options, const Progress& progress);
  // Converges an existing or absent sandbox alike (through `ensure`).
  static std::pair<Sandbox, ApplyReport> connect_or_create_with(
      const client::Client& client, const spec::SandboxSpec& spec,
      const std::map<std::string, spec::NamedVolumeSpec>& volumes, const EnsureOptions& options,
      const Progress& progress);
  // The same with relative paths taken from `base_dir`.
  static std::pair<Sandbox, ApplyReport> connect_or_create_with_base(
      const client::Client& client, const spec::SandboxSpec& spec,
      const std::map<std::string, spec::NamedVolumeSpec>& volumes, const std::filesystem::path& base_dir,
      const EnsureOptions& options, const Progress& progress);

  // The same handle with its exec defaults replaced whole.
  Sandbox with_exec_defaults(spec::ExecDefaults exec) &&;

  SandboxInfo info() const;
  // The instances of the client's project that match every filter, by name.
  static std::vector<SandboxInfo> list_with(const client::Client& client, const std::vector<LabelFilter>& filters);

  // Starts a stopped instance under the per-name lock (a timed-out start is
  // tried once more), puts an OCI container's delivered secret files back
  // (the start emptied /run) and waits until ready; a running one is left
  // at once.
  virtual void start() const;
  // Stops the instance, cleanly within `timeout` unless `force`; succeeds
  // at once when it is already stopped. Takes no lock.
  virtual void stop(bool force, Duration timeout) const;
  // A clean stop within 30 seconds, then start.
  void restart() const;
  // Deletes the instance; a running one only with force. Takes no lock.
  static void remove(const client::Client& client, std::string_view name, bool force);
  void wait_ready() const;

  // Removes a device under the per-name lock; true when it was there.
  bool remove_device(std::string_view device) const;
  // The same, for callers that hold the lock.
  bool remove_device_unlocked(std::string_view device) const;

  // Publishes one more port, built as a full convergence would build it,
  // under the per-name lock; gives the listen address in force. An existing
  // device of that name that is already as wanted is left alone.
  std::string add_port(const spec::PortSpec& port) const;

  // Starts argv in the instance: the request built from the options, with
  // the exec defaults filling what the options leave unset, started with
  // the options' standard input and time limit.
  virtual exec::ExecStream exec_stream(const std::vector<std::string>& argv, const exec::ExecOptions& options) const;
  // exec_stream, then the whole output; a non-zero exit is not an error.
  exec::ExecOutput exec_with(const std::vector<std::string>& argv, const exec::ExecOptions& options) const;
  // Connects this process's terminal to the command; gives its exit code.
  std::int32_t attach(const std::vector<std::string>& argv, const exec::ExecOptions& options) const;

  // The same three for any sequence of texts (arrays, lists of borrowed
  // texts, views), first turned into owned texts.
  template <class R>
    requires TextRange<R>
  exec::ExecStream exec_stream(const R& argv, const exec::ExecOptions& options) const {
    return exec_stream(owned(argv), options);
  }
  template <class R>
    requires TextRange<R>
  exec::ExecOutput exec_with(const R& argv, const exec::ExecOptions& options) const {
    return exec_with(owned(argv), options);
  }
  template <class R>
    requires TextRange<R>
  std::int32_t attach(const R& argv, const exec::ExecOptions& options) const {
    return attach(owned(argv), options);
  }

  // An independent copy. Never fails.
  virtual std::unique_ptr<Sandbox> clone() const;
  // The client bound to the sandbox's incus project.
  virtual const client::Client& client() const;
  virtual const std::string& instance_name() const;
  const std::vector<spec::ReadyCheck>& ready_checks() const { return ready_; }
  const spec::ExecDefaults& exec_defaults() const { return exec_; }
  Duration ready_timeout() const { return ready_timeout_; }

 protected:
  template <class R>
  static std::vector<std::string> owned(const R& argv) {
    std::vector<std::string> out;
    for (const auto& a : argv) out.emplace_back(std::string_view(a));
    return out;
  }

  // For stand-ins that provide the virtual members themselves.
  Sandbox() = default;

 private:
  client::Client client_;
  std::string name_;
  std::vector<spec::ReadyCheck> ready_;
  spec::ExecDefaults exec_;
  Duration ready_timeout_ = std::chrono::seconds(60);
};

}  // namespace kyv_core::sandbox
