#include "kyv_core/ingress/claims.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "support/paths.h"

namespace kyv_core::ingress::claims {
namespace {

using domain::Claim;

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const std::filesystem::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(IngressClaims, FormatIsByteExact) {
  EXPECT_EQ(format({}), "[]");
  std::vector<Claim> two{{"shop.example.com", "/", "acme", "shop", "web", 1700000000},
                         {"*.example.com", "/api", "default", "workspace:dev", "port-8080", 0}};
  EXPECT_EQ(format(two),
            "[\n"
            "  {\n"
            "    \"host\": \"shop.example.com\",\n"
            "    \"path\": \"/\",\n"
            "    \"org\": \"acme\",\n"
            "    \"stack\": \"shop\",\n"
            "    \"service\": \"web\",\n"
            "    \"since\": 1700000000\n"
            "  },\n"
            "  {\n"
            "    \"host\": \"*.example.com\",\n"
            "    \"path\": \"/api\",\n"
            "    \"org\": \"default\",\n"
            "    \"stack\": \"workspace:dev\",\n"
            "    \"service\": \"port-8080\",\n"
            "    \"since\": 0\n"
            "  }\n"
            "]");
  EXPECT_EQ(parse(format(two)), two);
}

TEST(IngressClaims, ParseBothElementForms) {
  Claim want{"a.example.com", "/x", "o", "s", "w", 18446744073709551615ull};
  EXPECT_EQ(parse(R"([["a.example.com","/x","o","s","w",18446744073709551615]])"), std::vector<Claim>{want});
  EXPECT_EQ(parse(R"([{"since":18446744073709551615,"extra":[1],"service":"w","stack":"s","org":"o",)"
                  R"("path":"/x","host":"a.example.com"}])"),
            std::vector<Claim>{want});
  EXPECT_TRUE(parse(" [ ] ").empty());
  // Repeats outside the six keys are another member's business.
  EXPECT_EQ(parse(R"([{"x":1,"x":2,"more":{"host":1,"host":2},"host":"a.example.com","path":"/x","org":"o",)"
                  R"("stack":"s","service":"w","since":18446744073709551615}])"),
            std::vector<Claim>{want});

  const char* bad[] = {
      "",
      "{}",
      "[1]",
      R"([["a","/","o","s","w"]])",
      R"([["a","/","o","s","w",1,2]])",
      R"([["a","/","o","s",5,1]])",
      R"([["a","/","o","s","w",-1]])",
      R"([["a","/","o","s","w",1.5]])",
      R"([{"host":"a","path":"/","org":"o","stack":"s","service":"w"}])",
      R"([{"host":"a","host":"b","path":"/","org":"o","stack":"s","service":"w","since":1}])",
      R"([{"host":"a","path":"/","org":"o","stack":"s","service":"w","since":"1"}])",
      "[] x",
  };
  for (const char* text : bad) EXPECT_THROW(parse(text), error::Error) << text;
}

TEST(IngressClaims, LoadAndSave) {
  kyv_test::TempDir tmp;
  auto dir = tmp.path();
  auto file = dir / "claims.json";
  std::vector<std::string> warnings;
  auto warn = [&](std::string_view w) { warnings.emplace_back(w); };

  EXPECT_TRUE(load(file, warn).empty());  // missing
  write(file, "[]");
  EXPECT_TRUE(load(file, warn).empty());
  EXPECT_TRUE(warnings.empty());

  std::vector<Claim> one{{"a.example.com", "/", "o", "s", "w", 5}};
  ASSERT_TRUE(save(file, one, warn));
  EXPECT_EQ(read(file), format(one));
  EXPECT_FALSE(std::filesystem::exists(dir / "claims.json.tmp"));
  EXPECT_EQ(load(file, warn), one);

  // A malformed file: one warning, its bytes kept beside it, no claims.
  write(file, "[{\"host\": tru");
  EXPECT_TRUE(load(file, warn).empty());
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("claims.json is malformed"), std::string::npos) << warnings[0];
  EXPECT_EQ(read(dir / "claims.json.bad"), "[{\"host\": tru");

  // A save that cannot rename over a directory warns and reports it.
  auto blocked = dir / "blocked";
  std::filesystem::create_directories(blocked / "inside");
  EXPECT_FALSE(save(blocked, one, warn));
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[1], "cannot save " + blocked.string());
}

}  // namespace
}  // namespace kyv_core::ingress::claims
