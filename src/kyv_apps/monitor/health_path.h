// Which HTTP path an app or service monitor requests, through the domain
// and on the service's own endpoint, and the path read out of the service's
// healthcheck when the monitor names none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/spec/domain.h"

namespace kyv_apps::monitor::health_path {

struct ChosenPath {
  std::string own_path;
  std::optional<std::string> domain_path;  // absent: the own endpoint is checked instead
  std::optional<std::string> note;
  bool operator==(const ChosenPath&) const = default;
};

// The loopback HTTP path a CMD or CMD-SHELL test asks for on that port.
std::optional<std::string> from_healthcheck(const std::vector<std::string>& test, std::uint16_t port);
// The path of the text after a URL's authority; none for templates and
// shell variables.
std::optional<std::string> usable(std::string_view rest);
bool under(std::string_view prefix, std::string_view path);
ChosenPath choose(const std::optional<std::string>& own, std::string_view domain_path, bool strip_prefix,
                  const std::optional<std::string>& health, std::string_view kind);
// The declared entry behind a live domain: its host first, then "auto".
std::optional<kyv_core::spec::DomainSpec> spec_of(const std::vector<kyv_core::spec::DomainSpec>& domains,
                                                  std::string_view host, std::string_view path);

}  // namespace kyv_apps::monitor::health_path
