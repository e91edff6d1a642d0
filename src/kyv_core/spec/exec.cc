/*
 * Gives the field table of the `exec:` block and a reader that puts one step in front of it. For
 * buffered maps the reader first renames number keys to field names, then hands the node to the
 * table, which does the actual reading.
 */
#include "kyv_core/spec/exec.h"

#include <fmt/format.h>

#include "kyv_core/flex.h"

namespace kyv_core::spec {

const record::Table<ExecSpec>& ExecSpec::table() {
  using record::field;
  static const record::Table<ExecSpec> t(
      "ExecSpec",
      {
          field("env", &ExecSpec::env, flex::env_map_or_list)
              .describe("Environment for exec only (merged over `environment`, never stored in\nthe instance)."),
          field("login", &ExecSpec::login, flex::bool_)
              .omit_if([](const ExecSpec& e) { return !e.login; })
              .describe("Run argv through the user's login shell (`$SHELL -l -c 'exec \"$@\"'`), so\n"
                        "profile scripts run. argv is still passed as separate arguments."),
      },
      "The `exec:` block of a service: exec defaults with no docker equivalent.");
  return t;
}

}  // namespace kyv_core::spec

namespace kyv_core::record {

spec::ExecSpec Codec<spec::ExecSpec>::read(const Node& n, Reader& r) {
  if (r.road() != Road::Buffered || !n.is_map()) return spec::ExecSpec::table().read(n, r);
  // The input node is const, so the keys are renamed in a copy.
  Node named = n;
  for (auto& e : named.entries) {
    if (e.key.kind != Kind::Int) continue;
    // Key 0 becomes env and key 1 login, in the table's order; 2 or -1 fails at the key itself. A
    // new field means changing this bound, the message and the names below.
    if (e.key.negative || e.key.uint > 1) {
      const std::string found = e.key.negative ? fmt::format("integer `{}`", e.key.sint)
                                               : fmt::format("integer `{}`", e.key.uint);
      r.fail(e.key, message::invalid_value(found, "field index 0 <= i < 2"));
    }
    e.key = Node::string(e.key.uint == 0 ? "env" : "login");
  }
  return spec::ExecSpec::table().read(named, r);
}

}  // namespace kyv_core::record
