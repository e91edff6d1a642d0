#include "kyv_apps/build/workspace_image.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "kyv_apps/build/builder_image.h"
#include "kyv_apps/build/ready.h"
#include "kyv_apps/build/releases.h"
#include "kyv_apps/build/sandbox.h"
#include "kyv_core/cron.h"
#include "kyv_core/error.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/registry/oci.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/text.h"

namespace kyv_apps::build::workspace_image {

using kyv_core::error::Error;
using kyv_core::client::encode_query;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr unsigned char kDefaultRecipe[] = {
#include "kyv_apps/build/scripts/workspace-image.sh.inc"
};

constexpr std::size_t kMaxRecipe = 262144;
constexpr const char* kRecipePath = "/root/kyv-recipe.sh";

// The names being built in this process.
struct Names {
  std::mutex mu;
  std::set<std::string> names;
};

Names& BUILDING() {
  static Names n;
  return n;
}

class Building {
 public:
  explicit Building(std::string name) : name_(std::move(name)) {
    auto& b = BUILDING();
    std::lock_guard lock(b.mu);
    if (!b.names.insert(name_).second) throw Error::invalid(fmt::format("image {} is being built already", name_));
  }
  ~Building() {
    auto& b = BUILDING();
    std::lock_guard lock(b.mu);
    b.names.erase(name_);
  }
  Building(const Building&) = delete;
  Building& operator=(const Building&) = delete;

 private:
  std::string name_;
};

std::int64_t now_seconds() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return s.count() < 0 ? 0 : s.count();
}

void check_name(std::string_view name) {
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  bool ok = !name.empty() && name.size() <= 63 && lower_or_digit(name[0]);
  for (char c : name)
    if (!lower_or_digit(c) && c != '.' && c != '_' && c != '-') ok = false;
  if (!ok)
    throw Error::invalid(fmt::format(
        "image name {}: lower-case letters, digits, '.', '_' and '-', starting with a letter or digit, at most 63",
        kyv_core::text::quote(name)));
}

std::optional<std::string> string_at(const json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  const auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json or_null(const json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? json(nullptr) : *it;
}

// An unsigned decimal with an optional leading "+"; 0 for anything else.
std::uint64_t built_at(const json& value) {
  if (!value.is_string()) return 0;
  std::string_view s = value.get_ref<const std::string&>();
  if (s.starts_with('+')) s.remove_prefix(1);
  std::uint64_t n = 0;
  if (s.empty()) return 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return n;
}

}  // namespace

std::string_view default_recipe_text() {
  return {reinterpret_cast<const char*>(kDefaultRecipe), sizeof kDefaultRecipe};
}

ImageBuild ImageBuild::default_recipe(std::string built_by) {
  return ImageBuild{.name = "kyv-workspace",
                    .recipe = std::string(default_recipe_text()),
                    .base = "images:ubuntu/24.04",
                    .built_by = std::move(built_by)};
}

std::string ImageBuild::image_description() const {
  if (description) {
    const auto t = kyv_core::text::trim(*description);
    if (!t.empty()) return std::string(t);
  }
  if (recipe == default_recipe_text())
    return fmt::format(
        "kyv workspace: Ubuntu 24.04, dev (uid 1000), mise (node, bun, uv), Claude Code, omp, herdr (built {})",
        today());
  return fmt::format("workspace image from a recipe on {} (built {})", base, today());
}

std::string today() { return kyv_core::cron::rfc3339(now_seconds()).substr(0, 10); }

std::string recipe_sha256(std::string_view recipe) { return kyv_core::registry::oci::digest_of(recipe).substr(7); }

std::vector<std::string> recipe_argv(std::string_view recipe) {
  if (recipe.starts_with("#!")) return {kRecipePath};
  return {"/bin/sh", kRecipePath};
}

json properties(const ImageBuild& r) {
  return json{{"description", r.image_description()},
              {"kyv.workspace-image", "1"},
              {"kyv.recipe-sha256", recipe_sha256(r.recipe)},
              {"kyv.base", r.base},
              {"kyv.built-by", r.built_by},
              {"kyv.built-at", std::to_string(now_seconds())}};
}

std::string container_name(std::string_view name) {
  std::string s;
  for (char c : name.substr(0, 40)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    s += keep ? c : '-';
  }
  while (!s.empty() && s.back() == '-') s.pop_back();
  return fmt::format("wsimg-{}-{}{}", s, kyv_core::stack::new_id(), kyv_core::stack::new_id());
}

