#include "kyv_apps/build/builder_image.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/build/ready.h"
#include "kyv_apps/build/releases.h"
#include "kyv_apps/build/sandbox.h"
#include "kyv_core/error.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/registry.h"
#include "kyv_core/registry/oci.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/stack/names.h"

namespace kyv_apps::build {

using kyv_core::error::Error;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr unsigned char kRecipe[] = {
#include "kyv_apps/build/scripts/builder-image.sh.inc"
};

std::optional<json> alias_lookup(const kyv_core::client::Client& host, const std::string& alias) {
  try {
    return host.get(fmt::format("/1.0/images/aliases/{}", kyv_core::client::encode_query(alias)));
  } catch (const Error& e) {
    if (e.is_not_found()) return std::nullopt;
    throw;
  }
}

std::string state_path(const std::string& name) {
  return fmt::format("/1.0/instances/{}/state", kyv_core::client::encode_query(name));
}

}  // namespace

std::string_view builder_recipe() { return {reinterpret_cast<const char*>(kRecipe), sizeof kRecipe}; }

std::string builder_alias_for(std::string_view recipe, bool vm) {
  // The download script the recipe sources is as much the recipe as its own bytes.
  const std::string digest = kyv_core::registry::oci::digest_of(std::string(recipe) + std::string(download_script()));
  return fmt::format("{}/{}", vm ? "kyv-builder-vm" : "kyv-builder", digest.substr(7, 12));
}

std::string builder_alias(bool vm) { return builder_alias_for(builder_recipe(), vm); }

void stop_instance(const kyv_core::client::Client& client, const std::string& name, std::string_view prefix,
                   const LineSink& sink) {
  json body = {{"action", "stop"}, {"timeout", 120}, {"force", false}};
  try {
    client.mutate("PUT", state_path(name), &body, fmt::format("stop {}", name), 180s);
    return;
  } catch (const Error& e) {
    sink(fmt::format("{}a clean stop failed ({}); forcing it", prefix, e.message()));
  }
  body["force"] = true;
  client.mutate("PUT", state_path(name), &body, fmt::format("stop {}", name), 180s);
}

std::string ensure_builder_image(const kyv_core::client::Client& client, bool vm, Deadline deadline,
                                 const LineSink& sink) {
  return ensure_builder_image_with(client, vm, builder_recipe(), deadline, sink);
}

std::string ensure_builder_image_with(const kyv_core::client::Client& client, bool vm, std::string_view recipe,
                                      Deadline deadline, const LineSink& sink) {
  const std::string alias = builder_alias_for(recipe, vm);
  const auto host = client.in_project("default");
  if (alias_lookup(host, alias)) return alias;
  std::lock_guard lock(PREPARE);
  if (alias_lookup(host, alias)) return alias;  // prepared while this one waited

  sink(fmt::format("preparing the builder image {} (once per recipe; a few minutes)", alias));
  const auto sys = client.in_project("kyv-system");
  if (!kyv_core::registry::info(client))
    throw Error::invalid("no kyv-system project yet: run `kyv registry setup` first");
  const std::string pool = kyv_core::sandbox::host_facts(host).pick_pool(std::nullopt);
  const std::string network = uplink_network(host);
  const std::string name = fmt::format("builder-prep-{}{}", kyv_core::stack::new_id(), kyv_core::stack::new_id());
  Remove remove(sys, name);
  const auto source = kyv_core::plan::ImageSource::parse("images:ubuntu/24.04").to_api(std::nullopt);
  const json body = {
      {"name", name},
      {"type", vm ? "virtual-machine" : "container"},
      {"source", source},
      {"config", {{"limits.cpu", "4"}, {"limits.memory", "4GiB"}}},
      {"devices",
       {{"root", {{"type", "disk"}, {"path", "/"}, {"pool", pool}}},
        {"eth0", {{"type", "nic"}, {"name", "eth0"}, {"network", network}}}}},
      {"profiles", {"default"}}};
  const Duration left = remaining(deadline, "creating the builder image");
  sys.mutate("POST", "/1.0/instances", &body, fmt::format("create {}", name), std::min<Duration>(left, 1200s));
  const json start = {{"action", "start"}, {"timeout", 60}};
  sys.mutate("PUT", state_path(name), &start, fmt::format("start {}", name), 300s);
  const auto sandbox = kyv_core::sandbox::Sandbox::get(sys, name);
  ready::exec(sandbox, deadline);
  ready::network(sys, name, network, deadline, sink);
  sys.file_request(name, "/root/builder-image.sh", recipe, 0, 0, 0755, "file");
  // Where the tools come from and their pins: settings of the run, so the
  // recipe (the image's name) stays the same whatever they are.
  const Releases releases = Releases::current();
  stage_beside(sys, name, "/root/builder-image.sh", releases, 0644);

  kyv_core::exec::ExecOptions opts;
  for (auto& [key, value] : releases.env()) opts.env[key] = value;
  opts.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  opts.timeout = remaining(deadline, "preparing the builder image");
  const std::int32_t status = stream_lines(sandbox, {"/bin/sh", "/root/builder-image.sh"}, opts,
                                           [&](std::string_view line) { sink(fmt::format("prepare: {}", line)); });
  if (status != 0) throw Error::invalid(fmt::format("preparing the builder image failed (exit {})", status));
  stop_instance(sys, name, "prepare: ", sink);

  sink(fmt::format("publishing {}", alias));
  const json publish = {
      {"source", {{"type", "instance"}, {"name", name}}},
      {"properties", {{"description", fmt::format("kyv builder ({})", vm ? "VM" : "container")}, {"kyv.recipe", alias}}},
      {"aliases", json::array({{{"name", alias}, {"description", "kyv builder image"}}})}};
  const Duration left2 = remaining(deadline, "publishing the builder image");
  sys.mutate("POST", "/1.0/images", &publish, fmt::format("publish {}", alias), std::min<Duration>(left2, 1800s));
  return alias;
}

}  // namespace kyv_apps::build
