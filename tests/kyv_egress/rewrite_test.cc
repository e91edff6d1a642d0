#include "kyv_egress/rewrite.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace kyv_egress::rewrite;

const std::string kPh = "kyv_placeholder_0123456789abcdef0123456789abcdef";

TEST(RewriteRequest, HeaderValues) {
  std::vector<Pair> pairs = {{kPh, "s3cr/et"}, {"kyv_placeholder_two", "other"}};
  struct Row {
    std::string in;
    std::string want;
  };
  std::vector<Row> rows = {
      {kPh, "s3cr/et"},
      {kPh + "," + kPh, "s3cr/et,s3cr/et"},
      {"Bearer " + kPh, "Bearer s3cr/et"},
      {"x kyv_placeholder_two y " + kPh, "x other y s3cr/et"},
      // Basic: user:placeholder goes out as user:value, the scheme respelled.
      {"basic  " + base64_encode("user:" + kPh) + " ", "Basic " + base64_encode("user:s3cr/et")},
      {"BASIC " + base64_encode(kPh + ":" + "kyv_placeholder_two"), "Basic " + base64_encode("s3cr/et:other")},
      // Not decodable, or nothing to replace: byte for byte as it was.
      {"bAsIc !!!notbase64", "bAsIc !!!notbase64"},
      {"bAsIc " + base64_encode("user:pass"), "bAsIc " + base64_encode("user:pass")},
      {"Basic", "Basic"},
      {"placeholder in a different case: " + std::string("KYV_PLACEHOLDER_TWO"), "placeholder in a different case: KYV_PLACEHOLDER_TWO"},
  };
  for (const auto& r : rows) EXPECT_EQ(request_header(r.in, pairs), r.want) << r.in;
}

TEST(RewriteRequest, TargetIsPercentEncoded) {
  std::vector<Pair> pairs = {{kPh, "a/b c~"}};
  EXPECT_EQ(request_target("/v1/x?key=" + kPh, pairs), "/v1/x?key=a%2Fb%20c~");
  EXPECT_EQ(request_header(kPh, pairs), "a/b c~");
  EXPECT_EQ(request_target("/plain", pairs), "/plain");
}

TEST(RewriteBase64, CanonicalOnly) {
  struct Row {
    std::string text;
    std::optional<std::string> want;
  };
  std::vector<Row> rows = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"YR==", std::nullopt},  // trailing bits set
      {"YWJ=", std::nullopt},
      {"YQ", std::nullopt},    // no padding
      {"Y=Q=", std::nullopt},
      {"YQ==YQ==", std::nullopt},
      {"YW-j", std::nullopt},
  };
  for (const auto& r : rows) EXPECT_EQ(base64_decode(r.text), r.want) << r.text;
  for (std::string s : {"", "a", "ab", "abc", "abcd", "\xff\x00\x10"}) EXPECT_EQ(base64_decode(base64_encode(s)), s);
}

TEST(RewritePatterns, FormsAndOrder) {
  EXPECT_EQ(scrub_patterns({{kPh, "plain-value_1.~"}}).size(), 1u);
  auto two = scrub_patterns({{"p1", "a b"}, {"p2", "longer-value"}, {"p3", ""}});
  ASSERT_EQ(two.size(), 3u);
  EXPECT_EQ(two[0], (Pattern{"longer-value", "p2"}));
  EXPECT_EQ(two[1], (Pattern{"a%20b", "p1"}));
  EXPECT_EQ(two[2], (Pattern{"a b", "p1"}));
  EXPECT_TRUE(scrub_patterns({{"p", ""}}).empty());
  EXPECT_EQ(scrub_header("x a%20b a b", two), "x p1 p1");
}

TEST(RewriteScrub, EchoSplitAtEveryCut) {
  auto patterns = scrub_patterns({{kPh, "s3cr3t/val"}});
  std::string body = "{\"echo\":\"s3cr3t/val\",\"q\":\"s3cr3t%2Fval\",\"tail\":\"s3cr3t/va\"}";
  std::string want = "{\"echo\":\"" + kPh + "\",\"q\":\"" + kPh + "\",\"tail\":\"s3cr3t/va\"}";
  for (std::size_t a = 0; a <= body.size(); ++a) {
    for (std::size_t b = a; b <= body.size(); b += 7) {
      Scrubber s(patterns);
      std::string out = s.run(body.substr(0, a), false);
      out += s.run(body.substr(a, b - a), false);
      out += s.run(body.substr(b), false);
      out += s.finish();
      ASSERT_EQ(out, want) << a << "," << b;
    }
  }
}

TEST(RewriteScrub, NoPatternsPassesAtOnce) {
  Scrubber s({});
  EXPECT_EQ(s.run("abc", false), "abc");
  EXPECT_EQ(s.finish(), "");
}

TEST(RewriteScrub, HoldsBackAtMostKeep) {
  Scrubber s(scrub_patterns({{"P", "abcdef"}}));
  EXPECT_EQ(s.run("xyzab", false), "");  // shorter than keep (5): all held
  EXPECT_EQ(s.run("cdefQ", false), "xyzP");
  EXPECT_EQ(s.finish(), "Q");
}

// The prefiltered scan gives what the plain scan gives, on random bodies
// built from the patterns' own bytes so that near-misses are common.
TEST(RewriteScrub, PrefilterMatchesPlainScan) {
  std::mt19937 rng(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<Pair> pairs;
    int n = 1 + static_cast<int>(rng() % 5);
    for (int i = 0; i < n; ++i) {
      std::string v;
      int len = 1 + static_cast<int>(rng() % 6);
      for (int j = 0; j < len; ++j) v.push_back("ab/c "[rng() % 5]);
      pairs.push_back({"<" + std::to_string(i) + ">", v});
    }
    auto patterns = scrub_patterns(pairs);
    std::string body;
    int blen = static_cast<int>(rng() % 200);
    for (int j = 0; j < blen; ++j) body.push_back("ab/c %2F"[rng() % 8]);
    std::size_t end = 0;
    std::string plain = scan_plain(body, body.size(), patterns, end);
    Scrubber s(patterns);
    std::size_t cut = body.empty() ? 0 : rng() % body.size();
    std::string got = s.run(body.substr(0, cut), false);
    got += s.run(body.substr(cut), false);
    got += s.finish();
    ASSERT_EQ(got, plain) << body;
  }
}

TEST(RewriteReplace, EmptyAndAbsent) {
  EXPECT_FALSE(replace_all("abc", "", "x"));
  EXPECT_FALSE(replace_all("abc", "z", "x"));
  EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
  EXPECT_EQ(url_encode("A-z_0.~ /%\xff"), "A-z_0.~%20%2F%25%FF");
}

}  // namespace
