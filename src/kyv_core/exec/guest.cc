// Account lookups inside a running instance: getent run as a command, files
// read through incusd's file API.
#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_core/text.h"

namespace kyv_core::exec::user {

Instance::Instance(const client::Client& client, std::string name)
    : client_(std::make_unique<client::Client>(client)), name_(std::move(name)) {}

Instance::~Instance() = default;

std::optional<std::string> Instance::getent(std::string_view database, std::string_view key) {
  ExecOutput out;
  try {
    // "--" ends getent's options: a key such as "-sfiles" would otherwise
    // be taken as one and make it list every entry.
    out = run_captured(*client_, name_,
                       {"getent", std::string(database), "--", std::string(key)}, Request{},
                       ExecStdin::null(), std::chrono::seconds(30));
  } catch (const error::Error&) {
    return std::nullopt;  // any failure only means falling back to the files
  }
  if (out.exit_code != 0 || out.stdout.empty()) return std::nullopt;
  std::string text = text::lossy_utf8(out.stdout);
  std::string_view first(text);
  if (auto nl = first.find('\n'); nl != std::string_view::npos) first = first.substr(0, nl);
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  return std::string(first);
}

std::optional<std::string> Instance::read_file(std::string_view path) {
  auto bytes = client_->read_file(name_, path);
  if (!bytes) return std::nullopt;
  return text::lossy_utf8(*bytes);
}

GuestUser resolve_user(const client::Client& client, std::string_view instance,
                       std::string_view spec) {
  Instance guest(client, std::string(instance));
  return resolve_user(guest, instance, spec);
}

}  // namespace kyv_core::exec::user
