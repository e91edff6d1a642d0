// Host rules, entries, compiling a policy, placeholders and the stored form.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include "kyv_core/egress/policy.h"
#include "support/errors.h"

namespace kyv_core::egress::policy {
namespace {

using kyv_test::message_of;

// One input and its single expected outcome, whether it parses or not.
struct EntryCase {
  std::string text;
  std::string want;  // the text form, or the error message
};

// A parsed entry's text and a refusal's message both end up in got, so one comparison serves
// either kind of row.
TEST(Entry, FromStrTable) {
  // 63 + 63 + 63 + 61 letters and three dots make 253, the longest host accepted. One more letter
  // is refused.
  const std::string h253 = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                           std::string(61, 'd');
  // 63 characters is the longest label accepted, with l64 just past it. Both hosts are far below
  // the total length, so the label rule alone decides.
  const std::string l63 = std::string(63, 'x') + ".c";
  const std::string l64 = std::string(64, 'x') + ".c";
  ASSERT_EQ(h253.size(), 253u);
  // The port is what follows the last colon: "::1" splits into host ":" and port 1, so the message
  // is about ":". Ports are read as numbers, hence "+443" and "00443" both become 443, and an
  // overflowing one is a bad port. After a leading "*." the rest is judged by itself, which is why
  // "*.*.b.c" complains about "*.b.c".
  const std::vector<EntryCase> cases = {
      {"API.B.C.", "api.b.c:443"},
      {"  api.b.c  ", "api.b.c:443"},
      {"*.B.c:8443", "*.b.c:8443"},
      {"h.c:+443", "h.c:443"},
      {"h.c:00443", "h.c:443"},
      {"h.c:65535", "h.c:65535"},
      {"h.c:0", R"(egress "h.c:0": bad port "0")"},
      {"h.c:", R"(egress "h.c:": bad port "")"},
      {"h.c:+", R"(egress "h.c:+": bad port "+")"},
      {"h.c:-1", R"(egress "h.c:-1": bad port "-1")"},
      {"h.c:65536", R"(egress "h.c:65536": bad port "65536")"},
      {"h.c:99999999999999999999", R"(egress "h.c:99999999999999999999": bad port "99999999999999999999")"},
      {"h.c:web", R"(egress "h.c:web": bad port "web")"},
      {"*", "egress \"*\": `*` is only allowed as a leading `*.`"},
      {"a.*.b", "egress \"a.*.b\": `*` is only allowed as a leading `*.`"},
      {"*.com", R"(egress "*.com": a wildcard needs a domain of at least two labels)"},
      {"*.", R"(egress host "": not a hostname)"},
      {"*.*.b.c", R"(egress host "*.b.c": "*" is not a valid DNS label)"},
      {"1.2.3.4", R"(egress host "1.2.3.4": egress is by hostname; an IP address cannot be allowed)"},
      {"1.2.3.4:80", R"(egress host "1.2.3.4": egress is by hostname; an IP address cannot be allowed)"},
      {"[::1]", R"(egress host "[::1]": egress is by hostname; an IP address cannot be allowed)"},
      {"[::1]:443", R"(egress host "[::1]:443": egress is by hostname; an IP address cannot be allowed)"},
      {"::1", R"(egress host ":": ":" is not a valid DNS label)"},
      {"a..b", R"(egress host "a..b": "" is not a valid DNS label)"},
      {".a.b", R"(egress host ".a.b": "" is not a valid DNS label)"},
      {"-a.b", R"(egress host "-a.b": "-a" is not a valid DNS label)"},
      {"a-.b", R"(egress host "a-.b": "a-" is not a valid DNS label)"},
      {"a b.c", R"(egress host "a b.c": "a b" is not a valid DNS label)"},
      {"A_B.c", "a_b.c:443"},
      {"x.", "x:443"},
      {"...", R"(egress host "...": not a hostname)"},
      {h253, h253 + ":443"},
      {h253 + "d", fmt::format(R"(egress host "{}d": not a hostname)", h253)},
      {h253 + "...", h253 + ":443"},  // trailing dots go before the length is judged
      {l63, l63 + ":443"},
      {l64, fmt::format(R"(egress host "{}": "{}" is not a valid DNS label)", l64, std::string(64, 'x'))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string got;
    try {
      const Entry e = Entry::from_str(c.text);
      got = e.text();
      // The text form must parse to an equal entry, since stored policies keep entries as text and
      // read them back.
      EXPECT_EQ(Entry::from_str(got), e) << "text form reads back";
    } catch (const error::Error& err) {
      EXPECT_EQ(err.kind(), error::Kind::Invalid);
      got = err.message();
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST(Entry, NormalizeHostTrimsUnicodeSpaceAndLowersAsciiOnly) {
  // A no-break space in front and an em space behind are trimmed, then both trailing dots are
  // dropped. Trimming has to come first, or the dots would not be at the end.
  EXPECT_EQ(normalize_host("\u00a0Api.Example.COM..\u2003"), "api.example.com");
  // Only A-Z are folded; other letters are not label characters at all.
  EXPECT_EQ(message_of([] { normalize_host("\u00c9.example"); }),
            "egress host \"\u00c9.example\": \"\u00c9\" is not a valid DNS label");
  // The message quotes the input as it was given, blanks included, not the empty string left after
  // trimming.
  EXPECT_EQ(message_of([] { normalize_host("  "); }), R"(egress host "  ": not a hostname)");
  // normalize_host() does not split off a port, so the address is seen whole and named as one.
  // Entry::from_str would first cut at the last colon.
  EXPECT_EQ(message_of([] { normalize_host("fe80::1"); }),
            R"(egress host "fe80::1": egress is by hostname; an IP address cannot be allowed)");
}

TEST(Entry, MatchesWildcardAgainstExact) {
  const Entry wild = Entry::from_str("*.b.c");
  const Entry exact = Entry::from_str("a.b.c");
  struct Row {
    // A reference, so wild and exact have to outlive the table.
    const Entry& e;
    std::string host;
    std::uint16_t port;
    bool want;
  };
  // A wildcard needs something in front of ".b.c": "x.y.b.c" matches at any depth, but "b.c" and
  // ".b.c" have no label there, and "ab.c" lacks the dot. The port has to be equal. Case is not
  // folded here, so "A.b.c" fails and callers must pass a normalized host.
  const std::vector<Row> rows = {
      {wild, "a.b.c", 443, true},   {wild, "x.y.b.c", 443, true}, {wild, "b.c", 443, false},
      {wild, ".b.c", 443, false},   {wild, "ab.c", 443, false},   {wild, "a.b.c", 80, false},
      {exact, "a.b.c", 443, true},  {exact, "x.a.b.c", 443, false}, {exact, "a.b.c", 444, false},
      {exact, "A.b.c", 443, false},
  };
  for (const auto& r : rows) EXPECT_EQ(r.e.matches(r.host, r.port), r.want) << r.e.text() << " " << r.host;
}

// Shorthand for a spec with hosts, no secrets and the "none" flag off.
EgressSpec allow(std::vector<std::string> hosts) { return EgressSpec{std::move(hosts), {}, false}; }

// The arguments are in another order than the struct's fields, with the name last so it can be
// omitted. Without a name the secret is stored under the variable's name.
EgressSecretSpec secret(std::string env, std::vector<std::string> hosts, std::optional<std::string> name = {}) {
  return EgressSecretSpec{std::move(env), std::move(name), std::move(hosts)};
}

TEST(Policy, FromSpecOrdersAndMerges) {
  // The first three hosts are one entry in three spellings: case, trailing dot and default port
  // all normalize to a.b:443.
  EgressSpec spec = allow({"a.b", "A.B.", "a.b:443", "*.a.example:8443", "z.example"});
  // The hosts of a secret become allowed entries too: new.example:444 is listed nowhere else, yet
  // it appears in the result.
  spec.secrets = {secret("TOKEN", {"z.example", "new.example:444", "z.example"}, "gh-token")};
  const Policy p = Policy::from_spec(spec, "kyvbrx00000000");
  std::vector<std::string> texts;
  for (const auto& e : p.entries) texts.push_back(e.text());
  // Exact entries first, even where a wildcard's domain sorts before them.
  EXPECT_EQ(texts, (std::vector<std::string>{"a.b:443", "new.example:444", "z.example:443", "*.a.example:8443"}));
  ASSERT_EQ(p.secrets.size(), 1u);
  EXPECT_EQ(p.secrets[0].secret, "gh-token");
  // Merging applies to the policy's entries. The secret keeps its three hosts, z.example twice, as
  // they were given.
  EXPECT_EQ(p.secrets[0].hosts.size(), 3u) << "a secret's hosts keep their duplicates";
  EXPECT_EQ(p.ports(), (std::set<std::uint16_t>{443, 444, 8443}));
  // A set of bare domains for the DNS lines: "*.a.example" is held as "a.example", and the port
  // plays no part.
  EXPECT_EQ(p.dns_names(), (std::set<std::string>{"a.b", "a.example", "new.example", "z.example"}));
  // z.example is listed twice for this secret, but the secret is returned once.
  EXPECT_EQ(p.secrets_for("z.example", 443).size(), 1u);
  EXPECT_TRUE(p.secrets_for("a.b", 443).empty());
  // The secret may go to z.example on 443 alone; port 444 was named for new.example.
  EXPECT_TRUE(p.secrets_for("z.example", 444).empty());

  const Policy none = Policy::from_spec(EgressSpec{{}, {}, true}, "n");
  EXPECT_TRUE(none.entries.empty());
  EXPECT_TRUE(none.ports().empty());
}

// Each case breaks a rule and expects its exact message, which also fixes what is checked first
// when a spec breaks more than one.
TEST(Policy, FromSpecRefusalsInOrder) {
  const std::string env128(128, 'E');
  struct Case {
    std::string name;
    EgressSpec spec;
    std::string want;
  };
  // One more than the 16 allowed. They share a single host, so the limit on entries cannot be the
  // cause.
  std::vector<EgressSecretSpec> seventeen;
  for (int i = 0; i < 17; ++i) seventeen.push_back(secret(fmt::format("S{}", i), {"h.example"}));
  std::vector<std::string> many;
  // 257 different hosts, one above the limit.
  for (int i = 0; i < 257; ++i) many.push_back(fmt::format("h{}.example", i));
  const std::string limits = "egress: at most 256 hosts and 16 secrets per sandbox";
  std::vector<Case> cases = {
      {"none with a host", EgressSpec{{"a.b"}, {}, true}, "egress: none cannot be combined with hosts or secrets"},
      {"none with a secret", EgressSpec{{}, {secret("T", {"a.b"})}, true},
       "egress: none cannot be combined with hosts or secrets"},
      {"first bad allow", allow({"a.b", "bad..x", "1.2.3.4"}), R"(egress host "bad..x": "" is not a valid DNS label)"},
      {"env empty", EgressSpec{{}, {secret("", {"a.b"})}, false},
       R"(egress secret: "" is not an environment variable name)"},
      {"env digit first", EgressSpec{{}, {secret("1BAD", {"a.b"})}, false},
       R"(egress secret: "1BAD" is not an environment variable name)"},
      {"env 129", EgressSpec{{}, {secret(env128 + "E", {"a.b"})}, false},
       fmt::format(R"(egress secret: "{}E" is not an environment variable name)", env128)},
      {"twice", EgressSpec{{}, {secret("T", {"a.b"}), secret("T", {"a.b"})}, false}, "egress secret T: listed twice"},
      {"empty secret name", EgressSpec{{}, {secret("T", {"a.b"}, "")}, false},
       R"(secret name "": 1-128 characters of [A-Za-z0-9_.-], not starting with '.')"},
      {"dot secret name", EgressSpec{{}, {secret("T", {"a.b"}, ".x")}, false},
       R"(secret name ".x": 1-128 characters of [A-Za-z0-9_.-], not starting with '.')"},
      {"B=C name", EgressSpec{{}, {EgressSecretSpec::parse("A=B=C@h.c")}, false},
       R"(secret name "B=C": 1-128 characters of [A-Za-z0-9_.-], not starting with '.')"},
      {"no hosts", EgressSpec{{}, {secret("T", {})}, false},
       "egress secret T: name the hosts it may be sent to (NAME@host1,host2)"},
      {"empty host", EgressSpec{{}, {EgressSecretSpec::parse("TOKEN@")}, false},
       R"(egress host "": not a hostname)"},
      {"at in host", EgressSpec{{}, {EgressSecretSpec::parse("A@b@c")}, false},
       R"(egress host "b@c": "b@c" is not a valid DNS label)"},
      {"17 secrets", EgressSpec{{}, seventeen, false}, limits},
      {"257 entries", allow(many), limits},
  };
  // Beyond the limits, a bad host later on is still the one reported.
  auto with_bad = many;
  with_bad.push_back("x..y");
  cases.push_back({"bad host beats limits", allow(with_bad), R"(egress host "x..y": "" is not a valid DNS label)"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto err = kyv_test::error_of([&] { Policy::from_spec(c.spec, "net"); });
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(err.kind(), error::Kind::Invalid);
  }
}

// The accepted side of the limits: 256 entries and 16 secrets pass, and one more distinct host
// does not.
TEST(Policy, LimitsCountDistinctEntries) {
  std::vector<std::string> hosts;
  for (int i = 0; i < 256; ++i) hosts.push_back(fmt::format("h{}.example", i));
  EgressSpec spec = allow(hosts);
  // A secret's hosts already allowed add nothing to the count.
  for (int i = 0; i < 16; ++i) spec.secrets.push_back(secret(fmt::format("S{}", i), {fmt::format("h{}.example", i)}));
  // 128 characters is the longest variable name accepted; the table above has 129 refused.
  spec.secrets[0].env = std::string(128, 'E');
  const Policy p = Policy::from_spec(spec, "net");
  EXPECT_EQ(p.entries.size(), 256u);
  EXPECT_EQ(p.secrets.size(), 16u);
  // The secret's new host is not among the 256 allowed ones, so it becomes the 257th entry
  // although it was never listed under hosts.
  spec.secrets[15].hosts.push_back("new.example");
  EXPECT_EQ(message_of([&] { Policy::from_spec(spec, "net"); }),
            "egress: at most 256 hosts and 16 secrets per sandbox");
}

// Computes the digest with OpenSSL directly, so the expected placeholder does not come from the
// code under test. Two digits per byte keep leading zeros: a byte of 5 is written "05".
std::string sha256_hex(std::string_view bytes) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), d, &n, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
  return out;
}

TEST(Placeholder, StableLongAndPerNetwork) {
  const std::string p = placeholder("kyvbrx01234567", "TOKEN");
  // The prefix has 16 characters and 32 hex digits follow, which makes 48.
  EXPECT_EQ(p.size(), 48u);
  EXPECT_TRUE(p.starts_with("kyv_placeholder_"));
  EXPECT_EQ(p, placeholder("kyvbrx01234567", "TOKEN"));
  using namespace std::string_literals;
  // The s suffix builds a std::string with its full length. A plain literal would end at the first
  // zero byte, and network and variable would drop out of the hash.
  EXPECT_EQ(p, "kyv_placeholder_" + sha256_hex("kyv-egress-placeholder\0kyvbrx01234567\0TOKEN"s).substr(0, 32));
  EXPECT_NE(p, placeholder("kyvbrx01234568", "TOKEN"));
  EXPECT_NE(p, placeholder("kyvbrx01234567", "TOKEN2"));
  // The zero byte keeps the two inputs apart.
  EXPECT_NE(placeholder("ab", "c"), placeholder("a", "bc"));

  const EgressSpec spec{{}, {secret("T", {"a.b"})}, false};
  const Policy one = Policy::from_spec(spec, "net1");
  const Policy two = Policy::from_spec(spec, "net2");
  EXPECT_EQ(one.entries, two.entries);
  // The network name goes into the hash, so two sandboxes with equal policies still hold different
  // placeholders.
  EXPECT_NE(one.secrets[0].placeholder, two.secrets[0].placeholder);
}

TEST(StoredPolicy, WrittenByteForByte) {
  EgressSpec spec = allow({"*.example.org:8443", "api.example.test"});
  spec.secrets = {secret("TOKEN", {"api.example.test"})};
  const Policy p = Policy::from_spec(spec, "kyvbrxabcdef01");
  // to_json() holds the policy alone. Project and instance are added here to make up the form that
  // is kept in the network's config.
  nlohmann::json j = p.to_json();
  j["project"] = "default";
  j["instance"] = "web";
  // Compact output, with invalid UTF-8 replaced instead of throwing. nlohmann::json keeps object
  // keys sorted, so "instance" and "project" fall between "entries" and "secrets" whatever the
  // order of insertion. The exact entry comes before the wildcard, although the spec lists them
  // the other way round.
  EXPECT_EQ(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            R"({"entries":["api.example.test:443","*.example.org:8443"],"instance":"web","project":"default",)"
            R"("secrets":[{"env":"TOKEN","hosts":["api.example.test:443"],"placeholder":")" +
                placeholder("kyvbrxabcdef01", "TOKEN") + R"(","secret":"TOKEN"}]})");
  EXPECT_EQ(Policy::from_json(j.dump()), p);
}

TEST(StoredPolicy, ReadingRefusals) {
  // A complete, valid secret, shared by the readable row and the last check.
  const std::string b = R"({"env":"T","hosts":["a.b:443"],"placeholder":"p","secret":"T"})";
  struct Case {
    std::string text;
    std::string want;  // empty: reads
  };
  // Hosts in a stored policy pass the same rules as those in a spec, so an IP address or "*.com"
  // is refused on reading too. A repeated field is refused when the policy uses it, while members
  // it does not use, such as x or instance, may be repeated.
  const std::vector<Case> cases = {
      {R"({"entries":[]})", "missing field `secrets`"},
      {R"({"secrets":[]})", "missing field `entries`"},
      {R"({"entries":[],"secrets":[{"env":"T","hosts":[],"secret":"T"}]})", "missing field `placeholder`"},
      {R"({"entries":[],"secrets":[{"env":"T","hosts":[],"placeholder":"p"}]})", "missing field `secret`"},
      {R"({"entries":[],"entries":[],"secrets":[]})", "duplicate field `entries`"},
      {R"({"entries":[],"secrets":[{"env":"T","env":"U","hosts":[],"placeholder":"p","secret":"T"}]})",
       "duplicate field `env`"},
      {R"({"entries":["1.2.3.4:443"],"secrets":[]})",
       R"(egress host "1.2.3.4": egress is by hostname; an IP address cannot be allowed)"},
      {R"({"entries":[],"secrets":[{"env":"T","hosts":["*.com:443"],"placeholder":"p","secret":"T"}]})",
       R"(egress "*.com:443": a wildcard needs a domain of at least two labels)"},
      {R"({"entries":["a.b:443"],"secrets":[)" + b + R"(],"project":"p","instance":"i","x":{"x":1,"x":2}})", ""},
      {R"({"entries":[],"secrets":[],"instance":"a","instance":"b"})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // An empty want marks text that must read without an error; message_of is used just for the
    // refusals.
    if (c.want.empty()) {
      EXPECT_NO_THROW(Policy::from_json(c.text));
    } else {
      EXPECT_EQ(message_of([&] { Policy::from_json(c.text); }), c.want);
    }
  }
  // The hosts of a secret are read into entries, not kept as text: "a.b:443" has become host "a.b"
  // with its port split off.
  EXPECT_EQ(Policy::from_json(R"({"entries":["a.b:443"],"secrets":[)" + b + "]}").secrets[0].hosts[0].host, "a.b");
}

}  // namespace
}  // namespace kyv_core::egress::policy
