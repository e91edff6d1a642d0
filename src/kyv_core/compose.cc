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
#include "kyv_core/record/message.h"
#include "kyv_core/record/yaml.h"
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

// The boolean words of the document's lenient boolean readers.
bool truthy(const Node& v) {
  if (v.kind == Kind::Bool) return v.boolean;
  if (!v.is_string()) return false;
  std::string w = text::to_lower_ascii(text::trim(v.text));
  return w == "1" || w == "true" || w == "yes" || w == "on";
}

// The text of a scalar given where the document takes text: a text, or a
// number as written.
std::optional<std::string> scalar_text(const Node& v) {
  if (v.is_string()) return v.text;
  if (v.kind == Kind::Int) {
    if (!v.text.empty()) return v.text;
    return v.negative ? std::to_string(v.sint) : std::to_string(v.uint);
  }
  return std::nullopt;
}

// Puts `key: value` first in the mapping, replacing an entry it has.
void set_first(Node& map, std::string_view key, Node value) {
  for (auto it = map.entries.begin(); it != map.entries.end(); ++it) {
    if (it->key.is_string() && it->key.text == key) {
      map.entries.erase(it);
      break;
    }
  }
  map.entries.insert(map.entries.begin(), Entry{Node::string(std::string(key)), std::move(value)});
}

std::vector<const Entry*> sorted_by_key(const Node& map) {
  std::vector<const Entry*> out;
  for (const auto& e : map.entries) {
    if (e.key.is_string()) out.push_back(&e);
  }
  std::stable_sort(out.begin(), out.end(), [](const Entry* a, const Entry* b) { return a->key.text < b->key.text; });
  return out;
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
  fd::UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f) parse_error(path_text(p), error::IoError::from_errno(errno).text);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      parse_error(path_text(p), error::IoError::from_errno(errno).text);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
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
};

constexpr Row kExecKeys[] = {{"user", "user"}, {"cwd", "working_dir"}};

const Row* row_of(const Node& key, std::span<const Row> rows) {
  if (!key.is_string()) return nullptr;
  for (const auto& r : rows) {
    if (r.key == key.text) return &r;
  }
  return nullptr;
}

// A service's environment split as the document's records split it.
struct EnvSplit {
  std::set<std::string> vars;
  std::map<std::string, std::string> env_secrets;   // variable -> secret
  std::map<std::string, std::string> file_secrets;  // variable -> secret
};

EnvSplit split_environment(const Node& spec) {
  EnvSplit out;
  const Node* env = present(spec, "environment");
  if (!env || !env->is_map()) return out;
  for (const auto& e : env->entries) {
    if (!e.key.is_string()) continue;
    if (e.value.is_map()) {
      const std::string* secret = text_at(e.value, "secret");
      if (!secret) continue;
      const std::string* as = text_at(e.value, "as");
      if (as && *as == "file") out.file_secrets[e.key.text] = *secret;
      else out.env_secrets[e.key.text] = *secret;
    } else if (e.value.is_scalar()) {
      out.vars.insert(e.key.text);
    }
  }
  return out;
}

bool store_name_ok(std::string_view name) {
  if (name.empty() || name.size() > 128 || name.front() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
           c == '-';
  });
}

bool has_key(const Node* map, std::string_view key) { return map && map->is_map() && map->find(key); }

