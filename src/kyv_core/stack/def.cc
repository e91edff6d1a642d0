#include "kyv_core/stack/def.h"

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/org/json.h"
#include "kyv_core/registry.h"
#include "kyv_core/stack/lenient.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/secrets.h"
#include "kyv_core/text.h"

namespace kyv_core::stack {

using error::Error;
using record::field;

namespace {

// A path as its text. Writing never fails here: the file writers check for
// UTF-8 first, so that a bad path is one Json error, not mangled text.
struct PathField {
  std::filesystem::path read(const record::Node& n, record::Reader& r) const {
    return std::filesystem::path(record::Codec<std::string>::read(n, r));
  }
  record::Node write(const std::filesystem::path& p) const { return record::Node::string(p.string()); }
  record::Json schema(record::Schema&) const { return record::Json{{"type", "string"}}; }
};

}  // namespace

Previous::Previous(StackDef def) : p_(std::make_unique<StackDef>(std::move(def))) {}
Previous::Previous(const Previous& o) : p_(o.p_ ? std::make_unique<StackDef>(*o.p_) : nullptr) {}
Previous& Previous::operator=(const Previous& o) {
  if (this != &o) p_ = o.p_ ? std::make_unique<StackDef>(*o.p_) : nullptr;
  return *this;
}
Previous::~Previous() = default;
void Previous::reset() { p_.reset(); }
bool Previous::operator==(const Previous& o) const {
  if (!p_ || !o.p_) return !p_ && !o.p_;
  return *p_ == *o.p_;
}

const record::Table<StackDef>& StackDef::record_table() {
  static const record::Table<StackDef> t("StackDef", {
                                                         field("name", &StackDef::name).require(),
                                                         field("org", &StackDef::org),
                                                         field("file", &StackDef::file).require().keep_empty(),
                                                         field("base_dir", &StackDef::base_dir, PathField{}).require(),
                                                         field("secrets", &StackDef::secrets).keep_empty(),
                                                         field("force", &StackDef::force).keep_empty(),
                                                         field("images", &StackDef::images),
                                                         field("deployed_at", &StackDef::deployed_at).require(),
                                                         field("deployed_by", &StackDef::deployed_by).keep_empty(),
                                                         field("source", &StackDef::source),
                                                         field("domains", &StackDef::domains),
                                                         field("previous", &StackDef::previous),
                                                     });
  return t;
}

bool StackDef::operator==(const StackDef& o) const {
  return base_dir == o.base_dir &&
         record::json::print(record::to_tree(*this)) == record::json::print(record::to_tree(o));
}

namespace {

void check_paths(const StackDef& d) {
  for (const StackDef* p = &d; p; p = p->previous ? &*p->previous : nullptr) {
    if (!text::is_utf8(p->base_dir.string())) {
      throw Error(error::JsonError{
          fmt::format("base_dir {} is not UTF-8 text", text::quote(text::lossy_utf8(p->base_dir.string()))),
          std::nullopt, std::nullopt});
    }
  }
}

}  // namespace

std::string StackDef::to_json_pretty() const {
  check_paths(*this);
  return record::to_json_pretty(*this);
}

StackDef StackDef::from_json_text(std::string_view text) { return record::from_json<StackDef>(text); }

StackDef StackDef::from_json_value(const nlohmann::json& value) { return record::from_json_value<StackDef>(value); }

const spec::SandboxSpec& StackDef::service(std::string_view service) const {
  auto it = file.services.find(std::string(service));
  if (it == file.services.end()) throw Error::not_found(fmt::format("service {} in stack {}", service, name));
  return it->second;
}

std::string StackDef::qualified() const { return stack::qualified(org, name); }

std::string StackDef::instance_image(std::string_view service, std::string_view image) const {
  constexpr std::string_view kPrefix = "registry:";
  if (!image.starts_with(kPrefix)) return std::string(image);
  auto digest = images.find(std::string(service));
  if (digest == images.end()) return std::string(image);
  try {
    auto ref = registry::ImageRef::parse(image.substr(kPrefix.size()));
    return "registry:" + ref.pinned(digest->second).render();
  } catch (const Error&) {
    return std::string(image);
  }
}

spec::secret::OnChange StackDef::on_change(std::string_view service, std::string_view key) const {
  auto s = file.services.find(std::string(service));
  if (s != file.services.end()) {
    if (auto mode = s->second.secret_on_change(key)) return *mode;
  }
  auto d = file.secrets.find(std::string(key));
  if (d != file.secrets.end() && d->second.on_change) return *d->second.on_change;
  return spec::secret::OnChange::Roll;
}

std::map<std::string, std::pair<spec::secret::OnChange, std::uint64_t>> StackDef::live_secrets(
    std::string_view service) const {
  std::map<std::string, std::pair<spec::secret::OnChange, std::uint64_t>> out;
  auto s = file.services.find(std::string(service));
  if (s == file.services.end()) return out;
  for (std::string_view key : s->second.secret_keys()) {
    auto b = secrets.find(std::string(key));
    if (b == secrets.end()) continue;
    auto mode = on_change(service, key);
    if (mode == spec::secret::OnChange::Roll) continue;
    out.emplace(std::string(key), std::make_pair(mode, b->second.version));
  }
  return out;
}

std::set<std::string> StackDef::store_secrets() const {
  std::set<std::string> out;
  auto used = secrets::used_keys(file);
  for (const auto& [key, b] : secrets) {
    if (used.contains(key)) out.insert(b.name);
  }
  return out;
}

std::vector<std::string> StackDef::services_using(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [name, s] : file.services) {
    if (s.secret_keys().contains(key)) out.push_back(name);
  }
  return out;
}

std::uint32_t StackDef::wanted_replicas(std::string_view service) const {
  const auto& s = this->service(service);
  if (s.deploy && s.deploy->replicas) return *s.deploy->replicas;
  return 1;
}

}  // namespace kyv_core::stack

namespace kyv_core::stack::secrets {

const record::Table<SecretBinding>& SecretBinding::record_table() {
  static const record::Table<SecretBinding> t(
      "SecretBinding",
      {
          field("name", &SecretBinding::name).require(),
          field("driver", &SecretBinding::driver).require(),
          field("version", &SecretBinding::version).require(),
          field("owned", &SecretBinding::owned).omit_if([](const SecretBinding& b) { return !b.owned; }),
      });
  return t;
}

}  // namespace kyv_core::stack::secrets

namespace kyv_core::record {

stack::secrets::SecretBinding Codec<stack::secrets::SecretBinding>::read(const Node& n, Reader& r) {
  return stack::read_lenient(stack::secrets::SecretBinding::record_table(), n, r);
}

stack::StackDef Codec<stack::StackDef>::read(const Node& n, Reader& r) {
  return stack::read_lenient(stack::StackDef::record_table(), n, r);
}

stack::Previous Codec<stack::Previous>::read(const Node& n, Reader& r) {
  if (r.is_null(n)) return {};
  return stack::Previous(Codec<stack::StackDef>::read(n, r));
}

Node Codec<stack::Previous>::write(const stack::Previous& p) {
  if (!p) return Node::null();
  return Codec<stack::StackDef>::write(*p);
}

}  // namespace kyv_core::record
