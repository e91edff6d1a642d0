// The S3 client against Ceph's radosgw (the shared cluster of
// support/rgw_cluster.h): objects, listings, multipart uploads, signing
// byte for byte (checked against botocore too), TLS and the guard, and the
// aws CLI and rclone reading what we store and we reading theirs.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include "kyv_apps/s3.h"
#include "kyv_apps/s3/rgw_support.h"
#include "kyv_apps/s3/sign.h"
#include "kyv_apps/s3/upload.h"
#include "kyv_core/cron.h"
#include "support/paths.h"
#include "support/sigv4_peer.h"

namespace kyv_apps::s3 {
namespace {

using kyv_core::error::Error;
using testing::Addressing;
using testing::fresh_bucket;
using testing::read_all;

// Runs f and returns the message of the Error it throws. When f succeeds, the fixed text matches
// none of the wordings the tests look for, so an unexpected success fails the comparison. Other
// exception types pass through.
std::string message_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// The same length and seed give the same bytes, so a failing transfer can be repeated exactly.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = rng();
    // The last copy is cut to what remains: for n = 13 the loop copies 8 bytes and then 5, staying
    // inside the string.
    std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, n - i));
  }
  return out;
}

TEST(RgwObjects, PutGetHeadDeleteInBothAddressings) {
  for (Addressing how : {Addressing::PathStyle, Addressing::VirtualHosted, Addressing::Tls}) {
    const Client c = fresh_bucket("objects", how);
    c.create_bucket();  // a bucket we own already is no error
    // The slash must stay a separator, while the space, the two-byte character and the characters
    // that mean something in a query must be encoded alike in the URL and in the signature, or the
    // store refuses the request.
    const std::string key = "dir/a key with spaces/caf\xc3\xa9+&=.txt";
    // head() reports a missing object as nullopt, so that it differs from the 0 of an empty object
    // checked further down; get() throws for the same key instead.
    EXPECT_EQ(c.head(key), std::nullopt);
    EXPECT_TRUE(message_of([&] { c.get(key); }).starts_with("s3 get s3://" + c.bucket() + "/" + key + ": HTTP 404 NoSuchKey"));
    c.remove(key);  // a missing object is no error
    c.put(key, "contents");
    EXPECT_EQ(c.head(key), 8u);
    auto d = c.get(key);
    EXPECT_EQ(d.length, 8u);
    EXPECT_EQ(read_all(*d.body), "contents");
    c.put(key, "");
    EXPECT_EQ(c.head(key), 0u);
    c.remove(key);
    EXPECT_EQ(c.head(key), std::nullopt);
  }
}

TEST(RgwObjects, ListingsFollowEveryPage) {
  const Client c = fresh_bucket("listing");
  // S3 returns at most 1000 keys per page, so 2500 keys force the listing to follow continuations.
  constexpr int kKeys = 2500;
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      // Worker w writes w, w + 8, w + 16 and so on, so the eight threads cover each index once
      // without sharing a counter. Five padded digits make the byte order of the keys equal to
      // their numeric order, which the comparison by index below relies on.
      for (int i = w; i < kKeys; i += 8) c.put(fmt::format("db/{:05}", i), "x");
    });
  }
  for (auto& t : workers) t.join();
  // A key outside "db/" shows that the prefix filters, and it accounts for the extra one in the
  // count for the empty prefix.
  c.put("other/1", "y");
  const auto objects = c.list("db/");
  ASSERT_EQ(objects.size(), static_cast<std::size_t>(kKeys));
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(objects[i].key, fmt::format("db/{:05}", i));
    EXPECT_EQ(objects[i].size, 1u);
  }
  EXPECT_FALSE(objects[0].last_modified.empty());
  EXPECT_EQ(c.list("").size(), static_cast<std::size_t>(kKeys + 1));
  EXPECT_TRUE(c.list("none/").empty());
}