// The depends_on names of a service: the keys of its map form, or the
// texts of a list.
std::vector<std::string> depends_on_of(const Node& spec) {
  std::vector<std::string> out;
  const Node* d = present(spec, "depends_on");
  if (!d) return out;
  if (d->is_map()) {
    for (const auto& e : d->entries) {
      if (e.key.is_string()) out.push_back(e.key.text);
    }
  } else if (d->is_seq()) {
    for (const auto& i : d->items) {
      if (i.is_string()) out.push_back(i.text);
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> check_names(const Node& document, const std::vector<const Entry*>& services) {
  std::map<std::string, const std::string*> instances;
  for (const Entry* s : services) {
    const std::string* name = text_at(s->value, "container_name");
    if (!name) continue;
    auto [it, fresh] = instances.emplace(*name, &s->key.text);
    if (!fresh) {
      return fmt::format("services {} and {} would both be the instance {}", text::quote(*it->second),
                         text::quote(s->key.text), text::quote(*name));
    }
  }
  const Node* volumes = present(document, "volumes");
  if (!volumes || !volumes->is_map()) return std::nullopt;
  struct Seen {
    const std::string* key;
    bool external;
    std::optional<std::string> pool;
  };
  std::map<std::string, std::vector<Seen>> names;
  auto explicit_pool = [](const Node& v) -> std::optional<std::string> {
    const std::string* p = text_at(v, "pool");
    if (!p || p->empty() || *p == "auto") return std::nullopt;
    return *p;
  };
  for (const Entry* v : sorted_by_key(*volumes)) {
    const std::string* name = text_at(v->value, "name");
    if (!name) continue;
    const Node* ext = present(v->value, "external");
    Seen me{&v->key.text, ext && truthy(*ext), explicit_pool(v->value)};
    for (const Seen& other : names[*name]) {
      // Two references to one existing volume are fine; volumes in two
      // different pools are two volumes.
      if (me.external && other.external) continue;
      if (me.pool && other.pool && *me.pool != *other.pool) continue;
      return fmt::format("volumes {} and {} would both be the incus volume {}", text::quote(*other.key),
                         text::quote(*me.key), text::quote(*name));
    }
    names[*name].push_back(me);
  }
  return std::nullopt;
}

std::optional<std::string> check_service(const std::string& name, Node& spec, const std::set<std::string>& services,
                                         const Node* secrets, const RecordHooks& hooks) {
  const std::string q = text::quote(name);
  for (const auto& dep : depends_on_of(spec)) {
    if (!services.contains(dep)) {
      return fmt::format("service {} depends on {}, which is not a service here", q, text::quote(dep));
    }
    if (dep == name) return fmt::format("service {} depends on itself", q);
  }
  if (const Node* refs = present(spec, "secrets"); refs && refs->is_seq()) {
    for (const auto& ref : refs->items) {
      const std::string* source = ref.is_string() ? &ref.text : text_at(ref, "source");
      if (!source) continue;
      if (!has_key(secrets, *source)) {
        return fmt::format("service {} uses secret {}, which is not declared under top-level secrets", q,
                           text::quote(*source));
      }
      if (hooks.secret_file_mode) {
        if (auto m = hooks.secret_file_mode(ref)) return fmt::format("service {}: {}", q, *m);
      }
    }
  }
  EnvSplit env = split_environment(spec);
  for (const auto* table : {&env.env_secrets, &env.file_secrets}) {
    for (const auto& [var, secret] : *table) {
      if (!has_key(secrets, secret)) {
        return fmt::format("service {}: environment {} uses secret {}, which is not declared under top-level secrets",
                           q, var, text::quote(secret));
      }
    }
  }
  for (const auto& [var, secret] : env.file_secrets) {
    std::string file_var = var + "_FILE";
    if (env.vars.contains(file_var) || env.env_secrets.contains(file_var)) {
      return fmt::format("service {}: environment {} is set, and also by {} `as: file`; drop one", q, file_var, var);
    }
  }
  if (hooks.check_service) {
    if (auto m = hooks.check_service(name, spec)) return m;
  }
  const Node* deploy = present(spec, "deploy");
  if (!deploy || !deploy->is_map()) return std::nullopt;
  if (const std::string* mode = text_at(*deploy, "mode"); mode && *mode != "replicated") {
    return fmt::format("service {}: deploy.mode {} is not supported (only replicated)", q, text::quote(*mode));
  }
  const Node* resources = present(*deploy, "resources");
  const Node* limits = resources ? present(*resources, "limits") : nullptr;
  if (!limits || !limits->is_map()) return std::nullopt;
  std::optional<std::string> cpus, memory;
  if (const Node* c = present(*limits, "cpus")) cpus = scalar_text(*c);
  if (const Node* m = present(*limits, "memory")) memory = scalar_text(*m);
  if (cpus) {
    if (present(spec, "cpus") || present(spec, "cpuset")) {
      return fmt::format("service {}: set cpus or deploy.resources.limits.cpus, not both", q);
    }
    std::string_view t = text::trim(*cpus);
    while (t.ends_with(".0")) t.remove_suffix(2);
    Node v = Node::string(std::string(t));
    if (Node* old = find_mut(spec, "cpus")) *old = std::move(v);
    else spec.add("cpus", std::move(v));
  }
  if (memory) {
    if (present(spec, "mem_limit")) {
      return fmt::format("service {}: set mem_limit or deploy.resources.limits.memory, not both", q);
    }
    Node v = Node::string(*memory);
    if (Node* old = find_mut(spec, "mem_limit")) *old = std::move(v);
    else spec.add("mem_limit", std::move(v));
  }
  return std::nullopt;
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
    if (const Row* r = row_of(e.key, kTopLevel)) return fmt::format("`{}` is not an kyv key: {}", r->key, r->hint);
  }
  const Node* services = document.find("services");
  if (!services || !services->is_map()) return std::nullopt;
  for (const auto& s : services->entries) {
    if (!s.value.is_map()) continue;
    std::string prefix = fmt::format("service {}: ", s.key.is_string() ? text::quote(s.key.text) : std::string());
    for (const auto& e : s.value.entries) {
      if (const Row* r = row_of(e.key, kServiceKeys)) {
        return fmt::format("{}`{}` is not an kyv key: {}", prefix, r->key, r->hint);
      }
    }
    const Node* exec = s.value.find("exec");
    if (!exec || !exec->is_map()) continue;
    for (const auto& r : kExecKeys) {
      if (exec->find(r.key)) {
        return fmt::format("{}`exec.{}` is not an kyv key: use {} on the service", prefix, r.key, r.hint);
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

std::optional<std::string> check_project(Node& document, const RecordHooks& hooks) {
  if (!document.is_map()) return std::nullopt;
  Node* services_node = find_mut(document, "services");
  std::vector<Entry*> services;
  if (services_node && services_node->is_map()) {
    for (auto& e : services_node->entries) {
      if (e.key.is_string()) services.push_back(&e);
    }
    std::stable_sort(services.begin(), services.end(),
                     [](const Entry* a, const Entry* b) { return a->key.text < b->key.text; });
  }
  std::vector<const Entry*> const_services(services.begin(), services.end());
  if (auto m = check_names(document, const_services)) return m;

  const Node* volumes = present(document, "volumes");
  for (const Entry* s : services) {
    const Node* mounts = present(s->value, "volumes");
    if (!mounts || !mounts->is_seq()) continue;
    for (const auto& m : mounts->items) {
      std::optional<std::string> source;
      if (m.is_string()) {
        std::size_t colon = m.text.find(':');
        bool bind = m.text.starts_with('/') || m.text.starts_with('.') || m.text.starts_with('~');
        if (colon != std::string::npos && !bind) source = m.text.substr(0, colon);
      } else if (const std::string* type = text_at(m, "type"); type && *type == "volume") {
        if (const std::string* src = text_at(m, "source")) source = *src;
      }
      if (source && !has_key(volumes, *source)) {
        return fmt::format("service {} mounts volume {}, which is not declared under top-level volumes",
                           text::quote(s->key.text), text::quote(*source));
      }
    }
  }

  const Node* secrets = present(document, "secrets");
  if (secrets && secrets->is_map()) {
    for (const Entry* s : sorted_by_key(*secrets)) {
      if (hooks.validate_secret) {
        if (auto m = hooks.validate_secret(s->key.text, s->value)) {
          return fmt::format("secret {}: {}", text::quote(s->key.text), *m);
        }
      }
      const Node* ext = present(s->value, "external");
      if (ext && truthy(*ext) && !present(s->value, "name") && !store_name_ok(s->key.text)) {
        return fmt::format(
            "external secret: secret name {}: 1-128 characters of [A-Za-z0-9_.-], not starting with '.'",
            text::quote(s->key.text));
      }
    }
  }

  std::set<std::string> names;
  for (const Entry* s : services) names.insert(s->key.text);
  for (Entry* s : services) {
    if (!s->value.is_map()) continue;
    if (auto m = check_service(s->key.text, s->value, names, secrets, hooks)) return m;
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

std::vector<std::string> dependency_order(const Node& document) {
  std::map<std::string, std::vector<std::string>> graph;
  const Node* services = document.is_map() ? document.find("services") : nullptr;
  if (services && services->is_map()) {
    for (const auto& s : services->entries) {
      if (!s.key.is_string()) continue;
      graph[s.key.text] = s.value.is_map() ? depends_on_of(s.value) : std::vector<std::string>{};
    }
  }
  return dependency_order(graph);
}

// ---- the pipeline ----

Project load_docs(const std::vector<Document>& docs, const fs::path& dir,
                  const std::optional<std::string>& project_name, const interp::Lookup& lookup,
                  const RecordHooks& hooks) {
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
    if (hooks.read) {
      try {
        hooks.read(tree);
      } catch (const Error& e) {
        parse_error(where, e.message());
      }
    }
    merge_document(merged, std::move(tree));
  }

  const std::string all = joined_paths(docs);
  if (hooks.read) {
    try {
      hooks.read(merged);
    } catch (const Error& e) {
      parse_error(all, e.message());
    }
  }

  Project p;
  p.dir = dir;
  for (const auto& d : docs) p.files.push_back(d.path);
  std::string name;
  if (project_name) {
    name = *project_name;
  } else if (const Node* n = present(merged, "name"); n && scalar_text(*n)) {
    name = *scalar_text(*n);
  } else if (fs::path last = dir.filename(); !last.empty() && last != "." && last != "..") {
    name = text::lossy_utf8(last.native());
  } else {
    name = "kyv";
  }
  p.name = sanitize_name(name);

  if (Node* volumes = find_mut(merged, "volumes"); volumes && volumes->is_map()) {
    for (auto& v : volumes->entries) {
      if (!v.key.is_string()) continue;
      if (v.value.is_null()) v.value = Node::map();
      if (!v.value.is_map()) continue;
      const std::string* given = text_at(v.value, "name");
      if (given && !given->empty()) continue;
      const Node* ext = present(v.value, "external");
      std::string derived = ext && truthy(*ext) ? v.key.text : fmt::format("{}_{}", p.name, v.key.text);
      set_first(v.value, "name", Node::string(std::move(derived)));
    }
  }
  if (Node* services = find_mut(merged, "services"); services && services->is_map()) {
    for (auto& s : services->entries) {
      if (!s.key.is_string()) continue;
      if (s.value.is_null()) s.value = Node::map();
      if (!s.value.is_map()) continue;
      const std::string* given = text_at(s.value, "container_name");
      if (given && !given->empty()) continue;
      set_first(s.value, "container_name", Node::string(fmt::format("{}-{}", p.name, sanitize_name(s.key.text))));
    }
  }

  if (auto m = check_project(merged, hooks)) parse_error(all, *m);
  try {
    (void)dependency_order(merged);
  } catch (const Error& e) {
    parse_error(all, e.message());
  }
  set_first(merged, "name", Node::string(p.name));
  p.compose = std::move(merged);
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
  const spec::ComposeFile doc = record::from_yaml_tree<spec::ComposeFile>(compose);
  std::set<std::string> used;
  for (const auto& [name, service] : doc.services) {
    for (std::string_view key : service.secret_keys()) used.emplace(key);
  }
  std::map<std::string, spec::secret::SecretDef> out;
  for (const auto& name : used) {
    auto it = doc.secrets.find(name);
    if (it == doc.secrets.end() || it->second.file || it->second.environment) continue;
    out.emplace(name, it->second);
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

  Project p = load_docs(docs, dir, options.project_name, make_lookup(options.variables, options.environment, dotenv),
                        options.hooks);
  p.variables = options.variables;
  p.environment = options.environment;
  p.dotenv = std::move(dotenv);
  return p;
}

// ---- project queries ----

std::optional<std::string> Project::lookup(std::string_view name) const {
  return make_lookup(variables, environment, dotenv)(name);
}

const Node& Project::service(std::string_view name) const {
  const Node* services = compose.is_map() ? compose.find("services") : nullptr;
  std::string have;
  if (services && services->is_map()) {
    for (const auto& e : services->entries) {
      if (e.key.is_string() && e.key.text == name) return e.value;
    }
    for (const Entry* e : sorted_by_key(*services)) {
      if (!have.empty()) have += ", ";
      have += e->key.text;
    }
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
    for (auto& d : depends_on_of(service(n))) stack.push_back(std::move(d));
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

std::string Project::to_yaml() const { return record::yaml::print(compose); }

}  // namespace kyv_core::compose
