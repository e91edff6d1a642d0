// Template logos: the image check, the chunked-body decoder, the on-disk
// cache with its freshness and failure markers, the index of logo
// addresses, and the https fetch against scripted TLS servers on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <openssl/ssl.h>

#include "kyv_apps/templates/catalog.h"
#include "kyv_daemon/templates/logo.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/test_tls.h"

namespace {

namespace fs = std::filesystem;
namespace net = kyv_core::net;
using namespace kyv_daemon::daemon::templates::logo;
using namespace std::chrono_literals;

// The eight-byte PNG signature is all that sniff asks of a PNG: png() pads it with filler and
// still passes, while seven bytes of it do not.
const std::string kPngHead("\x89PNG\r\n\x1a\n", 8);
// Tests use different sizes to tell which image came back. A size under 8 would cut the signature,
// because resize also shrinks.
std::string png(std::size_t size = 64) {
  std::string s = kPngHead;
  s.resize(size, 'p');
  return s;
}
// An icon header is two zero bytes, type 1 and the image count, each 16 bits little-endian. The
// default 22 bytes are that 6-byte header plus one 16-byte directory entry. The literal needs its
// length of 4, or it would end at its first zero byte.
std::string ico(std::uint8_t count, std::size_t size = 22) {
  std::string s("\0\0\1\0", 4);
  s += static_cast<char>(count);
  s += '\0';
  s.resize(size, 'i');
  return s;
}

TEST(LogoSniff, KindsAndRefusals) {
  struct Case {
    std::string name;
    std::string bytes;
    std::optional<Kind> kind;
  };
  // Kinds are told by content alone. The WebP mark fills bytes 8 to 11, so 11 bytes are one too
  // few. For SVG, a byte order mark, declaration, comment and external doctype may come before the
  // element, but an internal subset, which can define entities, is refused. The element name is
  // case-sensitive and must be exactly svg, and the text must be valid UTF-8.
  const std::vector<Case> cases = {
      {"png", png(), Kind::Png},
      {"png cut to 7", kPngHead.substr(0, 7), std::nullopt},
      {"jpeg", "\xFF\xD8\xFF", Kind::Jpeg},
      {"gif87a", "GIF87a", Kind::Gif},
      {"gif89a", "GIF89a....", Kind::Gif},
      {"gif88a", "GIF88a....", std::nullopt},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), Kind::Webp},
      {"webp of 11 bytes", std::string("RIFF\x10\0\0\0WEB", 11), std::nullopt},
      {"ico", ico(1), Kind::Ico},
      {"ico with no images", ico(0), std::nullopt},
      {"ico under 22 bytes", ico(1, 21), std::nullopt},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>", Kind::Svg},
      {"svg self-closing", "<svg/>", Kind::Svg},
      {"svg after bom, declaration, comment and public doctype",
       "\xEF\xBB\xBF <?xml version=\"1.0\"?>\n<!-- a logo -->\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
       "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n<svg width=\"1\"></svg>",
       Kind::Svg},
      {"svg doctype with an internal subset", "<!DOCTYPE svg [ <!ENTITY x \"y\"> ]><svg></svg>", std::nullopt},
      {"capital svg element", "<SVG></SVG>", std::nullopt},
      {"svgx element", "<svgx></svgx>", std::nullopt},
      {"html doctype", "<!DOCTYPE html><svg></svg>", std::nullopt},
      {"unclosed declaration", "<?xml <svg/>", std::nullopt},
      {"unclosed comment", "<!-- <svg/>", std::nullopt},
      {"not utf-8", "<svg>\xff</svg>", std::nullopt},
      {"text", "hello", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(c.bytes), c.kind) << c.name;
}

