/*
 * Pins the text rules a plan applies to its inputs: names, memory sizes, addresses, device names,
 * host paths and white space. Bad input surfaces in three ways: validate_instance_name and
 * resolve_host_path throw, and error_of catches the error; memory_limit and normalize_addr return
 * a result that holds either a value or a message; split_addr just comes back without a value. The
 * full PROTO:HOST:PORT form that normalize_addr builds is also the form split_addr takes apart,
 * but only for a single port. Messages are compared whole, so a change of wording in the rules
 * breaks these tests.
 */
#include "kyv_core/plan/rules.h"

#include <fstream>

#include <gtest/gtest.h>

#include "kyv_core/text.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::plan {
namespace {

using kyv_test::error_of;

// Both ends of the length rule are covered: 63 characters pass and 64 fail. The other bad names
// break one rule each: empty, a leading digit, a trailing hyphen, an upper-case letter, an
// underscore and a non-ASCII letter.
TEST(InstanceName, ValidAndRefusedNames) {
  for (const char* ok : {"web-1", "a", "x0"}) EXPECT_NO_THROW(validate_instance_name(ok)) << ok;
  EXPECT_NO_THROW(validate_instance_name(std::string(63, 'a')));
  for (std::string bad : {std::string(""), std::string("1web"), std::string("web-"), std::string("Web"),
                          std::string("web_1"), std::string(64, 'a'), std::string("w\xc3\xa9")}) {
    // The message repeats the refused name through text::quote, so the expected text is built with
    // the same call and not spelled out for the empty and non-ASCII names.
    auto e = error_of([&] { validate_instance_name(bad); });
    EXPECT_EQ(e.kind(), error::Kind::Invalid);
    EXPECT_EQ(e.message(), "invalid sandbox name " + text::quote(bad) +
                               ": use at most 63 of [a-z0-9-], starting with a letter");
  }
}

TEST(MemoryLimit, Table) {
  struct Case {
    const char* in;
    const char* want;  // the result, or the message when `ok` is false
    bool ok;
  };
  // Short units become binary ones (512m gives 512MiB), and a bare number or a b suffix gives
  // plain digits. A size already spelled with an iB unit passes through with its case and inner
  // space kept, as 8GIB does. Outer space is trimmed but a leading zero stays, so " 0512m " gives
  // 0512MiB. The twenty-digit number is past the 64-bit range and gets the same message as a
  // malformed one. Errors quote the input untrimmed but name the trimmed unit.
  const Case cases[] = {
      {"512m", "512MiB", true},
      {"8g", "8GiB", true},
      {"2gb", "2GiB", true},
      {"100", "100", true},
      {"100b", "100", true},
      {"4K", "4KiB", true},
      {"1t", "1TiB", true},
      {"50%", "50%", true},
      {"8 GiB", "8 GiB", true},
      {"8GIB", "8GIB", true},
      {" 0512m ", "0512MiB", true},
      {"1.5g", "\"1.5g\" is not a whole size (e.g. 512m, 8g, 8GiB)", false},
      {"-1g", "\"-1g\" is not a whole size (e.g. 512m, 8g, 8GiB)", false},
      {"g", "\"g\" is not a whole size (e.g. 512m, 8g, 8GiB)", false},
      {"", "\"\" is not a whole size (e.g. 512m, 8g, 8GiB)", false},
      {"99999999999999999999m", "\"99999999999999999999m\" is not a whole size (e.g. 512m, 8g, 8GiB)", false},
      {"2x", "\"2x\": unknown unit \"x\" (b, k, m, g, t, KiB, MiB, GiB, TiB or %)", false},
      {" 2 Xb ", "\" 2 Xb \": unknown unit \"Xb\" (b, k, m, g, t, KiB, MiB, GiB, TiB or %)", false},
  };
  for (const auto& c : cases) {
    auto got = memory_limit(c.in);
    if (c.ok) {
      // The ASSERT forms leave the test at the first mismatch, which keeps the next line from
      // reading a value or an error that the result does not hold.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error(), c.want);
    }
  }
}

TEST(NormalizeAddr, Table) {
  const std::string usage = ": expected PORT, HOST:PORT or PROTO:HOST:PORT (e.g. 5173, 0.0.0.0:5173, udp:5353)";
  struct Case {
    std::string in;
    std::string want;
    bool ok;
  };
  const Case cases[] = {
      {"8080", "tcp:127.0.0.1:8080", true},
      {"  8080 ", "tcp:127.0.0.1:8080", true},
      {"udp:5353", "udp:127.0.0.1:5353", true},
      {"0.0.0.0:5173", "tcp:0.0.0.0:5173", true},
      {"53/udp", "udp:127.0.0.1:53", true},
      {"10.0.0.1:53/tcp", "tcp:10.0.0.1:53", true},
      {"[::1]:80", "tcp:[::1]:80", true},
      {"tcp:0.0.0.0:8000-8010,9000", "tcp:0.0.0.0:8000-8010,9000", true},
      {"8000-8010", "tcp:127.0.0.1:8000-8010", true},
      {"+80", "tcp:127.0.0.1:+80", true},
      {"unix:/run/app.sock", "unix:/run/app.sock", true},
      {"", "empty address", false},
      {"   ", "empty address", false},
      {"unix:", "\"unix:\": unix: needs a path", false},
      {"::1:80", "\"::1:80\": put an IPv6 host in brackets, e.g. [::1]:5173", false},
      {"[::1", "\"[::1\": unclosed [ in IPv6 host", false},
      {"[::1]80", "\"[::1]80\": expected [IPv6]:PORT", false},
      {":80", "\":80\": empty host", false},
      {"80/sctp", "\"80/sctp\": unknown protocol \"sctp\" (tcp or udp)", false},
      {"0", "\"0\"" + usage, false},
      {"70000", "\"70000\"" + usage, false},
      {"80,,81", "\"80,,81\"" + usage, false},
      {"1-2-3", "\"1-2-3\"" + usage, false},
      {"host:", "\"host:\"" + usage, false},
  };
  for (const auto& c : cases) {
    auto got = normalize_addr(c.in, "127.0.0.1");
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in << " gave " << *got;
      EXPECT_EQ(got.error(), c.want);
    }
  }
  // The default host passes through the same empty check as a typed one, so a caller that hands in
  // "" gets an error and not an address without a host.
  EXPECT_EQ(normalize_addr("80", "").error(), "\"80\": empty host");
  EXPECT_EQ(*normalize_addr("80", "0.0.0.0"), "tcp:0.0.0.0:80");
}

