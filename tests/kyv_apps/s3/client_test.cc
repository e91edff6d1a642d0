/*
 * Checks the S3 client without a real store: which Bucket settings its constructor accepts, what
 * URL, headers and canonical request prepare() builds from them, how the XML helpers read a reply,
 * and which addresses the guard refuses. bucket() makes a valid configuration for the tests to
 * bend, and refusal() turns the constructor's exception into text, so accepted and refused cases
 * compare as plain strings. Prepared requests are signed for fixed times and so come out the same
 * on each run. The tests that really send go through RecordingDialer, whose resolver gives one
 * chosen address and whose connector fails, so they open no connection.
 */
#include "kyv_apps/s3.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "kyv_apps/s3/xml.h"
#include "kyv_core/net.h"

namespace kyv_apps::s3 {
namespace {

namespace net = kyv_core::net;

// allow_private stays at its default here, and the guard tests depend on that: they expect private
// targets to be refused for a bucket built this way.
Bucket bucket(std::string endpoint, bool path_style = true, std::string name = "bkt") {
  Bucket b;
  b.endpoint = std::move(endpoint);
  b.region = "us-east-1";
  b.bucket = std::move(name);
  b.access_key = "AKIDEXAMPLE";
  b.secret_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
  b.path_style = path_style;
  return b;
}

// The Client is built just for the checks in its constructor and dropped at once. An Error of
// another kind than Invalid still returns its message but also fails the test, and any other
// exception type passes through to the caller.
std::string refusal(const Bucket& b) {
  try {
    Client c(b);
  } catch (const kyv_core::error::Error& e) {
    EXPECT_NE(e.get<kyv_core::error::Invalid>(), nullptr);
    return e.message();
  }
  return "(accepted)";
}

TEST(S3Client, EndpointsAndTheHostTheySign) {
  struct Case {
    const char* endpoint;
    bool path_style;
    const char* host;  // or the refusal
  };
  const Case cases[] = {
      {"https://s3.example.com:443/", true, "s3.example.com"},
      {"https://s3.example.com:443/", false, "bkt.s3.example.com"},
      {"https://s3.example.com///", true, "s3.example.com"},
      {"http://minio.local:9000", true, "minio.local:9000"},
      {"https://minio.local:80", true, "minio.local:80"},
      {"http://minio.local:80", true, "minio.local"},
      {"http://minio.local:443", true, "minio.local:443"},
      {"https://S3.Example.COM", true, "s3.example.com"},
      {"https://[::1]:9000", true, "[::1]:9000"},
      {"https://[::1]", true, "[::1]"},
      {"https://[::1]:443", true, "[::1]"},
      {"https://s3.example.com/path", true, "endpoint \"https://s3.example.com/path\": an origin only (scheme, host and port; no path)"},
      {"https://s3.example.com?x=1", true, "endpoint \"https://s3.example.com?x=1\": an origin only (scheme, host and port; no path)"},
      {"https://user@s3.example.com", true, "endpoint \"https://user@s3.example.com\": an origin only (scheme, host and port; no path)"},
      {"https://", true, "endpoint \"https://\": an origin only (scheme, host and port; no path)"},
      {"https:///", true, "endpoint \"https:///\": an origin only (scheme, host and port; no path)"},
      {"https://a b", true, "endpoint \"https://a b\": an origin only (scheme, host and port; no path)"},
      {"https://h#f", true, "endpoint \"https://h#f\": an origin only (scheme, host and port; no path)"},
      {"HTTPS://s3.example.com", true, "endpoint \"HTTPS://s3.example.com\": http or https only"},
      {"ftp://s3.example.com", true, "endpoint \"ftp://s3.example.com\": http or https only"},
      {"s3.example.com", true, "endpoint \"s3.example.com\": give a URL, https://host[:port]"},
  };
  for (const auto& c : cases) {
    const Bucket b = bucket(c.endpoint, c.path_style);
    const std::string want = c.host;
    // No host in the table begins with "endpoint", so that prefix is enough to tell an expected
    // refusal from an expected host.
    if (want.starts_with("endpoint")) {
      EXPECT_EQ(refusal(b), want) << c.endpoint;
      continue;
    }
    Client client(b);
    EXPECT_EQ(client.host(), want) << c.endpoint;
    // What the HTTP layer writes as Host is exactly what was signed.
    const Prepared p = client.prepare("GET", "k", {}, std::nullopt, "", 1700000000);
    auto target = net::parse_url(p.url);
    // This has to be an ASSERT, because the next line dereferences target.
    ASSERT_TRUE(target) << p.url;
    EXPECT_EQ(net::host_header(*target), want) << c.endpoint;
    // The newlines on both sides make this a match of the whole line, so a signed
    // "minio.local:9000" could not pass for "minio.local".
    EXPECT_NE(p.canonical_request.find("\nhost:" + want + "\n"), std::string::npos) << c.endpoint;
  }
}

TEST(S3Client, BucketNamesAndRegion) {
  // Sixty letters and "123" make 63 characters, the longest name accepted; the "1234" in the list
  // below makes 64 and is refused. A hyphen at either end or a leading dot is refused with the
  // same message as a wrong length.
  for (const char* good : {"abc", "a.b-c", "0bucket9", "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij123"}) {
    EXPECT_EQ(refusal(bucket("https://h", true, good)), "(accepted)") << good;
  }
  for (const char* bad : {"ab", "-abc", "abc-", "Abc", "a_bc", ".abc",
                          "abcdefghijabcdefghijabcdefghijabcdefghijabcdefghijabcdefghij1234"}) {
    EXPECT_EQ(refusal(bucket("https://h", true, bad)),
              fmt::format("bucket \"{}\": 3-63 characters of [a-z0-9.-]", bad))
        << bad;
  }
  // The endpoint and name are valid here, so the empty region is the one thing left to refuse.
  Bucket b = bucket("https://h");
  b.region = "";
  EXPECT_EQ(refusal(b), "region: required (us-east-1 for MinIO)");
}

TEST(S3Client, RequestPathsAndQueries) {
  const Client path(bucket("http://s3.test:9000", true));
  const Client virt(bucket("http://s3.test:9000", false));
  struct Case {
    const Client* client;
    const char* key;
    const char* url;
    const char* signed_path;
  };
  // Path style puts the bucket into the signed path, while virtual-hosted style moves it into the
  // host and the path starts at the key. An empty key addresses the bucket itself, as "/bkt" or as
  // "/". Encoding works on bytes, so the two bytes of "\xc3\xa9" become %C3%A9, and the slash
  // between key segments stays.
  const Case cases[] = {
      {&path, "a/b c.txt", "http://s3.test:9000/bkt/a/b%20c.txt", "/bkt/a/b%20c.txt"},
      {&virt, "a/b c.txt", "http://bkt.s3.test:9000/a/b%20c.txt", "/a/b%20c.txt"},
      {&path, "", "http://s3.test:9000/bkt", "/bkt"},
      {&virt, "", "http://bkt.s3.test:9000/", "/"},
      {&path, "caf\xc3\xa9+=?#", "http://s3.test:9000/bkt/caf%C3%A9%2B%3D%3F%23", "/bkt/caf%C3%A9%2B%3D%3F%23"},
  };
  for (const auto& c : cases) {
    const Prepared p = c.client->prepare("GET", c.key, {}, std::nullopt, "", 1700000000);
    EXPECT_EQ(p.url, c.url) << c.key;
    EXPECT_EQ(p.path, c.signed_path) << c.key;
    // The newline after the path closes the second line of the canonical request, so anything
    // extra behind the path fails the match.
    EXPECT_TRUE(p.canonical_request.starts_with(std::string("GET\n") + c.signed_path + "\n")) << c.key;
  }

  // "uploads" goes bare on the wire and with "=" into the signature; an
  // empty "prefix" keeps its "=" in both.
  const Prepared up = path.prepare("POST", "k", {{"uploads", ""}}, std::nullopt, "", 1700000000);
  EXPECT_EQ(up.url, "http://s3.test:9000/bkt/k?uploads");
  EXPECT_NE(up.canonical_request.find("\nuploads=\n"), std::string::npos);
  const Prepared list = path.prepare("GET", "", {{"list-type", "2"}, {"prefix", ""}}, std::nullopt, "", 1700000000);
  EXPECT_EQ(list.url, "http://s3.test:9000/bkt?list-type=2&prefix=");
  EXPECT_NE(list.canonical_request.find("\nlist-type=2&prefix=\n"), std::string::npos);
  // A slash inside a query value is encoded, unlike one in a key.
  const Prepared slash = path.prepare("GET", "", {{"prefix", "a/b"}}, std::nullopt, "", 1700000000);
  EXPECT_EQ(slash.url, "http://s3.test:9000/bkt?prefix=a%2Fb");

  // Two orders of the same pairs, one signature.
  const Prepared one = path.prepare("PUT", "k", {{"partNumber", "1"}, {"uploadId", "u"}}, std::nullopt, "x", 1700000000);
  const Prepared two = path.prepare("PUT", "k", {{"uploadId", "u"}, {"partNumber", "1"}}, std::nullopt, "x", 1700000000);
  // The authorization is the last header, so this compares signatures. The canonical query is
  // sorted before signing, while the URL keeps the caller's order, which is why the URLs differ.
  EXPECT_EQ(one.headers.back(), two.headers.back());
  EXPECT_NE(one.url, two.url);

  // The headers sent: the signed ones but host, then the authorization;
  // a content type is signed first.
  const Prepared typed = path.prepare("POST", "k", {{"uploads", ""}},
                                      std::make_pair(std::string("content-type"), std::string("application/gzip")), "",
                                      1700000000);
  // The indexing below needs all four entries, hence ASSERT.
  ASSERT_EQ(typed.headers.size(), 4u);
  EXPECT_EQ(typed.headers[0].first, "x-amz-content-sha256");
  // The SHA-256 of the empty body.
  EXPECT_EQ(typed.headers[0].second, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // 1700000000 is 22:13:20 UTC on 14 November 2023; the credential scope checked below carries
  // just the day, 20231114.
  EXPECT_EQ(typed.headers[1], (std::pair<std::string, std::string>("x-amz-date", "20231114T221320Z")));
  EXPECT_EQ(typed.headers[2].first, "content-type");
  EXPECT_EQ(typed.headers[3].first, "authorization");
  EXPECT_TRUE(typed.headers[3].second.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20231114/us-east-1/s3/aws4_request, "
      "SignedHeaders=content-type;host;x-amz-content-sha256;x-amz-date, Signature="));
  // A clock before the epoch signs as the epoch.
  EXPECT_NE(path.prepare("GET", "k", {}, std::nullopt, "", -5).canonical_request.find("x-amz-date:19700101T000000Z"),
            std::string::npos);
}

TEST(S3Client, NeverShowsItsSecret) {
  const Client c(bucket("https://s3.example.com"));
  const std::string shown = fmt::format("{}", c);
  EXPECT_EQ(shown, "s3 client https://s3.example.com/bkt (region us-east-1)");
  // The exact match above implies these two checks today; they go on guarding the keys if the
  // wording of the formatted text is changed.
  EXPECT_EQ(shown.find("wJalrXUtnFEMI"), std::string::npos);
  EXPECT_EQ(shown.find("AKIDEXAMPLE"), std::string::npos);
}

TEST(S3Xml, ScannerAndErrorDetail) {
  using namespace xml;
  // Unescaping is a single pass: "&amp;lt;" gives "&lt;" and must not be decoded again into "<".
  EXPECT_EQ(xml_text("<a><Key>x&amp;lt;y</Key></a>", "Key"), "x&lt;y");
  // The scanner looks for the bare opening tag, so one with an attribute is not found. A missing
  // or unclosed element gives nullopt, which stays distinct from the empty string of an element
  // that is present but empty.
  EXPECT_EQ(xml_text("<Key attr=\"1\">x</Key>", "Key"), std::nullopt);
  EXPECT_EQ(xml_text("<Key>x", "Key"), std::nullopt);
  EXPECT_EQ(xml_text("<Key></Key>", "Key"), "");
  EXPECT_EQ(xml_unescape("&lt;&gt;&quot;&apos;&#34;&#39;&amp;"), "<>\"'\"'&");
  // The third block has no closing tag and is left out, without losing the two complete ones
  // before it.
  const auto blocks = xml_blocks("<C>1</C><C>2&amp;</C><C>3", "C");
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], "1");
  EXPECT_EQ(blocks[1], "2&amp;");  // raw, not unescaped
  EXPECT_EQ(xml_escape("a&b<c>\"d"), "a&amp;b&lt;c&gt;&quot;d");

