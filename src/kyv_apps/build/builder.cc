#include "kyv_apps/build/builder.h"

#include <fmt/format.h>

#include <vector>

#include "kyv_apps/app.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"

namespace kyv_apps::build {

namespace {

using kyv_core::error::Error;

const std::vector<std::string_view>& words() {
  static const std::vector<std::string_view> w = {"railpack", "nixpacks", "dockerfile", "buildpacks"};
  return w;
}

}  // namespace

std::string_view Builder::name() const { return words()[static_cast<std::size_t>(kind)]; }

void Builder::check() const {
  switch (kind) {
    case Kind::Buildpacks:
      throw Error::invalid(
          "buildpacks are not supported yet: pack needs a docker daemon; use railpack (it detects the same "
          "languages) or a Dockerfile");
    case Kind::Dockerfile:
      if (!app::relative_inside(path)) {
        throw Error::invalid(fmt::format("dockerfile {}: a relative path inside the context", kyv_core::text::quote(path)));
      }
      if (target) {
        bool ok = !target->empty();
        for (char c : *target) {
          bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                         c == '.' || c == '-';
          if (!allowed) ok = false;
        }
        if (!ok) throw Error::invalid("target: a stage name");
      }
      return;
    case Kind::Railpack:
    case Kind::Nixpacks: return;
  }
}

std::string Builder::debug() const {
  auto opt = [](const std::optional<std::string>& v) {
    return v ? fmt::format("Some({})", kyv_core::text::quote(*v)) : std::string("None");
  };
  switch (kind) {
    case Kind::Railpack: return "Railpack";
    case Kind::Nixpacks: return "Nixpacks";
    case Kind::Dockerfile:
      return fmt::format("Dockerfile {{ path: {}, target: {} }}", kyv_core::text::quote(path), opt(target));
    case Kind::Buildpacks: return fmt::format("Buildpacks {{ builder: {} }}", opt(builder));
  }
  return "Railpack";
}

}  // namespace kyv_apps::build

namespace kyv_core::record {

using kyv_apps::build::Builder;

namespace {

Builder::Kind kind_of(const Node& word, Reader& r) {
  if (!word.is_string()) r.invalid_type(word, "variant identifier");
  const auto& w = kyv_apps::build::words();
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (w[i] == word.text) return static_cast<Builder::Kind>(i);
  }
  r.fail(word, message::unknown_variant(word.text, w), At::Start);
}

std::optional<std::string> opt_text(const Node& n, Reader& r) {
  if (r.is_null(n)) return std::nullopt;
  return Codec<std::string>::read(n, r);
}

}  // namespace

Builder Codec<Builder>::read(const Node& n, Reader& r) {
  Builder b;
  if (n.is_map()) {
    const Node* type = nullptr;
    for (const auto& e : n.entries) {
      if (e.key.is_string() && e.key.text == "type") {
        if (type) r.fail(e.key, message::duplicate_field("type"));
        type = &e.value;
      }
    }
    if (!type) r.fail(n, message::missing_field("type"));
    b.kind = kind_of(*type, r);
    bool seen_path = false, seen_target = false, seen_builder = false;
    for (const auto& e : n.entries) {
      if (!e.key.is_string()) continue;
      const std::string& k = e.key.text;
      auto once = [&](bool& seen) {
        if (seen) r.fail(e.key, message::duplicate_field(k));
        seen = true;
      };
      if (b.kind == Builder::Kind::Dockerfile && k == "path") {
        once(seen_path);
        b.path = Codec<std::string>::read(e.value, r);
      } else if (b.kind == Builder::Kind::Dockerfile && k == "target") {
        once(seen_target);
        b.target = opt_text(e.value, r);
      } else if (b.kind == Builder::Kind::Buildpacks && k == "builder") {
        once(seen_builder);
        b.builder = opt_text(e.value, r);
      }
    }
    return b;
  }
  if (n.is_seq()) {
    if (n.items.empty()) r.fail(n, message::missing_field("type"));
    b.kind = kind_of(n.items[0], r);
    std::size_t fields = b.kind == Builder::Kind::Dockerfile ? 2 : b.kind == Builder::Kind::Buildpacks ? 1 : 0;
    if (n.items.size() > fields + 1) {
      r.fail(n, message::invalid_length(n.items.size(), message::elements_in_sequence(fields + 1)));
    }
    if (b.kind == Builder::Kind::Dockerfile) {
      if (n.items.size() > 1) b.path = Codec<std::string>::read(n.items[1], r);
      if (n.items.size() > 2) b.target = opt_text(n.items[2], r);
    } else if (b.kind == Builder::Kind::Buildpacks && n.items.size() > 1) {
      b.builder = opt_text(n.items[1], r);
    }
    return b;
  }
  r.invalid_type(n, "internally tagged enum Builder");
}

Node Codec<Builder>::write(const Builder& b) {
  Node n = Node::map();
  n.add("type", Node::string(std::string(b.name())));
  if (b.kind == Builder::Kind::Dockerfile) {
    n.add("path", Node::string(b.path));
    if (b.target) n.add("target", Node::string(*b.target));
  } else if (b.kind == Builder::Kind::Buildpacks && b.builder) {
    n.add("builder", Node::string(*b.builder));
  }
  return n;
}

Json Codec<Builder>::schema(Schema& s) {
  return s.ref("Builder", [](Schema&) {
    Json words = Json::array();
    for (auto w : kyv_apps::build::words()) words.push_back(std::string(w));
    return Json{{"type", "object"},
                {"description", "How the source is built: railpack, nixpacks, dockerfile (path, target) or buildpacks."},
                {"properties",
                 {{"type", {{"type", "string"}, {"enum", words}}},
                  {"path", {{"type", "string"}}},
                  {"target", {{"type", {"string", "null"}}}},
                  {"builder", {{"type", {"string", "null"}}}}}},
                {"required", {"type"}}};
  });
}

}  // namespace kyv_core::record
