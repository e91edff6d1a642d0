/*
 * Builds tar archives byte by byte, opens them as image layouts and checks which names and sizes
 * come out or which fault is reported. Further tests follow index.json to its single top
 * descriptor, read blobs against their digests and probe the size limit on whole reads. The last
 * test swaps the handmade archives for one built by umoci and compares the result with what skopeo
 * reads. Each archive gets its own file in a temporary directory that lives as long as the test.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/registry/oci.h"
#include "registry_fixture.h"
#include "support/errors.h"
#include "support/paths.h"

namespace {

using kyv_core::registry::oci::digest_of;
using kyv_core::registry::oci::Layout;

// One raw tar entry.
struct Entry {
  // The defaults describe a regular file with ustar magic and a computed size, so a table case
  // spells out only what it bends.
  Entry(std::string n, std::string d, char t = '0', std::string p = "", std::string s = "", bool u = true)
      : name(std::move(n)), data(std::move(d)), type(t), prefix(std::move(p)), size_field(std::move(s)), ustar(u) {}
  std::string name;
  std::string data;
  char type;
  std::string prefix;
  std::string size_field;  // raw 12 bytes; empty: octal of data.size()
  bool ustar;
};

// Fields go to their fixed tar offsets: size at 124, type at 156, magic at 257, prefix at 345. The
// checksum stays zero, so a reader that verified it would refuse all these archives.
std::string header(const Entry& e) {
  std::string h(512, '\0');
  std::memcpy(h.data(), e.name.data(), std::min<std::size_t>(e.name.size(), 100));
  // Eleven octal digits leave the twelfth byte as the NUL from the zero fill; three bytes of data
  // give 00000000003.
  std::string size = e.size_field.empty() ? fmt::format("{:011o}", e.data.size()) : e.size_field;
  std::memcpy(h.data() + 124, size.data(), std::min<std::size_t>(size.size(), 12));
  h[156] = e.type;
  // The literal is split because "\000" would be read as a single octal escape, losing the version
  // digits.
  if (e.ustar) std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  std::memcpy(h.data() + 345, e.prefix.data(), std::min<std::size_t>(e.prefix.size(), 155));
  return h;
}

std::string tar(const std::vector<Entry>& entries, bool end = true) {
  std::string out;
  for (const auto& e : entries) {
    out += header(e);
    out += e.data;
    // Data is padded to a full 512-byte block. The outer modulo turns a full 512 into 0: 3 bytes
    // get 509 of padding, 512 bytes get none.
    out.append((512 - e.data.size() % 512) % 512, '\0');
  }
  if (end) out.append(1024, '\0');
  return out;
}

std::string pax(const std::vector<std::string>& records) {
  std::string out;
  for (const auto& r : records) {
    // "LEN key=value\n" where LEN counts itself.
    std::size_t n = r.size() + 2;
    std::size_t len = n + std::to_string(n).size();
    // Adding the length's own digits can carry it into one more digit. For "mtime=1", n is 9 and
    // len becomes 10, which takes two digits, so the true length is 11. For "path=from-pax", 15
    // becomes 17 and no correction is needed.
    if (std::to_string(len).size() != std::to_string(n).size()) ++len;
    out += fmt::format("{} {}\n", len, r);
  }
  return out;
}

// The loop reads twelve bytes whatever the vector holds, so callers must pass at least that many.
std::string b256(std::vector<unsigned char> bytes) {
  std::string s(12, '\0');
  for (std::size_t i = 0; i < 12; ++i) s[i] = static_cast<char>(bytes[i]);
  return s;
}

class LayoutTest : public testing::Test {
 protected:
  // The counter keeps archives of one test apart. The stream is a temporary, so it is closed and
  // flushed before the path is returned.
  std::filesystem::path write(const std::string& bytes) {
    auto p = dir.path() / fmt::format("a{}.tar", n++);
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  kyv_test::TempDir dir;
  int n = 0;
};

TEST_F(LayoutTest, CraftedArchives) {
  struct Case {
    std::string label;
    std::string bytes;
    // A complete list, since the number of entries is compared as well.
    std::vector<std::pair<std::string, std::uint64_t>> want;  // name, size
    std::vector<std::string> absent;
    std::string error;  // the fault inside "image archive PATH: "
  };
  const std::string idx = "x";
  // The byte at index 3 stands for 2^64, so the value is 2^64 + 5. A reader that let it overflow
  // would see a harmless 5.
  std::string big_b256 = b256({0x80, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5});
  // All high bits set make this -2 in two's complement.
  std::string neg_b256 = b256({0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe});
  std::string ok_b256 = b256({0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3});
  std::string past = tar({{"index.json", "abc"}}, false);
  // Offset 134 is the eleventh size digit, so 00000000003 turns into 00000000007.
  past[124 + 10] = '7';  // the size now says 7 bytes more than the file holds (in the last digit)
  // Dropping the padding leaves 3 data bytes after the header against the 7 claimed.
  past.resize(512 + 3);
  // Some rows pin down precedence. A zero block ends the archive, so the index.json behind it is
  // not found. Only one leading "./" or "/" run is taken off, which is why "/./d" is kept as
  // "./d". A long name from an L entry stops at its NUL and is lost if a directory comes next,
  // whereas a g entry in between does not cancel the x before it. A pax size is ignored in favour
  // of the header's. The 65537-byte L entry is one byte over 64 KiB.
  std::vector<Case> cases = {
      {"short file", std::string(100, 'x'), {}, {"index.json"}, ""},
      {"zero first block", std::string(512, '\0') + tar({{"index.json", "{}"}}), {}, {"index.json"}, ""},
      {"leading ./ and /",
       tar({{"./a", "1"}, {".//b", "22"}, {"/c", "333"}, {"/./d", "4444"}}),
       {{"a", 1}, {"b", 2}, {"c", 3}, {"./d", 4}},
       {"d"},
       ""},
      {"later wins", tar({{"index.json", "1"}, {"./index.json", "22"}}), {{"index.json", 2}}, {}, ""},
      {"prefix with ustar magic", tar({{"f", "1", '0', "blobs/sha256"}}), {{"blobs/sha256/f", 1}}, {"f"}, ""},
      {"prefix ignored without magic", tar({{"f", "1", '0', "p", "", false}}), {{"f", 1}}, {}, ""},
      {"L dropped at a directory",
       tar({{"././@LongLink", "long-name", 'L'}, {"dir/", "", '5'}, {"own", "1"}}),
       {{"own", 1}},
       {"long-name"},
       ""},
      {"L names the next file", tar({{"././@LongLink", std::string("long-name\0junk", 14), 'L'}, {"own", "1"}}),
       {{"long-name", 1}}, {"own"}, ""},
      {"g between x and file",
       tar({{"pax", pax({"path=from-pax"}), 'x'}, {"glob", pax({"comment=x"}), 'g'}, {"own", "1"}}),
       {{"from-pax", 1}},
       {"own"},
       ""},
      {"x mtime then path", tar({{"pax", pax({"mtime=1", "path=p\n"}), 'x'}, {"own", "1"}}), {{"p", 1}}, {}, ""},
      {"x with only size", tar({{"pax", pax({"size=99"}), 'x'}, {"own", "22"}}), {{"own", 2}}, {}, ""},
      {"twelve spaces", tar({{"z", "", '0', "", std::string(12, ' ')}}), {{"z", 0}}, {}, ""},
      {"octal 17", tar({{"f", std::string(15, 'q'), '0', "", std::string("17\0", 3)}}), {{"f", 15}}, {}, ""},
      {"digit 8", tar({{"f", "", '0', "", "8"}}), {}, {}, "bad size field"},
      {"lone plus", tar({{"f", "", '0', "", "+"}}), {}, {}, "bad size field"},
      {"base-256", tar({{"f", "abc", '0', "", ok_b256}}), {{"f", 3}}, {}, ""},
      {"base-256 over 64 bits", tar({{"f", "", '0', "", big_b256}}), {}, {}, "bad size field"},
      {"base-256 negative", tar({{"f", "", '0', "", neg_b256}}), {}, {}, "bad size field"},
      {"past the end", past, {}, {}, "an entry runs past the end"},
      {"oversized extended header", tar({{"L", std::string(65537, 'n'), 'L'}, {"own", "1"}}), {}, {},
       "an oversized extended header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto path = write(c.bytes);
    // Failing rows must fail in open() itself, with the whole message matching, path included.
    if (!c.error.empty()) {
      auto e = kyv_test::error_of([&] { Layout::open(path); });
      EXPECT_EQ(e.message(), fmt::format("image archive {}: {}", path.string(), c.error));
      EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid);
      continue;
    }
    Layout l = Layout::open(path);
    EXPECT_EQ(l.size(), c.want.size());
    for (const auto& [name, size] : c.want) {
      ASSERT_TRUE(l.has(name)) << name;
      EXPECT_EQ(l.entry(name).second, size) << name;
    }
    for (const auto& name : c.absent) EXPECT_FALSE(l.has(name)) << name;
  }
}

TEST_F(LayoutTest, TopAndBlobs) {
  std::string config = "{}";
  std::string cd = digest_of(config);
  // The manifests are pasted in as raw text so that cases can pass entries no JSON writer would
  // produce, such as repeated keys.
  auto index_of = [](const std::string& manifests) { return R"({"schemaVersion":2,"manifests":[)" + manifests + "]}"; };
  std::string one = fmt::format(R"({{"mediaType":"a","digest":"{}","size":2}})", cd);
  // substr(7) cuts off "sha256:", leaving the hex that names the blob file.
  auto blob = [&](const std::string& d, const std::string& data) { return Entry{"blobs/sha256/" + d.substr(7), data}; };

  auto short_path = write("tiny");
  // A file shorter than one tar header opens as a layout without entries, so the complaint comes
  // from top().
  EXPECT_EQ(kyv_test::message_of([&] { Layout::open(short_path).top(); }),
            fmt::format("image archive {}: no index.json", short_path.string()));
  auto p = write(tar({{"index.json", index_of(one)}, blob(cd, config)}));
  Layout l = Layout::open(p);
  auto top = l.top();
  EXPECT_EQ(top.digest, cd);
  EXPECT_EQ(top.media_type, "a");
  // The descriptor's size is not what a whole read goes by.
  EXPECT_EQ(l.read_blob({"", cd, 999}), config);
  auto [size, reader] = l.blob_reader(cd);
  EXPECT_EQ(size, 2u);
  char buf[8];
  // The buffer is larger than the blob: the first read returns its 2 bytes and the next returns 0
  // for the end.
  EXPECT_EQ(reader->read(buf, sizeof buf), 2u);
  EXPECT_EQ(reader->read(buf, sizeof buf), 0u);

  struct TopCase {
    std::string index;
    std::string message;
  };
  // A repeated key is refused outright instead of letting one of the two values win.
  const TopCase tops[] = {
      {index_of(one + "," + one), "image archive: index.json lists 2 images; a build exports one"},
      {"{}", "image archive: index.json lists no image"},
      {index_of(R"({"digest":"x"})"), "image archive: index.json: missing field `size`"},
      {index_of(R"({"digest":"x","digest":"y","size":1})"), "image archive: index.json: duplicate field `digest`"},
  };
  for (const auto& t : tops) {
    auto path = write(tar({{"index.json", t.index}}));
    EXPECT_EQ(kyv_test::message_of([&] { Layout::open(path).top(); }), t.message);
  }
  // Unlike `size`, a missing mediaType is no error and comes back empty.
  auto no_type = write(tar({{"index.json", index_of(fmt::format(R"({{"digest":"{}","size":2}})", cd))}}));
  EXPECT_EQ(Layout::open(no_type).top().media_type, "");

  // The blob is stored under the digest of "{}" but holds "{ }", so only reading it brings the
  // mismatch to light.
  auto bad = write(tar({{"index.json", index_of(one)}, blob(cd, "{ }")}));
  EXPECT_EQ(kyv_test::message_of([&] { Layout::open(bad).read_blob(Layout::open(bad).top()); }),
            fmt::format("image archive: blob {} does not match its digest", cd));
  // Length and prefix are right here; the upper-case hex alone is what gets it refused.
  EXPECT_EQ(kyv_test::message_of([&] { Layout::blob_name("sha256:" + std::string(64, 'A')); }),
            "image archive: unsupported digest \"sha256:" + std::string(64, 'A') + "\"");
  EXPECT_EQ(kyv_test::message_of([&] { Layout::blob_name("sha512:00"); }),
            "image archive: unsupported digest \"sha512:00\"");
  // Elsewhere in this test digest_of is compared with its own results, so this literal is what
  // ties it to real SHA-256.
  EXPECT_EQ(digest_of(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(LayoutTest, WholeReadsStopAtFourMebibytes) {
  std::string cd = digest_of("{}");
  std::string body = fmt::format(R"({{"manifests":[{{"digest":"{}","size":2}}]}})", cd);
  // JSON allows trailing blanks, so padding reaches the limit exactly without changing the
  // meaning. That size is accepted, and one more space is refused.
  std::string exact = body + std::string(Layout::kWholeReadLimit - body.size(), ' ');
  auto p = write(tar({{"index.json", exact}}));
  EXPECT_EQ(Layout::open(p).top().digest, cd);
  auto over = write(tar({{"index.json", exact + " "}}));
  EXPECT_EQ(kyv_test::message_of([&] { Layout::open(over).top(); }),
            fmt::format("image archive {}: a 4194305-byte manifest is over the 4194304-byte limit", over.string()));
}

TEST_F(LayoutTest, AnUmociLayoutOpensAndItsTopIsWhatSkopeoReads) {
  using namespace kyv_test::registry;
  auto layout = dir.path() / "img";
  make_umoci_layout(layout, 2, 1000);
  auto tarball = dir.path() / "img.tar";
  archive(layout, tarball);
  Layout l = Layout::open(tarball);
  auto top = l.top();
  // --raw prints the manifest bytes untouched, so the comparison is byte for byte and not by
  // parsed content.
  std::string raw = must(fmt::format("skopeo inspect --raw oci-archive:{}", sh_quote(tarball.string())));
  EXPECT_EQ(l.read_blob(top), raw);
  auto m = kyv_core::registry::oci::parse_manifest(raw);
  EXPECT_EQ(m.layers.size(), 2u);
  // The size the tar header gives each layer must agree with the size its manifest records.
  for (const auto& layer : m.layers) EXPECT_EQ(l.blob_reader(layer.digest).first, layer.size);
}

}  // namespace
