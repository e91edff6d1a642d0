// One hostname (and path prefix) the ingress serves a service on, with the
// options of that route. Read for form only; the ingress judges values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kyv_core/record.h"

namespace kyv_core::spec {

struct DomainSpec {
  std::string host;
  std::optional<std::string> path;  // absent: "/"
  std::optional<std::uint16_t> port;
  std::optional<bool> https;  // absent: true; a given true stays given
  std::optional<std::string> redirect;
  bool strip_prefix = false;
  bool www_redirect = false;

  bool operator==(const DomainSpec&) const = default;
  static const record::Table<DomainSpec>& table();
};

}  // namespace kyv_core::spec
