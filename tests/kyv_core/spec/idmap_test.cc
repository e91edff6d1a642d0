/*
 * Checks a setting that takes one of three forms: a mode word, a map of ids with a mode, or raw
 * text. Each accepted input is read down the roads in kAll, written as JSON, and sent through YAML
 * and back, which shows that the form chosen on reading survives writing. Inputs that fit none of
 * the forms end in one shared message.
 */
#include "kyv_core/spec/idmap.h"

#include <gtest/gtest.h>

#include "kyv_core/spec/roads.h"

namespace kyv_core::spec {
namespace {

using kyv_test::roads::bare;
using kyv_test::roads::error_of;
using kyv_test::roads::In;
using kyv_test::roads::kAll;
using kyv_test::roads::read_as;
using Mode = IdmapMode;

// Builds the map form. The ids default to 1000, the value the reader gives to ids left out.
IdmapSpec map_of(Mode m, std::uint32_t hu = 1000, std::uint32_t hg = 1000, std::uint32_t gu = 1000,
                 std::uint32_t gg = 1000) {
  return IdmapSpec{IdmapMap{m, hu, hg, gu, gg}};
}

TEST(IdmapSpecRead, Forms) {
  struct Case { std::string text; IdmapSpec want; std::string json; };
  const std::string defaults = R"({"mode":"auto","host_uid":1000,"host_gid":1000,"guest_uid":1000,"guest_gid":1000})";
  // The forms stay apart even when they mean much the same: "auto" is written back as a word, but
  // {} becomes a full map with its defaults spelled out. An array is tried as a map first; "both 1
  // 1" is no mode word, so that array is taken as raw.
  const Case cases[] = {
      {R"("auto")", {Mode::Auto}, R"("auto")"},
      {R"("none")", {Mode::None}, R"("none")"},
      {R"("always")", {Mode::Always}, R"("always")"},
      {R"({"auto": null})", {Mode::Auto}, R"("auto")"},
      {"{}", map_of(Mode::Auto), defaults},
      {"[]", map_of(Mode::Auto), defaults},
      {R"({"mode": "always"})", map_of(Mode::Always),
       R"({"mode":"always","host_uid":1000,"host_gid":1000,"guest_uid":1000,"guest_gid":1000})"},
      {R"({"mode": "none", "host_uid": 501})", map_of(Mode::None, 501),
       R"({"mode":"none","host_uid":501,"host_gid":1000,"guest_uid":1000,"guest_gid":1000})"},
      {R"({"host_uid": 501, "guest_uid": 1000, "host_gid": 20})", map_of(Mode::Auto, 501, 20),
       R"({"mode":"auto","host_uid":501,"host_gid":20,"guest_uid":1000,"guest_gid":1000})"},
      {R"(["always", 0, 0])", map_of(Mode::Always, 0, 0),
       R"({"mode":"always","host_uid":0,"host_gid":0,"guest_uid":1000,"guest_gid":1000})"},
      {R"({"raw": "both 1000 1000"})", {IdmapRaw{"both 1000 1000"}}, R"({"raw":"both 1000 1000"})"},
      {R"(["both 1 1"])", {IdmapRaw{"both 1 1"}}, R"({"raw":"both 1 1"})"},
      {R"({"raw": "uid 1 1\ngid 2 2"})", {IdmapRaw{"uid 1 1\ngid 2 2"}}, R"({"raw":"uid 1 1\ngid 2 2"})"},
  };
  for (const auto& c : cases) {
    for (In in : kAll) {
      IdmapSpec got = read_as<IdmapSpec>(in, c.text);
      EXPECT_TRUE(got == c.want) << name(in) << ": " << c.text;
      EXPECT_EQ(record::to_json(got), c.json) << c.text;
      EXPECT_TRUE(record::from_yaml<IdmapSpec>(record::to_yaml(got)) == got) << record::to_yaml(got);
    }
  }
  // YAML: an empty value in the one-key form, and a word's number as the key.
  EXPECT_TRUE(read_as<IdmapSpec>(In::YamlText, "{auto: }") == IdmapSpec{Mode::Auto});
  EXPECT_TRUE(read_as<IdmapSpec>(In::YamlTree, "{2: }") == IdmapSpec{Mode::Always});
  // ... and a field's number in place of its name.
  for (In in : {In::YamlText, In::YamlTree}) {
    // Number 0 is the first field of whichever form fits: "always" is a mode, so it makes a map,
    // while "x" is not and falls through to raw.
    EXPECT_TRUE(read_as<IdmapSpec>(in, "{0: always, 1: 501}") == map_of(Mode::Always, 501)) << name(in);
    EXPECT_TRUE(read_as<IdmapSpec>(in, "{0: x}") == IdmapSpec{IdmapRaw{"x"}}) << name(in);
  }
  // In JSON the key "0" is a string and is not taken as a field number. Column 10 is the closing
  // brace, as the whole object is read before the forms are tried.
  EXPECT_EQ(error_of<IdmapSpec>(In::JsonText, R"({"0": "x"})"),
            "data did not match any variant of untagged enum IdmapSpec at line 1 column 10");
}

TEST(IdmapSpecRead, Refusals) {
  // Mixing mode with raw fits neither form, and the six-element array has one more than the map's
  // five fields. Mode words are case-sensitive.
  for (const char* text : {R"("Auto")", R"({"auto": 1})", R"({"host_uid": "501"})", R"({"host_uid": -1})",
                           R"({"host_uid": 4294967296})", R"({"host_uid": 1.5})", R"({"host_uid": null})",
                           R"({"raw": 5})", R"({"mode": "auto", "raw": "x"})", R"(["auto", 1, 2, 3, 4, 5])",
                           R"({"mode": "Always"})", "null", "5", R"({"auto": null, "none": null})"}) {
    for (In in : kAll) {
      EXPECT_EQ(bare(in, error_of<IdmapSpec>(in, text)), "data did not match any variant of untagged enum IdmapSpec")
          << name(in) << ": " << text;
    }
  }
  // A repeated key is tested on text alone, since a parsed JSON object holds one value per key.
  EXPECT_EQ(bare(In::JsonText, error_of<IdmapSpec>(In::JsonText, R"({"host_uid": 1, "host_uid": 2})")),
            "data did not match any variant of untagged enum IdmapSpec");
}

}  // namespace
}  // namespace kyv_core::spec
