// Interception end to end on the loopback: curl (or raw TLS) as the guest,
// the proxy with the sandbox CA, the python TLS upstream behind a pin.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "harness.h"
#include "kyv_core/process.h"
#include "kyv_egress/mitm.h"
#include "kyv_egress/rewrite.h"

namespace {

using egress_test::Harness;
using egress_test::kHost;
using egress_test::kSecret;
using nlohmann::json;

// Turns each pair of hex digits into a byte, so "4a" becomes 74, the letter J. An odd last digit
// is dropped, and a pair such as "zz" makes std::stoi throw.
std::string unhex(const std::string& hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// What the upstream really received, from the hex copy in its echo.
json received(const std::string& echo_body) {
  // The echo passes through the scrubber on its way back, so its plain fields show the placeholder
  // even where the upstream got the secret. The hex copy comes through unchanged; decoding it
  // gives a second JSON document with the real request.
  auto doc = json::parse(echo_body);
  return json::parse(unhex(doc["hex"].get<std::string>()));
}

// Returns the first field whose name matches exactly, case included. A missing field gives
// "<absent>", which a test can tell from a field that is present but empty.
std::string header_of(const json& doc, const std::string& name) {
  for (const auto& h : doc["headers"]) {
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  }
  return "<absent>";
}

// Each test gets a new fixture and so its own proxy, upstream and secret source, with call counts
// and caches starting empty. Tests that need another clock, no CA or extra hosts build a Harness
// themselves.
class Intercept : public ::testing::Test {
 protected:
  Harness h;
};

TEST_F(Intercept, PlaceholdersBecomeTheSecretAndComeBackScrubbed) {
  std::string ph = h.placeholder();
  // Inside Basic credentials the placeholder is not visible as text: the proxy has to decode the
  // base64, replace it and encode the result again.
  std::string basic = kyv_egress::rewrite::base64_encode("user:" + ph);
  // "-D -" writes the answer's head to stdout ahead of the body, so one string holds both and is
  // split at the first blank line.
  auto r = h.curl({"-D", "-", "-H", "X-Api-Key: " + ph, "-H", "Authorization: Basic " + basic, "-H",
                   "Accept-Encoding: gzip"},
                  "/echo?key=" + ph);
  ASSERT_EQ(r.status, 0) << r.err;
  auto split = r.out.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << r.out;
  std::string head = r.out.substr(0, split);
  std::string body = r.out.substr(split + 4);
  // The guest never sees the value: not in the echo, not in the headers.
  EXPECT_EQ(head.find(kSecret), std::string::npos);
  EXPECT_EQ(body.find(kSecret), std::string::npos);
  // The answer's own header fields are scrubbed too, not just the body.
  EXPECT_NE(head.find("X-Echo: " + ph), std::string::npos) << head;
  auto got = received(body);
  EXPECT_EQ(header_of(got, "X-Api-Key"), kSecret);
  EXPECT_EQ(header_of(got, "Authorization"), "Basic " + kyv_egress::rewrite::base64_encode("user:" + kSecret));
  // The guest asked for gzip, but the upstream is asked for an unencoded answer, because the
  // secret could not be found inside compressed bytes.
  EXPECT_EQ(header_of(got, "Accept-Encoding"), "identity");
  // The secret contains '/' and '+', and a plain '+' in a query can be read as a space, so the
  // value is percent-encoded when it goes into the target.
  EXPECT_EQ(got["target"], "/echo?key=" + kyv_egress::rewrite::url_encode(kSecret));
  EXPECT_EQ(h.secrets().last_project(), "kyv-acme");
}

TEST_F(Intercept, RequestBodiesPassUntouched) {
  std::string ph = h.placeholder();
  auto r = h.curl({"-H", "X-Api-Key: " + ph, "--data-binary", "body " + ph, "-H", "Expect: 100-continue"}, "/upload");
  ASSERT_EQ(r.status, 0) << r.err;
  auto got = received(r.out);
  // Replacement covers the request's head only: a placeholder in the body reaches the upstream as
  // it was sent.
  EXPECT_EQ(got["body"], "body " + ph);
  // The proxy answers the expectation itself, so the field must not travel on.
  EXPECT_EQ(header_of(got, "Expect"), "<absent>");
}

TEST_F(Intercept, EveryFramingIsScrubbed) {
  std::string ph = h.placeholder();
  // An upstream may send the secret back in percent-encoded form, so that form has to be absent
  // from the answer as well.
  std::string enc = kyv_egress::rewrite::url_encode(kSecret);
  struct Row {
    std::string path;
    std::vector<std::string> extra;
    std::string want_head;  // a header line the answer must hold ("" none)
    std::string no_head;    // one it must not
  };
  // The head shows which framing the proxy chose for the guest. HTTP/1.0 has no chunked coding, so
  // the same paths asked for with --http1.0 must end with the connection instead.
  std::vector<Row> rows = {
      {"/length", {}, "Content-Length: ", "Transfer-Encoding"},
      {"/big", {}, "Transfer-Encoding: chunked", "Content-Length"},
      {"/big", {"--http1.0"}, "Connection: close", "Transfer-Encoding"},
      {"/chunked", {}, "Transfer-Encoding: chunked", "Content-Length"},
      {"/chunked", {"--http1.0"}, "Connection: close", "Transfer-Encoding"},
      {"/close", {}, "Connection: close", "Content-Length"},
  };
  for (const auto& row : rows) {
    std::vector<std::string> args = {"-D", "-", "-H", "X-Api-Key: " + ph};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    auto r = h.curl(args, row.path);
    ASSERT_EQ(r.status, 0) << row.path << ": " << r.err;
    auto split = r.out.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string head = r.out.substr(0, split);
    std::string body = r.out.substr(split + 4);
    EXPECT_EQ(r.out.find(kSecret), std::string::npos) << row.path;
    EXPECT_EQ(r.out.find(enc), std::string::npos) << row.path;
    EXPECT_NE(body.find(ph), std::string::npos) << row.path;
    EXPECT_NE(head.find(row.want_head), std::string::npos) << row.path << "\n" << head;
    // Every row needs a non-empty no_head: find("") returns 0, which would fail this check. For
    // the same reason an empty want_head passes the check above.
    EXPECT_EQ(head.find(row.no_head), std::string::npos) << row.path << "\n" << head;
    if (row.path == "/length") {
      // The raw and the encoded form both come back as the same plain placeholder.
      std::string want = "raw=" + ph + " enc=" + ph + " end";
      EXPECT_EQ(body, want);
      // The length has to be that of the scrubbed body. With the upstream's own number the guest
      // would wait for bytes that never come or cut the body short.
      EXPECT_NE(head.find("Content-Length: " + std::to_string(want.size())), std::string::npos) << head;
    }
    if (row.path == "/big") {
      // The upstream's 2,000,000 bytes hold the secret four times. It is 14 bytes long, so 56
      // bytes go and four placeholders take their place.
      EXPECT_EQ(body.size(), 2'000'000 - 4 * kSecret.size() + 4 * ph.size()) << row.extra.size();
    }
  }
}

TEST_F(Intercept, RefusedRequestsAndAnswers) {
  std::string ph = h.placeholder();
  struct Row {
    std::string request;
    std::string want;  // the start of the answer
  };
  std::string host = "Host: " + kHost + "\r\n";
  // The status tells whose side failed: 400 for a request that is malformed or whose framing is in
  // doubt, 421 for a Host that is missing or names another host, 502 for a well-formed request
  // whose answer cannot be relayed. The host string already ends its line, so one more CRLF closes
  // the head.
  std::vector<Row> rows = {
      {"GET /gzip HTTP/1.1\r\n" + host + "X-Api-Key: " + ph + "\r\n\r\n", "HTTP/1.1 502 Bad Gateway"},
      {"GET https://other.example/echo HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /upload HTTP/1.1\r\n" + host + "Transfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /upload HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      {"GET  / HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /echo HTTP/1.1\r\nHost: other.example\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 421 Misdirected Request"},
      {"GET /hangup HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 502 Bad Gateway"},
  };
  for (const auto& row : rows) {
    // None of these requests asks for the connection to be closed, so raw() returns here because
    // the proxy closes after refusing.
    std::string got = h.raw(row.request);
    EXPECT_TRUE(got.starts_with(row.want)) << row.request << "\n" << got;
    // This prefix marks the answer as the proxy's own and not something the upstream said.
    EXPECT_NE(got.find("kyv egress: "), std::string::npos) << got;
    EXPECT_EQ(got.find(kSecret), std::string::npos);
  }
}

TEST_F(Intercept, OptionsStarAndHostWithPortAreRelayed) {
  // The Host field is matched without regard to case, and a port in it does not count as another
  // host.
  std::string got = h.raw("GET /echo HTTP/1.1\r\nHost: API.Example.TEST:443\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  got = h.raw("OPTIONS * HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n");
  // The status of OPTIONS * is left to the upstream; the test asks only that the proxy did not
  // answer in its place.
  EXPECT_EQ(got.find("kyv egress"), std::string::npos) << got;
}

TEST_F(Intercept, HeadsAloneAndInformationalAnswers) {
  std::string ph = h.placeholder();
  std::string host = "Host: " + kHost + "\r\nX-Api-Key: " + ph + "\r\n";
  // Three exchanges on one connection: none of them waits for a body.
  std::string got = h.raw("HEAD /x HTTP/1.1\r\n" + host + "\r\nGET /204 HTTP/1.1\r\n" + host +
                          "\r\nGET /304 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos) << got;
  // The HEAD answer announces 1000 bytes that never follow. A proxy that waited for them would not
  // get to the two requests behind it.
  EXPECT_NE(got.find("Content-Length: 1000"), std::string::npos);
  EXPECT_NE(got.find("HTTP/1.1 204"), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 304"), std::string::npos) << got;
  got = h.raw("GET /early HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
  // The 103 is passed on ahead of the final 200, and its Link field is scrubbed like any other
  // head.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 103")) << got;
  EXPECT_NE(got.find("Link: </" + ph + ">"), std::string::npos) << got;
  EXPECT_NE(got.find("HTTP/1.1 200"), std::string::npos);
  EXPECT_EQ(got.find(kSecret), std::string::npos);
}

TEST_F(Intercept, ContinueComesFromTheProxy) {
  std::string got = h.raw("POST /upload HTTP/1.1\r\nHost: " + kHost +
                          "\r\nExpect: 100-continue\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi");
  // The 100 comes first even though the body was sent along with the head. Matching the start
  // through to the 200 also shows that no second interim answer comes between.
  EXPECT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200")) << got;
}

TEST_F(Intercept, AHugeChunkIsStreamedNotHeld) {
  // The chunk never ends; whatever arrives was streamed through in pieces.
  std::string got = h.raw("GET /hugechunk HTTP/1.1\r\nHost: " + kHost + "\r\nX-Api-Key: " + h.placeholder() +
                              "\r\n\r\n",
                          2 << 20);
  // Reading stops at 2 MiB, which is 2,097,152 bytes. A proxy that collected the whole chunk
  // before passing it on would have sent no body at all.
  EXPECT_GE(got.size(), 2u << 20);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
}

TEST_F(Intercept, ABadChunkEndEndsTheConnection) {
  std::string got = h.raw("GET /badchunkend HTTP/1.1\r\nHost: " + kHost + "\r\nX-Api-Key: " + h.placeholder() +
                          "\r\n\r\n");
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  // The 200 has already gone out when the fault shows, so the status can no longer change. Leaving
  // out the final zero chunk tells the guest that the body is incomplete.
  EXPECT_EQ(got.find("0\r\n\r\n"), std::string::npos) << got;
}

TEST_F(Intercept, WebSocketIsTunnelled) {
  const char* script = R"(import asyncio, socket, ssl, sys, websockets
async def main():
    ctx = ssl.create_default_context(cafile=sys.argv[1])
    sock = socket.create_connection(("127.0.0.1", int(sys.argv[4])))
    async with websockets.connect(sys.argv[2], sock=sock, ssl=ctx, server_hostname=sys.argv[3]) as ws:
        await ws.send("hello through the proxy")
        print(await ws.recv())
asyncio.run(main())
)";
  auto r = kyv_core::process::run_collected(
      {kyv_test::python().string(), "-c", script, h.ca_file().string(),
       "wss://" + kHost + ":" + std::to_string(h.port()) + "/ws", kHost, std::to_string(h.port())});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hello through the proxy\n") << r->err;
}

TEST(InterceptSecrets, FailuresAnswer502AndAreLoggedEveryTime) {
  struct Row {
    std::string bound;  // the secret's name in the policy
    std::string value;  // what the store holds under "api-key"
    std::string want;
  };
  // The first row binds a name the store does not have. In the second the store has the value, but
  // a line break inside it would split the header; only line ends at the tail are dropped, as the
  // next test shows.
  std::vector<Row> rows = {
      {"absent", kSecret, "secret absent is not available: secret absent in org default not found"},
      {"api-key", "two\nlines", "secret api-key has line breaks or NUL and cannot travel in a header"},
  };
  for (const auto& row : rows) {
    Harness h;
    h.secrets().set("api-key", row.value);
    auto p = h.policy();
    p.secrets[0].secret = row.bound;
    // Only the bound secret's name changes; the CA in use is handed back so that interception goes
    // on.
    h.proxy().set_policy(p, h.proxy().shared()->ca());
    // The second round shows that a failure is neither remembered nor silenced: it gives another
    // 502 and another log line.
    for (int i = 0; i < 2; ++i) {
      // The request carries no placeholder and still fails, so the secret is needed for the host
      // as such and not only when there is something to replace.
      std::string got = h.raw("GET /echo HTTP/1.1\r\nHost: " + kHost + "\r\n\r\n");
      EXPECT_TRUE(got.starts_with("HTTP/1.1 502")) << got;
      EXPECT_NE(got.find("kyv egress: " + row.want + "\n"), std::string::npos) << got;
    }
    EXPECT_TRUE(h.log().wait_for("egress kyv-acme/box: " + row.want, 2)) << h.log().lines().size();
  }
}

TEST(InterceptSecrets, TrailingLineEndsAreDroppedAndValuesCached) {
  Harness h;
  h.secrets().set("api-key", kSecret + "\r\n\n");
  for (int i = 0; i < 2; ++i) {
    auto r = h.curl({"-H", "X-Api-Key: " + h.placeholder()}, "/echo");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(header_of(received(r.out), "X-Api-Key"), kSecret);
  }
  // Each curl run makes its own connection, so a single call means that the value is shared
  // between connections.
  EXPECT_EQ(h.secrets().calls(), 1);
}

TEST(InterceptSecrets, FetchedOncePer30sAndKeptForTheConnection) {
  kyv_core::clock::FakeClock clock;
  Harness h(true, {}, &clock);
  // Connection: close gives every call a connection of its own, so a value held by an earlier
  // connection cannot hide a fetch.
  auto get = [&] { return h.raw("GET /echo HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n"); };
  ASSERT_TRUE(get().starts_with("HTTP/1.1 200"));
  clock.advance(std::chrono::seconds(10));
  ASSERT_TRUE(get().starts_with("HTTP/1.1 200"));
  EXPECT_EQ(h.secrets().calls(), 1);
  // 10 + 21 = 31 seconds after the first fetch, just past the 30 for which a value is kept.
  clock.advance(std::chrono::seconds(21));
  ASSERT_TRUE(get().starts_with("HTTP/1.1 200"));
  EXPECT_EQ(h.secrets().calls(), 2);
}

TEST_F(Intercept, ServerConfigsAreReusedUntilThePolicyIsSet) {
  auto shared = h.proxy().shared();
  // Looks in the cache under its mutex, since the proxy's connections use it too, and gives null
  // when the host has no entry.
  auto config = [&] {
    std::lock_guard lock(shared->tls_mu);
    auto it = shared->tls_cache.find(kHost);
    return it == shared->tls_cache.end() ? nullptr : it->second.config;
  };
  ASSERT_TRUE(h.raw("GET /echo HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200"));
  auto first = config();
  ASSERT_TRUE(first);
  ASSERT_TRUE(h.raw("GET /echo HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200"));
  // The same pointer, so the second connection took the stored config and did not build one.
  EXPECT_EQ(config(), first);
  h.proxy().set_policy(h.policy(), shared->ca());
  // Setting a policy drops the entry even though policy and CA are the same as before; the next
  // connection builds a new config.
  EXPECT_FALSE(config());
  ASSERT_TRUE(h.raw("GET /echo HTTP/1.1\r\nHost: " + kHost + "\r\nConnection: close\r\n\r\n").starts_with("HTTP/1.1 200"));
  EXPECT_TRUE(config());
  EXPECT_NE(config(), first);
}

TEST(InterceptTlsCache, EmptiedBeforeAnAdditionPast256AndRenewedAfterADay) {
  kyv_core::clock::FakeClock clock;
  Harness h(true, {}, &clock);
  auto& shared = *h.proxy().shared();
  // The size is checked before an addition and only a cache already above 256 is emptied. The
  // 257th name still finds 256 entries and is added; new.test finds 257, so they all go and it is
  // left alone.
  for (int i = 0; i < 257; ++i) ASSERT_TRUE(kyv_egress::mitm::guest_config(shared, fmt::format("h{}.test", i)));
  EXPECT_EQ(shared.tls_cache.size(), 257u);
  ASSERT_TRUE(kyv_egress::mitm::guest_config(shared, "h5.test"));  // a hit adds nothing
  EXPECT_EQ(shared.tls_cache.size(), 257u);
  ASSERT_TRUE(kyv_egress::mitm::guest_config(shared, "new.test"));
  EXPECT_EQ(shared.tls_cache.size(), 1u);
  clock.advance(std::chrono::hours(23));
  EXPECT_EQ(*kyv_egress::mitm::guest_config(shared, "new.test"), shared.tls_cache.at("new.test").config);
  auto old = shared.tls_cache.at("new.test").config;
  // 23 + 1 hours make the entry a full day old, and that is enough for a new config.
  clock.advance(std::chrono::hours(1));
  EXPECT_NE(*kyv_egress::mitm::guest_config(shared, "new.test"), old);
}

TEST_F(Intercept, AnEndlessHeadEndsTheConnectionWithoutAnAnswer) {
  // The field has no end, so the proxy must give up on size alone. It closes without a status
  // line, unlike the refusals above, which send a 400 first.
  EXPECT_EQ(h.raw("GET / HTTP/1.1\r\nX: " + std::string(70'000, 'a')), "");
}

TEST(InterceptNoCa, InterceptionIsRefusedWhileSplicesGoOn) {
  Harness h(false, {"plain.example.test"});
  auto r = h.curl({}, "/echo");
  EXPECT_NE(r.status, 0);
  // The guest sees only a failed connection; the reason is found in the proxy's log.
  EXPECT_TRUE(h.log().wait_for("denied api.example.test:" + std::to_string(h.port()) +
                               ": cannot intercept: the sandbox's CA is missing on this host"));
  // A host without a bound secret is spliced: the upstream's own TLS.
  std::string port = std::to_string(h.port());
  // curl is run directly because the harness's own curl is tied to kHost. "-k" is needed as the
  // certificate is the upstream's own, which curl has no reason to trust.
  auto spliced = kyv_core::process::run_collected(
      {"curl", "-sS", "--max-time", "60", "--resolve", "plain.example.test:" + port + ":127.0.0.1", "-k",
       "https://plain.example.test:" + port + "/echo"});
  ASSERT_TRUE(spliced);
  EXPECT_NE(spliced->out.find("\"target\": \"/echo\""), std::string::npos) << spliced->out << spliced->err;
}

TEST(InterceptTrust, AGuestWithoutTheCaIsRefused) {
  Harness h;
  auto r = h.curl({}, "/echo", false);
  EXPECT_NE(r.status, 0);
  // All the proxy sees is a failed handshake, so the line asks about the likely cause.
  EXPECT_TRUE(h.log().wait_for("TLS handshake with the guest failed (does it trust the sandbox CA?)"));
}

}  // namespace