TEST(RgwUpload, StreamsOfEverySize) {
  const Client c = fresh_bucket("upload");
  constexpr std::size_t P = upload::kPartSize;
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t parts;  // multipart parts; 0: one PUT
  };
  // The choice between one PUT and a multipart upload turns at a full part: one byte less stays a
  // single PUT, while exactly one part is already multipart though nothing follows it. Forty MiB
  // is two full parts and a remainder.
  const Case cases[] = {
      {"nothing", 0, 0},
      {"one byte short of a part", P - 1, 0},
      {"exactly one part", P, 1},
      {"forty MiB", 40u << 20, 3},
  };
  for (const auto& k : cases) {
    const std::string data = random_bytes(k.size, static_cast<unsigned>(k.size));
    upload::Upload u = c.upload(k.name, "application/octet-stream");
    // Writes of awkward sizes: each call takes at most what fits.
    std::size_t at = 0;
    // The step grows by half and 7 bytes each time, 1048576 and then 1572871, so that the writes
    // do not line up with the part boundary.
    std::size_t step = 1 << 20;
    while (at < data.size()) {
      // write() may take less than it was offered, so the position advances by what it returned.
      auto n = u.write(data.data() + at, std::min(step, data.size() - at));
      ASSERT_TRUE(n) << k.name;
      at += *n;
      step = step * 3 / 2 + 7;
    }
    // Counted before finish(), when parts() holds just the full parts; a remainder that is still
    // buffered is added by hand. Without an upload id the stream is going out as one PUT and the
    // count stays 0.
    const std::size_t parts = u.parts().size() + (u.upload_id() && data.size() % P ? 1 : 0);
    EXPECT_EQ(u.finish(), k.size) << k.name;
    EXPECT_EQ(parts, k.parts) << k.name;
    EXPECT_EQ(c.head(k.name), k.size) << k.name;
    auto d = c.get(k.name);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
    EXPECT_TRUE(read_all(*d.body) == data) << k.name;
  }

  // One write of 20 MiB into an empty upload takes one part's worth.
  upload::Upload u = c.upload("twenty", "application/octet-stream");
  const std::string twenty = random_bytes(20u << 20, 20);
  auto n = u.write(twenty.data(), twenty.size());
  ASSERT_TRUE(n);
  // The first write stops at the part boundary and that part is already recorded. The rest is
  // shorter than a part, so the second write takes it whole.
  EXPECT_EQ(*n, P);
  EXPECT_EQ(u.parts().size(), 1u);
  auto rest = u.write(twenty.data() + P, twenty.size() - P);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, twenty.size() - P);
  EXPECT_EQ(u.finish(), twenty.size());
  EXPECT_EQ(c.head("twenty"), twenty.size());
}

TEST(RgwUpload, AnUploadDroppedUnfinishedLeavesNothing) {
  const Client c = fresh_bucket("dropped");
  {
    upload::Upload u = c.upload("partial", "application/gzip");
    // One part and five bytes are enough to start a multipart upload, which the next assertion
    // confirms. Leaving the scope then destroys the Upload without finish(), and that has to abort
    // it at the store.
    ASSERT_TRUE(u.write_all(random_bytes(upload::kPartSize + 5, 1)));
    ASSERT_TRUE(u.upload_id());
  }
  // This alone would not show leftovers: the parts of an unfinished upload take up space but are
  // not an object, so the bucket's list of uploads is asked as well.
  EXPECT_EQ(c.head("partial"), std::nullopt);
  // No multipart upload is left in progress.
  Response r = c.send("GET", "", {{"uploads", ""}}, std::nullopt, "");
  ASSERT_EQ(r.status, 200);
  const std::string body = r.text(1 << 20).value_or("");
  EXPECT_EQ(body.find("<Upload>"), std::string::npos) << body;
}

TEST(RgwUpload, PeersReadOursAndWeReadTheirs) {
  const Client c = fresh_bucket("peers");
  kyv_test::TempDir dir;
  const std::string env = testing::peer_env(dir.path().string());
  const std::string ours = random_bytes(40u << 20, 40);
  upload::Upload u = c.upload("ours.bin", "application/octet-stream");
  ASSERT_TRUE(u.write_all(ours));
  // The upload becomes an object only on finish(), so this must succeed before the peers can read
  // it.
  ASSERT_EQ(u.finish(), ours.size());
  const auto& r = kyv_test::shared_rgw();
  const auto out_aws = dir.path() / "aws.bin";
  const auto out_rclone = dir.path() / "rclone.bin";
  auto aws = kyv_test::run_command(fmt::format("{} /usr/bin/aws --endpoint-url {} s3 cp s3://{}/ours.bin {} 2>&1", env,
                                               r.http_endpoint(), c.bucket(), out_aws.string()));
  ASSERT_EQ(aws.status, 0) << aws.out;
  // Standard output is the object itself here and goes to the file, so the messages on standard
  // error are dropped, not merged as for the aws CLI.
  auto rclone = kyv_test::run_command(
      fmt::format("{} rclone cat rgw:{}/ours.bin > {} 2>/dev/null", env, c.bucket(), out_rclone.string()));
  ASSERT_EQ(rclone.status, 0);
  for (const auto& p : {out_aws, out_rclone}) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_TRUE(ss.str() == ours) << p;
  }

  // Theirs: the aws CLI's own multipart upload and rclone's streamed one.
  const std::string theirs = random_bytes(24u << 20, 24);
  const auto in = dir.path() / "in.bin";
  {
    // The inner scope closes the file and flushes it before the peers read it.
    std::ofstream f(in, std::ios::binary);
    f << theirs;
  }
  aws = kyv_test::run_command(fmt::format("{} /usr/bin/aws --endpoint-url {} s3 cp {} s3://{}/aws.bin 2>&1", env,
                                          r.http_endpoint(), in.string(), c.bucket()));
  ASSERT_EQ(aws.status, 0) << aws.out;
  // rcat reads from standard input and so does not know the size when it starts.
  rclone = kyv_test::run_command(fmt::format("{} rclone rcat rgw:{}/rclone.bin < {} 2>&1", env, c.bucket(), in.string()));
  ASSERT_EQ(rclone.status, 0) << rclone.out;
  for (const char* key : {"aws.bin", "rclone.bin"}) {
    auto d = c.get(key);
    EXPECT_EQ(d.length, theirs.size()) << key;
    EXPECT_TRUE(read_all(*d.body) == theirs) << key;
  }
}

