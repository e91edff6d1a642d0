// The `ports` entries of a sandbox: docker's short and long port syntax and
// incus proxies written out, all held as one incus proxy description.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "kyv_core/record.h"

namespace kyv_core::spec {

// Which side of the proxy listens.
enum class PortBind { Host, Guest };
const record::WordList<PortBind>& word_list(PortBind);

struct PortMapping;

// One published or proxied port: the proxy device it becomes.
struct PortSpec {
  std::string listen;
  std::string connect;
  std::optional<std::string> name;
  std::map<std::string, std::string> options;  // proxy-device properties, verbatim
  std::optional<std::uint16_t> search;         // further listen ports to try upward
  PortBind bind = PortBind::Host;

  bool operator==(const PortSpec&) const = default;

  // The entry as docker's long form, when one reads back to the same
  // meaning; writers fall back to the proxy form otherwise.
  std::optional<PortMapping> as_mapping() const;
};

// docker's long port syntax, texts as written.
struct PortMapping {
  std::optional<std::string> name;
  std::string target;
  std::string published;
  std::optional<std::string> host_ip;
  std::optional<std::string> protocol;
  std::map<std::string, std::string> options;

  bool operator==(const PortMapping&) const = default;
  static const record::Table<PortMapping>& table();

  // The proxy description of the mapping, by docker's port rules; an
  // Invalid error with their message.
  PortSpec into_spec() &&;
};

// An incus proxy written out, in either direction.
struct ProxyPort {
  std::optional<std::string> name;
  PortBind bind = PortBind::Host;
  std::string listen;
  std::string connect;
  std::map<std::string, std::string> options;

  bool operator==(const ProxyPort&) const = default;
  static const record::Table<ProxyPort>& table();
};

// A port field written back: a single port (an optional '+', digits, at
// most 65535) as a number, anything else as the text.
record::Node port_number(std::string_view text);

}  // namespace kyv_core::spec

namespace kyv_core::record {

template <>
struct Codec<spec::PortSpec> {
  static spec::PortSpec read(const Node& n, Reader& r);
  static Node write(const spec::PortSpec& p);
  static Json schema(Schema& s);
};

}  // namespace kyv_core::record