json Built::to_json() const {
  return json{{"name", name},
              {"fingerprint", fingerprint},
              {"size", size ? json(*size) : json(nullptr)},
              {"up_to_date", up_to_date},
              {"replaced", replaced ? json(*replaced) : json(nullptr)},
              {"seconds", seconds}};
}

Existing Existing::from_image(const json& image) {
  Existing e;
  if (!image.is_object()) return e;
  e.fingerprint = string_at(image, "fingerprint").value_or("");
  if (const auto a = image.find("aliases"); a != image.end() && a->is_array())
    for (const auto& alias : *a)
      if (auto n = string_at(alias, "name")) e.aliases.push_back(*n);
  const json props = image.contains("properties") ? image["properties"] : json();
  e.recipe_sha256 = string_at(props, "kyv.recipe-sha256");
  e.base = string_at(props, "kyv.base");
  e.recipe_built = string_at(props, "kyv.workspace-image") == std::optional<std::string>("1");
  return e;
}

void check(const ImageBuild& r) {
  check_name(r.name);
  if (kyv_core::text::trim(r.recipe).empty()) throw Error::invalid("the recipe is empty");
  if (r.recipe.size() > kMaxRecipe)
    throw Error::invalid(fmt::format("the recipe is {} bytes; at most {}", r.recipe.size(), kMaxRecipe));
  if (kyv_core::text::trim(r.base).empty()) throw Error::invalid("base cannot be empty");
  (void)kyv_core::plan::ImageSource::parse(r.base);
  if (r.timeout <= std::chrono::nanoseconds::zero() || r.timeout > std::chrono::hours(2))
    throw Error::invalid("timeout: more than 0 and at most 120 minutes");
}

kyv_core::client::Client host(const kyv_core::client::Client& client) { return client.in_project("default"); }

std::optional<Existing> existing(const kyv_core::client::Client& client, std::string_view name) {
  const auto h = host(client);
  json alias;
  try {
    alias = h.get(fmt::format("/1.0/images/aliases/{}", encode_query(name)));
  } catch (const Error& e) {
    if (e.is_not_found()) return std::nullopt;
    throw;
  }
  if (alias.is_null()) return std::nullopt;
  const std::string target = string_at(alias, "target").value_or("");
  return Existing::from_image(h.get(fmt::format("/1.0/images/{}", encode_query(target))));
}

BuildPlan plan(const std::optional<Existing>& current, const ImageBuild& r) {
  if (!current) return BuildPlan{};
  if (!current->recipe_built)
    throw Error(kyv_core::error::Remote{
        "already_exists",
        fmt::format("image {} exists and was not built by kyv from a recipe; pick another name (kyv replaces only "
                    "the images it built)",
                    r.name),
        nullptr});
  if (current->recipe_sha256 == recipe_sha256(r.recipe) && current->base == r.base && !r.force)
    return BuildPlan{.kind = BuildPlan::Kind::UpToDate, .fingerprint = current->fingerprint};
  return BuildPlan{.kind = BuildPlan::Kind::Replace, .fingerprint = current->fingerprint};
}

kyv_core::client::Client system_project(const kyv_core::client::Client& client) {
  const auto h = host(client);
  bool exists = false;
  try {
    exists = !h.get("/1.0/projects/kyv-system").is_null();
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
  }
  if (!exists) {
    const json body = {{"name", "kyv-system"},
                       {"description", "kyv system services (not an org)"},
                       {"config",
                        {{"features.images", "false"},
                         {"features.profiles", "true"},
                         {"features.storage.volumes", "true"},
                         {"features.networks", "false"}}}};
    h.mutate("POST", "/1.0/projects", &body, "create project kyv-system", h.op_timeout);
  }
  return client.in_project("kyv-system");
}