TEST(RgwSign, AWrongSecretIsRefusedWithoutShowingIt) {
  const Client good = fresh_bucket("wrongsecret");
  // The bucket exists and just the secret is changed, so the 403 can come from nothing but the
  // signature.
  Bucket b = testing::rgw_bucket(good.bucket());
  b.secret_key = "not-the-secret-0123456789";
  const Client bad = testing::rgw_client(b);
  const std::string m = message_of([&] { bad.put("k", "x"); });
  EXPECT_TRUE(m.starts_with("s3 put s3://" + good.bucket() + "/k: HTTP 403 SignatureDoesNotMatch")) << m;
  // A store's answer to a bad signature can quote the string to sign, which begins with
  // AWS4-HMAC-SHA256. None of that, nor the secret, may reach the error text.
  EXPECT_EQ(m.find(b.secret_key), std::string::npos);
  EXPECT_EQ(m.find("Signature="), std::string::npos);
  EXPECT_EQ(m.find("AWS4-HMAC-SHA256"), std::string::npos);
}

TEST(RgwSign, RandomRequestsSignLikeBotocoreAndRadosgwAcceptsThem) {
  const Client c = fresh_bucket("differential");
  const auto& r = kyv_test::shared_rgw();
  // A fixed seed makes each run build the same requests, so a reported index can be looked at
  // again.
  std::mt19937 rng(2026);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::string pieces[] = {"a", "Z", "0", " ", "/", "-", "_", ".", "~", "+", "=", "&", "?", "#", "%", "\xc3\xa9",
                                "\xe1\x88\xb4", "!", "'", "(", "*", ",", ";", ":", "@", "$", "[", "]", "\"", "\\", "^"};
  auto text = [&](int max) {
    std::string s;
    const int n = pick(max + 1);
    for (int i = 0; i < n; ++i) {
      // Every byte value from time to time, else the awkward pieces.
      if (pick(6) == 0) {
        // Gives the values 1 to 255, so a NUL does not occur.
        s.push_back(static_cast<char>(1 + pick(255)));
      } else {
        s += pieces[pick(static_cast<int>(std::size(pieces)))];
      }
    }
    return s;
  };
  constexpr int kRequests = 2000;
  std::vector<kyv_test::PeerRequest> peer;
  std::vector<Prepared> ours;
  std::vector<std::tuple<std::string, Pairs, std::string>> sent;
  for (int i = 0; i < kRequests; ++i) {
    // The index makes each key unique and keeps it from being empty when text() returns nothing.
    std::string key = fmt::format("k{}/{}", i, text(12));
    Pairs query;
    const int pairs = pick(4);
    for (int q = 0; q < pairs; ++q) {
      // Names radosgw does not know are ignored by it; repeated names and
      // empty values are common.
      std::string name = q > 0 && pick(3) == 0 ? query.back().first : "kyv" + text(4);
      query.emplace_back(name, pick(3) == 0 ? "" : text(6));
    }
    // Blanks at both ends, a double space and two tabs inside: the canonical form has to trim the
    // ends and fold each inner run to one space.
    std::string blanks = std::string(static_cast<std::size_t>(pick(3)), ' ') + "v  a\t\tl" +
                         std::string(static_cast<std::size_t>(pick(3)), ' ');
    const auto extra = std::make_pair(std::string("x-amz-meta-kyv"), blanks);
    const std::string body = pick(2) ? text(20) : "";
    Prepared p = c.prepare("PUT", key, query, extra, body, 1800000000 + i);
    kyv_test::PeerRequest pr;
    pr.method = "PUT";
    pr.url = p.url;
    pr.headers = {{"host", c.host()}};
    // The last header is our authorization, which the peer must work out for itself. The host is
    // added by hand above because prepare() signs it but does not list it.
    for (std::size_t h = 0; h + 1 < p.headers.size(); ++h) pr.headers.push_back(p.headers[h]);
    pr.body = body;
    // The same second that prepare() was given, since the time is part of what is signed.
    pr.amz_date = kyv_core::cron::compact_utc(1800000000 + i);
    pr.region = "us-east-1";
    pr.service = "s3";
    pr.access_key = r.access_key;
    pr.secret_key = r.secret_key;
    pr.s3 = true;
    peer.push_back(pr);
    ours.push_back(std::move(p));
    sent.emplace_back(key, query, body);
  }
  const auto theirs = kyv_test::peer_sign(peer);
  // The loop below indexes both lists together, so their sizes must agree first.
  ASSERT_EQ(theirs.size(), ours.size()) << "botocore (python3-botocore) did not run";
  int mismatches = 0;
  // Stops after five mismatches, so that one systematic difference does not print 2000 requests.
  for (int i = 0; i < kRequests && mismatches < 5; ++i) {
    if (ours[i].canonical_request != theirs[i].canonical_request ||
        ours[i].headers.back().second != theirs[i].authorization) {
      ++mismatches;
      ADD_FAILURE() << "request " << i << "\nours:\n" << ours[i].canonical_request << "\ntheirs:\n"
                    << theirs[i].canonical_request;
    }
  }
  // Signed now and sent, each is accepted: none is refused for its
  // signature. radosgw keeps one value of a repeated query name and does
  // not fold tabs in header values (AWS and botocore do both, as above), so
  // what it gets has neither.
  std::atomic<int> refused{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int i = w; i < kRequests; i += 8) {
        const auto& [key, all, body] = sent[static_cast<std::size_t>(i)];
        Pairs query;
        for (const auto& q : all) {
          // Keeps the first value of each name and drops the later ones.
          if (std::none_of(query.begin(), query.end(), [&](const auto& p) { return p.first == q.first; })) {
            query.push_back(q);
          }
        }
        // send() signs afresh with the current time, as the prepared requests above carry made-up
        // ones.
        Response resp = c.send("PUT", key, query,
                               std::make_pair(std::string("x-amz-meta-kyv"), std::string("  v   a  l ")), body);
        // Keys that are not UTF-8 are refused as names (400), not as
        // signatures.
        EXPECT_TRUE(resp.status == 200 || resp.status == 400 || resp.status == 403) << resp.status;
        if (resp.status == 403) {
          const std::string t = resp.text(1 << 16).value_or("");
          // fetch_add returns the count before adding, so the first three refusals print their
          // body while the rest are just counted.
          if (refused.fetch_add(1) < 3) ADD_FAILURE() << "refused " << key << ": " << t;
        }
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(refused.load(), 0);
}

TEST(RgwGuard, LoopbackNeedsTheBucketsPermission) {
  const Client allowed = fresh_bucket("guard");
  Bucket b = testing::rgw_bucket(allowed.bucket());
  // The one difference from the allowed client, which talks to the same store and bucket.
  b.allow_private = false;
  const Client refused = testing::rgw_client(b);
  const std::string m = message_of([&] { refused.put("k", "x"); });
  // The method in capitals is the wording for a request that got no answer; a refusal by the store
  // itself reads "s3 put", as in the test of the wrong secret.
  EXPECT_TRUE(m.starts_with("s3 PUT s3://" + allowed.bucket() + "/k: refusing 127.0.0.1")) << m;
  // Success against the same address shows that the refusal came from the setting and not from a
  // store that was down.
  allowed.put("k", "x");
  EXPECT_EQ(allowed.head("k"), 1u);
}

TEST(RgwGuard, TlsVerifiesTheStoresCertificate) {
  const Client c = fresh_bucket("tls", Addressing::Tls);
  c.put("k", "secure");
  // Without the test root the store's certificate is refused.
  TestOptions t;
  t.dialer = testing::s3_test_dialer();
  const Client untrusted(testing::rgw_bucket(c.bucket(), Addressing::Tls), t);
  EXPECT_NE(message_of([&] { untrusted.get("k"); }).find("s3 GET s3://" + c.bucket() + "/k: "), std::string::npos);
}

}  // namespace
}  // namespace kyv_apps::s3
