// The secrets of a supervised service: read on the host, handed over as
// variables, or delivered into the guest as files with a root-only copy
// and a script that puts them back before every start.
#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kyv_core/client.h"
#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/named_file.h"
#include "kyv_core/os.h"
#include "kyv_core/plan/rules.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/spec/compose.h"
#include "kyv_core/spec/sandbox.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_core/supervise.h"
#include "kyv_core/text.h"

namespace kyv_core::supervise {

namespace {

using error::Error;

std::string delivery_path(std::string_view name) {
  if (name.starts_with('/')) return std::string(name);
  return fmt::format("/run/secrets/{}", name);
}

// A delivery path must stay where it says: a ".." component could reach
// any file of the guest, and the restore script writes there as root.
void check_delivery_path(std::string_view instance, std::string_view source, const std::string& path) {
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (path.substr(i, j - i) == "..") {
      throw Error::invalid(fmt::format("{}: secret {} cannot be delivered to {}: the path holds \"..\"", instance,
                                       text::quote(source), text::quote(path)));
    }
    i = j + 1;
  }
}

std::optional<std::uint32_t> config_id(const nlohmann::json& record, std::string_view key) {
  std::string pointer = "/config/";
  for (char c : key) {
    if (c == '~') {
      pointer += "~0";
    } else if (c == '/') {
      pointer += "~1";
    } else {
      pointer += c;
    }
  }
  nlohmann::json::json_pointer ptr(pointer);
  if (!record.contains(ptr) || !record.at(ptr).is_string()) return std::nullopt;
  return exec::user::parse_id(text::trim(record.at(ptr).get<std::string>()));
}

// The file names of a guest directory, from incusd's listing.
std::vector<std::string> list_dir(const client::Client& client, std::string_view instance, std::string_view path) {
  std::optional<std::string> body = client.read_file(instance, path);
  std::vector<std::string> out;
  if (!body) return out;
  nlohmann::json j = json_parse::parse_or_discarded(*body);
  if (j.is_object() && j.contains("metadata")) j = j["metadata"];
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

void delete_file(const client::Client& client, std::string_view instance, const std::string& path) {
  std::string target =
      fmt::format("/1.0/instances/{}/files?path={}", client::encode_query(instance), client::encode_query(path));
  client::RawResponse raw = client.raw_bytes("DELETE", target, {}, {}, client.request_timeout);
  if (raw.status < 400 || raw.status == 404) return;
  throw Error(error::Api{"DELETE", target, raw.status, fmt::format("HTTP {}", raw.status)});
}

std::optional<std::string> read_quietly(const client::Client& client, std::string_view instance,
                                       const std::string& path) {
  try {
    return client.read_file(instance, path);
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

SecretValues resolve_secret_values(const spec::ComposeFile& file, const std::filesystem::path& base,
                                   const std::function<std::optional<std::string>(std::string_view)>& lookup) {
  std::set<std::string> used = stack::secrets::used_keys(file);
  SecretValues out;
  for (const auto& [name, def] : file.secrets) {
    if (!used.contains(name)) continue;
    if (def.file) {
      std::string path = plan::resolve_host_path(*def.file, base);
      auto read = named_file::read(path);
      if (!read) {
        throw Error::invalid(fmt::format("secret {}: cannot read {}: {}", text::quote(name), path, read.error()));
      }
      out[name] = std::move(*read);
    } else if (def.environment) {
      std::optional<std::string> v = lookup(*def.environment);
      if (!v) {
        throw Error::invalid(
            fmt::format("secret {}: environment variable {} is not set", text::quote(name), *def.environment));
      }
      out[name] = *v;
    }
  }
  return out;
}

std::map<std::string, std::string> secret_env(const spec::SandboxSpec& spec, const SecretValues& values) {
  std::map<std::string, std::string> out;
  for (const auto& [var, secret] : spec.environment.env_secrets) {
    auto it = values.find(secret);
    if (it == values.end()) throw Error::invalid(fmt::format("no value for secret {}", text::quote(secret)));
    if (!text::is_utf8(it->second) || it->second.find('\0') != std::string::npos) {
      throw Error::invalid(fmt::format(
          "secret {} cannot be the variable {}: it is not text (NUL or invalid UTF-8); mount it as a file instead",
          text::quote(secret), var));
    }
    out[var] = it->second;
  }
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> numeric_user(std::string_view user) {
  auto colon = user.find(':');
  if (colon == std::string_view::npos) {
    auto id = exec::user::parse_id(user);
    if (!id) return std::nullopt;
    return std::pair{*id, *id};
  }
  auto uid = exec::user::parse_id(user.substr(0, colon));
  auto gid = exec::user::parse_id(user.substr(colon + 1));
  if (!uid || !gid) return std::nullopt;
  return std::pair{*uid, *gid};
}

bool has_secret_files(const spec::SandboxSpec& spec) {
  return !spec.secrets.empty() || !spec.environment.file_secrets.empty();
}

Pushed push_secret_files(const client::Client& client, std::string_view instance, const spec::SandboxSpec& spec,
                         const SecretValues& values) {
  const auto& file_secrets = spec.environment.file_secrets;
  if (spec.secrets.empty() && file_secrets.empty()) return {};

  std::optional<std::pair<std::uint32_t, std::uint32_t>> user_ids;
  if (spec.user) user_ids = numeric_user(*spec.user);
  auto [default_uid, default_gid] = user_ids.value_or(std::pair<std::uint32_t, std::uint32_t>{0, 0});

  std::vector<spec::SecretRef> refs = spec.secrets;
  if (!file_secrets.empty()) {
    std::pair<std::uint32_t, std::uint32_t> owner{0, 0};
    if (user_ids) {
      owner = *user_ids;
    } else {
      nlohmann::json record = client.get(fmt::format("/1.0/instances/{}", client::encode_query(instance)));
      owner = {config_id(record, "oci.uid").value_or(0), config_id(record, "oci.gid").value_or(0)};
    }
    std::set<std::string> paths;
    for (const auto& r : refs) paths.insert(delivery_path(r.target.value_or(r.source)));
    std::set<std::string> names;
    for (const auto& [_, secret] : file_secrets) names.insert(secret);
    for (const auto& name : names) {
      spec::SecretRef r;
      r.source = name;
      r.uid = owner.first;
      r.gid = owner.second;
      r.mode = "0400";
      if (paths.insert(delivery_path(name)).second) refs.push_back(std::move(r));
    }
  }
  // Every path is checked before anything is written.
  for (const auto& r : refs) check_delivery_path(instance, r.source, delivery_path(r.target.value_or(r.source)));

  make_dirs(client, instance, "/var/lib/kyv");
  client.make_dir(instance, secrets_dir, 0, 0, 0700);

  std::string script = "#!/bin/sh\n# Written by kyv: puts the secrets back after a boot.\nset -e\n";
  nlohmann::json manifest = nlohmann::json::array();
  Pushed pushed;
  for (std::size_t i = 0; i < refs.size(); ++i) {
    const spec::SecretRef& r = refs[i];
    auto value = values.find(r.source);
    if (value == values.end()) {
      throw Error::invalid(fmt::format("{}: no value for secret {}", instance, text::quote(r.source)));
    }
    std::string path = delivery_path(r.target.value_or(r.source));
    auto slash = path.rfind('/');
    make_dirs(client, instance, slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash));
    auto mode = r.file_mode();
    if (!mode) throw Error::invalid(mode.error());
    std::uint32_t uid = r.uid.value_or(default_uid);
    std::uint32_t gid = r.gid ? *r.gid : r.uid ? *r.uid : default_gid;

    std::string copy = fmt::format("{}/{}", secrets_dir, i);
    // What was delivered before: the file itself, or, once a start has
    // emptied /run, the kept copy. Only a different value is a change.
    std::optional<std::string> before = read_quietly(client, instance, path);
    if (!before) before = read_quietly(client, instance, copy);
    if (!before) {
      pushed.fresh = true;
    } else if (*before != value->second) {
      pushed.changed.insert(r.source);
    }
    client.file_request(instance, path, value->second, uid, gid, *mode, "file");
    client.file_request(instance, copy, value->second, 0, 0, 0400, "file");
    script += fmt::format("install -D -m {:04o} -o {} -g {} {} {}\n", *mode, uid, gid, os::shell_word(copy),
                          os::shell_word(path));
    manifest.push_back({{"copy", copy}, {"path", path}, {"uid", uid}, {"gid", gid}, {"mode", *mode}});
  }
  client.file_request(instance, restore_script, script, 0, 0, 0700, "file");
  client.file_request(instance, secrets_manifest, manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                      0, 0, 0400, "file");

  // Copies from an earlier push with more secrets hold values the service
  // no longer uses; they are removed rather than left on the guest's disk.
  std::set<std::string> copies;
  for (std::size_t i = 0; i < refs.size(); ++i) copies.insert(std::to_string(i));
  for (const std::string& entry : list_dir(client, instance, secrets_dir)) {
    if (all_digits(entry) && !copies.contains(entry)) {
      delete_file(client, instance, fmt::format("{}/{}", secrets_dir, entry));
    }
  }
  return pushed;
}

bool push_secrets(const sandbox::Sandbox& sandbox, const spec::SandboxSpec& spec, const SecretValues& values) {
  Pushed p = push_secret_files(sandbox.client(), sandbox.instance_name(), spec, values);
  return !p.changed.empty() || p.fresh;
}

}  // namespace kyv_core::supervise

namespace kyv_core::supervise {

bool restore_secret_files(const client::Client& client, std::string_view instance) {
  std::optional<std::string> text = read_quietly(client, instance, std::string(secrets_manifest));
  if (!text) return false;
  nlohmann::json manifest = json_parse::parse_or_discarded(*text);
  if (!manifest.is_array()) return false;
  bool restored = false;
  for (const auto& entry : manifest) {
    if (!entry.is_object()) continue;
    const std::string copy = entry.value("copy", "");
    const std::string path = entry.value("path", "");
    // Only what push_secret_files wrote: a copy of ours, a checked path.
    if (!copy.starts_with(fmt::format("{}/", secrets_dir)) || !path.starts_with('/')) continue;
    check_delivery_path(instance, copy, path);
    std::optional<std::string> value = read_quietly(client, instance, copy);
    if (!value) continue;
    auto slash = path.rfind('/');
    make_dirs(client, instance, slash == 0 ? "/" : path.substr(0, slash));
    client.file_request(instance, path, *value, entry.value("uid", 0u), entry.value("gid", 0u),
                        entry.value("mode", 0400u), "file");
    restored = true;
  }
  return restored;
}

}  // namespace kyv_core::supervise
