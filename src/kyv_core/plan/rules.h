// The engine's text rules: instance names, memory sizes, published-port
// addresses, device names from paths, and bind-mount sources.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kyv_core::plan {

// 1 to 63 of [a-z0-9-], starting with a letter, not ending with "-";
// Invalid otherwise.
void validate_instance_name(std::string_view name);

// incus's size text for a memory limit ("512m" -> "512MiB"), or the bare
// message for the caller to prefix.
std::expected<std::string, std::string> memory_limit(std::string_view size);

// The address as "PROTO:HOST:PORTS" (a bare port gains "tcp:" and the
// default host), a unix socket as written, or the message of the refusal.
std::expected<std::string, std::string> normalize_addr(std::string_view addr, std::string_view default_host);

struct SplitAddr {
  std::string protocol;
  std::string host;  // as written, brackets kept; may be empty
  std::uint16_t port = 0;
  bool operator==(const SplitAddr&) const = default;
};

// "tcp:HOST:PORT" or "udp:HOST:PORT" with one port; nothing for any other
// text (a range, a list, a unix socket).
std::optional<SplitAddr> split_addr(std::string_view addr);

// A device name of at most 48 bytes of [a-z0-9-]; long names keep their
// tail and gain a hash of the whole text so that they stay apart.
std::string device_name_for_path(std::string_view path);

// "~" expanded from HOME, relative sources joined to `base`, then made
// canonical; Invalid when the path does not exist.
std::string resolve_host_path(std::string_view source, const std::filesystem::path& base);

// Whether the text holds a Unicode white-space character (not only ASCII).
bool has_white_space(std::string_view text);
// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view text);

}  // namespace kyv_core::plan
