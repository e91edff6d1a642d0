/*
 * Checks request signing against fixed signatures in the tables and against botocore, which
 * peer_sign() runs. parse_req() turns a request written as text into its parts, sign_suite() signs
 * them with fixed credentials and time, and suite_peer() describes the same request to botocore
 * with the same values. The tests that compare lists fill ours and the peer's in step, sign the
 * peer's in one batch and match the results by index, so the order of the two must not drift
 * apart. The last tests pin down key derivation, encoding and query order without the peer.
 */
#include "kyv_apps/s3/sign.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/sigv4_peer.h"

namespace kyv_apps::s3::sign {
namespace {

using kyv_test::peer_sign;
using kyv_test::PeerRequest;

constexpr const char* kAccess = "AKIDEXAMPLE";
constexpr const char* kSecret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
// The X-Amz-Date header written in the requests has to name this same time, because both signers
// also put it into the string to sign.
constexpr const char* kDate = "20150830T123600Z";
// The signature of a plain GET of "/", expected again wherever normalising reduces another path to
// "/".
constexpr const char* kVanilla = "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31";

// One request of the published SigV4 test suite, in its .req form: the
// request line, headers (a line starting with blanks continues the header
// before it as a further value), an empty line and the body.
struct SuiteRequest {
  std::string method;
  std::string raw_path;  // as the file writes it, before encoding
  // Held decoded so that the signer does the one encoding; a value still encoded here would be
  // encoded twice.
  Pairs query;           // decoded
  // Repeated names stay as separate pairs in the order of the text, since the signer joins their
  // values in that order.
  Pairs headers;
  std::string body;
};

std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound admits an escape at the very end: for "%E1" i is 0 and 2 < 3. A cut-off "%E" is
    // copied as it stands. A plus sign is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

SuiteRequest parse_req(std::string_view text) {
  SuiteRequest r;
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  // The comparison is <= so that even an empty text yields one line, which lines[0] needs, and a
  // final newline yields an empty last line.
  while (at <= text.size()) {
    std::size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) nl = text.size();
    lines.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  std::string_view first = lines[0];
  r.method = std::string(first.substr(0, first.find(' ')));
  std::string_view target = first.substr(first.find(' ') + 1);
  // Searching from the right for " HTTP/" keeps spaces that belong to the path, as in "GET
  // /example space/ HTTP/1.1".
  target = target.substr(0, target.rfind(" HTTP/"));
  r.raw_path = std::string(target.substr(0, target.find('?')));
  if (auto q = target.find('?'); q != std::string_view::npos) {
    std::string_view query = target.substr(q + 1);
    while (true) {
      const std::size_t amp = query.find('&');
      // When no ampersand is left, amp is npos and substr takes the whole rest, which is then the
      // last pair.
      std::string_view pair = query.substr(0, amp);
      const std::size_t eq = pair.find('=');
      // The same holds for eq: a pair without "=" becomes a name with an empty value.
      r.query.emplace_back(percent_decode(pair.substr(0, eq)),
                           eq == std::string_view::npos ? "" : percent_decode(pair.substr(eq + 1)));
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  std::size_t i = 1;
  for (; i < lines.size() && !lines[i].empty(); ++i) {
    std::string_view l = lines[i];
    if (l.front() == ' ' || l.front() == '\t') {
      // A continuation line repeats the name of the header before it, so the first header line
      // must not start with a blank. The leading blanks stay in the value, which leaves the
      // trimming to the signer under test.
      r.headers.emplace_back(r.headers.back().first, std::string(l));
      continue;
    }
    const std::size_t colon = l.find(':');
    // Splits at the first colon, so a value may contain more of them. Blanks after the colon are
    // kept on purpose here too.
    r.headers.emplace_back(std::string(l.substr(0, colon)), std::string(l.substr(colon + 1)));
  }
  // Steps over the empty line before the body. If the text ended without one, i is already at the
  // end and the loop does not run.
  for (++i; i < lines.size(); ++i) {
    if (!r.body.empty()) r.body += '\n';
    r.body += lines[i];
  }
  return r;
}

Signed sign_suite(const SuiteRequest& r, bool normalize) {
  // Encodes the path once and keeps its slashes, so "/example space/" is signed as
  // "/example%20space/". Any normalising happens after this, inside sign().
  const std::string path = uri_encode(r.raw_path, true);
  const std::string payload = sha256_hex(r.body);
  return sign({.method = r.method,
               .path = path,
               .query = &r.query,
               .headers = &r.headers,
               .payload_hash = payload,
               .access_key = kAccess,
               .secret_key = kSecret,
               .region = "us-east-1",
               .service = "service",
               .amz_date = kDate,
               .normalize_path = normalize});
}

// The signature is the last field of the authorization and is plain hex, so the last "=" is the
// one in front of it.
std::string signature_of(const Signed& s) { return s.authorization.substr(s.authorization.rfind('=') + 1); }

// The method is preset to GET, and a caller with another one overwrites it. The s3 flag picks
// botocore's S3 signer, which takes the path as given; the general one normalises it first, so the
// flag has to agree with normalize_path on our side.
PeerRequest suite_peer(std::string url, Pairs headers, std::string body, bool s3) {
  PeerRequest p;
  p.method = "GET";
  p.url = std::move(url);
  p.headers = std::move(headers);
  p.body = std::move(body);
  p.amz_date = kDate;
  p.region = "us-east-1";
  p.service = "service";
  p.access_key = kAccess;
  p.secret_key = kSecret;
  p.s3 = s3;
  return p;
}

struct SuiteCase {
  const char* name;
  const char* req;
  const char* signature;  // the suite's published value; empty: checked against botocore
  // Null skips this check and the one below; the comparison with botocore still covers the whole
  // canonical request.
  const char* canonical_query = nullptr;
  const char* canonical_headers = nullptr;  // the lines between the query and the signed headers
};

// Repeated headers are joined with commas under one name in the order sent, not sorted:
// value4,value1,value3,value2. Query names are sorted in encoded form, so %E1%88%B4 comes before
// Param because "%" is a lower byte than "P".
const SuiteCase kSuite[] = {
    {"get-vanilla", "GET / HTTP/1.1\nHost:example.amazonaws.com\nX-Amz-Date:20150830T123600Z", kVanilla},
    {"get-header-value-order",
     "GET / HTTP/1.1\nHost:example.amazonaws.com\nMy-Header1:value4\nMy-Header1:value1\nMy-Header1:value3\n"
     "My-Header1:value2\nX-Amz-Date:20150830T123600Z",
     "08c7e5a9acfcfeb3ab6b2185e75ce8b1deb5e634ec47601a50643f830c755c01", nullptr,
     "host:example.amazonaws.com\nmy-header1:value4,value1,value3,value2\nx-amz-date:20150830T123600Z\n"},
    {"get-vanilla-query-order-encoded",
     "GET /?Param-3=Value3&Param=Value2&%E1%88%B4=Value1 HTTP/1.1\nHost:example.amazonaws.com\n"
     "X-Amz-Date:20150830T123600Z",
     "371d3713e185cc334048618a97f809c9ffe339c62934c032af5a0e595648fcac",
     "%E1%88%B4=Value1&Param=Value2&Param-3=Value3"},
    {"get-space", "GET /example space/ HTTP/1.1\nHost:example.amazonaws.com\nX-Amz-Date:20150830T123600Z",
     "652487583200325589f1fba4c7e578f72c47cb61beeca81406b39ddec1366741"},
    {"get-utf8", "GET /\xe1\x88\xb4 HTTP/1.1\nHost:example.amazonaws.com\nX-Amz-Date:20150830T123600Z",
     "8318018e0b0f223aa2bbf98705b62bb787dc9c0e678f255a891fd03141be5d85"},
    {"get-header-key-duplicate",
     "GET / HTTP/1.1\nHost:example.amazonaws.com\nMy-Header1:value2\nMy-Header1:value2\nMy-Header1:value1\n"
     "X-Amz-Date:20150830T123600Z",
     "", nullptr,
     "host:example.amazonaws.com\nmy-header1:value2,value2,value1\nx-amz-date:20150830T123600Z\n"},
    {"get-header-value-trim",
     "GET / HTTP/1.1\nHost:example.amazonaws.com\nMy-Header1: value1\nMy-Header2: \"a   b   c\"\n"
     "X-Amz-Date:20150830T123600Z",
     "", nullptr,
     "host:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\nx-amz-date:20150830T123600Z\n"},
    {"get-header-value-multiline",
     "GET / HTTP/1.1\nHost:example.amazonaws.com\nMy-Header1:value1\n  value2\n     value3\n"
     "X-Amz-Date:20150830T123600Z",
     "", nullptr,
     "host:example.amazonaws.com\nmy-header1:value1,value2,value3\nx-amz-date:20150830T123600Z\n"},
    {"get-unreserved",
     "GET /-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz HTTP/1.1\n"
     "Host:example.amazonaws.com\nX-Amz-Date:20150830T123600Z",
     ""},
    {"get-vanilla-utf8-query",
     "GET /?\xe1\x88\xb4=bar HTTP/1.1\nHost:example.amazonaws.com\nX-Amz-Date:20150830T123600Z", "",
     "%E1%88%B4=bar"},
    {"get-vanilla-query-unreserved",
     "GET /?-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz="
     "-._~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz HTTP/1.1\n"
     "Host:example.amazonaws.com\nX-Amz-Date:20150830T123600Z",
     ""},
    {"post-sts-header-before",
     "POST / HTTP/1.1\nHost:example.amazonaws.com\nX-Amz-Date:20150830T123600Z\nX-Amz-Security-Token:"
     "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfK"
     "D8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6"
     "q6fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJab"
     "IQwj2ICCR/oLxBA==",
     ""},
    {"post-x-www-form-urlencoded",
     "POST / HTTP/1.1\nContent-Type:application/x-www-form-urlencoded\nHost:example.amazonaws.com\n"
     "X-Amz-Date:20150830T123600Z\n\nParam1=value1",
     ""},
    {"post-x-www-form-urlencoded-parameters",
     "POST / HTTP/1.1\nContent-Type:application/x-www-form-urlencoded; charset=utf8\n"
     "Host:example.amazonaws.com\nX-Amz-Date:20150830T123600Z\n\nParam1=value1",
     ""},
};

TEST(Sign, ReproducesTheSigV4Suite) {
  std::vector<PeerRequest> peer;
  std::vector<Signed> ours;
  for (const auto& c : kSuite) {
    const SuiteRequest r = parse_req(c.req);
    const Signed s = sign_suite(r, true);
    if (*c.signature) {
      EXPECT_EQ(signature_of(s), c.signature) << c.name;
    }
    if (c.canonical_query) {
      EXPECT_EQ(canonical_query(r.query), c.canonical_query) << c.name;
    }
    if (c.canonical_headers) {
      // The expected lines end with a newline of their own, so the one added here is the empty
      // line that closes the header block. An extra header after them would fail the match.
      EXPECT_NE(s.canonical_request.find(std::string("\n") + c.canonical_headers + "\n"), std::string::npos)
          << c.name << "\n" << s.canonical_request;
      // A repeated header must be named just once among the signed headers.
      EXPECT_EQ(s.authorization.find("my-header1;my-header1"), std::string::npos) << c.name;
    }
    std::string url = "https://example.amazonaws.com" + uri_encode(r.raw_path, true);
    for (std::size_t i = 0; i < r.query.size(); ++i) {
      // The peer takes a URL, so the decoded pairs are encoded again, in the order of the request
      // and not sorted.
      url += (i ? "&" : "?") + uri_encode(r.query[i].first, false) + "=" + uri_encode(r.query[i].second, false);
    }
    // The path is encoded once already, as the suite's canonical form has
    // it: botocore's S3 signer takes it as given.
    PeerRequest p = suite_peer(url, r.headers, r.body, true);
    // Needed for the POST rows, as suite_peer() fills in GET.
    p.method = r.method;
    peer.push_back(p);
    ours.push_back(s);
  }
  const auto theirs = peer_sign(peer);
  ASSERT_EQ(theirs.size(), ours.size()) << "botocore (python3-botocore) did not run";
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].canonical_request, theirs[i].canonical_request) << kSuite[i].name;
    EXPECT_EQ(ours[i].authorization, theirs[i].authorization) << kSuite[i].name;
  }
}

// Paths that only normalising turns into "/" (or "/example/"): with the
// option they sign like the plain request; as S3 sends them they sign
// exactly as written.
TEST(Sign, NormalisedAndUnnormalisedPaths) {
  struct PathCase {
    const char* name;
    const char* path;
    const char* normalized;
  };
  const PathCase paths[] = {
      {"get-relative", "/example/..", "/"},
      {"get-relative-relative", "/example1/example2/../..", "/"},
      {"get-slash", "//", "/"},
      {"get-slash-dot-slash", "/./", "/"},
      {"get-slash-pointless-dot", "/./example", "/example"},
      {"get-slashes", "//example//", "/example/"},
  };
  std::vector<PeerRequest> peer;
  std::vector<Signed> ours;
  for (const auto& c : paths) {
    const SuiteRequest r = parse_req(std::string("GET ") + c.path +
                                     " HTTP/1.1\nHost:example.amazonaws.com\nX-Amz-Date:20150830T123600Z");
    const Signed normal = sign_suite(r, true);
    EXPECT_TRUE(normal.canonical_request.starts_with(std::string("GET\n") + c.normalized + "\n")) << c.name;
    // Only these paths end up as the very request behind kVanilla. "/example" and "/example/" have
    // signatures of their own and are checked against the peer alone.
    if (std::string_view(c.normalized) == "/") {
      EXPECT_EQ(signature_of(normal), kVanilla) << c.name;
    }
    const Signed raw = sign_suite(r, false);
    // Without normalising, the path has to appear unchanged, dots and double slashes included,
    // since an S3 key may contain them.
    EXPECT_TRUE(raw.canonical_request.starts_with(std::string("GET\n") + c.path + "\n")) << c.name;
    // Each path adds two entries, the general signer first and the S3 one second. The loop below
    // undoes this with i / 2 and i % 2: entry 5 is paths[2] with s3=1.
    for (bool s3 : {false, true}) {
      peer.push_back(suite_peer(std::string("https://example.amazonaws.com") + c.path, r.headers, "", s3));
      ours.push_back(s3 ? raw : normal);
    }
  }
  const auto theirs = peer_sign(peer);
  ASSERT_EQ(theirs.size(), ours.size()) << "botocore (python3-botocore) did not run";
  for (std::size_t i = 0; i < ours.size(); ++i) {
    EXPECT_EQ(ours[i].authorization, theirs[i].authorization) << paths[i / 2].name << " s3=" << (i % 2);
  }
}

TEST(Sign, QuerySignedRequests) {
  // The presigned form: the X-Amz-* pairs in the query, host the only
  // header.
  const std::string payload = sha256_hex("");
  const Pairs headers = {{"host", "example.amazonaws.com"}};
  // Given out of order on purpose, as signing sorts them. The credential is written with plain
  // slashes, and the encoding is left to the signer. The signature itself cannot be among the
  // pairs, since it is computed from them.
  const Pairs query = {{"Param2", "value2"},
                       {"Param1", "value1"},
                       {"X-Amz-Algorithm", "AWS4-HMAC-SHA256"},
                       {"X-Amz-Credential", "AKIDEXAMPLE/20150830/us-east-1/service/aws4_request"},
                       {"X-Amz-Date", kDate},
                       {"X-Amz-Expires", "86400"},
                       {"X-Amz-SignedHeaders", "host"}};
  const Signed s = sign({.method = "GET",
                         .path = "/",
                         .query = &query,
                         .headers = &headers,
                         .payload_hash = payload,
                         .access_key = kAccess,
                         .secret_key = kSecret,
                         .region = "us-east-1",
                         .service = "service",
                         .amz_date = kDate,
                         .normalize_path = false});
  // The peer gets just the request's own parameters and adds the X-Amz-* pairs itself, so the ones
  // listed above, the expiry included, must equal what it adds.
  PeerRequest p = suite_peer("https://example.amazonaws.com/?Param2=value2&Param1=value1", {}, "", false);
  p.query_auth = true;
  // The payload hash is the last line of the canonical request, so both sides have to use the same
  // one.
  p.payload_hash = payload;
  const auto theirs = peer_sign({p});
  ASSERT_EQ(theirs.size(), 1u) << "botocore (python3-botocore) did not run";
  EXPECT_EQ(s.canonical_request, theirs[0].canonical_request);
  // Signatures are compared directly, because a request signed in its query carries no
  // authorization header.
  EXPECT_EQ(signature_of(s), theirs[0].signature);
}

TEST(Sign, SigningKeyAndEncoding) {
  // The key is derived from the day alone, not the full time, and then bound to region and
  // service. It is raw bytes, so it is viewed as characters to be printed in hex.
  const auto key = signing_key(kSecret, "20120215", "us-east-1", "iam");
  EXPECT_EQ(hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size())),
            "f4780e2d9f65fa895f9c67b32ce1baf0b0d8a43505a000a1a9e090d414db404d");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  struct Case {
    const char* in;
    bool keep;
    const char* out;
  };
  // The flag decides about the slash alone: "a b/c" gives "a%20b/c" with it and "a%20b%2Fc"
  // without.
  const Case cases[] = {
      {"a b/c", true, "a%20b/c"},    {"a b/c", false, "a%20b%2Fc"}, {"-._~AZaz09", false, "-._~AZaz09"},
      {"\xc3\xa9", false, "%C3%A9"}, {"+=&?#%", false, "%2B%3D%26%3F%23%25"}, {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(uri_encode(c.in, c.keep), c.out) << c.in;
  // The length is given because the first byte is NUL and would end a C string at once. The byte
  // 0xff must print as two digits, even where char is signed.
  EXPECT_EQ(hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Sign, QueryPairsSortAsPairs) {
  // "Param" before "Param-3" although "Param=" sorts after "Param-";
  // repeated names by value; an empty value keeps its "=".
  EXPECT_EQ(canonical_query({{"Param-3", "c"}, {"Param", "b"}, {"Param", "a"}, {"e", ""}}),
            "Param=a&Param=b&Param-3=c&e=");
  EXPECT_EQ(canonical_query({}), "");
  EXPECT_EQ(canonical_query({{"uploads", ""}}), "uploads=");
  EXPECT_EQ(canonical_query({{"prefix", "a/b c"}}), "prefix=a%2Fb%20c");
}

}  // namespace
}  // namespace kyv_apps::s3::sign
