// The one-line forms people write for ports, mounts, readiness checks and
// KEY=VALUE pairs, turned into the specification's records. Every refusal
// is an Invalid error; nothing is trimmed unless a form says so.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_core/spec/mount.h"
#include "kyv_core/spec/port_spec.h"
#include "kyv_core/spec/ready_check.h"

namespace kyv_core::shorthand {

// A port or START-END range; field ("published" or "target") and the
// canonical port text only word the refusal.
std::pair<std::uint16_t, std::uint16_t> port_range(std::string_view text, std::string_view field,
                                                   std::string_view canonical);

// The docker port form from its parts; no host means 127.0.0.1.
spec::PortSpec docker_port(std::optional<std::string_view> host, std::string_view published,
                           std::string_view target, std::string_view protocol);

// [HOST_IP:]PUBLISHED:TARGET[/PROTOCOL]
spec::PortSpec docker_short_port(std::string_view text);

// The docker form, or listen=..,connect=.. pairs with the proxy options.
spec::PortSpec port(std::string_view text);

// running, agent, default_route, user_exists=USER, path_writable=PATH or
// command=ARG,ARG
spec::ReadyCheck ready(std::string_view text);

// SOURCE:TARGET[:OPTIONS]
spec::mount::VolumeSpec volume(std::string_view text);

// KEY=VALUE split at the first '='; the key must not be empty.
std::pair<std::string, std::string> key_value(std::string_view text);

}  // namespace kyv_core::shorthand
