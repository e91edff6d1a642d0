#include "kyv_core/secrets/onepassword.h"

#include <sys/wait.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/org.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"

namespace kyv_core::secrets {

using error::Error;

namespace {

// A reference becomes an argument of `op`: one that could read as an
// option, or split a line, is never passed.
void check_reference(std::string_view ref) {
  bool bad = ref.empty() || ref.front() == '-' || ref.find('\0') != std::string_view::npos ||
             ref.find('\n') != std::string_view::npos || ref.find('\r') != std::string_view::npos;
  if (bad) {
    throw Error::invalid(fmt::format("1password reference {}: expected vault/item/field, not starting with '-'",
                                     text::quote(ref)));
  }
}

// "vault/item/..." → (vault, item).
std::pair<std::string, std::string> vault_and_item(std::string_view ref) {
  std::size_t a = ref.find('/');
  std::size_t b = a == std::string_view::npos ? a : ref.find('/', a + 1);
  if (a == 0 || a == std::string_view::npos || b == a + 1) {
    throw Error::invalid(fmt::format("1password reference {}: expected vault/item/field", text::quote(ref)));
  }
  std::string item(ref.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1));
  return {std::string(ref.substr(0, a)), item};
}

}  // namespace

OnePasswordDriver::OnePasswordDriver(TokenProvider tokens, std::chrono::seconds ttl)
    : tokens_(std::move(tokens)), bin_(process::env("KYV_OP_BIN").value_or("op")), ttl_(ttl) {}

std::string OnePasswordDriver::run(std::string_view org, const std::vector<std::string>& args,
                                   std::string_view what) const {
  org::OrgId::parse(org);
  std::optional<std::string> token = tokens_(org);
  if (!token || token->empty()) {
    throw Error::invalid(fmt::format("org {} has no 1Password token: store one as a local secret first", org));
  }
  // The token only in the child's environment, and nothing else of ours
  // there: `op` sees no other secret of this process.
  std::vector<std::string> env{"OP_SERVICE_ACCOUNT_TOKEN=" + *token, "PATH=/usr/local/bin:/usr/bin:/bin"};
  if (auto home = process::env("HOME")) env.push_back("HOME=" + *home);
  OPENSSL_cleanse(token->data(), token->size());
  std::vector<std::string> argv{bin_};
  argv.insert(argv.end(), args.begin(), args.end());
  auto done = process::run_collected(argv, &env);
  for (auto& e : env) OPENSSL_cleanse(e.data(), e.size());
  if (!done) {
    throw Error::invalid(fmt::format("1password: {}: {}", bin_, error::IoError::from_errno(done.error()).text));
  }
  if (!WIFEXITED(done->status) || WEXITSTATUS(done->status) != 0) {
    std::string why = text::lossy_utf8(text::trim(done->err));
    if (why.empty()) why = fmt::format("exit status {}", WIFEXITED(done->status) ? WEXITSTATUS(done->status) : -1);
    throw Error::invalid(fmt::format("1password: {} in org {}: {}", what, org, why));
  }
  return std::move(done->out);
}

std::string OnePasswordDriver::get(std::string_view org, std::string_view reference) const {
  check_reference(reference);
  const Key key{std::string(org), std::string(reference)};
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard l(mu_);
    auto it = cache_.find(key);
    if (it != cache_.end() && it->second.value && now - it->second.value_at < ttl_) return *it->second.value;
  }
  std::string value = run(org, {"read", "--no-newline", fmt::format("op://{}", reference)},
                          fmt::format("read {}", reference));
  std::lock_guard l(mu_);
  auto& c = cache_[key];
  c.value = value;
  c.value_at = now;
  return value;
}

std::uint64_t OnePasswordDriver::fetch_version(std::string_view org, std::string_view reference) const {
  auto [vault, item] = vault_and_item(reference);
  std::string out = run(org, {"item", "get", item, "--vault", vault, "--format", "json"},
                        fmt::format("item {}", reference));
  auto j = json_parse::parse_or_discarded(out);
  if (!j.is_object() || !j.contains("version") || !j["version"].is_number_unsigned()) {
    throw Error::invalid(fmt::format("1password: item {} in org {}: no version in op's answer", reference, org));
  }
  std::uint64_t v = j["version"].get<std::uint64_t>();
  std::lock_guard l(mu_);
  auto& c = cache_[{std::string(org), std::string(reference)}];
  c.version = v;
  c.version_at = std::chrono::steady_clock::now();
  return v;
}

std::optional<SecretMeta> OnePasswordDriver::inspect(std::string_view org, std::string_view reference) const {
  if (reference.find('/') == std::string_view::npos) return std::nullopt;
  return Driver::inspect(org, reference);
}

std::uint64_t OnePasswordDriver::version(std::string_view org, std::string_view reference) const {
  check_reference(reference);
  {
    std::lock_guard l(mu_);
    auto it = cache_.find({std::string(org), std::string(reference)});
    if (it != cache_.end() && it->second.version && std::chrono::steady_clock::now() - it->second.version_at < ttl_) {
      return *it->second.version;
    }
  }
  return fetch_version(org, reference);
}

std::uint64_t OnePasswordDriver::refresh(std::string_view org, std::string_view reference) const {
  check_reference(reference);
  {
    std::lock_guard l(mu_);
    cache_.erase({std::string(org), std::string(reference)});
  }
  return fetch_version(org, reference);
}

}  // namespace kyv_core::secrets
