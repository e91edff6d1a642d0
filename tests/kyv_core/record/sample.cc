/*
 * Builds the static tables and word lists that drive reading, writing and schema generation for
 * the sample records. Each is a function-local static, built on the first call and returned by
 * reference, so callers share one instance and no start-up order matters. They nest by member
 * type: Deploy holds Policy, whose fields lead on to Condition and IntOrText. The order of fields
 * in a table is the order of written keys and of schema properties.
 */
#include "sample.h"

namespace kyv_core::record::sample {

// The argument is unnamed and only selects the overload. Words without descriptions give a plain
// enum in the schema.
const WordList<Condition>& word_list(Condition) {
  static const WordList<Condition> w("Condition", {{Condition::None, "none"},
                                                   {Condition::OnFailure, "on-failure"},
                                                   {Condition::Any, "any"}});
  return w;
}

// Two words read as VirtualMachine, but writing gives virtual-machine, not the flagged vm.
// Descriptions turn the schema into a oneOf.
const WordList<Kind2>& word_list(Kind2) {
  static const WordList<Kind2> w("Kind2",
                                 {{Kind2::Container, "container", "A system container."},
                                  {Kind2::VirtualMachine, "virtual-machine", "A virtual machine."},
                                  {Kind2::VirtualMachine, "vm", "Shorthand for virtual-machine.", true}},
                                 "Instance type.");
  return w;
}

// Both 5 and '5' end up as the text "5", so the form used in the input is not kept and writing
// gives a string.
std::optional<std::string> IntOrText::read(const Node& n, Reader& r) {
  return untagged<std::string>(
      n, r, "IntOrString",
      [](const Node& v, Reader& in) { return std::to_string(Codec<std::uint64_t>::read(v, in)); },
      [](const Node& v, Reader& in) { return Codec<std::string>::read(v, in); });
}

// The builder describes the shared IntOrString definition; null is added outside it, at each use.
Json IntOrText::schema(Schema& s) {
  return Schema::nullable(s.ref("IntOrString", [](Schema&) {
    return Json{{"anyOf", Json::array({Json{{"type", "integer"}, {"format", "uint64"}, {"minimum", 0}},
                                       Json{{"type", "string"}}})}};
  }));
}

// Order also matters to input, since a JSON array fills the fields by position. Passing
// IntOrText{} replaces the reader, writer and schema of a text field.
const Table<Policy>& Policy::table() {
  static const Table<Policy> t(
      "Policy", {
                    field("condition", &Policy::condition).describe("`none`, `on-failure` or `any` (default)."),
                    field("delay", &Policy::delay, IntOrText{}).describe("Wait before restarting. Default `5s`."),
                    field("max_attempts", &Policy::max_attempts),
                    field("window", &Policy::window, IntOrText{}),
                });
  return t;
}

const Table<Empty>& Empty::table() {
  static const Table<Empty> t("Empty", {});
  return t;
}

// An empty image is still written, while type is left out for Container, which a fresh Deploy
// already holds.
const Table<Deploy>& Deploy::table() {
  static const Table<Deploy> t(
      "Deploy",
      {
          field("image", &Deploy::image).omit_if([](const Deploy&) { return false; }),
          field("type", &Deploy::type).omit_if([](const Deploy& d) { return d.type == Kind2::Container; }),
          field("mode", &Deploy::mode),
          field("replicas", &Deploy::replicas).schema_default(1),
          field("cpus", &Deploy::cpus),
          field("privileged", &Deploy::privileged),
          field("profiles", &Deploy::profiles),
          field("command", &Deploy::command),
          field("labels", &Deploy::labels),
          field("restart_policy", &Deploy::restart_policy),
          field("policies", &Deploy::policies),
          field("by_name", &Deploy::by_name),
      },
      "A deploy-like record.");
  return t;
}

const Table<Secret>& Secret::table() {
  static const Table<Secret> t("Secret", {
                                             field("source", &Secret::source).require(),
                                             field("mode", &Secret::mode,
                                                   [](const Node& n, Reader& r) -> std::optional<std::string> {
                                                     // Null means no mode, and must be caught before the
                                                     // octal reader gets the node.
                                                     if (r.is_null(n)) return std::nullopt;
                                                     return octal_mode_text(n, r, "secret mode", "0400");
                                                   }),
                                         });
  return t;
}

}  // namespace kyv_core::record::sample
