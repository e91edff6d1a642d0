// Template catalogs: the templates kyv carries itself (the catalog named
// "builtin", listed and looked up first), the administrators' catalogs of
// templates/catalogs.json in kyv's own format, as Dokploy blueprints or as
// Coolify templates, from a host directory or over https, and their
// listing and lookup.
//
// Catalogs are read only when a listing or a lookup needs them and kept
// for 600 s, a directory catalog only while the files it read keep their
// size and modification time; fetched bodies are kept as long, within a
// byte budget. One
// load per catalog and one fetch per URL run at a time: later callers wait
// for that result. No lock is held while loading, fetching or translating.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "kyv_apps/templates.h"
#include "kyv_apps/templates/coolify.h"
#include "kyv_apps/templates/dokploy.h"
#include "kyv_apps/templates/shared.h"
#include "kyv_core/clock.h"
#include "kyv_core/net.h"

namespace kyv_apps::templates::catalog {

// (id, YAML text) of the nine built-in templates, in listing order.
const std::vector<std::pair<std::string_view, std::string_view>>& builtin_texts();

// Each text read and validated in order; one that fails is left out with
// the line "kyv: built-in template {}: {}" on `err`.
std::vector<Template> load_builtin(const std::vector<std::pair<std::string_view, std::string_view>>& texts,
                                   std::FILE* err = stderr);

// The built-in templates, in listing order.
std::vector<Template> builtin();

// ---- configuration ----

enum class Format { Native, Dokploy, Coolify };
const char* format_word(Format f);

struct CatalogConfig {
  std::string name;
  Format format = Format::Native;
  std::string location;  // an https:// URL or an absolute directory
  bool operator==(const CatalogConfig&) const = default;
  // Invalid on a bad name or location; touches the file system only to
  // see that a directory location is one.
  void validate() const;
};

// catalogs.json: a JSON array of {name, format, location} (or positional
// triples); Json errors for anything else.
std::vector<CatalogConfig> read_configs(std::string_view text);
// Two-space indented, keys in declared order, "[]" when empty, no final
// line feed.
std::string write_configs(const std::vector<CatalogConfig>& list);

// ---- loading ----

// 1 to 100 bytes of ASCII letters, digits, '.', '_' and '-', neither
// beginning with '.' nor holding "..".
bool dokploy_id_ok(std::string_view s);

struct Entry {
  struct Native {
    Template tmpl;
  };
  struct Dokploy {
    dokploy::Meta meta;
    std::string dir;  // relative to the location
  };
  struct Coolify {
    coolify::Meta meta;
    std::string file;  // relative to the location
  };
  std::variant<Native, Dokploy, Coolify> v;
  const std::string& id() const;
};

// A loaded catalog: its entries and the lines a listing adds for it.
struct Loaded {
  std::vector<Entry> entries;
  std::vector<std::string> warnings;
  // Kept this long before it is loaded again (less after a partial load).
  std::chrono::seconds keep{600};
};
using LoadedPtr = std::shared_ptr<const Loaded>;
using Bytes = std::shared_ptr<const std::string>;

// A URL to its whole body; Error on failure. Called from several threads.
using Fetch = std::function<std::string(const std::string& url)>;

struct FetchOptions {
  kyv_core::net::TlsConfigPtr tls;  // null: operator_tls()
  kyv_core::net::Dialer dialer;
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
};

inline constexpr std::size_t kMaxFile = 4u << 20;
inline constexpr int kMaxRedirects = 3;

// GET over https only, redirects followed hop by hop (at most 3, https
// only, a hop to another host or port through the address guard), the
// body at most 4 MiB, all within one time limit.
std::string http_fetch(const std::string& url, const FetchOptions& options = {});

// ---- listing and lookup ----

struct Summary {
  std::string ref;
  std::string catalog;
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::optional<std::string> logo;
  std::vector<std::string> tags;
  std::map<std::string, std::string> links;
  Format format = Format::Native;
  bool operator==(const Summary&) const = default;

