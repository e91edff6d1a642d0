// A service's secret references: the two forms, the one refusal of the long
// form, uid and gid numbers, file modes, and the queries over a service's
// references and environment.
#include <gtest/gtest.h>

#include "kyv_core/spec/env.h"
#include "kyv_core/spec/secret.h"
#include "kyv_core/text.h"
#include "roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::read_as;

// Two kinds of refusal: a wrong shape gives one general message whichever field caused it, while a
// uid, gid or mode that is a scalar with an unusable value gets a message naming the field and the
// text as written.
TEST(SecretRef, Refusals) {
  const std::string shapes = "expected a secret name or {source, target, uid, gid, mode, on_change}";
  // Only the reader adds this advice about quoting; the error of file_mode, checked further down,
  // ends before the parenthesis.
  const std::string hint = " is not an octal mode like 0400 (write the mode as quoted text, e.g. \"0400\")";
  struct Case {
    std::string text;
    std::string message;
    std::vector<In> roads = kyv_test::roads::kAll;
  };
  // 4294967296 is one above the largest 32-bit value, which a later test reads successfully. With
  // both ids wrong the uid is reported, even though gid is written first. Mode 493 fails because 9
  // is no octal digit: the number is not converted to octal.
  const std::vector<Case> cases = {
      {"5", shapes},
      {"true", shapes},
      {"null", shapes},
      {R"(["db"])", shapes},
      {R"({"target": "x"})", shapes},
      {R"({"source": 5})", shapes},
      {R"({"source": "db", "target": 5})", shapes},
      {R"({"source": "db", "uid": [1]})", shapes},
      {R"({"source": "db", "mode": {}})", shapes},
      {R"({"source": "db", "on_change": "often"})", shapes},
      {R"({"source": "db", "source": "db"})", shapes, {In::YamlText, In::JsonText, In::Buffered, In::BufferedYaml}},
      {R"({"source": "db", "uid": -1})", R"(secret uid must be a number, got "-1")"},
      {R"({"source": "db", "uid": 4294967296})", R"(secret uid must be a number, got "4294967296")"},
      {R"({"source": "db", "uid": true})", R"(secret uid must be a number, got "true")"},
      {R"({"source": "db", "uid": "+"})", R"(secret uid must be a number, got "+")"},
      {R"({"source": "db", "uid": ""})", R"(secret uid must be a number, got "")"},
      {R"({"source": "db", "uid": "1e3"})", R"(secret uid must be a number, got "1e3")"},
      {R"({"source": "db", "gid": "x", "uid": "y"})", R"(secret uid must be a number, got "y")"},
      {R"({"source": "db", "gid": " 7a"})", R"(secret gid must be a number, got " 7a")"},
      // A mode number counts only as written in octal digits.
      {R"({"source": "db", "mode": 493})", "secret mode \"493\"" + hint},
      {R"({"source": "db", "mode": 4.5})", "secret mode \"4.5\"" + hint},
      {"{source: db, mode: 0o400}", "secret mode \"0o400\"" + hint, kyv_test::roads::kYaml},
  };
  for (const auto& c : cases) {
    for (In in : c.roads)
      EXPECT_EQ(bare(in, error_of<SecretRef>(in, c.text)), c.message) << c.text << " via " << name(in);
  }
  // Taken without `bare`, so the path and position stay in the text: index 1 is the second list
  // item, and column 21 is where the value `x` begins.
  EXPECT_EQ(error_of<std::vector<SecretRef>>(In::YamlText, "- db\n- {source: db, uid: x}\n"),
            "[1].uid: secret uid must be a number, got \"x\" at line 2 column 21");
}

// Accepted input must give the same result on every road, including text, number and boolean
// values for the same field.
TEST(SecretRef, ReadsNumbersAndModesAsWritten) {
  for (In in : kyv_test::roads::kAll) {
    SCOPED_TRACE(kyv_test::roads::name(in));
    auto r =
        read_as<SecretRef>(in, R"({"source": "db", "uid": "1000 ", "gid": "+7", "mode": 440, "on_change": "roll"})");
    // Ids given as text may have surrounding space and a leading plus sign.
    EXPECT_EQ(r.uid, 1000u);
    EXPECT_EQ(r.gid, 7u);
    // The mode is stored as text, so the digits survive as written; file_mode then reads them as
    // octal, giving 0440, which is 288 in decimal.
    EXPECT_EQ(r.mode, "440");
    EXPECT_EQ(r.file_mode(), 0440u);
    EXPECT_EQ(r.on_change, secret::OnChange::Roll);
    // A boolean mode is kept as text instead of being refused while reading, unlike a number that
    // is not octal. The uid is the largest that fits in 32 bits.
    auto b = read_as<SecretRef>(in, R"({"source": "db", "mode": false, "uid": 4294967295})");
    EXPECT_EQ(b.mode, "false");
    EXPECT_EQ(b.uid, 4294967295u);
    // Space inside the source name is kept, null equals an absent field, and an unknown key is
    // ignored, where a top-level definition would refuse it.
    auto plain = read_as<SecretRef>(in, R"({"source": " db ", "target": null, "uid": null, "extra": [1]})");
    EXPECT_EQ(record::to_json(plain), R"({"source":" db "})");
  }
  EXPECT_EQ(read_as<SecretRef>(In::YamlTree, "mode: 0400\nsource: db\n").mode, "0400");  // leading zero: text
  // The short form is written back in the long form. The quotes are needed: a bare 5 would be read
  // as a number and refused.
  EXPECT_EQ(record::to_yaml(read_as<SecretRef>(In::YamlText, "'5'")), "source: '5'\n");
}

