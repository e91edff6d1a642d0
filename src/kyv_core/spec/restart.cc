/*
 * Carries the restart settings between documents and enums. The condition goes through a word list
 * and its policy through a table, while the mode is read by hand from the text of a scalar.
 * restart_word is the writing half of that reader, so each word it gives must be one that read
 * accepts.
 */
#include "kyv_core/spec/restart.h"

#include <fmt/format.h>

#include "kyv_core/flex.h"

namespace kyv_core::spec {

const record::WordList<RestartCondition>& word_list(RestartCondition) {
  static const record::WordList<RestartCondition> w("RestartCondition", {
                                                                             {RestartCondition::None, "none"},
                                                                             {RestartCondition::OnFailure, "on-failure"},
                                                                             {RestartCondition::Any, "any"},
                                                                         });
  return w;
}

const record::Table<RestartPolicy>& RestartPolicy::table() {
  using record::field;
  static const record::Table<RestartPolicy> t(
      "RestartPolicy",
      {
          field("condition", &RestartPolicy::condition).describe("`none`, `on-failure` or `any` (default)."),
          field("delay", &RestartPolicy::delay, flex::opt_string).describe("Wait before restarting. Default `5s`."),
          field("max_attempts", &RestartPolicy::max_attempts)
              .describe("Give up after this many restarts within `window`. Default: never."),
          field("window", &RestartPolicy::window, flex::opt_string)
              .describe("The window `max_attempts` counts in. Default: forever."),
      });
  return t;
}

std::string_view restart_word(RestartMode m) {
  switch (m) {
    case RestartMode::No: return "no";
    case RestartMode::Always: return "always";
    case RestartMode::OnFailure: return "on-failure";
    case RestartMode::UnlessStopped: return "unless-stopped";
  }
  // Reached only for a value outside the enum.
  return "no";
}

}  // namespace kyv_core::spec

namespace kyv_core::record {

spec::RestartMode Codec<spec::RestartMode>::read(const Node& n, Reader& r) {
  using spec::RestartMode;
  std::string t = Codec<flex::Scalar>::read(n, r).into_string();
  // YAML 1.1 takes a bare `no` for a boolean false, whose text is "false"; without that match the
  // default word itself would be refused. All three spellings are written back as `no`.
  if (t.empty() || t == "no" || t == "false") return RestartMode::No;
  if (t == "always") return RestartMode::Always;
  if (t == "on-failure") return RestartMode::OnFailure;
  if (t == "unless-stopped") return RestartMode::UnlessStopped;
  // Matching is exact, so "Always", "true" and "on-failure:3" all end here.
  r.fail(n, fmt::format("unknown restart {} (no, always, on-failure, unless-stopped)", message::quoted(t)));
}

Json Codec<spec::RestartMode>::schema(Schema& s) {
  return s.ref("RestartMode", [](Schema&) {
    // Lists the written words only, not the "false" and empty text that read also takes; a new
    // mode has to be added here by hand.
    return Json{{"type", "string"},
                {"enum", Json::array({"no", "always", "on-failure", "unless-stopped"})},
                {"description", "docker's `restart:`."}};
  });
}

}  // namespace kyv_core::record