  struct Case {
    std::string body;
    std::string detail;
  };
  // With a Code the detail is "code: message", and the separator stays when the message is
  // missing. Without one it is the body itself, cut to 300 characters: 299 x's and a two-byte
  // character are 300 characters in 301 bytes, so just the "zz" goes. Control characters are
  // written as escapes, and each invalid byte becomes a replacement character.
  const Case cases[] = {
      {"<Error><Code>NoSuchKey</Code><Message>The key does not exist</Message></Error>",
       "NoSuchKey: The key does not exist"},
      {"<Error><Code>AccessDenied</Code></Error>", "AccessDenied: "},
      {"", ""},
      {std::string(400, 'x'), std::string(300, 'x')},
      // Characters, not bytes; a store cannot write lines into the log.
      {std::string(299, 'x') + "\xc3\xa9zz", std::string(299, 'x') + "\xc3\xa9"},
      {"line one\nline two\x1b[31m", "line one\\nline two\\u{1b}[31m"},
      {"\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"<Error><Code>X</Code><Message>a\r\nb</Message></Error>", "X: a\\r\\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(s3_error(c.body), c.detail) << c.body;
}

// A resolver for "*.s3.test" that answers one address, and a connector
// that records what it was asked and connects nowhere.
struct RecordingDialer {
  // Must be a valid IP literal, set before the first request, because the resolver dereferences
  // the parsed result directly.
  std::string address;
  std::atomic<int> resolved{0};
  std::mutex mu;
  std::vector<std::string> dialled;

  // Both lambdas capture this, so the RecordingDialer has to outlive any client that uses the
  // dialer; the tests declare it before the client for that reason.
  net::Dialer dialer() {
    net::Dialer d;
    d.resolver = [this](const std::string&, std::uint16_t) -> std::expected<std::vector<net::IpAddr>, std::string> {
      ++resolved;
      auto ip = net::parse_ip(address);
      return std::vector<net::IpAddr>{*ip};
    };
    d.connector = [this](const net::SocketAddr& a, std::chrono::nanoseconds) -> std::expected<kyv_core::fd::UniqueFd, std::string> {
      std::lock_guard lock(mu);
      // Recorded before failing, so an empty list means that no dial was even attempted.
      dialled.push_back(net::to_string(a));
      return std::unexpected(std::string("the test connector connects nowhere"));
    };
    return d;
  }
};

TEST(S3Guard, PrivateAddressesAreRefusedBeforeAnyConnection) {
  // Loopback, private, link-local and shared IPv4 ranges, a unique local IPv6 address, and IPv4
  // loopback written as a mapped IPv6 address.
  for (const char* address : {"127.0.0.1", "10.1.2.3", "169.254.169.254", "100.64.0.1", "fd00::1", "::ffff:127.0.0.1"}) {
    RecordingDialer rec;
    rec.address = address;
    TestOptions test{rec.dialer(), nullptr};
    const Client c(bucket("http://s3.test:9000", false), test);
    try {
      c.put("k", "x");
      // Reached only when put() returns normally, which would mean the guard let the address
      // through.
      ADD_FAILURE() << address << ": no refusal";
    } catch (const kyv_core::error::Error& e) {
      EXPECT_TRUE(e.message().starts_with("s3 PUT s3://bkt/k: refusing ")) << e.message();
      EXPECT_NE(e.message().find("private targets are off"), std::string::npos) << e.message();
    }
    EXPECT_TRUE(rec.dialled.empty()) << address;
    // One resolution also shows that a refused address is not looked up again in a retry.
    EXPECT_EQ(rec.resolved.load(), 1) << address;
  }
}

TEST(S3Guard, ThePublicAddressIsResolvedOncePerDial) {
  // The one resolution is the one dialled: nothing can change the answer
  // between a check and the connection.
  RecordingDialer rec;
  rec.address = "8.8.8.8";  // never dialled: the connector is the test's own
  TestOptions test{rec.dialer(), nullptr};
  const Client c(bucket("http://s3.test:9000", false), test);
  // Each head() throws because the connector fails. Exactly three resolutions and three dials for
  // three calls show that a failed dial is not repeated and that an earlier answer is not reused.
  for (int i = 0; i < 3; ++i) {
    EXPECT_THROW(c.head("k"), kyv_core::error::Error);
  }
  EXPECT_EQ(rec.resolved.load(), 3);
  ASSERT_EQ(rec.dialled.size(), 3u);
  EXPECT_EQ(rec.dialled[0], "8.8.8.8:9000");
}

}  // namespace
}  // namespace kyv_apps::s3