std::string run_recipe(const kyv_core::client::Client& client, const kyv_core::client::Client& sys,
                       const ImageBuild& r, Deadline deadline, const LineSink& sink) {
  const std::string name = container_name(r.name);
  Remove remove(sys, name);
  const auto h = host(client);
  const std::string pool = kyv_core::sandbox::host_facts(h).pick_pool(std::nullopt);
  const std::string network = uplink_network(h);
  const auto source = kyv_core::plan::ImageSource::parse(r.base).to_api(std::nullopt);
  sink(fmt::format("launching {} from {} in project {} (network {})", name, r.base, "kyv-system", network));
  const json body = {
      {"name", name},
      {"type", "container"},
      {"source", source},
      {"config", {{"limits.cpu", "4"}, {"limits.memory", "4GiB"}, {"user.kyv.workspace-image-build", r.name}}},
      {"devices",
       {{"root", {{"type", "disk"}, {"path", "/"}, {"pool", pool}}},
        {"eth0", {{"type", "nic"}, {"name", "eth0"}, {"network", network}}}}},
      {"profiles", {"default"}}};
  const Duration left = remaining(deadline, "creating the build container");
  sys.mutate("POST", "/1.0/instances", &body, fmt::format("create {}", name), std::min<Duration>(left, 1200s));
  const json start = {{"action", "start"}, {"timeout", 60}};
  sys.mutate("PUT", fmt::format("/1.0/instances/{}/state", encode_query(name)), &start, fmt::format("start {}", name),
             300s);
  const auto sandbox = kyv_core::sandbox::Sandbox::get(sys, name);
  ready::exec(sandbox, deadline);
  ready::network(sys, name, network, deadline, sink);
  sys.file_request(name, kRecipePath, r.recipe, 0, 0, 0700, "file");
  // The release settings reach any recipe, the default one reading them:
  // base URLs in its environment, pins and the download script beside it.
  const Releases releases = Releases::current();
  stage_beside(sys, name, kRecipePath, releases, 0600);
  sink(fmt::format("running the recipe ({} bytes, sha256 {})", r.recipe.size(), recipe_sha256(r.recipe).substr(0, 12)));
  kyv_core::exec::ExecOptions opts;
  opts.timeout = remaining(deadline, "running the recipe");
  opts.env = releases.env();
  opts.env["PATH"] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  opts.env["DEBIAN_FRONTEND"] = "noninteractive";
  opts.env["HOME"] = "/root";
  opts.env["LANG"] = "C.UTF-8";
  const std::int32_t status = stream_lines(sandbox, recipe_argv(r.recipe), opts, sink);
  if (status != 0) throw Error::invalid(fmt::format("the recipe failed (exit {}); nothing was published", status));
  try {
    kyv_core::exec::ExecOptions rm;
    rm.timeout = 30s;
    (void)sandbox.exec_with(std::vector<std::string>{"rm", "-f", kRecipePath, pins_path(kRecipePath),
                                                           download_script_path(kRecipePath)}, rm);
  } catch (const Error&) {
    // a recipe file left in the image is harmless
  }
  stop_instance(sys, name, "", sink);
  sink(fmt::format("publishing {}", r.name));
  const json publish = {{"source", {{"type", "instance"}, {"name", name}}}, {"properties", properties(r)}};
  const Duration left2 = remaining(deadline, "publishing the image");
  const json result =
      sys.mutate("POST", "/1.0/images", &publish, fmt::format("publish {}", r.name), std::min<Duration>(left2, 1800s));
  auto fp = string_at(result, "fingerprint");
  if (!fp) throw Error::invalid("incus published the image without saying its fingerprint");
  return *fp;
}

std::optional<std::string> publish_alias(const kyv_core::client::Client& client, const ImageBuild& r,
                                         const std::string& fingerprint, const BuildPlan& p, const LineSink& sink) {
  const auto h = host(client);
  const std::string description = r.image_description();
  try {
    if (p.kind == BuildPlan::Kind::New) {
      const json body = {{"name", r.name}, {"target", fingerprint}, {"description", description}};
      h.mutate("POST", "/1.0/images/aliases", &body, fmt::format("add alias {}", r.name), h.op_timeout);
      return std::nullopt;
    }
    const json body = {{"target", fingerprint}, {"description", description}};
    h.mutate("PUT", fmt::format("/1.0/images/aliases/{}", encode_query(r.name)), &body,
             fmt::format("move alias {}", r.name), h.op_timeout);
  } catch (const Error&) {
    try {
      h.mutate("DELETE", fmt::format("/1.0/images/{}", encode_query(fingerprint)), nullptr,
               "delete the unaliased image", h.op_timeout);
    } catch (const Error&) {
      // the alias error is the one to report
    }
    throw;
  }
  const std::string& old = p.fingerprint;
  if (old == fingerprint) return std::nullopt;
  bool gone = false;
  try {
    const json image = h.get(fmt::format("/1.0/images/{}", encode_query(old)));
    if (image.is_null()) gone = true;
    else if (!Existing::from_image(image).aliases.empty()) return old;  // another alias keeps it
  } catch (const Error& e) {
    if (!e.is_not_found()) throw;
    gone = true;
  }
  (void)gone;
  try {
    h.mutate("DELETE", fmt::format("/1.0/images/{}", encode_query(old)), nullptr, "delete the replaced image",
             h.op_timeout);
    sink(fmt::format("deleted the image it replaced ({})", old.substr(0, 12)));
  } catch (const Error& e) {
    if (!e.is_not_found()) sink(fmt::format("the image it replaced was not deleted: {}", e.message()));
  }
  return old;
}

