// Uptime monitors: the monitor record, an org's monitor settings, the
// validation every created or changed monitor passes, and the org's monitor
// directory orgs/<org>/monitors (monitors.json, settings.json; the check
// history monitors.db lives beside them), the same for every org, "default"
// included.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_core/org.h"
#include "kyv_core/record.h"

namespace kyv_apps::monitor {

using kyv_core::org::OrgId;

enum class Kind { Http, Tcp, App, Service };
const kyv_core::record::WordList<Kind>& word_list(Kind);
// "http", "tcp", "app", "service".
std::string_view word(Kind kind);

struct Header {
  std::string name;
  std::optional<std::string> value;
  std::optional<std::string> secret;  // the name of an org secret
  bool operator==(const Header&) const = default;
  static const kyv_core::record::Table<Header>& table();
};

inline constexpr std::size_t kMaxMonitors = 200;

struct Monitor {
  std::string name;
  Kind type = Kind::Http;
  std::optional<std::string> url;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> app;
  std::optional<std::string> stack;
  std::optional<std::string> service;
  std::optional<std::string> domain;
  std::optional<std::string> path;
  std::string method = "GET";
  std::string expected_status = "200-399";
  std::optional<std::string> keyword;
  std::optional<std::string> keyword_absent;
  bool follow_redirects = false;
  std::vector<Header> headers;
  std::uint64_t interval = 60;  // seconds
  std::uint64_t timeout = 10;   // seconds
  std::uint32_t failure_threshold = 2;
  std::uint32_t recovery_threshold = 2;
  std::uint32_t cert_expiry_days = 14;
  bool paused = false;
  bool auto_ = false;
  std::uint64_t created_at = 0;  // seconds since the epoch
  std::uint64_t updated_at = 0;
  bool operator==(const Monitor&) const = default;
  static const kyv_core::record::Table<Monitor>& table();

  // Built from {"name", "type"} through the reader, so its defaults are the
  // reader's.
  static Monitor make(std::string_view name, Kind kind);

  // Invalid with the first rule that fails.
  void validate() const;
  void validate_path() const;
  // Invalid "{label} does not apply to a {kind} monitor" for the first
  // present field.
  void refuse(const std::vector<std::pair<std::string_view, bool>>& fields) const;
  // What the monitor checks, shortly: the URL without query, "host:port",
  // "app NAME", "service STACK/SERVICE".
  std::string target() const;
  // The secret names of the headers, in order.
  std::vector<std::string> secrets() const;
};

struct Settings {
  bool auto_monitors = true;
  std::vector<std::string> exclude_apps;
  std::vector<std::string> exclude_services;  // "stack/service"
  bool operator==(const Settings&) const = default;
  static const kyv_core::record::Table<Settings>& table();
};

void validate_name(std::string_view name);
void validate_headers(const std::vector<Header>& headers);
void validate_service_name(std::string_view name);

// Inclusive status ranges in the order of the text, or Invalid.
std::vector<std::pair<std::uint16_t, std::uint16_t>> parse_status(std::string_view text);

// A URL without its query and fragment.
std::string display_url(std::string_view url);

// "59s", "1m 0s", "2h 5m", "1d 0h".
std::string human(std::uint64_t ms);

std::filesystem::path dir(const std::filesystem::path& root, const OrgId& org);

// The list of monitors or the settings; the default value when the file does
// not exist; Io when it cannot be read; Invalid "{path}: {why}" when it does
// not parse.
std::vector<Monitor> read_monitors(const std::filesystem::path& path);
Settings read_settings(const std::filesystem::path& path);
// Replaces the file with the pretty JSON through "<stem>.tmp" beside it.
void write_json(const std::filesystem::path& path, const std::vector<Monitor>& monitors);
void write_json(const std::filesystem::path& path, const Settings& settings);

inline std::string get() { return "GET"; }
inline std::string expected() { return "200-399"; }

}  // namespace kyv_apps::monitor