TEST(SecretRef, FileMode) {
  struct Case {
    std::optional<std::string> mode;
    // The mode "0" also has the value 0 but is valid, so the loop has to tell it apart by its
    // text.
    std::uint32_t value;  // 0: refused
  };
  // No mode means 0400. Outer whitespace, a plus sign and even a repeated 0o prefix are dropped,
  // but a space between digits is not. 7777 is the highest mode; 10000 is one above it in octal.
  const std::vector<Case> cases = {
      {std::nullopt, 0400},
      {"0400", 0400},
      {"400", 0400},
      {"+400", 0400},
      {"0o400", 0400},
      {"0o0o7", 7},
      {"0440", 0440},
      {"0o640", 0640},
      {" 0400\t", 0400},
      {"7777", 07777},
      {"0", 0},
      {"0999", 0},
      {"10000", 0},
      {"", 0},
      {"0o", 0},
      {"-400", 0},
      {"+", 0},
      {"4 00", 0},
      {"0x1ff", 0},
      {"077777777777", 0},
  };
  for (const auto& c : cases) {
    // Fields are filled by position, mode fifth and on_change sixth, so a field inserted into
    // SecretRef before them shifts the values here.
    SecretRef r{"db", {}, {}, {}, c.mode, {}};
    auto m = r.file_mode();
    if (c.value != 0 || c.mode == "0") {
      EXPECT_EQ(m, c.value) << c.mode.value_or("(none)");
    } else {
      // Must stop on failure, since the error may be read only when there is no value. The row
      // without a mode never gets here, so dereferencing it is not a concern.
      ASSERT_FALSE(m) << *c.mode;
      EXPECT_EQ(m.error(), "secret mode " + text::quote(*c.mode) + " is not an octal mode like 0400");
    }
  }
}

TEST(SecretRef, KeysAndChangeModesOfAService) {
  // `db` is listed twice, once with a setting and once without, so that merging several uses of
  // one secret is exercised.
  std::vector<SecretRef> refs = {{"db", {}, {}, {}, {}, secret::OnChange::Restart},
                                 {"db", {}, {}, {}, {}, {}},
                                 {"tls", {}, {}, {}, {}, secret::OnChange::None}};
  env::Environment e;
  // Maps a variable to the secret it takes; the change modes below are keyed by the variable, not
  // by the secret, so a lookup for `db` has to go through `DB`.
  e.env_secrets = {{"DB", "db"}, {"API", "api"}};
  e.file_secrets = {{"TLS", "tls"}};
  e.change_modes = {{"DB", secret::OnChange::Roll}, {"TLS", secret::OnChange::Restart}};
  // `db` is used three times but appears once. The set holds views, which own no text.
  EXPECT_EQ(secret_keys(refs, e), (std::set<std::string_view>{"api", "db", "tls"}));
  EXPECT_TRUE(secret_keys({}, env::Environment{}).empty());
  // The strongest setting among all uses wins: restart from the first reference, nothing from the
  // second and roll from the variable give roll.
  EXPECT_EQ(secret_on_change(refs, e, "db"), secret::OnChange::Roll);
  EXPECT_EQ(secret_on_change(refs, e, "tls"), secret::OnChange::Restart);
  // A secret that is used without any setting gives the same empty answer as one that is not used
  // at all, as on the next line.
  EXPECT_EQ(secret_on_change(refs, e, "api"), std::nullopt);
  EXPECT_EQ(secret_on_change(refs, e, "other"), std::nullopt);
  refs[0].on_change = secret::OnChange::None;
  e.change_modes.erase("DB");
  // The first reference now says none and no other use has a setting. An explicit none is returned
  // as such, distinct from the empty answer.
  EXPECT_EQ(secret_on_change(refs, e, "db"), secret::OnChange::None);
}

}  // namespace
}  // namespace kyv_core::spec