Built build(const kyv_core::client::Client& client, const ImageBuild& r, const LineSink& sink) {
  check(r);
  const auto start = std::chrono::steady_clock::now();
  const Deadline deadline = start + r.timeout;
  Building building(r.name);
  const auto current = existing(client, r.name);
  const BuildPlan p = plan(current, r);
  if (p.kind == BuildPlan::Kind::UpToDate) {
    sink(fmt::format("image {} is up to date (same recipe and base); force rebuilds it", r.name));
    return Built{.name = r.name, .fingerprint = p.fingerprint, .up_to_date = true};
  }
  const auto sys = system_project(client);
  const std::string fingerprint = run_recipe(client, sys, r, deadline, sink);
  const auto replaced = publish_alias(client, r, fingerprint, p, sink);
  Built out{.name = r.name, .fingerprint = fingerprint, .replaced = replaced};
  try {
    const json image = host(client).get(fmt::format("/1.0/images/{}", encode_query(fingerprint)));
    if (image.is_object() && image.contains("size") && image["size"].is_number_unsigned())
      out.size = image["size"].get<std::uint64_t>();
  } catch (const Error&) {
    // the size is shown when known
  }
  out.seconds = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count());
  sink(fmt::format("published {} ({}) in {}s", r.name, fingerprint.substr(0, 12), out.seconds));
  return out;
}

json list(const kyv_core::client::Client& client) {
  const json images = host(client).get("/1.0/images?recursion=1");
  std::vector<std::pair<std::uint64_t, json>> entries;
  if (images.is_array()) {
    const std::string default_sha = recipe_sha256(default_recipe_text());
    for (const auto& img : images) {
      if (!img.is_object()) continue;
      const json props = img.contains("properties") ? img["properties"] : json();
      if (string_at(props, "kyv.workspace-image") != std::optional<std::string>("1")) continue;
      const Existing e = Existing::from_image(img);
      const std::uint64_t at = built_at(or_null(props, "kyv.built-at"));
      entries.emplace_back(at, json{{"name", e.aliases.empty() ? json(nullptr) : json(e.aliases.front())},
                                    {"aliases", e.aliases},
                                    {"fingerprint", or_null(img, "fingerprint")},
                                    {"size", or_null(img, "size")},
                                    {"description", or_null(props, "description")},
                                    {"base", or_null(props, "kyv.base")},
                                    {"recipe_sha256", or_null(props, "kyv.recipe-sha256")},
                                    {"default_recipe", string_at(props, "kyv.recipe-sha256") ==
                                                           std::optional<std::string>(default_sha)},
                                    {"built_by", or_null(props, "kyv.built-by")},
                                    {"built_at", at}});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  json out = json::array();
  for (auto& [at, entry] : entries) out.push_back(std::move(entry));
  return out;
}

Existing remove(const kyv_core::client::Client& client, std::string_view name) {
  check_name(name);
  const auto current = existing(client, name);
  if (!current) throw Error::not_found(fmt::format("image {}", name));
  if (!current->recipe_built)
    throw Error::forbidden(fmt::format(
        "image {} was not built by kyv from a recipe; kyv removes only the images it built (use incus for others)",
        name));
  const auto h = host(client);
  h.mutate("DELETE", fmt::format("/1.0/images/aliases/{}", encode_query(name)), nullptr,
           fmt::format("remove alias {}", name), h.op_timeout);
  const bool only = std::all_of(current->aliases.begin(), current->aliases.end(),
                                [&](const std::string& a) { return a == name; });
  if (only)
    h.mutate("DELETE", fmt::format("/1.0/images/{}", encode_query(current->fingerprint)), nullptr,
             fmt::format("delete image {}", name), h.op_timeout);
  return *current;
}

}  // namespace kyv_apps::build::workspace_image
