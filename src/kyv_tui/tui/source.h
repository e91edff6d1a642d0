// The dashboard's one way to the platform: the daemon's stack tools over
// its unix socket, or, when no daemon answered at start, a read-only
// direct mode that samples incusd itself. Beside it, the sandbox client and
// sandbox logs, which go straight to incusd in both modes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_core/client.h"
#include "kyv_core/client/socket.h"
#include "kyv_core/metrics.h"
#include "kyv_tui/tui/logs.h"
#include "kyv_tui/tui/model.h"

namespace kyv_tui::tui::source {

using Json = nlohmann::json;
using Seconds = std::chrono::seconds;

// The refusal of every tool call in direct mode.
inline constexpr const char* kDirectRefusal =
    "that needs the kyv serve daemon (start it with `kyv serve`, or `kyv serve install`)";

// {"org": ..., "name": ...} of "org/name" (split at the first "/"), else {"name": ...}.
Json named(const std::string& stack);
// The base with every entry of the extra object put in (replacing).
Json with(Json base, const Json& extra);

class Source {
 public:
  struct Daemon {
    std::filesystem::path socket;
    // Cuts every call in flight when raised (the dashboard's end).
    std::shared_ptr<kyv_core::client::socket::Interrupt> cut;
  };
  struct Direct {
    std::shared_ptr<kyv_core::metrics::Sampler> sampler;
  };

  static Source daemon(std::filesystem::path socket,
                       std::shared_ptr<kyv_core::client::socket::Interrupt> cut = nullptr) {
    return Source(Daemon{std::move(socket), std::move(cut)});
  }
  static Source direct() { return Source(Direct{std::make_shared<kyv_core::metrics::Sampler>()}); }
  // One quick probe (server_status, 3 s): Daemon (with the cut) when it
  // answers, else Direct.
  static Source connect(std::filesystem::path socket,
                        std::shared_ptr<kyv_core::client::socket::Interrupt> cut = nullptr);

  bool is_daemon() const { return std::holds_alternative<Daemon>(v_); }

  Json call(const std::string& tool, Json args, std::chrono::nanoseconds limit) const;
  model::Overview overview(const kyv_core::client::Client& client) const;
  // (the latest sequence number, the events after since).
  std::pair<std::uint64_t, std::vector<model::Event>> events(std::uint64_t since, Seconds wait) const;
  std::vector<std::pair<std::string, std::string>> stack_logs(const std::string& stack, const std::string& service,
                                                              unsigned lines) const;
  std::vector<model::Change> deploy(Json args, bool apply) const;
  void scale(const std::string& stack, const std::string& service, std::uint32_t replicas) const;
  void redeploy(const std::string& stack, const std::string& service) const;
  void remove_stack(const std::string& stack) const;

 private:
  explicit Source(std::variant<Daemon, Direct> v) : v_(std::move(v)) {}
  std::variant<Daemon, Direct> v_;
};

// The overview of a direct-mode sample: no stacks, no stack replicas.
model::Overview from_sample(const kyv_core::metrics::Sampler::Sample& sample);

// For "org/instance" a client bound to the org and the bare name; else the
// client and the name unchanged. An invalid org name is its error.
std::pair<kyv_core::client::Client, std::string> sandbox_client(const kyv_core::client::Client& client,
                                                                const std::string& name);
// A sandbox's recent log: an OCI container's console, else the journal.
std::vector<logs::LogLine> sandbox_logs(const kyv_core::client::Client& client, const std::string& name, bool oci);

}  // namespace kyv_tui::tui::source
