/*
 * Checks the backup compression layer against real gzip, zstd and pzstd tools and against an
 * object store. On the reading side, a string wrapped as a ByteSource goes to decompressor and is
 * drained, so errors thrown while building it or while reading it both surface. On the writing
 * side, compressor takes over an upload, accepts write, write_all and flush calls, and gives the
 * upload back from its own finish; only the upload's finish then completes the object. Write
 * errors come back as values, while decompression errors are thrown.
 */
#include "kyv_apps/backup/compress.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "kyv_apps/s3/rgw_support.h"
#include "kyv_apps/s3/standin.h"
#include "support/paths.h"

namespace kyv_apps::backup::compress {
namespace {

using kyv_core::client::stream::ByteSource;
using kyv_core::error::Error;

// Only Error is caught, so any other exception escapes and fails the test. A normal return gives
// "(no error)", which matches none of the expected messages.
std::string message_of(auto&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

// Owns its bytes, so a decompressor can keep reading after the caller's string is gone. A read
// that returns 0 marks the end, and further reads keep returning 0.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  std::size_t read(char* buf, std::size_t size) override {
    // The clamp keeps at_ from passing the size, so the subtraction cannot wrap. With 5 bytes and
    // reads of 3, the results are 3, 2 and 0.
    const std::size_t n = std::min(size, s_.size() - at_);
    std::memcpy(buf, s_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string s_;
  std::size_t at_ = 0;
};

std::string decompress(Compression c, std::string bytes) {
  auto r = decompressor(c, std::make_unique<StringSource>(std::move(bytes)));
  return s3::testing::read_all(*r);
}

// A dump-like text: compressible, but not trivially.
std::string dump_text(std::size_t n, unsigned seed) {
  // A fixed seed repeats the same text within one build. The order in which the three rng()
  // arguments below are evaluated is up to the compiler, so tests compare against the generated
  // string, not a stored one.
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < n) out += fmt::format("INSERT INTO t VALUES ({}, 'row {}', {});\n", rng() % 100000, rng(), rng() % 7);
  // Cuts the last row, often in mid-line, to give exactly n bytes.
  out.resize(n);
  return out;
}

// What a command line made of the input (gzip, pzstd).
std::string through(const std::string& command, const std::string& input) {
  kyv_test::TempDir dir;
  const auto in = dir.path() / "in";
  {
    // The inner scope closes the stream, so the whole input is flushed before the command opens
    // the file.
    std::ofstream f(in, std::ios::binary);
    f << input;
  }
  auto r = kyv_test::run_command(command + " < " + in.string());
  EXPECT_EQ(r.status, 0) << command;
  return r.out;
}

TEST(BackupCompress, Suffixes) {
  struct Case {
    const char* name;
    Compression c;
  };
  // Matching is case-sensitive and looks only at the end of the name, dot included: ".gz" alone
  // counts, while "gz", "x.GZ" and "a.gz.tar" do not.
  const Case cases[] = {
      {"x.postgres.gz", Compression::Gzip}, {".gz", Compression::Gzip},     {"x.zst", Compression::Zstd},
      {".zst", Compression::Zstd},          {"x.GZ", Compression::None},    {"x.zstd", Compression::None},
      {"x.tar", Compression::None},         {"gz", Compression::None},      {"", Compression::None},
      {"nodot", Compression::None},         {"x.ZST", Compression::None},   {"a.gz.tar", Compression::None},
  };
  for (const auto& c : cases) EXPECT_EQ(from_suffix(c.name), c.c) << c.name;
  EXPECT_EQ(suffix(Compression::Gzip), ".gz");
  EXPECT_EQ(suffix(Compression::Zstd), ".zst");
  EXPECT_EQ(suffix(Compression::None), "");
  EXPECT_EQ(content_type(Compression::Zstd), "application/zstd");
}

TEST(BackupCompress, ConcatenatedMembersAndFramesReadWhole) {
  const std::string a = dump_text(300000, 1), b = dump_text(200000, 2);
  // The end of the first gzip member is not the end of the data: reading must go on into the
  // second, here made at a different level.
  EXPECT_EQ(decompress(Compression::Gzip, through("gzip -6 -c", a) + through("gzip -1 -c", b)), a + b);
  // pzstd writes one frame per piece of its input.
  const std::string big = dump_text(12u << 20, 3);
  const std::string frames = through("pzstd -q -p 4 -c", big);
  EXPECT_EQ(decompress(Compression::Zstd, frames), big);
  EXPECT_EQ(decompress(Compression::Zstd, through("zstd -q -c", a) + through("zstd -q -c", b)), a + b);
  EXPECT_EQ(decompress(Compression::None, "as is"), "as is");
}

TEST(BackupCompress, DataCutShortOrDamagedIsAnError) {
  const std::string text = dump_text(500000, 4);
  const std::string gz = through("gzip -c", text);
  const std::string zst = through("zstd -q -c", text);
  struct Case {
    Compression c;
    std::string bytes;
    const char* message;
  };
  // The cuts hit different places. A gzip member ends in an 8-byte trailer, so dropping 4 bytes
  // leaves the compressed data whole but the trailer short; 5 bytes do not even fill the 10-byte
  // header. Bytes after a complete member or frame must start another one, so junk there is an
  // error rather than ignored.
  const Case cases[] = {
      {Compression::Gzip, gz.substr(0, gz.size() - 4), "gzip: the data ends inside a member"},
      {Compression::Gzip, gz.substr(0, gz.size() / 2), "gzip: the data ends inside a member"},
      {Compression::Gzip, gz.substr(0, 5), "gzip: the data ends inside a member"},
      {Compression::Gzip, gz + gz.substr(0, 100), "gzip: the data ends inside a member"},
      {Compression::Zstd, zst.substr(0, zst.size() - 1), "zstd: the data ends inside a frame"},
      {Compression::Zstd, zst.substr(0, zst.size() / 2), "zstd: the data ends inside a frame"},
      {Compression::Zstd, zst + "not a frame", "zstd: Unknown frame descriptor"},
      {Compression::Gzip, gz + "trailing junk", "gzip: incorrect header check"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(message_of([&] { decompress(c.c, c.bytes); }), c.message) << name(c.c) << " " << c.bytes.size();
  }
  // What is no zstd at all fails at once, before any read.
  const std::string m = message_of([] { (void)decompressor(Compression::Zstd, std::make_unique<StringSource>("PGDMP...")); });
  // Only the prefix is compared, which leaves the rest of the wording free.
  EXPECT_TRUE(m.starts_with("zstd: ")) << m;
  // Empty input is refused too, since it does not hold even one frame.
  EXPECT_TRUE(message_of([] { (void)decompressor(Compression::Zstd, std::make_unique<StringSource>("")); }).starts_with("zstd: "));
}

TEST(BackupCompress, AZstdEncoderFailureReachesTheProducer) {
  s3::testing::StandIn s("part-refused");
  ASSERT_TRUE(s.ready());
  const s3::Client c(s.bucket());
  auto z = compressor(Compression::Zstd, c.upload("db.zst", "application/zstd"));
  // Incompressible input, so the encoder fills a part soon.
  std::mt19937_64 rng(9);
  std::string chunk(1 << 20, '\0');
  const std::string failure = "s3 upload part 1 s3://standin/db.zst: HTTP 400 InvalidPart: refused part";
  std::optional<std::string> seen;
  // At most 200 chunks of 1 MiB are written. The loop tolerates a failure that shows only on a
  // later write than the one that caused it.
  for (int i = 0; i < 200 && !seen; ++i) {
    for (std::size_t k = 0; k < chunk.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(chunk.data() + k, &v, 8);
    }
    auto w = z->write_all(chunk);
    if (!w) seen = w.error().text;
  }
  ASSERT_TRUE(seen) << "the producer never saw the failure";
  EXPECT_EQ(*seen, failure);
  // The error sticks: finish must report the same text again and not hand back an upload.
  auto done = z->finish();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().text, failure);
}

TEST(RgwCompress, RoundTripsThroughTheStore) {
  const s3::Client c = s3::testing::fresh_bucket("compress");
  std::mt19937 rng(7);
  const std::string text = dump_text(40u << 20, 5);
  for (Compression kind : {Compression::Gzip, Compression::Zstd, Compression::None}) {
    for (bool one_write : {false, true}) {
      // The key differs for each pass, for example "dump-chunks.gz" and then "dump-whole.gz", so
      // no pass reads another's object.
      const std::string key = fmt::format("dump{}{}", one_write ? "-whole" : "-chunks", suffix(kind));
      auto z = compressor(kind, c.upload(key, std::string(content_type(kind))));
      if (one_write) {
        ASSERT_TRUE(z->write_all(text)) << key;
      } else {
        std::size_t at = 0;
        while (at < text.size()) {
          // Sizes run from 1 to 200000 bytes, clamped to what is left, so writes fall on no
          // regular boundary.
          const std::size_t n = std::min<std::size_t>(text.size() - at, 1 + rng() % 200000);
          auto w = z->write(text.data() + at, n);
          ASSERT_TRUE(w) << key;
          // write may take fewer than n bytes, so the position moves by what it accepted.
          at += *w;
          // At about 100000 bytes a write, 40 MiB takes some 420 writes and so about 8 flushes,
          // none of which may change the decoded text.
          if (rng() % 50 == 0) {
            ASSERT_TRUE(z->flush());
          }
        }
      }
      auto upload = z->finish();
      ASSERT_TRUE(upload) << key << ": " << upload.error().text;
      // The count returned here is of stored, compressed bytes, and HEAD must report the same.
      const std::uint64_t stored = upload->finish();
      EXPECT_EQ(c.head(key), stored) << key;
      auto d = c.get(key);
      auto r = decompressor(kind, std::move(d.body));
      // A plain comparison keeps a failure from printing two 40 MiB strings.
      EXPECT_TRUE(s3::testing::read_all(*r) == text) << key;
    }
  }
}

TEST(RgwCompress, EmptyStreamsAndTheGzipHeader) {
  const s3::Client c = s3::testing::fresh_bucket("empty");
  for (Compression kind : {Compression::Gzip, Compression::Zstd, Compression::None}) {
    const std::string key = fmt::format("empty{}", suffix(kind));
    auto z = compressor(kind, c.upload(key, std::string(content_type(kind))));
    auto upload = z->finish();
    ASSERT_TRUE(upload);
    // Finishing with nothing written must still create an object, or the get below would find
    // none.
    upload->finish();
    auto d = c.get(key);
    const std::string raw = s3::testing::read_all(*d.body);
    EXPECT_EQ(decompress(kind, raw), "") << key;
    if (kind == Compression::Zstd) {
      // One valid, empty frame, as the zstd tool reads it.
      EXPECT_EQ(through("zstd -q -d -c", raw), "");
      // The smallest zstd frame has 4 magic bytes, at least 2 of frame header and a 3-byte block
      // header: 9 in all.
      EXPECT_GE(raw.size(), 9u);
    }
    if (kind == Compression::Gzip) {
      // Fatal on failure, because raw[9] below needs the full 10-byte header.
      ASSERT_GE(raw.size(), 10u);
      EXPECT_EQ(raw.substr(0, 3), std::string("\x1f\x8b\x08", 3));
      EXPECT_EQ(raw.substr(3, 6), std::string(6, '\0'));  // no flags, time 0, extra flags 0
      EXPECT_EQ(static_cast<unsigned char>(raw[9]), 255);  // operating system unknown
      EXPECT_EQ(through("gzip -d -c", raw), "");
    }
    if (kind == Compression::None) {
      EXPECT_EQ(raw, "");
    }
  }
}

}  // namespace
}  // namespace kyv_apps::backup::compress
