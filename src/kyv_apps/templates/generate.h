// Generated values of template variables: passwords, user names, keys,
// UUIDs, signed tokens, timestamps and free ports. Every random value comes
// from the operating system's source, read afresh for each value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kyv_apps::templates::generate {

inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr std::string_view kUserAlphabet = "abcdefghijklmnopqrstuvwxyz";
inline constexpr std::string_view kJwtHeader = R"({"alg":"HS256","typ":"JWT"})";

// Fills the buffer with random bytes; throws on failure.
using Random = std::function<void(unsigned char* buf, std::size_t n)>;

// The getrandom-shaped call behind `os_random` (returns a count or -1 with
// errno set), a seam for tests.
using SysRandom = std::function<long(unsigned char* buf, std::size_t n)>;

// Reads `sys` until the buffer is full, retrying interrupted and short
// reads; Io "the OS random number generator failed" when it fails.
void fill(unsigned char* buf, std::size_t n, const SysRandom& sys);
// The kernel's getrandom.
void os_random(unsigned char* buf, std::size_t n);

std::string from_alphabet(std::string_view alphabet, std::size_t n, const Random& random = os_random);
std::string hex(std::size_t n, const Random& random = os_random);
std::string base64(std::size_t n, const Random& random = os_random);
std::string uuid(const Random& random = os_random);
// HS256 compact token over the payload, serialized compact with sorted keys.
std::string jwt(std::string_view secret, const nlohmann::json& payload);
// Whole seconds since the epoch; 0 before it.
std::int64_t now_secs();
// Seconds since the epoch of a date such as 2030-01-01T00:00:00Z; nothing
// when the text is not one or the moment lies outside 64 bits.
std::optional<std::int64_t> parse_date(std::string_view text);

// Whether a TCP listener could be bound on 0.0.0.0 at the port just now.
bool can_bind(std::uint16_t port);
// A random port in 20000-39999 that could be bound, within 200 tries.
std::optional<std::uint16_t> free_port(const Random& random = os_random,
                                       const std::function<bool(std::uint16_t)>& bind = can_bind);

}  // namespace kyv_apps::templates::generate
