// Application templates in kyv's own YAML format: the document records,
// their readers and JSON writers, validation and ordering, the expression
// language and its renderer, the checks of given values, the records a
// plan is made of, the record of a deployed instance and the image
// entrypoint lookup.
//
// Secret values of a plan live only in org secrets named "tpl.<instance>.…";
// an app specification refers to them by name, and commands reach them
// through the environment variable KYV_TPL_<NAME> read by /bin/sh.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "kyv_apps/app/records.h"
#include "kyv_core/clock.h"
#include "kyv_core/net.h"
#include "kyv_core/record.h"
#include "kyv_core/spec/secret.h"

namespace kyv_apps::templates {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// ---- the document ----

// The kinds of a variable: five given by the deployer, eight generated.
enum class VarKind { String, Email, Url, Int, Domain, Password, Base64, Hex, Uuid, Port, Username, Timestamp, Jwt };
const kyv_core::record::WordList<VarKind>& word_list(VarKind);
const std::string& kind_name(VarKind k);
// password and every kind after it.
bool is_generated(VarKind k);

struct JwtSpec {
  std::string secret;                  // the variable whose value signs the token
  std::optional<std::string> payload;  // claims as JSON object text, with expressions
  bool operator==(const JwtSpec&) const = default;
  static const kyv_core::record::Table<JwtSpec>& table();
};

struct FileTemplate {
  std::string path;
  std::string content;
  std::optional<std::string> mode;
  bool operator==(const FileTemplate&) const = default;
  static const kyv_core::record::Table<FileTemplate>& table();
};

struct Variable {
  std::string name;
  VarKind type = VarKind::String;
  std::string label;
  std::string description;
  std::optional<std::string> default_value;  // key "default"
  std::optional<std::string> value;
  std::optional<bool> required;
  std::optional<std::uint32_t> length;
  std::optional<std::uint32_t> bytes;
  std::vector<std::string> choices;
  std::optional<std::uint32_t> min_length;
  std::optional<std::uint32_t> max_length;
  std::optional<std::int64_t> min;
  std::optional<std::int64_t> max;
  std::optional<bool> secret;
  std::optional<JwtSpec> jwt;
  std::optional<std::string> at;
  std::optional<std::string> unit;
  bool operator==(const Variable&) const = default;
  static const kyv_core::record::Table<Variable>& table();
};

struct AppTemplate {
  std::string name;
  std::string image;
  std::map<std::string, std::string> env;
  std::optional<std::uint16_t> port;
  std::vector<Json> domains;  // each an object
  std::vector<std::string> volumes;
  std::vector<std::string> ports;
  std::optional<std::uint32_t> replicas;
  std::optional<Json> command;
  std::optional<Json> args;
  std::optional<Json> healthcheck;
  std::optional<app::Resources> resources;
  std::vector<FileTemplate> files;
  std::optional<std::string> user;
  std::optional<std::string> working_dir;
  std::optional<kyv_core::spec::secret::OnChange> secret_on_change;
  std::vector<std::string> depends_on;
  bool operator==(const AppTemplate&) const = default;
  static const kyv_core::record::Table<AppTemplate>& table();
};

// A template is small by nature; these bounds keep a hostile catalog entry
// from costing quadratic work in the ordering.
inline constexpr std::size_t kMaxApps = 100;
inline constexpr std::size_t kMaxVariables = 500;

struct Template {
  std::string id;
  std::string name;
  std::string description;
  std::string version;
  std::optional<std::string> logo;
  std::vector<std::string> tags;
  std::map<std::string, std::string> links;
  std::vector<Variable> variables;
  std::vector<AppTemplate> apps;
  std::optional<std::string> main;
  std::vector<std::string> notes;
  bool operator==(const Template&) const = default;
  static const kyv_core::record::Table<Template>& table();

  // Reads the YAML document ("template: {}" on failure) and validates it.
  static Template from_yaml(std::string_view text);
  // Reads the document without validating it.
  static Template read_yaml(std::string_view text);
  // Reads a template given as a JSON value, without validating it.
  static Template from_json_value(const Json& v);

  // Invalid "template {}: …" at the first problem.
  void validate() const;
  // App names in deploy order: dependencies first, ties by declaration.
  std::vector<std::string> order() const;
  // Variables in resolution order: what a variable refers to comes first.
  std::vector<const Variable*> var_order() const;
};

// 1 to 30 bytes of [a-z0-9-], first a letter, last not '-'.
bool valid_key(std::string_view s);
// 1 to 64 bytes of [a-z0-9_], first a letter.
bool valid_var_name(std::string_view s);

// The JSON forms the template tools show; keys in declared order, empty or
// absent ones left out as each record's writer says.
OrderedJson to_json(const Template& t);
OrderedJson to_json(const AppTemplate& a);
OrderedJson to_json(const Variable& v);
OrderedJson to_json(const FileTemplate& f);
OrderedJson to_json(const JwtSpec& j);

// Every string inside the value: lists in order, objects by key.
void collect_strings(const Json& v, const std::function<void(const std::string&)>& sink);

// (label, text) of every text that may hold expressions, in checking order.
std::vector<std::pair<std::string, std::string>> template_strings(const Template& t);

// ---- expressions ----

struct Part {
  enum class Kind { Lit, Var, Host };
  Kind kind = Kind::Lit;
  std::string text;  // the literal, the variable name or the app name
  bool operator==(const Part&) const = default;
};

// ${variable}, ${host:APP} and $$; a message on a malformed reference.
std::expected<std::vector<Part>, std::string> parse_expr(std::string_view text);

struct Seg {
  bool secret = false;
  std::string name;   // the secret variable (secret only)
  std::string value;  // the text, or the secret's value
  bool operator==(const Seg&) const = default;
};

// The texts and secret values joined: reveals secrets.
std::string concat(const std::vector<Seg>& segs);

struct Resolved {
  std::optional<std::string> value;  // absent: a host name that cannot be generated
  bool secret = false;
  bool generated_host = false;
};

struct Params {
  std::string org;
  std::string project;
  std::string environment;
  std::string name;  // the instance
  std::map<std::string, std::string> values;
};

class Renderer {
 public:
  std::string stack;
  const Params* params = nullptr;
  std::map<std::string, std::string> apps;  // template app name to deployed name
  std::map<std::string, Resolved> vars;

