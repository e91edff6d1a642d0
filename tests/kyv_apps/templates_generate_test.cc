// Value generators, checked against injected byte sources and against
// Python's own JWT, calendar and UUID code.
#include <cerrno>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_apps/templates/generate.h"
#include "kyv_core/text.h"
#include "support/errors.h"
#include "support/paths.h"

namespace kyv_apps::templates::generate {
namespace {

// Hands out the given bytes in order, counting what was asked for.
struct Script {
  std::vector<unsigned char> bytes;
  std::size_t next = 0;
  std::size_t asked = 0;
  Random source() {
    return [this](unsigned char* buf, std::size_t n) {
      asked += n;
      for (std::size_t i = 0; i < n; ++i) buf[i] = next < bytes.size() ? bytes[next++] : 0;
    };
  }
};

TEST(Generators, RejectedBytesDrawASecondBatch) {
  // Password: 2n = 4 bytes per batch; 248..255 are skipped.
  Script pw{{248, 0, 255, 61, /*second batch*/ 250, 63, 9, 9}};
  EXPECT_EQ(from_alphabet(kPasswordAlphabet, 2, pw.source()), "a9");
  Script pw2{{248, 255, 252, 249, 1, 62, 7, 7}};
  EXPECT_EQ(from_alphabet(kPasswordAlphabet, 2, pw2.source()), "ba");
  EXPECT_EQ(pw2.asked, 8u);
  // User names: 234..255 are skipped; 26 wraps to a.
  Script user{{234, 255, 26, 0, 240, 250, /*second batch*/ 233, 27, 0, 0, 0, 0}};
  EXPECT_EQ(from_alphabet(kUserAlphabet, 3, user.source()), "aaz");
  EXPECT_EQ(user.asked, 12u);
  Script none;
  EXPECT_EQ(from_alphabet(kPasswordAlphabet, 0, none.source()), "");
  EXPECT_EQ(none.asked, 0u);
  EXPECT_EQ(from_alphabet(kUserAlphabet, 1).size(), 1u);
}

TEST(Generators, HexBase64AndUuid) {
  std::string h = hex(32);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  std::string b = base64(32);
  EXPECT_EQ(b.size(), 44u);
  EXPECT_TRUE(b.ends_with("=") && !b.ends_with("=="));
  std::string one = base64(1);
  EXPECT_EQ(one.size(), 4u);
  EXPECT_TRUE(one.ends_with("=="));
  EXPECT_EQ(hex(0), "");
  EXPECT_EQ(base64(0), "");

  Script ff{std::vector<unsigned char>(16, 0xff)};
  EXPECT_EQ(uuid(ff.source()), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  Script zero{std::vector<unsigned char>(16, 0)};
  EXPECT_EQ(uuid(zero.source()), "00000000-0000-4000-8000-000000000000");

  std::string list;
  for (int i = 0; i < 2000; ++i) {
    std::string u = uuid();
    ASSERT_EQ(u.size(), 36u);
    ASSERT_EQ(u[14], '4') << u;
    ASSERT_NE(std::string("89ab").find(u[19]), std::string::npos) << u;
    if (i < 200) list += u + "\n";
  }
  kyv_test::TempDir dir;
  std::ofstream(dir.path() / "uuids") << list;
  auto r = kyv_test::run_command(kyv_test::python().string() +
                                 " -c 'import sys,uuid\nfor l in open(sys.argv[1]):\n  u=uuid.UUID(l.strip())\n  "
                                 "assert u.version==4 and u.variant==uuid.RFC_4122 and str(u)==l.strip(), l\nprint(\"ok\")' " +
                                 (dir.path() / "uuids").string() + " 2>&1");
  EXPECT_EQ(r.out, "ok\n");
}

TEST(Generators, TokensVerifyWithPyJwt) {
  kyv_test::TempDir dir;
  struct Case {
    std::string secret;
    nlohmann::json payload;
  };
  std::vector<Case> cases = {
      {"s3cret", {{"role", "anon"}, {"iss", "kyv"}, {"exp", 4102444800LL}}},
      {"", {{"b", 1}, {"a", {{"z", true}, {"c", nullptr}}}}},
      {std::string(100, 'k'), {{"ü", "ß"}, {"exp", 4102444800LL}}},
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& c : cases) {
    std::string token = jwt(c.secret, c.payload);
    EXPECT_EQ(std::count(token.begin(), token.end(), '.'), 2) << token;
    std::string head = token.substr(0, token.find('.'));
    EXPECT_EQ(kyv_core::text::base64_decode(head, true, false), std::string(kJwtHeader));
    std::string body = token.substr(head.size() + 1, token.rfind('.') - head.size() - 1);
    EXPECT_EQ(kyv_core::text::base64_decode(body, true, false), c.payload.dump()) << "compact, keys sorted";
    EXPECT_EQ(token.size() - token.rfind('.') - 1, 43u);
    list.push_back({{"token", token}, {"secret", c.secret}, {"payload", c.payload}});
  }
  std::ofstream(dir.path() / "tokens.json") << list.dump();
  std::ofstream(dir.path() / "check.py") << R"(import json, sys, jwt
for c in json.load(open(sys.argv[1])):
    got = jwt.decode(c["token"], c["secret"], algorithms=["HS256"], options={"verify_exp": False, "verify_signature": True})
    assert got == c["payload"], (got, c["payload"])
    assert jwt.get_unverified_header(c["token"]) == {"alg": "HS256", "typ": "JWT"}
    try:
        jwt.decode(c["token"], c["secret"] + "x", algorithms=["HS256"], options={"verify_exp": False})
        raise SystemExit("a wrong key verified")
    except jwt.InvalidSignatureError:
        pass
print("ok")
)";
  auto r = kyv_test::run_command("/usr/bin/python3 " + (dir.path() / "check.py").string() + " " +
                                 (dir.path() / "tokens.json").string() + " 2>&1");
  EXPECT_EQ(r.out, "ok\n");
}

TEST(Generators, ParseDate) {
  const std::int64_t y2030 = 1893456000;
  struct Case {
    std::string text;
    std::optional<std::int64_t> secs;
  };
  const std::vector<Case> cases = {
      {"2030-01-01", y2030},
      {"2030-01-01T00:00:00Z", y2030},
      {" 2030-01-01 00:00 ", y2030},
      {"\u00a02030-01-01\u3000", y2030},
      {"2030-01-01T00:00:00.999ZZ", y2030},
      {"1970-01-01", 0},
      {"1969-12-31T23:59:59", -1},
      {"2030-02-31", *parse_date("2030-03-03")},
      {"2030-01-01T25:00", y2030 + 25 * 3600},
      {"2030-13-01", std::nullopt},
      {"2030-01-00", std::nullopt},
      {"2030-01-01T", std::nullopt},
      {"2030-01-01T10:00+02:00", std::nullopt},
      {"2030/01/01", std::nullopt},
      {"", std::nullopt},
      {"2030-01-01z", std::nullopt},
      {"2030-01-01T1:2:3:4", std::nullopt},
      // A leading minus is a separator too: the date has four pieces.
      {"-1732-10-11", std::nullopt},
      {"+2030-01-01", y2030},
      {"0-03-01", -62162035200LL},
      // Overflow at the extremes gives nothing instead of a wrapped date.
      {"9223372036854775807-12-31", std::nullopt},
      {"-9223372036854775808-01-01", std::nullopt},
      {"1970-01-01T9223372036854775807:00", std::nullopt},
      {"1970-01-01T0:9223372036854775807", std::nullopt},
      {"1970-01-01T0:0:9223372036854775807", 9223372036854775807LL},
      {"1970-01-01T0:0:-9223372036854775808", INT64_MIN},
      {"1969-12-31T23:59:-9223372036854775808", std::nullopt},
      {"292277026596-12-04T15:30:07", 9223372036854775807LL},
      {"292277026596-12-04T15:30:08", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_date(c.text), c.secs) << c.text;
}

TEST(Generators, ParseDateAgreesWithCalendarTimegm) {
  std::mt19937_64 rng(53);
  std::uniform_int_distribution<int> year(0, 9999), month(1, 12), day(1, 28), hour(0, 23), minute(0, 59), sec(0, 59);
  std::string lines;
  std::vector<std::int64_t> ours;
  for (int i = 0; i < 10000; ++i) {
    int y = year(rng), mo = month(rng), d = day(rng), h = hour(rng), mi = minute(rng), s = sec(rng);
    std::string text = fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}Z", y, mo, d, h, mi, s);
    auto got = parse_date(text);
    ASSERT_TRUE(got) << text;
    ours.push_back(*got);
    lines += fmt::format("{} {} {} {} {} {}\n", y, mo, d, h, mi, s);
  }
  kyv_test::TempDir dir;
  std::ofstream(dir.path() / "dates") << lines;
  auto r = kyv_test::run_command(kyv_test::python().string() +
                                 // Years before 1 are moved up by whole 400-year cycles
                                 // (146097 days each), which the calendar repeats exactly.
                                 " -c 'import sys,calendar\nfor l in open(sys.argv[1]):\n  "
                                 "t=[int(x) for x in l.split()]\n  k=0 if t[0]>=1 else (1-t[0])//400+1\n  "
                                 "t[0]+=400*k\n  print(calendar.timegm(tuple(t))-k*146097*86400)' " +
                                 (dir.path() / "dates").string() + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  std::string expected;
  for (auto v : ours) expected += std::to_string(v) + "\n";
  EXPECT_EQ(r.out, expected);
}

TEST(Generators, FreePortStaysInItsRange) {
  std::set<std::uint16_t> seen;
  auto record = [&](std::uint16_t p) {
    seen.insert(p);
    return false;
  };
  Script extremes{{0xff, 0xff, 0x1f, 0x4e, 0x20, 0x4e, 0, 0}};
  std::vector<std::uint16_t> tried;
  EXPECT_EQ(free_port(extremes.source(), [&](std::uint16_t p) { tried.push_back(p); return tried.size() == 4; }), 20000);
  EXPECT_EQ(tried, (std::vector<std::uint16_t>{25535, 39999, 20000, 20000}));
  EXPECT_EQ(free_port(os_random, record), std::nullopt) << "all 200 tries fail";
  EXPECT_LE(seen.size(), 200u);
  for (auto p : seen) {
    EXPECT_GE(p, 20000);
    EXPECT_LE(p, 39999);
  }
  for (int i = 0; i < 20; ++i) {
    auto p = free_port();
    ASSERT_TRUE(p);
    EXPECT_GE(*p, 20000);
    EXPECT_LE(*p, 39999);
  }
}

TEST(Generators, RandomSourceFailureIsAnError) {
  // Short and interrupted reads are retried until the buffer is full.
  int calls = 0;
  unsigned char buf[5] = {};
  fill(buf, sizeof buf, [&](unsigned char* b, std::size_t n) -> long {
    ++calls;
    if (calls == 1) {
      errno = EINTR;
      return -1;
    }
    b[0] = static_cast<unsigned char>(calls);
    (void)n;
    return 1;
  });
  EXPECT_EQ(calls, 6);
  EXPECT_EQ(buf[4], 6);
  auto e = kyv_test::error_of([&] {
    fill(buf, sizeof buf, [](unsigned char*, std::size_t) -> long {
      errno = ENOSYS;
      return -1;
    });
  });
  EXPECT_EQ(e.kind(), kyv_core::error::Kind::Io);
  EXPECT_EQ(e.message(), "the OS random number generator failed");
  Random broken = [](unsigned char* b, std::size_t n) {
    fill(b, n, [](unsigned char*, std::size_t) -> long { return 0; });
  };
  EXPECT_EQ(kyv_test::message_of([&] { (void)from_alphabet(kPasswordAlphabet, 8, broken); }),
            "the OS random number generator failed");
  EXPECT_EQ(kyv_test::message_of([&] { (void)uuid(broken); }), "the OS random number generator failed");
}

}  // namespace
}  // namespace kyv_apps::templates::generate
