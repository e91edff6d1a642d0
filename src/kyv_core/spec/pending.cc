/*
 * Binds the keys of the exec block to its fields; the table is built on the first call, and later
 * calls get the same one.
 */
#include "kyv_core/spec/pending.h"

#include "kyv_core/flex.h"

namespace kyv_core::spec::pending {

const record::Table<ExecSpec>& ExecSpec::table() {
  using record::field;
  static const record::Table<ExecSpec> t("ExecSpec", {
                                                         field("env", &ExecSpec::env, flex::env_map_or_list),
                                                         field("login", &ExecSpec::login, flex::bool_),
                                                     });
  return t;
}

}  // namespace kyv_core::spec::pending