TEST(LogoImage, SizeBoundAndResponseHeaders) {
  // The bound is inclusive: 512 KiB, 524288 bytes, still passes and one more is refused. The PNG
  // signature is intact in both, so size alone decides.
  EXPECT_TRUE(Image::of(png(kMaxImage)).has_value());
  EXPECT_EQ(Image::of(png(kMaxImage + 1)).error(), "over 512 KiB");
  EXPECT_EQ(Image::of("hello").error(), "not a PNG, JPEG, GIF, WebP, ICO or SVG image");
  auto r = Image::of("<svg/>")->response();
  EXPECT_EQ(r.status, 200);
  // An SVG is a document that can carry script. When one is opened directly, the sandbox and
  // default-src 'none' keep it from running script or loading anything, while inline styles still
  // work. nosniff holds the browser to the stated type.
  http::Headers want = {{"Content-Type", "image/svg+xml"},
                        {"X-Content-Type-Options", "nosniff"},
                        {"Cache-Control", "private, max-age=86400"},
                        {"Cross-Origin-Resource-Policy", "same-origin"},
                        {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'; sandbox"}};
  EXPECT_EQ(r.headers, want);
  EXPECT_EQ(r.body, "<svg/>");
}

TEST(LogoDechunk, Cases) {
  struct Case {
    std::string body;
    std::optional<std::string> out;
  };
  // Sizes are hexadecimal in either case: A and b are 10 and 11, 21 bytes together. Extensions, a
  // leading plus, and spaces around the size are tolerated; a sign without digits is not. The zero
  // chunk is required, but the blank line after it is not. 80001 is 524289, one byte past the
  // image bound.
  const std::vector<Case> cases = {
      {"5\r\nhello\r\n3;ext=1\r\nabc\r\n0\r\n\r\n", "helloabc"},
      {"A\r\n0123456789\r\nb\r\n0123456789a\r\n0\r\n", "01234567890123456789a"},
      {"+2\r\nab\r\n0\r\ntrailer: x\r\n\r\n", "ab"},
      {" 2 \r\nab\r\n0\r\n", "ab"},
      {"5\r\nhello\r\n", std::nullopt},
      {"g\r\nx\r\n0\r\n", std::nullopt},
      {"\r\n", std::nullopt},
      {"-1\r\nx\r\n0\r\n", std::nullopt},
      {"+\r\n0\r\n", std::nullopt},
      {"5\r\nhel", std::nullopt},
      {"80001\r\n", std::nullopt},
      {"11111111111111111\r\n", std::nullopt},
      {"no line end", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = dechunk(c.body);
    if (c.out) {
      // ASSERT stops the test before the next line reads a value that is not there.
      ASSERT_TRUE(r.has_value()) << c.body;
      EXPECT_EQ(*r, *c.out) << c.body;
    } else {
      ASSERT_FALSE(r.has_value()) << c.body;
      EXPECT_EQ(r.error(), "a bad chunked body") << c.body;
    }
  }
}

// ---- the cache ----

void set_age(const fs::path& p, std::chrono::seconds ago) {
  // Back-dating a file stands in for waiting, since the cache judges files and markers by their
  // age on disk. File times follow the real-time clock, so that clock is the one read here.
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  struct timespec times[2];
  times[0].tv_sec = now.tv_sec - ago.count();
  times[0].tv_nsec = now.tv_nsec;
  // Access and modification time get the same value, so the result does not depend on which one is
  // read.
  times[1] = times[0];
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& bytes) {
  // Lets a test place a file before the cache has stored anything and made its directory.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

struct CountingFetch {
  std::atomic<int> calls{0};
  std::mutex mu;
  std::expected<std::string, std::string> answer = png(100);
  Fetch fn() {
    // The returned function keeps a pointer to this object, so the object must outlive the Logos
    // that calls it. answer is read on each call, so a test can change it between gets.
    return [this](const std::string&) {
      ++calls;
      std::lock_guard lock(mu);
      return answer;
    };
  }
};

class LogoCache : public ::testing::Test {
 protected:
  kyv_test::TempDir dir;
  // Declared before logos, whose initialiser uses it; destruction runs in reverse, so the cache
  // goes before the fetch it points to.
  CountingFetch fetch;
  std::shared_ptr<Logos> logos = Logos::with_fetch(dir.path(), fetch.fn());
  const std::string address = "https://logos.test/a.png";
  fs::path file() const { return logos->dir() / Logos::key(address); }
  fs::path marker() const { return logos->dir() / (Logos::key(address) + ".failed"); }
};

TEST_F(LogoCache, FreshFilesAreServedAndOldOrDamagedOnesFetchedAgain) {
  EXPECT_EQ(logos->dir(), dir.path() / "templates" / "logos");
  // Even a one-letter address gives a 64-character key, so an address of any length or spelling
  // becomes a file name of fixed size.
  EXPECT_EQ(Logos::key("a").size(), 64u);
  // A fresh file: no fetch.
  write(file(), png(10));
  // The stored image has 10 bytes and the fetched one 100, so the size shows where an answer came
  // from.
  EXPECT_EQ(logos->get(address)->bytes, png(10));
  EXPECT_EQ(fetch.calls, 0);
  // Eight days old: fetched again and replaced.
  set_age(file(), std::chrono::hours(24 * 8));
  EXPECT_EQ(logos->get(address)->bytes, png(100));
  EXPECT_EQ(fetch.calls, 1);
  EXPECT_EQ(read(file()), png(100));
  // Damaged on disk: fetched as if absent.
  write(file(), "garbage");
  // The file was written just now, so its age is fine; it is the content check that sends this get
  // to the fetch.
  EXPECT_EQ(logos->get(address)->bytes, png(100));
  EXPECT_EQ(fetch.calls, 2);
  // A stored file at the image limit is read whole and served; one byte
  // more is damaged.
  write(file(), png(kMaxImage));
  EXPECT_EQ(logos->get(address)->bytes, png(kMaxImage));
  EXPECT_EQ(fetch.calls, 2);
  write(file(), png(kMaxImage + 1));
  EXPECT_EQ(logos->get(address)->bytes, png(100));
  EXPECT_EQ(fetch.calls, 3);
}

TEST_F(LogoCache, AFailureIsRememberedForTenMinutesAndTheStaleImageServed) {
  fetch.answer = std::unexpected("HTTP 404");
  // Nothing is stored yet, so the failure has no older image to fall back on and is returned,
  // leaving a marker behind.
  EXPECT_FALSE(logos->get(address).has_value());
  EXPECT_EQ(fetch.calls, 1);
  EXPECT_TRUE(fs::exists(marker()));
  // The marker holds for less than ten minutes: at 599 seconds there is no new fetch, at 600 there
  // is one. The margin of a second leaves time for the get itself.
  set_age(marker(), 599s);
  EXPECT_FALSE(logos->get(address).has_value());
  EXPECT_EQ(fetch.calls, 1);
  set_age(marker(), 600s);
  EXPECT_FALSE(logos->get(address).has_value());
  EXPECT_EQ(fetch.calls, 2);

  // An eight-day-old image outlives a failing address, and the marker
  // then stops further fetches.
  write(file(), png(10));
  set_age(file(), std::chrono::hours(24 * 8));
  // At 700 seconds the marker has lapsed, so the next get tries again, fails and renews it. The
  // get after that finds the renewed marker and serves the old image without a fetch, which is why
  // the count stays at 3.
  set_age(marker(), 700s);
  EXPECT_EQ(logos->get(address)->bytes, png(10));
  EXPECT_EQ(fetch.calls, 3);
  EXPECT_EQ(logos->get(address)->bytes, png(10));
  EXPECT_EQ(fetch.calls, 3);

  // Bytes that are no image count as a failure; a success removes the marker.
  set_age(marker(), 700s);
  // This fetch succeeds and its bytes start like a PNG, but they are one over the bound, so the
  // answer is handled like a failed fetch and the old image is served.
  fetch.answer = png(kMaxImage + 1);
  EXPECT_EQ(logos->get(address)->bytes, png(10));
  // The rejected answer renewed the marker, so it has to be aged once more before another fetch is
  // allowed.
  set_age(marker(), 700s);
  fetch.answer = png(kMaxImage);
  EXPECT_EQ(logos->get(address)->bytes.size(), kMaxImage);
  EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(LogoCache, TwoRequestsForOneNewAddressMakeOneFetch) {
  // Lines both threads up so that their gets start as close together as possible.
  std::barrier started(2);
  std::atomic<int> calls{0};
  std::promise<void> release;
  auto gate = release.get_future().share();
  auto slow = Logos::with_fetch(dir.path(), [&](const std::string&) -> std::expected<std::string, std::string> {
    ++calls;
    gate.wait();
    return png(20);
  });
  auto first = std::async(std::launch::async, [&] {
    started.arrive_and_wait();
    return slow->get(address);
  });
  auto second = std::async(std::launch::async, [&] {
    started.arrive_and_wait();
    return slow->get(address);
  });
  // Let both reach the cache before the one fetch answers.
  while (calls.load() == 0) std::this_thread::yield();
  // Only one fetch is known to have started by now. The other get may join it while it waits or
  // arrive after it and find the stored file; either way a second fetch would raise the count.
  release.set_value();
  EXPECT_EQ(first.get()->bytes, png(20));
  EXPECT_EQ(second.get()->bytes, png(20));
  EXPECT_EQ(calls.load(), 1);
}

TEST(LogoIndexTest, AMissingReferenceRebuildsOnlyAfterFiveSeconds) {
  kyv_test::TempDir dir;
  kyv_core::clock::FakeClock clock;
  // The catalog is a local directory, so nothing should be fetched; the callback throws to make
  // any attempt visible. The index and both catalog handles share one fake clock.
  auto catalogs = kyv_apps::templates::catalog::Catalogs::with_fetch(
      dir.path(), [](const std::string& url) -> std::string { throw kyv_core::error::Error::invalid(url); }, clock);
  fs::path cat = dir.path() / "cat";
  auto tmpl = [](const std::string& id) {
    return "id: " + id + "\nname: " + id + "\nlogo: https://logos.test/" + id +
           ".png\napps:\n  - name: web\n    image: docker:nginx\n";
  };
  write(cat / "one.yaml", tmpl("one"));
  catalogs->add({"extra", kyv_apps::templates::catalog::Format::Native, cat.string()});
  LogoIndex index(clock);
  // The first lookup builds the index, and the five seconds count from here.
  EXPECT_EQ(logo_of(*catalogs, index, "extra/one"), "https://logos.test/one.png");
  write(cat / "two.yaml", tmpl("two"));
  // The catalogs keep their own listing for a while; a fresh handle reads
  // the directory again, as a later daemon would.
  auto fresh = kyv_apps::templates::catalog::Catalogs::with_fetch(
      dir.path(), [](const std::string& url) -> std::string { throw kyv_core::error::Error::invalid(url); }, clock);
  clock.advance(3s);
  // Three seconds after the build a miss is answered from the old index, although this handle
  // could already see two.yaml.
  EXPECT_EQ(logo_of(*fresh, index, "extra/two"), std::nullopt);
  clock.advance(7s);
  // Ten seconds after the build the same miss is allowed to rebuild, and the new template is
  // found. Without the limit, each unknown reference would cost a full rebuild.
  EXPECT_EQ(logo_of(*fresh, index, "extra/two"), "https://logos.test/two.png");
}

// ---- fetching ----

// A TLS server on loopback answering each path with its script: a list of
// byte pieces written in order (an empty piece waits for `step`).
class LogoServer {
 public:
  LogoServer() : cert_(kyv_test::make_self_signed({"logo.test"}, {"127.0.0.1"})), server_([this](int fd) { serve(fd); }) {}
  ~LogoServer() {
    // Runs before the members are destroyed: scripts waiting at a pause or a hold wake up and
    // return, so server_ is not left with a connection that cannot finish.
    std::lock_guard lock(mu_);
    closing_ = true;
    cv_.notify_all();
  }
  void on(const std::string& path, std::vector<std::string> pieces) {
    // Takes the lock because connections read the scripts from the server's side. A path without a
    // script is answered with nothing at all.
    std::lock_guard lock(mu_);
    scripts_[path] = std::move(pieces);
  }
  std::string url(const std::string& path) const { return fmt::format("https://logo.test:{}{}", port(), path); }
  std::uint16_t port() const { return server_.port(); }
  int accepted() const { return server_.accepted(); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until a script reached its pause, then lets it go on.
  void wait_paused() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return paused_ || closing_; });
  }
  void step() {
    // go_ stays set until a script takes it, so a step that comes before the pause is not lost.
    std::lock_guard lock(mu_);
    paused_ = false;
    go_ = true;
    cv_.notify_all();
  }
  FetchOptions options(kyv_core::clock::Clock* clock = nullptr) const {
    FetchOptions o;
    // The test certificate is the one trusted root. The resolver sends every name but private.test
    // to loopback, which is why allow_private must be on to reach this server.
    o.tls = net::tls_with_roots(*net::RootStore::from_pem(cert_.cert_pem));
    o.allow_private = true;
    o.dialer.resolver = [](const std::string& host, std::uint16_t) -> std::expected<std::vector<net::IpAddr>, std::string> {
      if (host == "private.test") return std::vector<net::IpAddr>{*net::parse_ip("10.1.2.3")};
      return std::vector<net::IpAddr>{*net::parse_ip("127.0.0.1")};
    };
    o.clock = clock;
    return o;
  }

 private:
  void serve(int fd) {
    kyv_test::serve_tls(fd, cert_, [this](ssl_st* ssl) {
      std::string req = kyv_test::tls_read_request(ssl);
      // Skips the four characters of "GET " and reads up to the next space: "GET /case0 HTTP/1.1"
      // gives /case0. A request too short for that gives an empty path.
      std::string path = req.size() > 4 ? req.substr(4, req.find(' ', 4) - 4) : "";
      std::vector<std::string> pieces;
      {
        // The script is copied and the lock released before anything is written. The pauses below
        // take the same mutex, which is not recursive, so holding it across the loop would
        // deadlock.
        std::lock_guard lock(mu_);
        requests_.push_back(req);
        if (auto it = scripts_.find(path); it != scripts_.end()) pieces = it->second;
      }
      for (const auto& p : pieces) {
        if (p.empty()) {
          std::unique_lock lock(mu_);
          paused_ = true;
          cv_.notify_all();
          cv_.wait(lock, [&] { return go_ || closing_; });
          // Taking the signal back makes the next empty piece wait for a step of its own.
          go_ = false;
          continue;
        }
        if (p == "<hold>") {
          std::unique_lock lock(mu_);
          // Keeps the connection open and silent until the server is destroyed, or for 30 seconds
          // at most.
          cv_.wait_for(lock, 30s, [&] { return closing_; });
          continue;
        }
        kyv_test::tls_write_all(ssl, p);
      }
    });
  }

  kyv_test::TestCert cert_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  bool paused_ = false;
  bool go_ = false;
  std::map<std::string, std::vector<std::string>> scripts_;
  std::vector<std::string> requests_;
  // Declared last, so the mutex, scripts and flags exist before the first connection can call
  // serve, and are still there while the server is being destroyed.
  kyv_test::LocalServer server_;
};

// Each header passed in head brings its own line end; the one added here is the blank line that
// closes the head. An empty head leaves just the status line.
std::string ok(const std::string& head, const std::string& body) { return "HTTP/1.1 200 OK\r\n" + head + "\r\n" + body; }

TEST(LogoFetch, ScriptedAnswers) {
  LogoServer s;
  const std::string img = png(40);
  struct Case {
    std::string name;
    std::vector<std::string> script;
    std::expected<std::string, std::string> want;
  };
  const std::string cl = fmt::format("Content-Length: {}\r\n", img.size());
  // A body longer than its length is cut to it, and a shorter one is an error. A negative length
  // counts as none, so the body runs to the close. 524289 is refused from the header, with no body
  // sent. Among successes only 200 will do. The chunked result is no image and still comes back:
  // judging the content is not the fetch's task.
  std::vector<Case> cases = {
      {"exact length", {ok(cl, img)}, img},
      {"identity in capitals", {ok(cl + "Content-Encoding: IDENTITY\r\n", img)}, img},
      {"gzip", {ok(cl + "Content-Encoding: gzip\r\n", img)}, std::unexpected("an encoded body")},
      {"longer body than its length", {ok("Content-Length: 10\r\n", img)}, img.substr(0, 10)},
      {"shorter body than its length", {ok("Content-Length: 50\r\n", img.substr(0, 10))},
       std::unexpected("a truncated body")},
      {"signed length", {ok("Content-Length: +40\r\n", img)}, img},
      {"negative length ignored", {ok("Content-Length: -5\r\n", img)}, img},
      {"declared over the bound", {ok("Content-Length: 524289\r\n", "")}, std::unexpected("over 512 KiB")},
      {"no length", {ok("", img)}, img},
      {"chunked", {ok("Transfer-Encoding: Chunked\r\n", "5\r\nhello\r\n3;x=y\r\nabc\r\n0\r\n\r\n")},
       std::string("helloabc")},
      {"bad chunk", {ok("Transfer-Encoding: chunked\r\n", "z\r\n")}, std::unexpected("a bad chunked body")},
      {"no content", {"HTTP/1.1 204 No Content\r\n\r\n"}, std::unexpected("HTTP 204")},
      {"partial", {"HTTP/1.1 206 Partial\r\nContent-Length: 0\r\n\r\n"}, std::unexpected("HTTP 206")},
      {"not modified", {"HTTP/1.1 304 Not Modified\r\n\r\n"}, std::unexpected("HTTP 304")},
      {"missing", {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"}, std::unexpected("HTTP 404")},
      {"redirect without location", {"HTTP/1.1 301 Moved\r\nContent-Length: 0\r\n\r\n"},
       std::unexpected("HTTP 301 without a Location")},
      {"redirect off https", {"HTTP/1.1 302 Found\r\nLocation: http://logo.test/x\r\n\r\n"},
       std::unexpected("a redirect off https")},
      {"unfinished head", {"HTTP/1.1 200 OK\r\nContent-"}, std::unexpected("an incomplete HTTP answer")},
      {"bad status line", {"SPDY 200\r\n\r\n"}, std::unexpected("a bad HTTP answer: invalid status line")},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A path for each case keeps the scripts apart and makes /case0 the first request, whose text
    // is checked below.
    std::string path = fmt::format("/case{}", i);
    s.on(path, cases[i].script);
    EXPECT_EQ(https_get_with(s.url(path), s.options()), cases[i].want) << cases[i].name;
  }
  // The request's exact form.
  auto reqs = s.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0], fmt::format("GET /case0 HTTP/1.1\r\nHost: logo.test:{}\r\nUser-Agent: kyv/1.8.0\r\nAccept: "
                                 "image/*\r\nAccept-Encoding: identity\r\nConnection: close\r\n\r\n",
                                 s.port()));
}

TEST(LogoFetch, Redirects) {
  LogoServer s;
  const std::string img = png(30);
  const std::string cl = fmt::format("Content-Length: {}\r\n", img.size());
  s.on("/img", {ok(cl, img)});
  // Relative, protocol-relative and absolute locations, three hops.
  s.on("/r1", {"HTTP/1.1 302 Found\r\nLocation: /r2\r\n\r\n"});
  s.on("/r2", {fmt::format("HTTP/1.1 301 Moved\r\nLocation: //logo.test:{}/r3\r\n\r\n", s.port())});
  s.on("/r3", {fmt::format("HTTP/1.1 307 Temp\r\nLocation: {}\r\n\r\n", s.url("/img"))});
  // /r1 to /r2 to /r3 to /img is three redirects, the most allowed. The second location has no
  // scheme and must keep https; both it and the third name the port, since the server does not
  // listen on 443.
  EXPECT_EQ(https_get_with(s.url("/r1"), s.options()), img);
  // A fourth redirect is refused.
  s.on("/r0", {"HTTP/1.1 308 Perm\r\nLocation: /r1\r\n\r\n"});
  // Entering one hop earlier makes it four, so the same chain is refused before it reaches the
  // image.
  EXPECT_EQ(https_get_with(s.url("/r0"), s.options()), std::unexpected("more than 3 redirects"));
  s.on("/303", {"HTTP/1.1 303 See Other\r\nLocation: /img\r\n\r\n"});
  EXPECT_EQ(https_get_with(s.url("/303"), s.options()), img);
}

// The request goes out right after the handshake's last flight; with
// Nagle on it would wait for that flight's delayed acknowledgement, about
// 40 ms a logo. The connector keeps a duplicate of each socket, so its
// option can be read after the fetch closed it.
TEST(LogoFetch, TheRequestIsNotHeldBackByNagle) {
  LogoServer s;
  const std::string img = png(20);
  s.on("/img", {ok(fmt::format("Content-Length: {}\r\n", img.size()), img)});
  s.on("/hop", {"HTTP/1.1 302 Found\r\nLocation: /img\r\n\r\n"});
  auto o = s.options();
  std::vector<kyv_core::fd::UniqueFd> sockets;
  auto system = net::system_connector();
  o.dialer.connector = [&](const net::SocketAddr& addr, std::chrono::nanoseconds timeout) {
    auto fd = system(addr, timeout);
    // A duplicate refers to the same socket, so it shows the options the fetch set on its own
    // descriptor. A failed connect is passed on without one.
    if (fd) sockets.emplace_back(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    return fd;
  };
  EXPECT_EQ(https_get_with(s.url("/hop"), o), img);
  // One socket for the redirect and one for the image: the connection is not reused, so the option
  // has to be set on both.
  ASSERT_EQ(sockets.size(), 2u);
  for (const auto& fd : sockets) {
    int nodelay = 0;
    socklen_t len = sizeof nodelay;
    ASSERT_EQ(::getsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &nodelay, &len), 0);
    EXPECT_NE(nodelay, 0);
  }
}

TEST(LogoFetch, RefusalsBeforeAnyConnection) {
  LogoServer s;
  auto o = s.options();
  EXPECT_EQ(https_get_with("http://logo.test/x.png", o), std::unexpected("logos are fetched over https only"));
  // Private targets are off, as in the daemon: a private address is
  // refused without the advice meant for admins.
  o.allow_private = false;
  // private.test resolves to 10.1.2.3. The error must still name that address, so the cause can be
  // found.
  auto first = https_get_with("https://private.test/x.png", o);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().find("private targets are off"), std::string::npos) << first.error();
  EXPECT_NE(first.error().find("10.1.2.3"), std::string::npos) << first.error();
  auto doc = https_get("https://192.0.2.1/x.png");
  ASSERT_FALSE(doc.has_value());
  EXPECT_EQ(doc.error().find("private targets are off"), std::string::npos) << doc.error();
  EXPECT_EQ(s.accepted(), 0);
}

TEST(LogoFetch, AnAnswerTricklingPastFifteenSecondsFails) {
  LogoServer s;
  kyv_core::clock::FakeClock clock;
  // The empty piece stops the script after the status line, with the head still unfinished.
  s.on("/slow", {"HTTP/1.1 200 OK\r\n", "", "Content-Length: 1\r\n\r\nx"});
  auto o = s.options(&clock);
  // The fetch blocks until the script goes on, so it runs on a thread of its own while this one
  // moves the clock.
  auto result = std::async(std::launch::async, [&] { return https_get_with(s.url("/slow"), o); });
  s.wait_paused();
  // The clock must move before the step. Afterwards a complete one-byte answer arrives, so the
  // refusal can come only from the 15 seconds having passed.
  clock.advance(16s);
  s.step();
  EXPECT_EQ(result.get(), std::unexpected("no answer within 15s"));
}

TEST(LogoFetch, AServerThatKeepsTheConnectionOpenEndsAtTheReadLimit) {
  LogoServer s;
  // Without a length the body ends when the connection closes, which this server holds off. Even a
  // whole image is therefore an unfinished answer.
  s.on("/open", {"HTTP/1.1 200 OK\r\n\r\n" + png(10), "<hold>"});
  auto o = s.options();
  // Real time, unlike the test above: 300 ms without data ends the read well before the server's
  // hold of 30 seconds.
  o.dialer.io_timeout = 300ms;
  auto r = https_get_with(s.url("/open"), o);
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().empty());
}

}  // namespace
