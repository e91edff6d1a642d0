/*
 * Describes to the record layer how ExecDefaults is read and written, through one table that is
 * built on the first call and shared by later ones; login is left out of the output while it is
 * false.
 */
#include "kyv_core/spec/exec_defaults.h"

#include "kyv_core/flex.h"

namespace kyv_core::spec {

const record::Table<ExecDefaults>& ExecDefaults::table() {
  using record::field;
  static const record::Table<ExecDefaults> t(
      "ExecDefaults", {
                          field("user", &ExecDefaults::user, flex::opt_string),
                          field("cwd", &ExecDefaults::cwd),
                          field("env", &ExecDefaults::env, flex::string_map),
                          field("login", &ExecDefaults::login, flex::bool_).omit_if([](const ExecDefaults& d) {
                            return !d.login;
                          }),
                      });
  return t;
}

}  // namespace kyv_core::spec
