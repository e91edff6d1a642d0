#include "kyv_core/compose.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <span>
#include <unordered_map>

#include <fmt/format.h>

#include "kyv_core/spec.h"

#include "kyv_core/compose/normalize_lists.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/named_file.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/plan/oci.h"
#include "kyv_core/record.h"
#include "kyv_core/record/message.h"
#include "kyv_core/record/yaml.h"
#include "kyv_core/secrets.h"
#include "kyv_core/text.h"

extern char** environ;

namespace kyv_core::compose {

namespace fs = std::filesystem;
using error::Error;
using record::node::Entry;
using record::node::Kind;
using record::node::Mark;

std::string sanitize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  // Every byte of a non-ASCII character is a separator, and runs of
  // separators collapse to one dash, so walking bytes equals walking
  // characters here.
  for (char raw : text) {
    char c = raw;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
    } else if (!out.empty() && out.back() != '-') {
      out += '-';
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // Leading dashes never get in: a separator is only appended after
  // something.
  if (!out.empty() && out.front() >= 'a' && out.front() <= 'z') return out;
  std::string name = "kyv-" + out;
  while (name.back() == '-') name.pop_back();
  return name;
}

namespace {

std::string path_text(const fs::path& p) { return text::lossy_utf8(p.native()); }

std::string joined_paths(const std::vector<Document>& docs) {
  std::string out;
  for (const auto& d : docs) {
    if (!out.empty()) out += " + ";
    out += path_text(d.path);
  }
  return out;
}

[[noreturn]] void parse_error(std::string path, std::string message) {
  throw Error(error::Parse{std::move(path), std::move(message)});
}

Node* find_mut(Node& map, std::string_view key) {
  for (auto& e : map.entries) {
    if (e.key.is_string() && e.key.text == key) return &e.value;
  }
  return nullptr;
}

// Where an entry with the given key stands in a mapping: text keys by hash,
// others by comparison.
class KeyIndex {
 public:
  explicit KeyIndex(const Node& map) {
    for (std::size_t i = 0; i < map.entries.size(); ++i) add(map.entries[i].key, i);
  }
  std::optional<std::size_t> find(const Node& key, const Node& map) const {
    if (key.is_string()) {
      auto it = text_.find(key.text);
      if (it == text_.end()) return std::nullopt;
      return it->second;
    }
    for (std::size_t i : other_) {
      if (map.entries[i].key.same_data(key)) return i;
    }
    return std::nullopt;
  }
  void add(const Node& key, std::size_t at) {
    if (key.is_string()) text_.emplace(key.text, at);
    else other_.push_back(at);
  }

