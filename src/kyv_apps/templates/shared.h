// What both external catalog translators share: the translation context
// with its notes, refusals and variables, the report, the naming rules of
// the variables a translation makes, and the readers of a compose document.
//
// A translation never fails: every problem is a note (the template is still
// offered) or a refusal (it is not), each text recorded once, in order of
// first occurrence. Hostile documents are bounded: membership is kept in a
// set beside each list, and a translation makes at most kMaxVariables
// variables.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kyv_apps/templates.h"
#include "kyv_core/record/node.h"

namespace kyv_apps::templates::dokploy {
struct Helper;
}

namespace kyv_apps::templates::shared {

using kyv_core::record::node::Node;
// A blueprint's variables table: source name to its raw text.
using VarTable = std::map<std::string, std::string>;

inline constexpr std::size_t kMaxServices = 100;

class Tx {
 public:
  std::vector<std::string> notes;
  std::vector<std::string> refusals;
  std::vector<Variable> variables;
  std::map<std::string, std::string> renames;

  void note(std::string text);
  void refuse(std::string text);
  bool refused() const { return !refusals.empty(); }

  // Appends the variable; once kMaxVariables are made, refuses (once) and
  // drops it. False when dropped.
  bool add(Variable v);
  // Takes the variable of that name out, if there is one.
  void remove(std::string_view name);
  Variable* find(std::string_view name);
  bool has(std::string_view name) const { return names_.contains(std::string(name)); }

  // A name derived from the base that no variable has yet.
  std::string fresh_name(std::string_view base);
  // Makes the variable (and any companion) for one helper call; its name.
  std::string helper_var(const dokploy::Helper& h, std::string_view hint);
  // A blueprint value text as template text.
  std::string expr(std::string_view text, std::string_view hint, const VarTable& table);

 private:
  std::unordered_set<std::string> note_set_;
  std::unordered_set<std::string> refusal_set_;
  std::unordered_set<std::string> names_;
  // The last suffix tried per candidate, so repeated bases stay linear.
  std::unordered_map<std::string, std::size_t> next_suffix_;
};

enum class Status { Clean, Notes, Refused };
const char* status_word(Status s);

struct Report {
  Status status = Status::Clean;
  std::vector<std::string> notes;
  std::vector<std::string> refusals;
  bool operator==(const Report&) const = default;
};
// {"status"} with "notes" and "refusals" only when not empty.
OrderedJson to_json(const Report& r);

struct Outcome {
  std::optional<Template> tmpl;
  Report report;
};
// Validates the template (unless refused) and makes the report.
Outcome finish(std::optional<Template> t, Tx tx);

// Lower-case ASCII, "_" for every other character, "v_" before a leading
// non-letter, at most 60 characters.
std::string var_name(std::string_view text);
// Whether a source name looks like it holds a secret.
bool secretish(std::string_view name);

// ---- compose document reading ----

// A node carrying a local tag ("!reset", "!name"); core tags only type a scalar.
bool tagged(const Node& n);

std::optional<Node> parse_compose(std::string_view text, Tx& tx);
void check_top_level(const Node& doc, Tx& tx);
Node declared_volumes(const Node& doc, Tx& tx);

struct ServiceNames {
  std::map<std::string, std::string> service_apps;
  std::vector<std::pair<std::string, std::string>> hosts;  // (host, app), longest first
};
ServiceNames service_names(const Node& services, Tx& tx);

struct Rewritten {
  std::string text;
  std::vector<std::string> used;
};
Rewritten rewrite_hosts(std::string_view text, const std::vector<std::pair<std::string, std::string>>& hosts,
                        bool whole);
bool hostish_key(std::string_view key);
std::string key_name(std::string_view name);
std::string image_ref(std::string_view ref);

std::optional<std::string> yscalar(const Node& n);
std::optional<std::vector<std::string>> words(const Node& n);
std::vector<std::pair<std::string, std::optional<std::string>>> pairs(const Node& n);

}  // namespace kyv_apps::templates::shared
