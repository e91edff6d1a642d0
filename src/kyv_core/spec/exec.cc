#include "kyv_core/spec/exec.h"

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