 private:
  std::unordered_map<std::string, std::size_t> text_;
  std::vector<std::size_t> other_;
};

bool is_merge_key(const Node& key) {
  return key.is_string() && key.text == "<<" &&
         (key.style == record::node::Style::Plain || key.tag == "tag:yaml.org,2002:merge");
}

// Set means present with a value: null stands for absent.
const Node* present(const Node& map, std::string_view key) {
  const Node* v = map.is_map() ? map.find(key) : nullptr;
  return v && !v->is_null() ? v : nullptr;
}

const std::string* text_at(const Node& map, std::string_view key) {
  const Node* v = present(map, key);
  return v && v->is_string() ? &v->text : nullptr;
}

// ---- merge keys ----

std::string kind_name(const Node& n) {
  switch (n.kind) {
    case Kind::Null: return "null";
    case Kind::Bool: return "a boolean";
    case Kind::Int:
    case Kind::Float: return "a number";
    case Kind::String: return "a string";
    case Kind::Seq: return "a sequence";
    case Kind::Map: return "a mapping";
  }
  return "a value";
}

// Where a message points: the keys and indexes down to the node, written
// out only when there is something to report.
struct Segment {
  const Node* key;
  std::size_t index;
};

std::string path_of(const std::vector<Segment>& path) {
  std::string out;
  for (const auto& seg : path) {
    if (!seg.key) {
      out += fmt::format("[{}]", seg.index);
      continue;
    }
    if (!out.empty()) out += '.';
    out += seg.key->is_scalar() ? seg.key->text : "?";
  }
  return out;
}

void merge_keys_at(Node& n, std::vector<Segment>& path) {
  for (std::size_t i = 0; i < n.items.size(); ++i) {
    path.push_back(Segment{nullptr, i});
    merge_keys_at(n.items[i], path);
    path.pop_back();
  }
  if (!n.is_map()) return;
  bool merges = false;
  for (auto& e : n.entries) {
    merges = merges || is_merge_key(e.key);
    path.push_back(Segment{&e.key, 0});
    merge_keys_at(e.value, path);
    path.pop_back();
  }
  if (!merges) return;
  std::vector<Node> sources;
  for (auto it = n.entries.begin(); it != n.entries.end();) {
    if (!is_merge_key(it->key)) {
      ++it;
      continue;
    }
    Node v = std::move(it->value);
    Mark at = it->key.start;
    it = n.entries.erase(it);
    auto refuse = [&](const Node& bad) {
      throw Error::invalid(record::message::positioned(
          path_of(path), fmt::format("expected a mapping or list of mappings for merging, but found {}", kind_name(bad)),
          bad.start.known() ? bad.start.line : at.line, bad.start.known() ? bad.start.column : at.column));
    };
    if (v.is_map()) {
      sources.push_back(std::move(v));
    } else if (v.is_seq()) {
      for (auto& item : v.items) {
        if (!item.is_map()) refuse(item);
        sources.push_back(std::move(item));
      }
    } else {
      refuse(v);
    }
  }
  KeyIndex index(n);
  for (auto& src : sources) {
    for (auto& e : src.entries) {
      if (index.find(e.key, n)) continue;  // present entries win
      index.add(e.key, n.entries.size());
      n.entries.push_back(std::move(e));
    }
  }
}

// ---- merging ----

// A text equal for two values exactly when they are equal as YAML values
// (same kind and content, mappings whatever their key order), so that a set
// of list items is a hash set.
void canonical(const Node& n, std::string& out) {
  auto sized = [&](char kind, std::string_view t) {
    out += kind;
    out += std::to_string(t.size());
    out += ':';
    out += t;
  };
  switch (n.kind) {
    case Kind::Null: out += 'n'; return;
    case Kind::Bool: out += n.boolean ? 't' : 'f'; return;
    case Kind::Int: sized('i', n.negative ? std::to_string(n.sint) : std::to_string(n.uint)); return;
    case Kind::Float: sized('d', n.real == 0 ? "0" : fmt::format("{}", n.real)); return;
    case Kind::String: sized('s', n.text); return;
    case Kind::Seq:
      out += '[';
      for (const auto& i : n.items) canonical(i, out);
      out += ']';
      return;
    case Kind::Map: {
      std::vector<std::string> entries;
      for (const auto& e : n.entries) {
        std::string one;
        canonical(e.key, one);
        canonical(e.value, one);
        entries.push_back(std::move(one));
      }
      std::sort(entries.begin(), entries.end());
      out += '{';
      for (const auto& e : entries) out += e;
      out += '}';
      return;
    }
  }
}

std::string canonical(const Node& n) {
  std::string out;
  canonical(n, out);
  return out;
}

// The file a service's secret reference becomes: its target, else its
// source.
std::optional<std::string> secret_file(const Node& item) {
  if (item.is_string()) return item.text;
  if (!item.is_map()) return std::nullopt;
  if (const std::string* t = text_at(item, "target")) return *t;
  if (const std::string* s = text_at(item, "source")) return *s;
  return std::nullopt;
}

// Items of a list found by a key computed from each item; items without a
// key are never found. Lists are merged in linear time, so a long list in
// a hostile document costs no more than reading it.
template <class KeyOf>
class ItemIndex {
 public:
  ItemIndex(const Node& list, KeyOf key_of) : key_of_(key_of) {
    for (std::size_t i = 0; i < list.items.size(); ++i) add(list.items[i], i);
  }
  std::optional<std::size_t> find(const Node& item) const {
    auto k = key_of_(item);
    if (!k) return std::nullopt;
    auto it = first_.find(*k);
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }
  void add(const Node& item, std::size_t at) {
    if (auto k = key_of_(item)) first_.emplace(std::move(*k), at);
  }

