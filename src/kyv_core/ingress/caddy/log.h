// The edge's log: caddy's JSON lines on its standard error become
// certificate events and, for the lines that matter to an operator,
// lines of the daemon's own log.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kyv_core::ingress::caddy::log {

struct Issued {
  std::string identifier;
  std::string issuer;
  bool operator==(const Issued&) const = default;
};

struct Failed {
  std::string identifier;
  std::string error;
  bool operator==(const Failed&) const = default;
};

// One certificate event: a certificate obtained, or an attempt that failed.
using LogEvent = std::variant<Issued, Failed>;
using OnLog = std::function<void(const LogEvent&)>;
// Where daemon log lines go, one whole line (with its newline) per call.
using Print = std::function<void(std::string_view line)>;

// Writes the line to standard error in one write.
void print_stderr(std::string_view line);

// The certificate event a line carries, if any.
std::optional<LogEvent> parse_log(std::string_view line);
// The daemon log line a caddy line becomes ("kyv serve: caddy: ...\n"), or
// nothing for a line that is quiet or below warning.
std::optional<std::string> echo(std::string_view line);

// Reads the stream to its end, 8 KiB at a time, line by line; bytes that
// are not UTF-8 are decoded lossily so that no line stops the reading
// while caddy still writes. Closes the descriptor at the end.
void read_log(int fd, const OnLog& on_log, const Print& print = print_stderr);

}  // namespace kyv_core::ingress::caddy::log
