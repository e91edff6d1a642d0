#include "kyv_apps/jobs/run.h"

#include <fmt/format.h>

#include "kyv_apps/app/git.h"
#include "kyv_core/error.h"
#include "kyv_core/org/client.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/record.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/stack/controller/instances.h"
#include "kyv_core/text.h"

namespace kyv_apps::jobs::run {

using kyv_core::error::Error;
namespace record = kyv_core::record;

std::string running_instance(const kyv_core::client::Client& client, const kyv_core::org::OrgId& org,
                             const std::string& stack, const std::string& service) {
  auto bound = kyv_core::org::client(client, org);
  const auto slash = stack.rfind('/');
  const std::string bare = slash == std::string::npos ? stack : stack.substr(slash + 1);
  for (const auto& inst : kyv_core::stack::controller::instances::list_instances(bound, bare, service)) {
    if (kyv_core::text::iequals_ascii(inst.status, "running")) return inst.name;
  }
  throw Error::invalid(fmt::format("service {} of stack {} has no running replica", service, bare));
}

kyv_core::spec::SandboxSpec one_off_spec(const kyv_core::stack::StackDef& def, const std::string& service,
                                         const std::string& job, std::uint64_t timeout_secs) {
  auto it = def.file.services.find(service);
  if (it == def.file.services.end()) {
    throw Error::not_found(fmt::format("service {} in stack {}", service, def.name));
  }
  const std::string image = def.instance_image(service, it->second.image);
  const bool oci = kyv_core::plan::ImageSource::parse(image).protocol == std::optional<std::string>("oci");
  nlohmann::json object = nlohmann::json::object();
  object["image"] = image;
  object["container_name"] = fmt::format("job-{}-{}", job, kyv_apps::app::git::random_hex(3));
  object["labels"] = {{std::string(kJobLabel), job}};
  const nlohmann::json own = record::to_json_value(it->second);
  for (const char* key : {"environment", "secrets", "cpus", "mem_limit", "user", "working_dir", "type"}) {
    if (own.contains(key)) object[key] = own[key];
  }
  if (oci) {
    object["entrypoint"] = nlohmann::json::array();
    object["command"] = {"sleep", std::to_string(timeout_secs + 300)};
  }
  kyv_core::spec::SandboxSpec spec;
  try {
    spec = record::from_json_value<kyv_core::spec::SandboxSpec>(object);
  } catch (const Error& e) {
    throw Error::invalid(fmt::format("one-off instance for {}: {}", service, e.message()));
  }
  // The system labels what it makes; the engine takes kyv.* labels only so.
  spec.allow_kyv_labels = true;
  return spec;
}

std::int32_t exec_logged(const kyv_core::client::Client& client, const kyv_core::org::OrgId& org,
                         const std::string& instance, const std::vector<std::string>& argv,
                         const kyv_core::exec::ExecOptions& options, runs::RunLog& log) {
  auto bound = kyv_core::org::client(client, org);
  auto sandbox = kyv_core::sandbox::Sandbox::get(bound, instance);
  auto stream = sandbox.exec_stream(argv, options);
  while (auto event = stream.next_event()) log.write(event->bytes);
  try {
    return stream.finish();
  } catch (const Error& e) {
    if (const auto* t = e.get<kyv_core::error::ExecTimeout>()) {
      const auto limit = options.timeout ? *options.timeout : t->timeout;
      throw Error::invalid(fmt::format("timed out after {} and was killed", kyv_core::error::format_duration(limit)));
    }
    throw;
  }
}

}  // namespace kyv_apps::jobs::run