 private:
  KeyOf key_of_;
  std::unordered_map<std::string, std::size_t> first_;
};

// Merges two lists: an item whose key an earlier item has is combined with
// the first such item by `combine`; any other item is appended.
template <class KeyOf, class Combine>
void merge_keyed(Node& earlier, Node later, KeyOf key_of, Combine combine) {
  ItemIndex<KeyOf> index(earlier, key_of);
  for (auto& item : later.items) {
    if (auto at = index.find(item)) {
      combine(earlier.items[*at], std::move(item));
      continue;
    }
    index.add(item, earlier.items.size());
    earlier.items.push_back(std::move(item));
  }
}

// Volumes by mount target: the same target replaced in place.
void merge_volumes(Node& earlier, Node later) {
  merge_keyed(earlier, std::move(later), mount_target, [](Node& old, Node item) { old = std::move(item); });
}

// Ports as a set of YAML values.
void merge_ports(Node& earlier, Node later) {
  merge_keyed(
      earlier, std::move(later), [](const Node& n) { return std::optional<std::string>(canonical(n)); },
      [](Node&, Node) {});
}

// References to the same file are one reference: the later one merged
// over the earlier one, so that naming a secret again keeps its mode.
void merge_secret_refs(Node& earlier, Node later) {
  merge_keyed(earlier, std::move(later), secret_file, [](Node& old, Node item) { deep_merge(old, std::move(item)); });
}

void merge_service(Node& earlier, Node later) {
  KeyIndex index(earlier);
  for (auto& e : later.entries) {
    auto at = index.find(e.key, earlier);
    if (!at) {
      index.add(e.key, earlier.entries.size());
      earlier.entries.push_back(std::move(e));
      continue;
    }
    Node& old = earlier.entries[*at].value;
    bool seqs = old.is_seq() && e.value.is_seq();
    std::string_view key = e.key.is_string() ? std::string_view(e.key.text) : std::string_view();
    if (seqs && key == "volumes") merge_volumes(old, std::move(e.value));
    else if (seqs && key == "ports") merge_ports(old, std::move(e.value));
    else if (seqs && key == "secrets") merge_secret_refs(old, std::move(e.value));
    else deep_merge(old, std::move(e.value));
  }
}

// ---- dotenv and files ----

std::string read_file(const fs::path& p) {
  auto read = named_file::read(p);
  if (!read) parse_error(path_text(p), read.error());
  std::string out = std::move(*read);
  // A byte-order mark some editors write is not part of the first key.
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  if (!text::is_utf8(out)) parse_error(path_text(p), "stream did not contain valid UTF-8");
  return out;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

fs::path base_dir(const fs::path& first) {
  fs::path dir;
  if (first.has_filename()) dir = first.parent_path();
  if (dir.empty()) dir = ".";
  std::error_code ec;
  fs::path canon = fs::canonical(dir, ec);
  return ec ? dir : canon;
}

// ---- checks ----

struct Row {
  std::string_view key;
  std::string_view hint;
};

constexpr Row kTopLevel[] = {
    {"networks", "networking comes from incus profiles (incus_profiles)"},
    {"configs", "bind-mount the file instead"},
    {"include", "pass several files with -f"},
    {"sandboxes", "services are under services:"},
    {"project", "the incus project is incus_project:"},
};

constexpr Row kServiceKeys[] = {
    {"build", "kyv runs incus images: build one and name it in image"},
    {"env_file", "list the variables under environment"},
    {"profiles", "docker's service profiles are not supported; incus profiles are incus_profiles"},
    {"networks", "networking comes from incus profiles (incus_profiles) or raw_devices"},
    {"network_mode", "networking comes from incus profiles (incus_profiles) or raw_devices"},
    {"hostname", "the guest's hostname is its container_name"},
    {"expose", "use ports"},
    {"devices", "use raw_devices"},
    {"gpus", "use raw_devices, e.g. {gpu: {type: gpu}}"},
    {"sysctls", "use raw_config with linux.sysctl.* keys"},
    {"working_directory", "the key is working_dir"},
    {"env", "the key is environment"},
    {"memory", "the key is mem_limit"},
    {"name", "the instance name is container_name"},
    {"stop_grace_period", "the clean-stop deadline is `kyv up --timeout` (and `kyv stop --timeout`)"},
    {"extra_hosts", "services reach each other by name through the org's DNS; write other names to /etc/hosts "
                    "in the image or the command"},
    {"logging", "a service's output stays in its guest's journal: `kyv logs SERVICE` (`kyv stack logs` for a "
                "stack) reads it"},
    {"ulimits", "use raw_config with limits.kernel.* keys, e.g. limits.kernel.nofile: 65536"},
    {"tmpfs", "use raw_devices, e.g. {tmp: {type: disk, source: \"tmpfs:\", path: /tmp}}"},
    {"cap_add", "a container has the capabilities of its user namespace; for more set privileged: true, or use "
                "raw_config raw.lxc"},
};

constexpr Row kExecKeys[] = {{"user", "user"}, {"cwd", "working_dir"}};

const Row* row_of(const Node& key, std::span<const Row> rows) {
  if (!key.is_string()) return nullptr;
  for (const auto& r : rows) {
    if (r.key == key.text) return &r;
  }
  return nullptr;
}

// A list of names as the map form, each name with its default long form.
void names_to_map(Node& value) {
  if (!value.is_seq()) return;
  for (const auto& i : value.items) {
    if (!i.is_string()) return;
  }
  Node out = Node::map();
  KeyIndex index(out);
  for (auto& i : value.items) {
    if (index.find(i, out)) continue;
    index.add(i, out.entries.size());
    out.add(std::move(i), Node::map());
  }
  value = std::move(out);
}

}  // namespace

// ---- tree steps ----

void apply_merge_keys(Node& tree) {
  std::vector<Segment> path;
  merge_keys_at(tree, path);
}

void strip_extensions(Node& document) {
  if (!document.is_map()) return;
  std::erase_if(document.entries, [](const Entry& e) {
    return e.key.is_string() && ((e.key.text.size() >= 2 && e.key.text.starts_with("x-")) || e.key.text == "version");
  });
  Node* services = find_mut(document, "services");
  if (!services || !services->is_map()) return;
  for (auto& s : services->entries) {
    if (!s.value.is_map()) continue;
    std::erase_if(s.value.entries, [](const Entry& e) { return e.key.is_string() && e.key.text.starts_with("x-"); });
  }
}

std::optional<std::string> check_keys(const Node& document) {
  if (!document.is_map()) return std::nullopt;
  for (const auto& e : document.entries) {
    if (const Row* r = row_of(e.key, kTopLevel)) return fmt::format("`{}` is not a kyv key: {}", r->key, r->hint);
  }
  const Node* services = document.find("services");
  if (!services || !services->is_map()) return std::nullopt;
  for (const auto& s : services->entries) {
    if (!s.value.is_map()) continue;
    std::string prefix = fmt::format("service {}: ", s.key.is_string() ? text::quote(s.key.text) : std::string());
    for (const auto& e : s.value.entries) {
      if (const Row* r = row_of(e.key, kServiceKeys)) {
        return fmt::format("{}`{}` is not a kyv key: {}", prefix, r->key, r->hint);
      }
    }
    const Node* exec = s.value.find("exec");
    if (!exec || !exec->is_map()) continue;
    for (const auto& r : kExecKeys) {
      if (exec->find(r.key)) {
        return fmt::format("{}`exec.{}` is not a kyv key: use {} on the service", prefix, r.key, r.hint);
      }
    }
  }
  return std::nullopt;
}

void normalize_list_forms(Node& document, const interp::Lookup& lookup) {
  if (!document.is_map()) return;
  Node* services = find_mut(document, "services");
  if (!services || !services->is_map()) return;
  normalize_lists::normalize_services(document, [&lookup](const std::string& item) { return lookup(item); });
  for (auto& s : services->entries) {
    if (!s.value.is_map()) continue;
    // A name alone keeps the condition an earlier file gave it.
    if (Node* deps = find_mut(s.value, "depends_on")) names_to_map(*deps);
    if (Node* refs = find_mut(s.value, "secrets"); refs && refs->is_seq()) {
      for (auto& r : refs->items) {
        if (!r.is_string()) continue;
        Node long_form = Node::map();
        long_form.add("source", std::move(r));
        r = std::move(long_form);
      }
    }
  }
}

void deep_merge(Node& earlier, Node later) {
  if (!earlier.is_map() || !later.is_map()) {
    earlier = std::move(later);
    return;
  }
  KeyIndex index(earlier);
  for (auto& e : later.entries) {
    if (auto at = index.find(e.key, earlier)) {
      deep_merge(earlier.entries[*at].value, std::move(e.value));
      continue;
    }
    index.add(e.key, earlier.entries.size());
    earlier.entries.push_back(std::move(e));
  }
}

void merge_document(Node& accumulated, Node document) {
  if (!document.is_map()) return;
  if (!accumulated.is_map()) accumulated = Node::map();
  KeyIndex index(accumulated);
  for (auto& e : document.entries) {
    auto at = index.find(e.key, accumulated);
    if (!at) {
      index.add(e.key, accumulated.entries.size());
      accumulated.entries.push_back(std::move(e));
      continue;
    }
    Node& old = accumulated.entries[*at].value;
    if (!(e.key.is_string() && e.key.text == "services" && old.is_map() && e.value.is_map())) {
      deep_merge(old, std::move(e.value));
      continue;
    }
    KeyIndex services(old);
    for (auto& s : e.value.entries) {
      auto sat = services.find(s.key, old);
      if (!sat) {
        services.add(s.key, old.entries.size());
        old.entries.push_back(std::move(s));
        continue;
      }
      Node& spec = old.entries[*sat].value;
      if (!spec.is_map() || !s.value.is_map()) spec = std::move(s.value);
      else merge_service(spec, std::move(s.value));
    }
  }
}

std::optional<std::string> mount_target(const Node& item) {
  std::optional<std::string> t;
  if (item.is_string()) {
    std::size_t colon = item.text.find(':');
    if (colon == std::string::npos) return std::nullopt;
    std::size_t next = item.text.find(':', colon + 1);
    t = item.text.substr(colon + 1, next == std::string::npos ? std::string::npos : next - colon - 1);
  } else if (const std::string* target = item.is_map() ? text_at(item, "target") : nullptr) {
    t = *target;
  } else {
    return std::nullopt;
  }
  while (!t->empty() && t->back() == '/') t->pop_back();
  return t;
}

namespace {

// Two services that would converge one instance, or two volumes that would
// be one incus volume, are refused: the second would silently take over the
// first.
std::optional<std::string> check_names(const spec::ComposeFile& doc) {
  std::map<std::string_view, std::string_view> instances;
  for (const auto& [name, s] : doc.services) {
    if (!s.container_name) continue;
    auto [it, fresh] = instances.emplace(*s.container_name, name);
    if (!fresh) {
      return fmt::format("services {} and {} would both be the instance {}", text::quote(it->second),
                         text::quote(name), text::quote(*s.container_name));
    }
  }
  struct Seen {
    std::string_view key;
    bool external;
    std::optional<std::string_view> pool;
  };
  std::map<std::string_view, std::vector<Seen>> names;
  for (const auto& [key, v] : doc.volumes) {
    if (!v.name) continue;
    std::optional<std::string_view> pool;
    if (v.pool && !v.pool->empty() && *v.pool != "auto") pool = *v.pool;
    Seen me{key, v.external, pool};
    for (const Seen& other : names[*v.name]) {
      // Two references to one existing volume are fine; volumes in two
      // different pools are two volumes.
      if (me.external && other.external) continue;
      if (me.pool && other.pool && *me.pool != *other.pool) continue;
      return fmt::format("volumes {} and {} would both be the incus volume {}", text::quote(other.key),
                         text::quote(me.key), text::quote(*v.name));
    }
    names[*v.name].push_back(me);
  }
  return std::nullopt;
}

bool is_oci_image(std::string_view image) {
  try {
    auto src = plan::ImageSource::parse(image);
    return src.protocol && *src.protocol == "oci";
  } catch (const Error&) {
    return false;  // an image that does not parse is judged when it is planned
  }
}

std::optional<std::string> check_service(const std::string& name, spec::SandboxSpec& s,
                                         const spec::ComposeFile& doc) {
  const std::string q = text::quote(name);
  for (const auto& [dep, _] : s.depends_on) {
    if (!doc.services.contains(dep)) {
      return fmt::format("service {} depends on {}, which is not a service here", q, text::quote(dep));
    }
    if (dep == name) return fmt::format("service {} depends on itself", q);
  }
  for (const auto& ref : s.secrets) {
    if (!doc.secrets.contains(ref.source)) {
      return fmt::format("service {} uses secret {}, which is not declared under top-level secrets", q,
                         text::quote(ref.source));
    }
    if (auto mode = ref.file_mode(); !mode) return fmt::format("service {}: {}", q, mode.error());
  }
  const auto& env = s.environment;
  for (const auto* table : {&env.env_secrets, &env.file_secrets}) {
    for (const auto& [var, secret] : *table) {
      if (!doc.secrets.contains(secret)) {
        return fmt::format("service {}: environment {} uses secret {}, which is not declared under top-level secrets",
                           q, var, text::quote(secret));
      }
    }
  }
  for (const auto& [var, _] : env.file_secrets) {
    std::string file_var = var + "_FILE";
    if (env.vars.contains(file_var) || env.env_secrets.contains(file_var)) {
      return fmt::format("service {}: environment {} is set, and also by {} `as: file`; drop one", q, file_var, var);
    }
  }
  const bool oci = is_oci_image(s.image);
  if (auto m = plan::oci::check_oci_command(name, s.image, s.entrypoint, s.command)) return m;
  if (!env.env_secrets.empty() && !oci && !s.command) {
    return fmt::format("service {}: environment secrets on a system image need a command to give them to", q);
  }
  if (s.healthcheck) {
    if (auto probe = s.healthcheck->probe(); !probe) return fmt::format("service {}: {}", q, probe.error());
  }
  if (!s.deploy) return std::nullopt;
  if (s.deploy->mode && *s.deploy->mode != "replicated") {
    return fmt::format("service {}: deploy.mode {} is not supported (only replicated)", q,
                       text::quote(*s.deploy->mode));
  }
  if (!s.deploy->resources || !s.deploy->resources->limits) return std::nullopt;
  const spec::ResourceLimits& limits = *s.deploy->resources->limits;
  if (limits.cpus) {
    if (s.cpus || s.cpuset) return fmt::format("service {}: set cpus or deploy.resources.limits.cpus, not both", q);
    std::string_view t = text::trim(*limits.cpus);
    while (t.ends_with(".0")) t.remove_suffix(2);
    s.cpus = std::string(t);
  }
  if (limits.memory) {
    if (s.mem_limit) return fmt::format("service {}: set mem_limit or deploy.resources.limits.memory, not both", q);
    s.mem_limit = *limits.memory;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> check_project(spec::ComposeFile& doc) {
  if (auto m = check_names(doc)) return m;
  for (const auto& [name, s] : doc.services) {
    for (const auto& m : s.volumes) {
      if (m.type == spec::mount::MountType::Volume && !doc.volumes.contains(m.source)) {
        return fmt::format("service {} mounts volume {}, which is not declared under top-level volumes",
                           text::quote(name), text::quote(m.source));
      }
    }
  }
  for (const auto& [key, def] : doc.secrets) {
    if (auto ok = def.validate(); !ok) return fmt::format("secret {}: {}", text::quote(key), ok.error());
    if (def.external && !def.name) {
      try {
        secrets::validate_name(key);
      } catch (const Error& e) {
        return fmt::format("external secret: {}", e.message());
      }
    }
  }
  for (auto& [name, s] : doc.services) {
    if (auto m = check_service(name, s, doc)) return m;
  }
  return std::nullopt;
}

std::vector<std::string> dependency_order(const std::map<std::string, std::vector<std::string>>& depends_on) {
  // The rounds by counting: a service is ready in the round after the last
  // of its dependencies is placed, so every service and edge is looked at
  // once however long the chains are.
  std::map<std::string_view, std::size_t> waits;                   // unplaced dependencies
  std::map<std::string_view, std::vector<std::string_view>> users;  // dependency -> dependents
  std::vector<std::string_view> round;
  for (const auto& [name, deps] : depends_on) {
    std::set<std::string_view> real;
    for (const auto& d : deps) {
      if (depends_on.contains(d)) real.insert(d);  // other names are the pipeline's concern
    }
    waits[name] = real.size();
    for (std::string_view d : real) users[d].push_back(name);
    if (real.empty()) round.push_back(name);
  }
  std::vector<std::string> placed;
  placed.reserve(depends_on.size());
  while (!round.empty()) {
    std::sort(round.begin(), round.end());
    std::vector<std::string_view> next;
    for (std::string_view n : round) {
      placed.emplace_back(n);
      for (std::string_view u : users[n]) {
        if (--waits[u] == 0) next.push_back(u);
      }
    }
    round = std::move(next);
  }
  if (placed.size() < depends_on.size()) {
    std::string all;
    for (const auto& [name, left] : waits) {
      if (left == 0) continue;
      if (!all.empty()) all += ", ";
      all += name;
    }
    throw Error::invalid(fmt::format("depends_on has a cycle among: {}", all));
  }
  return placed;
}

std::vector<std::string> dependency_order(const spec::ComposeFile& document) {
  std::map<std::string, std::vector<std::string>> graph;
  for (const auto& [name, s] : document.services) {
    auto& deps = graph[name];
    for (const auto& [dep, _] : s.depends_on) deps.push_back(dep);
  }
  return dependency_order(graph);
}

// ---- the pipeline ----

Project load_docs(const std::vector<Document>& docs, const fs::path& dir,
                  const std::optional<std::string>& project_name, const interp::Lookup& lookup) {
  Node merged = Node::map();
  for (const auto& doc : docs) {
    const std::string where = path_text(doc.path);
    Node tree;
    try {
      tree = record::yaml::parse_tree(doc.text);
    } catch (const Error& e) {
      // No document at all (an empty file, comments only) is an empty file.
      if (e.message() != record::message::kEofValue) parse_error(where, e.message());
    }
    if (tree.is_null()) continue;
    try {
      apply_merge_keys(tree);
    } catch (const Error& e) {
      parse_error(where, e.message());
    }
    strip_extensions(tree);
    if (auto m = check_keys(tree)) parse_error(where, *m);
    try {
      interp::interpolate_yaml(tree, lookup);
    } catch (const Error& e) {
      parse_error(where, e.message());
    }
    normalize_list_forms(tree, lookup);
    // The file on its own, so that a fault names the file it is in.
    try {
      (void)record::from_yaml_tree<spec::ComposeFile>(tree);
    } catch (const Error& e) {
      parse_error(where, e.message());
    }
    merge_document(merged, std::move(tree));
  }

  const std::string all = joined_paths(docs);
  spec::ComposeFile doc;
  try {
    doc = record::from_yaml_tree<spec::ComposeFile>(merged);
  } catch (const Error& e) {
    parse_error(all, e.message());
  }

  Project p;
  p.dir = dir;
  for (const auto& d : docs) p.files.push_back(d.path);
  std::string name;
  if (project_name) {
    name = *project_name;
  } else if (doc.name) {
    name = *doc.name;
  } else if (fs::path last = dir.filename(); !last.empty() && last != "." && last != "..") {
    name = text::lossy_utf8(last.native());
  } else {
    name = "kyv";
  }
  p.name = sanitize_name(name);

  for (auto& [key, v] : doc.volumes) {
    if (v.name && !v.name->empty()) continue;
    v.name = v.external ? key : fmt::format("{}_{}", p.name, key);
  }
  for (auto& [key, s] : doc.services) {
    if (s.container_name && !s.container_name->empty()) continue;
    s.container_name = fmt::format("{}-{}", p.name, sanitize_name(key));
  }

  if (auto m = check_project(doc)) parse_error(all, *m);
  try {
    (void)dependency_order(doc);
  } catch (const Error& e) {
    parse_error(all, e.message());
  }
  doc.name = p.name;
  p.compose = std::move(doc);
  return p;
}

// ---- loading ----

Variables process_environment() {
  Variables out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    std::size_t eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view value = kv.substr(eq + 1);
    if (!text::is_utf8(value)) continue;
    out.emplace(std::string(kv.substr(0, eq)), std::string(value));
  }
  return out;
}

interp::Lookup make_lookup(const Variables& variables, const Variables& environment, const Variables& dotenv) {
  return [&variables, &environment, &dotenv](std::string_view name) -> std::optional<std::string> {
    for (const Variables* m : {&variables, &environment, &dotenv}) {
      if (auto it = m->find(name); it != m->end()) return it->second;
    }
    return std::nullopt;
  };
}

std::optional<fs::path> find_default(const fs::path& dir) {
  for (const char* n : {"kyv.yaml", "kyv.yml"}) {
    if (regular_file(dir / n)) return dir / n;
  }
  return std::nullopt;
}

std::optional<fs::path> find_override(const fs::path& dir) {
  for (const char* n : {"kyv.override.yaml", "kyv.override.yml"}) {
    if (regular_file(dir / n)) return dir / n;
  }
  return std::nullopt;
}

std::map<std::string, spec::secret::SecretDef> Project::store_backed_secrets() const {
  std::set<std::string_view> used;
  for (const auto& [name, service] : compose.services) used.merge(service.secret_keys());
  std::map<std::string, spec::secret::SecretDef> out;
  for (std::string_view name : used) {
    auto it = compose.secrets.find(std::string(name));
    if (it == compose.secrets.end() || it->second.file || it->second.environment) continue;
    out.emplace(it->first, it->second);
  }
  return out;
}

Project load(const LoadOptions& options) {
  std::vector<fs::path> files = options.files;
  if (files.empty()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) throw Error(error::IoError::from_errno(ec.value()));
    std::optional<fs::path> found = find_default(cwd);
    if (!found) {
      throw Error::invalid(fmt::format(
          "no compose file in {} (kyv reads only ./{}, never a parent directory's; -f FILE names another)",
          path_text(cwd), "kyv.yaml or ./kyv.yml"));
    }
    files.push_back(*found);
    if (auto o = find_override(cwd)) files.push_back(*o);
  }
  fs::path dir = base_dir(files.front());

  std::vector<fs::path> env_files = options.env_files;
  if (env_files.empty() && regular_file(dir / ".env")) env_files.push_back(dir / ".env");
  Variables dotenv;
  for (const auto& f : env_files) {
    std::string text = read_file(f);
    std::vector<std::pair<std::string, std::string>> pairs;
    try {
      pairs = interp::parse_env_file(text);
    } catch (const Error& e) {
      parse_error(path_text(f), e.message());
    }
    for (auto& [k, v] : pairs) dotenv.insert_or_assign(std::move(k), std::move(v));
  }

  std::vector<Document> docs;
  docs.reserve(files.size());
  for (const auto& f : files) docs.push_back(Document{f, read_file(f)});

  Project p = load_docs(docs, dir, options.project_name, make_lookup(options.variables, options.environment, dotenv));
  p.variables = options.variables;
  p.environment = options.environment;
  p.dotenv = std::move(dotenv);
  return p;
}

// ---- project queries ----

std::optional<std::string> Project::lookup(std::string_view name) const {
  return make_lookup(variables, environment, dotenv)(name);
}

const spec::SandboxSpec& Project::service(std::string_view name) const {
  if (auto it = compose.services.find(std::string(name)); it != compose.services.end()) return it->second;
  std::string have;
  for (const auto& [n, _] : compose.services) {
    if (!have.empty()) have += ", ";
    have += n;
  }
  throw Error::invalid(fmt::format("no service {} in {} (have: {})", text::quote(name), files_display(), have));
}

std::vector<std::string> Project::select(const std::vector<std::string>& names) const {
  std::vector<std::string> order = dependency_order(compose);
  if (names.empty()) return order;
  for (const auto& n : names) (void)service(n);
  std::set<std::string> collected;
  std::vector<std::string> stack(names.begin(), names.end());
  while (!stack.empty()) {
    std::string n = std::move(stack.back());
    stack.pop_back();
    if (!collected.insert(n).second) continue;
    for (const auto& [dep, _] : service(n).depends_on) stack.push_back(dep);
  }
  std::erase_if(order, [&](const std::string& n) { return !collected.contains(n); });
  return order;
}

std::vector<std::string> Project::select_exact(const std::vector<std::string>& names) const {
  for (const auto& n : names) (void)service(n);
  std::vector<std::string> order = dependency_order(compose);
  if (names.empty()) return order;
  std::set<std::string> wanted(names.begin(), names.end());
  std::erase_if(order, [&](const std::string& n) { return !wanted.contains(n); });
  return order;
}

std::string Project::files_display() const {
  std::string out;
  for (const auto& f : files) {
    if (!out.empty()) out += ", ";
    out += path_text(f);
  }
  return out;
}

std::string Project::to_yaml() const { return record::to_yaml(compose); }

}  // namespace kyv_core::compose
