// What a real store will not do on request, from the scripted stand-in:
// failing parts and their retries, broken replies, endless or token-less
// listings, bodies cut short, redirects and slow-downs.
#include <gtest/gtest.h>

#include <string>

#include "kyv_apps/s3.h"
#include "kyv_apps/s3/upload.h"
#include "kyv_core/clock.h"
#include "kyv_apps/s3/standin.h"

namespace kyv_apps::s3 {
namespace {

using testing::has_query;
using testing::query_value;
using testing::StandIn;
using kyv_core::error::Error;

const std::string kPart(upload::kPartSize, 'p');

// Anything other than an Error passes through uncaught. The marker for a normal return makes a
// missing failure show up as a text mismatch.
std::string message_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// An empty query counts every request of the method; otherwise only the presence of the query name
// matters, not its value.
int count(const std::vector<nlohmann::json>& log, const std::string& method, const std::string& query) {
  int n = 0;
  for (const auto& r : log) {
    if (r["method"] == method && (query.empty() || has_query(r, query))) ++n;
  }
  return n;
}

TEST(S3StandIn, APartRefusedOnEveryRetryFailsTheUpload) {
  StandIn s("part2-fail:4");
  ASSERT_TRUE(s.ready());
  kyv_core::clock::FakeClock clock;
  const Client c(s.bucket(), std::nullopt, &clock);
  const std::string failure = "s3 upload part 2 s3://standin/k: HTTP 500 InternalError: try again";
  {
    // The block destroys the upload before the log is read, so an abort sent as late as the
    // destructor would still be counted.
    upload::Upload u = c.upload("k", "application/gzip");
    ASSERT_TRUE(u.write_all(kPart));
    // The write that fills part 2 also sends it, so the failure comes back from this call and not
    // from a later one.
    auto w = u.write_all(kPart);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text, failure);
    // Once failed, every write fails the same way and nothing more is sent.
    auto again = u.write("x", 1);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text, failure);
    // Writes return the failure as a value, while finish() throws it; the text is the same.
    EXPECT_EQ(message_of([&] { u.finish(); }), failure);
  }
  const auto log = s.requests();
  EXPECT_EQ(count(log, "PUT", "partNumber"), 5);  // part 1, then part 2 four times
  // Four sends of part 2 have three waits between them, 7 seconds in all, which fits waits of 1, 2
  // and 4.
  EXPECT_EQ(clock.slept(), std::chrono::seconds(7));
  // The request that opens an upload has no uploadId, so zero here means that completing it was
  // never tried.
  EXPECT_EQ(count(log, "POST", "uploadId"), 0);
  ASSERT_EQ(count(log, "DELETE", "uploadId"), 1);
  // The abort must name the upload that was opened, and must be the last request.
  EXPECT_EQ(query_value(log.back(), "uploadId"), "up-1");
  EXPECT_EQ(log.back()["method"], "DELETE");
}

TEST(S3StandIn, APartThatFailsTwiceIsSentAgainAndTheObjectCompletes) {
  StandIn s("part2-fail:2");
  ASSERT_TRUE(s.ready());
  kyv_core::clock::FakeClock clock;
  const Client c(s.bucket(), std::nullopt, &clock);
  upload::Upload u = c.upload("k", "application/zstd");
  ASSERT_TRUE(u.write_all(kPart));
  ASSERT_TRUE(u.write_all(kPart));
  ASSERT_TRUE(u.write_all("tail"));
  // finish() returns the total size: two full parts plus the four bytes of "tail", which go out as
  // part 3.
  EXPECT_EQ(u.finish(), 2 * upload::kPartSize + 4);
  const auto log = s.requests();
  // Two failures mean two waits, 1 + 2 seconds.
  EXPECT_EQ(clock.slept(), std::chrono::seconds(3));
  EXPECT_EQ(count(log, "PUT", "partNumber"), 5);  // 1, 2, 2, 2, 3
  // Every send of a part carries the whole part, resends included.
  for (const auto& r : log) {
    // Skips the requests that open and complete the upload, which carry no part number.
    if (r["method"] != "PUT" || query_value(r, "partNumber").empty()) continue;
    EXPECT_EQ(r["body_len"], query_value(r, "partNumber") == "3" ? 4u : upload::kPartSize) << r.dump();
  }
  EXPECT_EQ(count(log, "DELETE", ""), 0);
  ASSERT_EQ(count(log, "POST", "uploadId"), 1);
  // The completion lists the parts in order, each once although part 2 was sent three times, with
  // the quotes of the ETags escaped for XML.
  EXPECT_EQ(log.back()["body"],
            "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;etag-1&quot;</ETag></Part>"
            "<Part><PartNumber>2</PartNumber><ETag>&quot;etag-2&quot;</ETag></Part>"
            "<Part><PartNumber>3</PartNumber><ETag>&quot;etag-3&quot;</ETag></Part></CompleteMultipartUpload>");
  // The content type goes with the request that opens the upload, the first in the log.
  EXPECT_EQ(log.front()["content_type"], "application/zstd");
}

