/*
 * The words and tables for the `deploy` block bind document keys to record members, with Deploy's
 * table reaching the nested records through the types of its members. The tables state defaults
 * and permitted values in their descriptions but do not apply them: a key that is left out stays
 * an empty optional, or an empty map for labels. Each table or word list is a static built on
 * first use and returned by reference.
 */
#include "kyv_core/spec/deploy.h"

#include "kyv_core/flex.h"

namespace kyv_core::spec {

using record::field;

// The unnamed parameter exists for overload choice by type, so a caller passes any FailureAction.
// The texts beside the words describe them to users and are not matched against input.
const record::WordList<FailureAction>& word_list(FailureAction) {
  static const record::WordList<FailureAction> w(
      "FailureAction", {
                           {FailureAction::Pause, "pause", "Stop rolling out and leave the service as it is."},
                           {FailureAction::Rollback, "rollback", "Roll back to the previous deployment."},
                           {FailureAction::Continue, "continue", "Carry on with the next batch."},
                       });
  return w;
}

// The document spells these with a hyphen, unlike the underscores in its keys, and the spelling
// here is what a document has to use.
const record::WordList<UpdateOrder>& word_list(UpdateOrder) {
  static const record::WordList<UpdateOrder> w(
      "UpdateOrder", {
                         {UpdateOrder::StopFirst, "stop-first",
                          "Stop the old instance, then start its replacement (docker's default;\n"
                          "safe for a service that owns a volume)."},
                         {UpdateOrder::StartFirst, "start-first",
                          "Start the replacement and wait for it to be healthy before removing\n"
                          "the old one: no gap in service."},
                     });
  return w;
}

// parallelism needs an optional because 0 has its own meaning, all at once, and must stay distinct
// from a key left out, which means 1. The two durations go through flex::opt_string and are kept
// as text, so a malformed one is not noticed here. The same table serves `update_config` and
// `rollback_config`.
const record::Table<UpdateConfig>& UpdateConfig::table() {
  static const record::Table<UpdateConfig> t(
      "UpdateConfig",
      {
          field("parallelism", &UpdateConfig::parallelism)
              .describe("Instances replaced at a time. Default 1; 0 means all at once."),
          field("delay", &UpdateConfig::delay, flex::opt_string).describe("Wait between batches. Default `0s`."),
          field("failure_action", &UpdateConfig::failure_action)
              .describe("`pause` (default), `rollback` or `continue`."),
          field("monitor", &UpdateConfig::monitor, flex::opt_string)
              .describe("How long a new instance must stay healthy to count as a success.\nDefault `5s`."),
          field("order", &UpdateConfig::order).describe("`stop-first` (default) or `start-first`."),
      });
  return t;
}

// Both limits are texts, so a document may write `cpus: 2` as a number and the record holds "2".
const record::Table<ResourceLimits>& ResourceLimits::table() {
  static const record::Table<ResourceLimits> t("ResourceLimits",
                                               {
                                                   field("cpus", &ResourceLimits::cpus, flex::opt_string),
                                                   field("memory", &ResourceLimits::memory, flex::opt_string),
                                               });
  return t;
}

const record::Table<Resources>& Resources::table() {
  static const record::Table<Resources> t("Resources", {field("limits", &Resources::limits)});
  return t;
}

// mode is a plain string, so a word other than `replicated` is still read and left to the users of
// the record. Likewise, an absent rollback_config is not filled from update_config here. labels
// takes a map or a list and ends up as one map either way.
const record::Table<Deploy>& Deploy::table() {
  static const record::Table<Deploy> t(
      "Deploy",
      {
          field("mode", &Deploy::mode).describe("Only `replicated`."),
          field("replicas", &Deploy::replicas).describe("Number of instances. Default 1. `kyv up` handles at most 1."),
          field("update_config", &Deploy::update_config).describe("How a changed service is rolled out."),
          field("rollback_config", &Deploy::rollback_config)
              .describe("How a rollback is rolled out. Default: like `update_config`."),
          field("restart_policy", &Deploy::restart_policy)
              .describe("When the daemon restarts an instance whose app failed."),
          field("resources", &Deploy::resources)
              .describe("`limits.cpus` (whole CPUs) and `limits.memory`: the same as `cpus` and\n`mem_limit`."),
          field("labels", &Deploy::labels, flex::string_map_or_list)
              .describe("Labels for the service's instances, merged over `labels`."),
      },
      "docker's `deploy:`, for `kyv stack deploy`.");
  return t;
}

}  // namespace kyv_core::spec