TEST(SplitAddr, Table) {
  EXPECT_EQ(split_addr("tcp:127.0.0.1:8080"), (SplitAddr{"tcp", "127.0.0.1", 8080}));
  EXPECT_EQ(split_addr("tcp:[::1]:80"), (SplitAddr{"tcp", "[::1]", 80}));
  // Port 0 is accepted here although normalize_addr refuses it.
  EXPECT_EQ(split_addr("udp:0.0.0.0:0"), (SplitAddr{"udp", "0.0.0.0", 0}));
  EXPECT_EQ(split_addr("tcp:h:+7"), (SplitAddr{"tcp", "h", 7}));
  // One numeric port is required, so a range, a list, a socket path or 65536 gives no value.
  // Neither does an unknown protocol or a form with only two parts.
  for (const char* none : {"tcp:127.0.0.1:8000-8010", "unix:/x", "tcp:1.2.3.4:80,81", "sctp:h:1", "tcp:h:",
                           "tcp:h:65536", "tcp:80", "tc:h:1"}) {
    EXPECT_FALSE(split_addr(none).has_value()) << none;
  }
}

// Letters are lowered, each run of other characters becomes one hyphen and hyphens at the ends go.
// A path that leaves nothing, such as "/", falls back to "mount".
TEST(DeviceName, ShortLongAndHashedNames) {
  EXPECT_EQ(device_name_for_path("/"), "mount");
  EXPECT_EQ(device_name_for_path(""), "mount");
  EXPECT_EQ(device_name_for_path("/var/lib/postgresql/data"), "var-lib-postgresql-data");
  EXPECT_EQ(device_name_for_path("/Data Dir/"), "data-dir");
  EXPECT_EQ(device_name_for_path("unix:/run/app.sock"), "unix-run-app-sock");
  EXPECT_EQ(device_name_for_path("/caf\xc3\xa9/x"), "caf-x");
  std::string p48 = "/" + std::string(48, 'a');
  EXPECT_EQ(device_name_for_path(p48), std::string(48, 'a'));

  std::string long_path = "/" + std::string(29, 'a') + "/" + std::string(30, 'b');  // 61 characters
  // Folding gives 60 characters, over the limit of 48. The last 39 are kept (8 + 1 + 30), then a
  // hyphen and 8 hex digits make up 48 again.
  std::string name = device_name_for_path(long_path);
  ASSERT_EQ(name.size(), 48u);
  EXPECT_EQ(name.substr(0, 39), std::string(8, 'a') + "-" + std::string(30, 'b'));
  EXPECT_EQ(name[39], '-');
  EXPECT_EQ(name.substr(40).find_first_not_of("0123456789abcdef"), std::string::npos);

  // Letter case folds into the same tail, the hash keeps them apart.
  std::string upper = "/" + std::string(29, 'A') + "/" + std::string(30, 'B');
  std::string other = device_name_for_path(upper);
  EXPECT_EQ(other.substr(0, 40), name.substr(0, 40));
  EXPECT_NE(other, name);

  // A tail that starts at a "-" loses it.
  std::string dashed = "/" + std::string(20, 'x') + "/" + std::string(38, 'y');
  // The folded path has 59 characters and its last 39 are a hyphen and 38 y. Dropping the hyphen
  // leaves 38, so the joining hyphen moves to index 38.
  std::string d = device_name_for_path(dashed);
  EXPECT_EQ(d.substr(0, 39), std::string(38, 'y') + "-");
}