TEST(S3StandIn, BrokenMultipartReplies) {
  struct Case {
    const char* mode;
    const char* write_failure;   // of the first full part; empty: it is accepted
    const char* finish_failure;  // empty: finish succeeds
    // Whether a DELETE of the upload is expected. Without an upload id there is nothing to abort.
    bool aborts;
  };
  // For complete-error the part is accepted and only finish() fails; its text has no HTTP status,
  // unlike that of part-refused.
  const Case cases[] = {
      {"no-upload-id", "s3 create multipart upload s3://standin/k: no UploadId in the reply",
       "s3 create multipart upload s3://standin/k: no UploadId in the reply", false},
      {"no-etag", "s3 upload part 1 s3://standin/k: no ETag", "s3 upload part 1 s3://standin/k: no ETag", true},
      {"part-refused", "s3 upload part 1 s3://standin/k: HTTP 400 InvalidPart: refused part",
       "s3 upload part 1 s3://standin/k: HTTP 400 InvalidPart: refused part", true},
      {"complete-error", "", "s3 complete multipart upload s3://standin/k: InternalError: we broke", true},
      {"odd-etag", "", "", false},
  };
  for (const auto& c : cases) {
    StandIn s(c.mode);
    ASSERT_TRUE(s.ready()) << c.mode;
    kyv_core::clock::FakeClock clock;
    const Client client(s.bucket(), std::nullopt, &clock);
    {
      upload::Upload u = client.upload("k", "application/gzip");
      auto w = u.write_all(kPart);
      if (*c.write_failure) {
        ASSERT_FALSE(w) << c.mode;
        EXPECT_EQ(w.error().text, c.write_failure) << c.mode;
      } else {
        EXPECT_TRUE(w) << c.mode;
      }
      // Where the write already failed, finish() must throw that same text again.
      if (*c.finish_failure) {
        EXPECT_EQ(message_of([&] { u.finish(); }), c.finish_failure) << c.mode;
      } else {
        EXPECT_EQ(u.finish(), upload::kPartSize) << c.mode;
      }
    }
    const auto log = s.requests();
    EXPECT_EQ(count(log, "DELETE", "uploadId"), c.aborts ? 1 : 0) << c.mode;
    // No retry of a refusal that is not transient.
    EXPECT_LE(count(log, "PUT", "partNumber"), 1) << c.mode;
    // The scripted ETag has an ampersand and an extra quote inside its own quotes, so both must be
    // escaped or the XML would be malformed.
    if (std::string(c.mode) == "odd-etag") {
      EXPECT_EQ(log.back()["body"],
                "<CompleteMultipartUpload><Part><PartNumber>1</PartNumber><ETag>&quot;a&amp;b&quot;c&quot;</ETag>"
                "</Part></CompleteMultipartUpload>");
    }
  }
}