  // The segments of the text; Invalid messages begin with `where`.
  std::vector<Seg> render(std::string_view text, std::string_view where) const;
  // As render, refusing secret variables; the joined text.
  std::string plain(std::string_view text, std::string_view where) const;
};

// ---- commands ----

// The words of a command value: a shell-like line split into words, or a
// list of strings, numbers and booleans. Invalid under the label.
std::vector<std::string> argv(const Json& v, std::string_view label);
// The text in single quotes for /bin/sh.
std::string sh_single(std::string_view s);
// KYV_TPL_ and the variable's name in upper case.
std::string secret_env_name(std::string_view var);
// The deployed name of a template app of an instance.
std::string app_name(std::string_view instance, std::string_view app, bool is_main);

// ---- given values ----

// Nothing when the text suits the variable, else what is expected.
std::optional<std::string> validate_input(const Variable& v, std::string_view text);
// A DNS name of at least two labels.
bool is_hostname(std::string_view s);
// Whether a variable must be given a value.
bool is_required(const Variable& v);

// ---- plan records ----

struct PlannedSecret {
  std::string name;
  std::string holds;
  std::string value;
  bool operator==(const PlannedSecret&) const = default;
};
// {name, holds}: never the value.
OrderedJson to_json(const PlannedSecret& s);

struct PlannedVar {
  std::string name;
  std::optional<std::string> value;
  bool secret = false;
  std::string source;  // given, default, generated or computed
  bool operator==(const PlannedVar&) const = default;
};
OrderedJson to_json(const PlannedVar& v);

using EntrypointFn = std::function<std::optional<std::vector<std::string>>(const std::string& image)>;
using PortFn = std::function<std::optional<std::uint16_t>()>;

struct Facts {
  EntrypointFn entrypoint;
  PortFn free_port;
  std::optional<kyv_core::net::IpAddr> public_ip;
};

struct Plan {
  std::string template_id;  // the template's id
  std::string version;
  std::string name;         // the instance
  std::string project;
  std::string environment;
  std::string stack;
  std::vector<app::AppSpec> apps;     // template order
  std::vector<std::string> order;     // deployed names, dependencies first
  std::vector<PlannedSecret> secrets; // each name once
  std::vector<PlannedVar> variables;  // resolution order
  std::vector<std::string> urls;
  std::vector<std::string> notes;
};

// One app specification per template app, the deploy order, the org
// secrets to create, the variables to show, public URLs and notes. Changes
// nothing; the Facts functions are the only outside calls.
Plan plan(const Template& t, const Params& params, const Facts& facts);
// template, version (when not empty), instance, project, environment,
// stack, apps, order, secrets without values, variables, urls, notes.
OrderedJson to_json(const Plan& p);

// ---- the instance record ----

struct Stopped {
  std::string app;
  std::string reason;
  std::vector<std::string> not_started;
  bool operator==(const Stopped&) const = default;
  static const kyv_core::record::Table<Stopped>& table();
};

struct Instance {
  std::string name;
  std::string template_ref;  // key "template"
  std::string version;
  std::string project;
  std::string environment;
  std::vector<std::string> apps;
  std::vector<std::string> secrets;
  std::map<std::string, std::string> variables;
  std::vector<std::string> urls;
  std::uint64_t created_at = 0;
  std::string created_by;
  std::optional<Stopped> stopped;
  bool operator==(const Instance&) const = default;
  static const kyv_core::record::Table<Instance>& table();

  // From stored JSON text; unknown keys skipped, a repeated key refused.
  static Instance from_json(std::string_view text);
};
// All twelve keys, stopped as null when absent.
OrderedJson to_json(const Instance& i);
// The stored form: two-space indent, no final newline.
std::string to_json_pretty(const Instance& i);

// ---- the image entrypoint lookup ----

struct EntrypointOptions {
  std::string program = "skopeo";                // looked up on PATH
  std::chrono::nanoseconds limit = std::chrono::seconds(60);
  kyv_core::net::Dialer dialer;                  // resolves the registry for the address guard
  bool allow_private = false;                    // registries on private addresses (tests)
  kyv_core::clock::Clock* clock = nullptr;       // null: the system clock
};
inline constexpr std::size_t kMaxImageConfig = 4u << 20;

// The entrypoint words of the image's configuration, none when it has no
// entrypoint list; read with skopeo and without the daemon's registry logins.
std::optional<std::vector<std::string>> skopeo_entrypoint(const std::string& image,
                                                          const EntrypointOptions& options = {});

}  // namespace kyv_apps::templates
