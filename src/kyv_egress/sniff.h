// What a guest's connection wants, from its first bytes and without
// answering: a TLS ClientHello's server name, an HTTP request's Host, or
// neither. Every byte read is handed back for replay.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kyv_core/clock.h"
#include "kyv_core/error.h"

namespace kyv_egress::sniff {

struct Kind {
  enum class Type { Tls, Http, Other };
  Type type = Type::Other;
  std::optional<std::string> host;  // the server name (Tls) or the Host (Http)

  static Kind tls(std::optional<std::string> name) { return {Type::Tls, std::move(name)}; }
  static Kind http(std::optional<std::string> host) { return {Type::Http, std::move(host)}; }
  static Kind other() { return {Type::Other, std::nullopt}; }
  bool operator==(const Kind&) const = default;
};

inline constexpr std::size_t kMaxSniff = 65'535;

// Nothing while more bytes are needed to decide.
std::optional<Kind> classify(std::string_view bytes);
std::string host_only(std::string_view text);

struct Sniffed {
  std::string bytes;
  Kind kind;
};

// Reads until classify decides: silence for `first` is Other, so is a
// connection still undecided `total` after it began.
std::expected<Sniffed, kyv_core::error::IoError> read_kind(int fd, std::chrono::nanoseconds first,
                                                           std::chrono::nanoseconds total,
                                                           kyv_core::clock::Clock& clock = kyv_core::clock::system());

}  // namespace kyv_egress::sniff