TEST(S3StandIn, ListingsThatNeverEnd) {
  {
    StandIn s("truncated-forever");
    ASSERT_TRUE(s.ready());
    const Client c(s.bucket());
    EXPECT_EQ(message_of([&] { c.list("db/"); }), "s3 list db/: more than 1000 pages");
    // The limit is checked before page 1001 is asked for, so exactly 1000 requests go out.
    EXPECT_EQ(count(s.requests(), "GET", "list-type"), 1000);
  }
  {
    // A partial listing read as whole would prune the wrong dumps.
    StandIn s("truncated-no-token");
    ASSERT_TRUE(s.ready());
    const Client c(s.bucket());
    EXPECT_EQ(message_of([&] { c.list("db/"); }), "s3 list db/: a truncated page without a continuation token");
  }
}

TEST(S3StandIn, ABodyCutShortIsAnError) {
  StandIn s("short-body");
  ASSERT_TRUE(s.ready());
  const Client c(s.bucket());
  auto d = c.get("dump.gz");
  // The announced length is known before any of the body is read.
  EXPECT_EQ(d.length, 100u);
  std::string got;
  EXPECT_EQ(message_of([&] {
              char buf[64];
              while (std::size_t n = d.body->read(buf, sizeof buf)) got.append(buf, n);
            }),
            "s3 get s3://standin/dump.gz: the body ended after 10 of 100 bytes");
  // The ten bytes that did arrive were handed over before a read threw.
  EXPECT_EQ(got, "0123456789");
}

TEST(S3StandIn, RedirectsAndSlowDownsAreAnswers) {
  for (const char* mode : {"redirect", "slowdown"}) {
    StandIn s(mode);
    ASSERT_TRUE(s.ready());
    const Client c(s.bucket());
    // send() hands back any status as a Response; get() and put() below turn the same reply into
    // an error.
    Response r = c.send("GET", "k", {}, std::nullopt, "");
    EXPECT_EQ(r.status, std::string(mode) == "redirect" ? 301 : 503);
    if (std::string(mode) == "redirect") {
      // The redirect gives no error code or message, so the text ends right after the status and a
      // space.
      EXPECT_EQ(message_of([&] { c.get("k"); }), "s3 get s3://standin/k: HTTP 301 ");
    } else {
      EXPECT_EQ(message_of([&] { c.put("k", "x"); }),
                "s3 put s3://standin/k: HTTP 503 SlowDown: Please reduce your request rate.");
    }
    // Never followed, never retried.
    EXPECT_EQ(s.requests().size(), 2u) << mode;
  }
}

TEST(S3StandIn, BucketsOutsideUsEast1SayWhere) {
  StandIn s("ok");
  ASSERT_TRUE(s.ready());
  Bucket b = s.bucket();
  b.region = "eu-central-1";
  // us-east-1 is the S3 default region and is not named in a location constraint, so the second
  // call must send an empty body without a content type.
  Client(b).create_bucket();
  Client(s.bucket()).create_bucket();
  const auto log = s.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0]["body"],
            "<CreateBucketConfiguration><LocationConstraint>eu-central-1</LocationConstraint>"
            "</CreateBucketConfiguration>");
  EXPECT_EQ(log[0]["content_type"], "application/xml");
  EXPECT_EQ(log[1]["body_len"], 0);
  EXPECT_TRUE(log[1]["content_type"].is_null());
}

TEST(S3StandIn, ABodyDroppedEarlyClosesItsConnection) {
  StandIn s("ok");
  ASSERT_TRUE(s.ready());
  const Client c(s.bucket());
  {
    auto d = c.get("k");
    char buf[16];
    // Reading until read() returns 0 is what lets the connection be used again.
    std::string got;
    while (std::size_t n = d.body->read(buf, sizeof buf)) got.append(buf, n);
    EXPECT_EQ(got, "hello");
  }
  (void)c.head("k");
  EXPECT_EQ(c.dials(), 1u);  // read to its end: the connection was kept
  {
    // This get reuses the first connection, then takes 2 of the 5 bytes of "hello". Dropping the
    // body with bytes unread costs that connection, so the head below has to dial: 1 + 1 = 2.
    auto d = c.get("k");
    char buf[2];
    EXPECT_EQ(d.body->read(buf, sizeof buf), 2u);
  }
  (void)c.head("k");
  EXPECT_EQ(c.dials(), 2u);  // dropped half-read: never reused
}

}  // namespace
}  // namespace kyv_apps::s3