  static Summary of(std::string_view catalog, const Template& t);
  static Summary dokploy(std::string_view catalog, const dokploy::Meta& m);
  static Summary coolify(std::string_view catalog, const coolify::Meta& m);
  // Every word of the query (ASCII case ignored) within id, name,
  // description and tags; the tag, when given, among the tags.
  bool matches(std::string_view query, const std::optional<std::string>& tag) const;
};
OrderedJson to_json(const Summary& s);

struct Resolved {
  Summary summary;
  std::optional<Template> tmpl;
  std::optional<shared::Report> report;  // for translated templates only
};

struct Listing {
  std::vector<Summary> summaries;
  std::vector<std::string> errors;
};

// Budgets of the caches and of one Coolify load.
inline constexpr std::size_t kFetchedBudget = 256u << 20;
inline constexpr std::size_t kMaxCoolifyFiles = 2000;
inline constexpr std::size_t kMaxWorkers = 12;

namespace detail {
// One load or fetch under way, which later callers of the same key wait on.
template <typename V>
struct Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  V value;
  std::exception_ptr error;
};
// What a directory catalog's load looked at (catalog.cc).
struct Stamp;
}  // namespace detail

class Catalogs {
 public:
  // The daemon's catalogs under the state root, fetching with http_fetch.
  static std::shared_ptr<Catalogs> make(const std::filesystem::path& root);
  static std::shared_ptr<Catalogs> with_fetch(const std::filesystem::path& root, Fetch fetch,
                                              kyv_core::clock::Clock& clock = kyv_core::clock::system());

  Catalogs(const std::filesystem::path& root, Fetch fetch, kyv_core::clock::Clock& clock);
  Catalogs(const Catalogs&) = delete;
  Catalogs& operator=(const Catalogs&) = delete;

  const std::filesystem::path& config_path() const { return config_path_; }
  const std::vector<Template>& builtin() const { return builtin_; }

  std::vector<CatalogConfig> configs() const;
  // Adds (or replaces, moving it last) a catalog; Coolify GitHub addresses
  // become their raw-file base.
  void add(CatalogConfig c);
  // NotFound "catalog {}" when it is not configured.
  void remove(std::string_view name);

  Listing list() const;
  // "catalog/id" or a bare id; NotFound "template {}".
  Resolved get(std::string_view ref) const;
  // A message of the catalogs with the host's paths taken out (directory
  // catalogs' locations and the settings' own directory): what callers
  // who are no platform admin see.
  std::string without_host_paths(std::string text) const;

  LoadedPtr load(const CatalogConfig& c) const;
  // One file of a catalog: fetched (and cached) for a URL location, read
  // for a directory (regular files inside it only, at most 4 MiB).
  Bytes read(const std::string& location, std::string_view rel) const;
  Bytes fetch_cached(const std::string& url) const;

  // Test hook: called with the number of workers of each remote Coolify load.
  std::function<void(std::size_t)> on_workers;
  // Test hook: how many worker threads may start (the rest run inline).
  std::optional<std::size_t> max_threads;

 private:
  template <typename V>
  using Flight = detail::Flight<V>;
  struct LoadedSlot {
    kyv_core::clock::TimePoint at;
    LoadedPtr value;
    // A directory catalog's files as its load found them: it is kept only
    // while they are unchanged.
    std::shared_ptr<const detail::Stamp> stamp{};
  };
  struct FetchedSlot {
    kyv_core::clock::TimePoint at;
    Bytes value;
  };

  bool fresh(kyv_core::clock::TimePoint at, std::chrono::seconds keep) const;
  void save(const std::vector<CatalogConfig>& list);
  Loaded load_uncached(const CatalogConfig& c) const;
  Loaded load_native(const CatalogConfig& c) const;
  Loaded load_dokploy(const CatalogConfig& c) const;
  Loaded load_coolify(const CatalogConfig& c) const;
  std::vector<std::pair<std::string, std::string>> coolify_remote_files(const CatalogConfig& c) const;
  void insert_fetched(const std::string& url, Bytes b) const;

  std::filesystem::path config_path_;
  std::vector<Template> builtin_;
  Fetch fetch_;
  kyv_core::clock::Clock& clock_;
  // Held by add and remove from reading the file to the end of the write.
  std::mutex edit_mu_;
  mutable std::mutex loaded_mu_;
  mutable std::map<std::string, LoadedSlot> loaded_;
  mutable std::map<std::string, std::shared_ptr<Flight<LoadedPtr>>> loading_;
  // Bumped by save: a load begun under an older configuration is not kept.
  mutable std::uint64_t generation_ = 0;
  mutable std::mutex fetched_mu_;
  mutable std::map<std::string, FetchedSlot> fetched_;
  mutable std::size_t fetched_bytes_ = 0;
  mutable std::map<std::string, std::shared_ptr<Flight<Bytes>>> fetching_;
};

}  // namespace kyv_apps::templates::catalog
