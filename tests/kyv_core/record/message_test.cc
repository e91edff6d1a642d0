// The message forms of the record readers, one table.
#include "kyv_core/record/message.h"

#include <gtest/gtest.h>

namespace kyv_core::record::message {
namespace {

// Calls the message builders directly, without a reader, so a failure here points at the wording
// and not at how a document was read. The reader tests expect the same phrases.
TEST(RecordMessages, EveryForm) {
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {unknown_field("x", {"a"}), "unknown field `x`, expected `a`"},
      {unknown_field("x", {"a", "b"}), "unknown field `x`, expected `a` or `b`"},
      {unknown_field("x", {"a", "b", "c"}), "unknown field `x`, expected one of `a`, `b`, `c`"},
      {unknown_field("x", {}), "unknown field `x`, there are no fields"},
      {duplicate_field("delay"), "duplicate field `delay`"},
      {missing_field("source"), "missing field `source`"},
      {invalid_type("integer `5`", "a string"), "invalid type: integer `5`, expected a string"},
      {invalid_value("integer `-1`", "u32"), "invalid value: integer `-1`, expected u32"},
      {invalid_length(31, elements_in_sequence(30)), "invalid length 31, expected 30 elements in sequence"},
      {invalid_length(2, elements_in_sequence(1)), "invalid length 2, expected 1 element in sequence"},
      {invalid_length(6, "fewer elements in array"), "invalid length 6, expected fewer elements in array"},
      {unknown_variant("VM", {"container", "virtual-machine", "vm"}),
       "unknown variant `VM`, expected one of `container`, `virtual-machine`, `vm`"},
      {unknown_variant("x", {"a", "b"}), "unknown variant `x`, expected `a` or `b`"},
      {unknown_variant("x", {}), "unknown variant `x`, there are no variants"},
      {untagged("IntOrString"), "data did not match any variant of untagged enum IntOrString"},
      {duplicate_entry(message::quoted("a")), "duplicate entry with key \"a\""},
      {positioned("deploy.restart_policy", "m", 3, 5), "deploy.restart_policy: m at line 3 column 5"},
      {positioned("", "m", 1, 1), "m at line 1 column 1"},
      {positioned("volumes[0]", "m", 0, 0), "volumes[0]: m"},
      // Quoted strings: escapes for quote, backslash, the four named
      // controls, other non-printables and combining marks.
      {message::quoted("a\"b\\c"), R"("a\"b\\c")"},
      {message::quoted(std::string("\t\r\n\0", 4)), R"("\t\r\n\0")"},
      {message::quoted("\x1b\x7f"), R"("\u{1b}\u{7f}")"},
      {message::quoted("\xC2\x85"), R"("\u{85}")"},
      {message::quoted("e\xCC\x81"), R"("e\u{301}")"},
      {message::quoted("\xE2\x80\x8B"), R"("\u{200b}")"},
      {message::quoted("caf\xC3\xA9 \xF0\x9F\x98\x80"), "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
  };
  // The messages were already built when the table was initialised. EXPECT lets the remaining rows
  // run after a mismatch, so one run shows every wording that changed.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace kyv_core::record::message