TEST(ResolveHostPath, RelativeHomeAndMissing) {
  kyv_test::TempDir dir;
  // The results have symlinks resolved, so the base must be canonical too, or a temporary
  // directory behind a link would make the comparisons fail.
  auto base = std::filesystem::canonical(dir.path());
  std::filesystem::create_directories(base / "srv/app/data");
  std::filesystem::create_directories(base / "home/u/x");
  std::filesystem::create_directory_symlink(base / "srv/app/data", base / "link");
  kyv_test::ScopedEnv env;
  // The trailing slash is deliberate: "~" must still resolve to a path without one.
  env.set("HOME", (base / "home/u/").string());

  EXPECT_EQ(resolve_host_path("./data", base / "srv/app"), (base / "srv/app/data").string());
  EXPECT_EQ(resolve_host_path("~/x", "/nowhere"), (base / "home/u/x").string());
  EXPECT_EQ(resolve_host_path("~", "/nowhere"), (base / "home/u").string());
  EXPECT_EQ(resolve_host_path((base / "link").string(), "/"), (base / "srv/app/data").string());
  EXPECT_EQ(resolve_host_path("../../app/./data", base / "srv/app/data"), (base / "srv/app/data").string());

  auto e = error_of([&] { resolve_host_path("gone", base); });
  EXPECT_EQ(e.kind(), error::Kind::Invalid);
  EXPECT_EQ(e.message(), "bind source " + (base / "gone").string() + " does not exist: No such file or directory");

  // Without HOME the tilde is an ordinary character, and "~/x" is looked up as a relative path
  // under the base.
  env.unset("HOME");
  auto e2 = error_of([&] { resolve_host_path("~/x", base); });
  EXPECT_EQ(e2.message(), "bind source " + (base / "~/x").string() + " does not exist: No such file or directory");
}

TEST(WhiteSpace, UnicodeSpacesCount) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the \xa0
  // escape.
  EXPECT_TRUE(has_white_space("a\xc2\xa0" "b"));    // U+00A0
  EXPECT_TRUE(has_white_space("a\xe3\x80\x80"));      // U+3000
  EXPECT_TRUE(has_white_space("\t"));
  EXPECT_FALSE(has_white_space("caf\xc3\xa9"));
  EXPECT_EQ(trim_white_space("\xc2\xa0 x y\xe2\x80\x83"), "x y");
}

}  // namespace
}  // namespace kyv_core::plan
