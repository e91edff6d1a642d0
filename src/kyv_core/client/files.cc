// Single files and directories inside an instance, through incusd's file
// API.
#include <fmt/format.h>

#include "kyv_core/client.h"
#include "kyv_core/text.h"

namespace kyv_core::client {

namespace {

using error::Error;

std::string files_path(std::string_view instance, std::string_view path) {
  return fmt::format("/1.0/instances/{}/files?path={}", encode_query(instance), encode_query(path));
}

// incusd's "error" text, when the body is an envelope that has one.
std::string error_text(std::string_view body) {
  try {
    return Envelope::parse(body).error;
  } catch (const Error&) {
    return {};
  }
}

}  // namespace

void Client::file_request(std::string_view instance, std::string_view path,
                          std::string_view content, std::uint32_t uid, std::uint32_t gid,
                          std::uint32_t mode, std::string_view type) const {
  std::string target = files_path(instance, path);
  Headers headers = {
      {"Content-Type", "application/octet-stream"}, {"X-Incus-uid", std::to_string(uid)},
      {"X-Incus-gid", std::to_string(gid)},         {"X-Incus-mode", fmt::format("{:04o}", mode)},
      {"X-Incus-type", std::string(type)},          {"X-Incus-write", "overwrite"},
  };
  RawResponse raw = raw_bytes("POST", target, content, headers, request_timeout);
  if (raw.status < 400) return;
  std::string message = error_text(raw.body);
  if (message.empty()) message = fmt::format("HTTP {}", raw.status);
  throw Error(error::Api{"POST", target, raw.status, message});
}

void Client::make_dir(std::string_view instance, std::string_view path, std::uint32_t uid,
                      std::uint32_t gid, std::uint32_t mode) const {
  try {
    file_request(instance, path, {}, uid, gid, mode, "directory");
  } catch (const Error& e) {
    // Only an answer that says the directory exists counts: "does not
    // exist" is a failure like any other.
    const auto* api = e.get<error::Api>();
    if (!api) throw;
    std::string lower = text::to_lower_ascii(api->message);
    if (api->status == 409 || lower.find("already exists") != std::string::npos ||
        lower.find("file exists") != std::string::npos) {
      return;
    }
    throw;
  }
}

std::optional<std::string> Client::read_file(std::string_view instance,
                                             std::string_view path) const {
  std::string target = files_path(instance, path);
  RawResponse raw = raw_bytes("GET", target, {}, {}, request_timeout);
  if (raw.status == 200) return std::move(raw.body);
  if (raw.status == 404) return std::nullopt;
  throw Error(error::Api{"GET", target, raw.status, error_text(raw.body)});
}

}  // namespace kyv_core::client
