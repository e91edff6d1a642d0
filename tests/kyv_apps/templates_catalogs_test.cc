// Template catalogs: catalogs.json, loading each format from a directory
// and over https (a scripted TLS server on loopback that also stands in
// for GitHub's contents API and raw-file host), the two caches with a fake
// clock, one load and one fetch per key at a time, the fetch's redirect,
// size and time bounds, unsafe local files, listing and lookup.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "kyv_apps/templates/catalog.h"
#include "kyv_apps/templates/catalog/load_coolify.h"
#include "kyv_core/clock.h"
#include "kyv_core/error.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/test_tls.h"

namespace kyv_apps::templates::catalog {
namespace {

namespace fs = std::filesystem;
namespace net = kyv_core::net;
using kyv_core::error::Error;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& p, std::string_view body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << body;
}

std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "(no error)";
}

std::string native(const std::string& id) {
  return "id: " + id + "\nname: N " + id + "\ndescription: d\napps:\n  - name: web\n    image: nginx\n";
}
std::string coolify_file(const std::string& slogan) {
  return "# slogan: " + slogan + "\n# tags: t\nservices:\n  app:\n    image: nginx\n";
}

// An HTTPS server of files on loopback: paths (with their query) to bodies;
// redirects, stalls and bodies of a given size; a count of requests per
// path and of connections open at once.
class Site {
 public:
  Site()
      : cert_(kyv_test::make_self_signed({"catalog.test", "other.test", "raw.githubusercontent.com", "api.github.com"},
                                         {"127.0.0.1"})),
        server_([this](int fd) { serve(fd); }) {}
  ~Site() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
  }

  void file(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    files_[path] = std::move(body);
  }
  void redirect(const std::string& path, std::string to) {
    std::lock_guard lock(mu_);
    redirects_[path] = std::move(to);
  }
  void sized(const std::string& path, std::size_t n) {
    std::lock_guard lock(mu_);
    sized_[path] = n;
  }
  void stall(const std::string& path) {
    std::lock_guard lock(mu_);
    stalls_.insert(path);
  }
  int requests(const std::string& path) {
    std::lock_guard lock(mu_);
    return counts_[path];
  }
  int total() {
    std::lock_guard lock(mu_);
    int n = 0;
    for (auto& [_, c] : counts_) n += c;
    return n;
  }
  int most_at_once() const { return peak_.load(); }
  std::uint16_t port() const { return server_.port(); }
  std::string base() const { return "https://catalog.test:" + std::to_string(port()); }
  int accepted() const { return server_.accepted(); }

  FetchOptions options() const {
    FetchOptions o;
    auto roots = net::RootStore::from_pem(cert_.cert_pem);
    o.tls = net::tls_with_roots(*roots);
    o.dialer.resolver = [](const std::string&, std::uint16_t) -> std::expected<std::vector<net::IpAddr>, std::string> {
      return std::vector<net::IpAddr>{*net::parse_ip("127.0.0.1")};
    };
    auto system = net::system_connector();
    std::uint16_t port = this->port();
    o.dialer.connector = [system, port](const net::SocketAddr& addr, std::chrono::nanoseconds timeout) {
      net::SocketAddr to = addr;
      if (addr.port == 443) to.port = port;
      return system(to, timeout);
    };
    return o;
  }
  Fetch fetch() const {
    auto o = options();
    return [o](const std::string& url) { return http_fetch(url, o); };
  }

 private:
  void serve(int fd) {
    kyv_test::serve_tls(fd, cert_, [this](ssl_st* ssl) {
      int now = ++open_;
      int seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::string req = kyv_test::tls_read_request(ssl);
      std::string path = req.size() > 4 ? req.substr(4, req.find(' ', 4) - 4) : "";
      std::string head;
      std::string body;
      std::size_t filler = 0;
      {
        std::unique_lock lock(mu_);
        ++counts_[path];
        if (stalls_.contains(path)) {
          cv_.wait_for(lock, std::chrono::seconds(20), [&] { return closing_; });
          --open_;
          return;
        }
        if (auto r = redirects_.find(path); r != redirects_.end()) {
          head = "HTTP/1.1 302 Found\r\nLocation: " + r->second + "\r\nContent-Length: 0\r\n";
        } else if (auto s = sized_.find(path); s != sized_.end()) {
          filler = s->second;
          head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(filler) + "\r\n";
        } else if (auto f = files_.find(path); f != files_.end()) {
          body = f->second;
          head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
        } else {
          body = "not found";
          head = "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n";
        }
      }
      kyv_test::tls_write_all(ssl, head + "Connection: close\r\n\r\n" + body);
      std::string chunk(65536, 'x');
      while (filler > 0) {
        std::size_t n = std::min(filler, chunk.size());
        kyv_test::tls_write_all(ssl, chunk.substr(0, n));
        filler -= n;
      }
      --open_;
    });
  }

  kyv_test::TestCert cert_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closing_ = false;
  std::map<std::string, std::string> files_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, std::size_t> sized_;
  std::set<std::string> stalls_;
  std::map<std::string, int> counts_;
  std::atomic<int> open_{0};
  std::atomic<int> peak_{0};
  kyv_test::LocalServer server_;
};

Fetch no_fetch() {
  return [](const std::string& url) -> std::string { throw Error::invalid("unexpected fetch of " + url); };
}

struct Fixture {
  kyv_test::TempDir root;
  kyv_core::clock::FakeClock clock;
  std::shared_ptr<Catalogs> cats;
  explicit Fixture(Fetch f = no_fetch()) : cats(Catalogs::with_fetch(root.path(), std::move(f), clock)) {}
  fs::path dir(const std::string& name) {
    auto p = root.path() / "src" / name;
    fs::create_directories(p);
    return p;
  }
  void config(const std::string& json) { put(root.path() / "templates/catalogs.json", json); }
};

std::vector<std::string> ids(const Listing& l, const std::string& catalog) {
  std::vector<std::string> out;
  for (const auto& s : l.summaries)
    if (s.catalog == catalog) out.push_back(s.id);
  return out;
}

// ---- configuration ----

TEST(CatalogConfig, Validation) {
  kyv_test::TempDir tmp;
  put(tmp.path() / "file", "x");
  struct Case {
    std::string name, location, error;
  };
  const std::string name_error = "[a-z0-9-], starting with a letter, not builtin";
  const std::vector<Case> cases = {
      {std::string(30, 'a'), "https://x", ""},
      {std::string(31, 'a'), "https://x", "catalog name \"" + std::string(31, 'a') + "\": " + name_error},
      {"trailing-", "https://x", "catalog name \"trailing-\": " + name_error},
      {"Caps", "https://x", "catalog name \"Caps\": " + name_error},
      {"builtin", "https://x", "catalog name \"builtin\": " + name_error},
      {"ok", "https://", ""},
      {"ok", "https:/", "a catalog's location is an https:// URL or an absolute directory"},
      {"ok", "http://example.org/c", "a catalog's location is an https:// URL or an absolute directory"},
      {"ok", "relative/dir", "a catalog's location is an https:// URL or an absolute directory"},
      {"ok", "", "a catalog's location is an https:// URL or an absolute directory"},
      {"ok", (tmp.path() / "missing").string(), (tmp.path() / "missing").string() + " is not a directory"},
      {"ok", (tmp.path() / "file").string(), (tmp.path() / "file").string() + " is not a directory"},
      {"ok", tmp.path().string(), ""},
      {"ok", "https://unreachable.invalid/c", ""},
  };
  for (const auto& c : cases) {
    CatalogConfig cfg{c.name, Format::Native, c.location};
    if (c.error.empty())
      EXPECT_NO_THROW(cfg.validate()) << c.name << " " << c.location;
    else
      EXPECT_EQ(message_of([&] { cfg.validate(); }), c.error);
  }
}

TEST(CatalogConfig, GithubAddressesOfCoolifyCatalogs) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://github.com/o/r", "https://raw.githubusercontent.com/o/r/HEAD"},
      {"https://github.com/o/r/", "https://raw.githubusercontent.com/o/r/HEAD"},
      {"https://github.com/o/r/tree/v4", "https://raw.githubusercontent.com/o/r/v4"},
      {"https://github.com/o/r/tree/v4/", "https://raw.githubusercontent.com/o/r/v4"},
      {"https://github.com/o/r/blob/v4", "https://github.com/o/r/blob/v4"},
      {"https://github.com/o/r/tree/v4/sub", "https://github.com/o/r/tree/v4/sub"},
      {"https://github.com/o", "https://github.com/o"},
      {"https://example.org/o/r/", "https://example.org/o/r/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(load_coolify::normalize_location(in), want) << in;

  Fixture f;
  f.cats->add({"c", Format::Coolify, "https://github.com/o/r/"});
  f.cats->add({"d", Format::Dokploy, "https://github.com/o/r/"});
  f.cats->add({"n", Format::Native, "https://github.com/o/r/tree/x"});
  auto list = f.cats->configs();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].location, "https://raw.githubusercontent.com/o/r/HEAD");
  EXPECT_EQ(list[1].location, "https://github.com/o/r/");
  EXPECT_EQ(list[2].location, "https://github.com/o/r/tree/x");
}

TEST(CatalogConfig, FileFormAndEdits) {
  Fixture f;
  EXPECT_TRUE(f.cats->configs().empty());
  f.cats->add({"one", Format::Dokploy, "https://example.org/bp"});
  EXPECT_EQ(slurp(f.cats->config_path()),
            "[\n  {\n    \"name\": \"one\",\n    \"format\": \"dokploy\",\n    \"location\": \"https://example.org/bp\"\n"
            "  }\n]");
  f.cats->add({"two", Format::Native, "https://example.org/n"});
  f.cats->add({"one", Format::Coolify, "https://example.org/c"});
  auto list = f.cats->configs();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "two");
  EXPECT_EQ(list[1], (CatalogConfig{"one", Format::Coolify, "https://example.org/c"}));
  EXPECT_EQ(message_of([&] { f.cats->remove("builtin"); }), "catalog builtin not found");
  EXPECT_EQ(message_of([&] { f.cats->add({"Bad", Format::Native, "https://x"}); }).substr(0, 18),
            "catalog name \"Bad\"");
  f.cats->remove("one");
  f.cats->remove("two");
  EXPECT_EQ(slurp(f.cats->config_path()), "[]");

  // The positional form and the one-key variant form read; anything else fails.
  EXPECT_EQ(read_configs(R"([["a", "native", "https://x"], {"name": "b", "format": {"coolify": null}, "location": "/"}])"),
            (std::vector<CatalogConfig>{{"a", Format::Native, "https://x"}, {"b", Format::Coolify, "/"}}));
  for (const char* bad : {R"([{"name":"a","format":"native","location":"/","extra":1}])",
                          R"([{"name":"a","format":"native","location":"/","name":"b"}])",
                          R"([{"name":"a","format":"nativ","location":"/"}])", R"([{"name":"a","format":"native"}])",
                          R"({"name":"a"})", "[", R"([["a","native"]])"}) {
    EXPECT_THROW(read_configs(bad), Error) << bad;
    try {
      read_configs(bad);
    } catch (const Error& e) {
      EXPECT_EQ(e.code(), "json") << bad << ": " << e.message();
    }
  }
  f.config(R"([{"name":"a","format":"native","location":"/","extra":1}])");
  EXPECT_THROW(f.cats->add({"b", Format::Native, "https://x"}), Error);
  EXPECT_THROW(f.cats->remove("a"), Error);
  auto listing = f.cats->list();
  EXPECT_EQ(listing.summaries.size(), f.cats->builtin().size());
  ASSERT_EQ(listing.errors.size(), 1u);
  EXPECT_TRUE(listing.errors[0].starts_with("catalogs: unknown field `extra`")) << listing.errors[0];
}

TEST(CatalogConfig, ConcurrentAddsKeepEveryCatalog) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&, i] { f.cats->add({"c" + std::to_string(i), Format::Native, "https://x/" + std::to_string(i)}); });
  for (auto& t : threads) t.join();
  auto list = f.cats->configs();
  EXPECT_EQ(list.size(), 16u);
}

// ---- loading local catalogs ----

TEST(CatalogLoading, NativeDirectory) {
  Fixture f;
  auto d = f.dir("native");
  put(d / "a.yaml", native("a"));
  put(d / "b.yml", native("b"));
  put(d / "c.YAML", native("c"));
  put(d / ".yaml", native("dot"));
  put(d / "notes.txt", native("txt"));
  put(d / "d/template.yaml", native("d"));
  put(d / "e.yaml", "id: e\nname: broken\napps: 3\n");
  f.config(R"([{"name":"n","format":"native","location":")" + d.string() + R"("}])");
  testing::internal::CaptureStderr();
  auto l = f.cats->list();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(ids(l, "n"), (std::vector<std::string>{"a", "b", "d"}));
  EXPECT_TRUE(l.errors.empty());
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.starts_with("kyv serve: catalog n: " + (d / "e.yaml").string() + ": ")) << err;
  EXPECT_EQ(l.summaries.front().catalog, "builtin");
}

TEST(CatalogLoading, UnsafeLocalFilesInEveryFormat) {
  Fixture f;
  kyv_test::TempDir outside;
  put(outside.path() / "secret.yaml", native("secret"));
  put(outside.path() / "docker-compose.yml", "services: {s: {image: x}}");
  auto plant = [&](const fs::path& dir, const std::string& ext) {
    ASSERT_EQ(::mkfifo((dir / ("fifo" + ext)).c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir / ("zero" + ext));
    fs::create_symlink(outside.path() / "secret.yaml", dir / ("out" + ext));
    put(dir / ("big" + ext), std::string(kMaxFile + 1, '#'));
  };
  auto n = f.dir("native");
  put(n / "ok.yaml", native("ok"));
  plant(n, ".yaml");
  auto c = f.dir("coolify");
  fs::create_directories(c / "compose");
  put(c / "compose/ok.yaml", coolify_file("fine"));
  plant(c / "compose", ".yaml");
  auto b = f.dir("dokploy");
  put(b / "ok/docker-compose.yml", "services: {s: {image: x}}");
  fs::create_directories(b / "linked");
  fs::create_symlink(outside.path() / "docker-compose.yml", b / "linked/docker-compose.yml");
  fs::create_directories(b / "fifo");
  ASSERT_EQ(::mkfifo((b / "fifo/docker-compose.yml").c_str(), 0600), 0);
  f.config(R"([{"name":"n","format":"native","location":")" + n.string() + R"("},)" +
           R"({"name":"c","format":"coolify","location":")" + c.string() + R"("},)" +
           R"({"name":"b","format":"dokploy","location":")" + b.string() + R"("}])");
  testing::internal::CaptureStderr();
  auto l = f.cats->list();
  std::string err = testing::internal::GetCapturedStderr();
  // Every catalog leaves the unsafe files out (the native one its oversized
  // file with a warning, as bad YAML), and nothing hangs on the FIFOs or
  // /dev/zero.
  EXPECT_EQ(ids(l, "n"), (std::vector<std::string>{"ok"}));
  for (const auto& e : l.errors) EXPECT_FALSE(e.starts_with("catalog n:")) << e;
  EXPECT_NE(err.find("kyv serve: catalog n: " + (n / "big.yaml").string() + ": over 4 MiB\n"), std::string::npos)
      << err;
  EXPECT_EQ(ids(l, "b"), (std::vector<std::string>{"ok"}));
  std::vector<std::string> cool = ids(l, "c");
  EXPECT_EQ(cool, (std::vector<std::string>{"ok"})) << testing::PrintToString(l.errors);
  EXPECT_NE(err.find("kyv serve: catalog n: " + (n / "out.yaml").string() + ": leaves the catalog directory\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("kyv serve: catalog b: " + (b / "linked/docker-compose.yml").string() +
                     ": leaves the catalog directory\n"),
            std::string::npos)
      << err;

  // read refuses each of them directly.
  auto loc = (c / "compose").string();
  EXPECT_EQ(message_of([&] { f.cats->read(loc, "fifo.yaml"); }), loc + "/fifo.yaml: not a regular file");
  EXPECT_EQ(message_of([&] { f.cats->read(loc, "zero.yaml"); }), loc + "/zero.yaml: not a regular file");
  EXPECT_EQ(message_of([&] { f.cats->read(loc, "out.yaml"); }), loc + "/out.yaml: leaves the catalog directory");
  EXPECT_EQ(message_of([&] { f.cats->read(loc, "../../../../../../etc/passwd"); }),
            loc + "/../../../../../../etc/passwd: leaves the catalog directory");
  EXPECT_EQ(message_of([&] { f.cats->read(loc, "big.yaml"); }), loc + "/big.yaml: over 4 MiB");
  put(c / "compose/exact.yaml", std::string(kMaxFile, '#'));
  EXPECT_EQ(f.cats->read(loc, "exact.yaml")->size(), kMaxFile);
}

// What callers who are no platform admin read of a catalog message: the
// directories of local catalogs and of the catalog settings taken out.
TEST(CatalogLoading, MessagesWithoutHostPaths) {
  Fixture f;
  auto n = f.dir("native");
  auto inner = f.dir("native/inner");
  f.config(R"([{"name":"n","format":"native","location":")" + n.string() + R"(/"},)" +
           R"({"name":"i","format":"native","location":")" + inner.string() + R"("},)" +
           R"({"name":"u","format":"native","location":"https://catalog.test/x"}])");
  const auto settings = f.root.path() / "templates";
  struct Case {
    std::string text;
    std::string shown;
  } cases[] = {
      {"catalog n: " + (n / "big.yaml").string() + ": over 4 MiB", "catalog n: big.yaml: over 4 MiB"},
      {"catalog i: " + (inner / "t/template.yaml").string() + ": over 4 MiB", "catalog i: t/template.yaml: over 4 MiB"},
      {n.string() + ": No such file or directory", "its directory: No such file or directory"},
      {"catalogs: " + (settings / "catalogs.json").string() + ": over 4 MiB", "catalogs: catalogs.json: over 4 MiB"},
      {"GET https://catalog.test/x/: HTTP 404", "GET https://catalog.test/x/: HTTP 404"},
  };
  for (const auto& c : cases) EXPECT_EQ(f.cats->without_host_paths(c.text), c.shown) << c.text;
}

TEST(CatalogLoading, DokployDirectory) {
  Fixture f;
  auto d = f.dir("bp");
  put(d / "blueprints/x/docker-compose.yml", "services: {s: {image: x}}");
  put(d / "blueprints/x/logo.svg", "<svg/>");
  fs::create_directories(d / "blueprints/y");
  put(d / "blueprints/z/docker-compose.yml", "services: {s: {image: x}}");
  put(d / "blueprints/z/meta.json", R"({"id":"zed","name":"Zed","logo":"logo.svg"})");
  f.config(R"([{"name":"b","format":"dokploy","location":")" + d.string() + R"("}])");
  auto l = f.cats->list();
  ASSERT_EQ(ids(l, "b"), (std::vector<std::string>{"x", "zed"}));
  auto loaded = f.cats->load(f.cats->configs()[0]);
  const auto& x = std::get<Entry::Dokploy>(loaded->entries[0].v);
  EXPECT_EQ(x.dir, "blueprints/x");
  EXPECT_EQ(x.meta.name, "x");
  EXPECT_FALSE(x.meta.logo);
  EXPECT_EQ(std::get<Entry::Dokploy>(loaded->entries[1].v).dir, "blueprints/zed");

  // With meta.json, its order and ids; bad ids are dropped.
  put(d / "meta.json",
      R"([{"id":"x","name":"X"},{"id":"../x"},{"id":".x"},{"id":")" + std::string(101, 'a') + R"("},{"id":"a/b"},)"
      R"({"id":")" + std::string(100, 'a') + R"("}])");
  f.cats->add({"other", Format::Native, "https://x"});  // clears the loaded catalogs
  auto again = f.cats->list();
  EXPECT_EQ(ids(again, "b"), (std::vector<std::string>{"x", std::string(100, 'a')}));
  put(d / "meta.json", "{nope");
  f.cats->add({"other", Format::Native, "https://y"});
  auto broken = f.cats->list();
  ASSERT_FALSE(broken.errors.empty());
  EXPECT_TRUE(broken.errors[0].starts_with("catalog b: catalog b: meta.json: ")) << broken.errors[0];
}

TEST(CatalogLoading, CoolifyDirectory) {
  Fixture f;
  auto d = f.dir("cool");
  put(d / "templates/compose/b.yaml", coolify_file("bee"));
  put(d / "templates/compose/a.yml", coolify_file("ay"));
  put(d / "templates/compose/hidden.yaml", "# ignore: true\nservices: {s: {image: x}}\n");
  put(d / "templates/compose/x.YAML", coolify_file("no"));
  put(d / "templates/compose/.yaml", coolify_file("no"));
  put(d / "compose/c.yaml", coolify_file("never read"));
  f.config(R"([{"name":"c","format":"coolify","location":")" + d.string() + R"("}])");
  auto l = f.cats->list();
  EXPECT_EQ(ids(l, "c"), (std::vector<std::string>{"a", "b"}));
  auto loaded = f.cats->load(f.cats->configs()[0]);
  const auto& a = std::get<Entry::Coolify>(loaded->entries[0].v);
  EXPECT_EQ(a.file, "templates/compose/a.yml");
  EXPECT_EQ(a.meta.description, "ay");
  EXPECT_FALSE(a.meta.logo);

  const std::vector<std::pair<std::string, std::optional<std::string>>> names = {
      {"x.yaml", "x"}, {"x.yml", "x"}, {"x.YAML", std::nullopt}, {".yaml", std::nullopt}, {"x.json", std::nullopt},
      {".x.yaml", std::nullopt}, {"a..b.yaml", std::nullopt}, {"yaml", std::nullopt}};
  for (const auto& [n, want] : names) EXPECT_EQ(load_coolify::template_id(n), want) << n;

  auto only = f.dir("allignored");
  put(only / "x.yaml", "# ignore: true\nservices: {}\n");
  put(only / "y.yaml", "# ignore: TRUE\nservices: {}\n");
  f.cats->add({"ign", Format::Coolify, only.string()});
  auto none = f.cats->list();
  EXPECT_NE(std::find(none.errors.begin(), none.errors.end(), "catalog ign: none of the 2 templates could be read"),
            none.errors.end())
      << testing::PrintToString(none.errors);
}

// ---- over https ----

TEST(CatalogFetch, RedirectsSizesStatusesAndStalls) {
  Site site;
  Site other;
  site.file("/a", "body");
  for (int i = 0; i < 4; ++i) site.redirect("/r" + std::to_string(i), "/r" + std::to_string(i + 1));
  site.file("/r4", "far");
  site.redirect("/http", "http://catalog.test:" + std::to_string(site.port()) + "/a");
  site.redirect("/elsewhere", "https://catalog.test:" + std::to_string(other.port()) + "/a");
  other.file("/a", "other");
  site.sized("/exact", kMaxFile);
  site.sized("/over", kMaxFile + 1);
  site.stall("/stall");
  auto o = site.options();
  auto url = [&](const std::string& p) { return site.base() + p; };
  EXPECT_EQ(http_fetch(url("/a"), o), "body");
  EXPECT_EQ(http_fetch(url("/r1"), o), "far");  // three redirects
  EXPECT_EQ(message_of([&] { http_fetch(url("/r0"), o); }), "GET " + url("/r0") + ": more than 3 redirects");
  EXPECT_EQ(message_of([&] { http_fetch(url("/http"), o); }),
            "GET " + url("/http") + ": a redirect to \"http://catalog.test:" + std::to_string(site.port()) +
                "/a\" leaves https");
  std::string refused = message_of([&] { http_fetch(url("/elsewhere"), o); });
  EXPECT_TRUE(refused.starts_with("GET " + url("/elsewhere") + ": ")) << refused;
  EXPECT_EQ(other.requests("/a"), 0) << refused;
  EXPECT_EQ(http_fetch(url("/exact"), o).size(), kMaxFile);
  EXPECT_EQ(message_of([&] { http_fetch(url("/over"), o); }), "GET " + url("/over") + ": the body is over 4 MiB");
  EXPECT_EQ(message_of([&] { http_fetch(url("/missing"), o); }), "GET " + url("/missing") + ": HTTP 404");
  EXPECT_EQ(message_of([&] { http_fetch("http://catalog.test/a", o); }),
            "http://catalog.test/a: catalogs are fetched over https only");
  auto shortened = o;
  shortened.timeout = std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  std::string stalled = message_of([&] { http_fetch(url("/stall"), shortened); });
  EXPECT_TRUE(stalled.starts_with("GET " + url("/stall") + ": ")) << stalled;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

TEST(CatalogFetch, EachFormatOverHttps) {
  Site site;
  site.file("/native.yaml", "templates:\n  - " + std::string("{id: r1, name: R, apps: [{name: web, image: nginx}]}") +
                                "\n  - {id: bad}\n");
  site.file("/bp/meta.json", R"([{"id":"shop","name":"Shop","logo":"shop.svg"},{"id":"nologo","logo":"../x.svg"}])");
  site.file("/bp/blueprints/shop/docker-compose.yml", "services:\n  web: {image: nginx}\n");
  site.file("/cool/templates/service-templates.json", R"({"b": {}, "a": {}, "../x": {}})");
  site.file("/cool/templates/compose/a.yaml", "# logo: svgs/a.svg\n" + coolify_file("ay"));
  site.file("/cool/templates/compose/b.yaml", coolify_file("bee"));
  Fixture f(site.fetch());
  f.cats->add({"n", Format::Native, site.base() + "/native.yaml"});
  f.cats->add({"b", Format::Dokploy, site.base() + "/bp/"});
  f.cats->add({"c", Format::Coolify, site.base() + "/cool"});
  auto l = f.cats->list();
  EXPECT_TRUE(l.errors.empty()) << testing::PrintToString(l.errors);
  EXPECT_EQ(ids(l, "n"), (std::vector<std::string>{"r1"}));
  EXPECT_EQ(ids(l, "b"), (std::vector<std::string>{"shop", "nologo"}));
  EXPECT_EQ(ids(l, "c"), (std::vector<std::string>{"a", "b"}));
  for (const auto& s : l.summaries) {
    if (s.ref == "b/shop") {
      EXPECT_EQ(s.logo, site.base() + "/bp/blueprints/shop/shop.svg");
    }
    if (s.ref == "b/nologo") {
      EXPECT_FALSE(s.logo);
    }
    if (s.ref == "c/a") {
      EXPECT_EQ(s.logo, site.base() + "/cool/public/svgs/a.svg");
    }
  }

  auto shop = f.cats->get("b/shop");
  ASSERT_TRUE(shop.tmpl) << shared::to_json(*shop.report).dump();
  EXPECT_EQ(site.requests("/bp/blueprints/shop/template.toml"), 1);  // missing: translated without
  auto a = f.cats->get("c/a");
  ASSERT_TRUE(a.report);
  EXPECT_TRUE(a.tmpl) << shared::to_json(*a.report).dump();
  EXPECT_EQ(site.requests("/cool/templates/compose/a.yaml"), 1);
}

TEST(CatalogFetch, GithubListingStandIn) {
  Site site;
  // The contents API's answer for a sub-path after the ref, with a
  // directory and a file that is no template.
  site.file("/repos/o/r/contents/a/b/templates/compose?ref=main",
            R"([{"type":"file","name":"x.yaml"},{"type":"dir","name":"y.yaml"},{"type":"file","name":"n.txt"},)"
            R"({"type":"file","name":"w.yml"}])");
  site.file("/o/r/main/a/b/templates/compose/x.yaml", coolify_file("ex"));
  site.file("/o/r/main/a/b/templates/compose/w.yml", coolify_file("double-u"));
  // A listing of directories only falls back to service-templates.json.
  site.file("/repos/o/d/contents/templates/compose?ref=v1", R"([{"type":"dir","name":"z.yaml"}])");
  site.file("/o/d/v1/templates/service-templates.json", R"({"q": {}})");
  site.file("/o/d/v1/templates/compose/q.yaml", coolify_file("queue"));
  Fixture f(site.fetch());
  f.cats->add({"g", Format::Coolify, "https://raw.githubusercontent.com/o/r/main/a/b/"});
  f.cats->add({"d", Format::Coolify, "https://github.com/o/d/tree/v1"});
  auto l = f.cats->list();
  EXPECT_TRUE(l.errors.empty()) << testing::PrintToString(l.errors);
  EXPECT_EQ(ids(l, "g"), (std::vector<std::string>{"w", "x"}));
  EXPECT_EQ(ids(l, "d"), (std::vector<std::string>{"q"}));
  EXPECT_EQ(load_coolify::github_listing("https://raw.githubusercontent.com/o/r"), std::nullopt);
  EXPECT_EQ(load_coolify::github_listing("https://raw.githubusercontent.com/o/r/main"),
            "https://api.github.com/repos/o/r/contents/templates/compose?ref=main");
}

TEST(CatalogFetch, CoolifyWorkerChunks) {
  for (auto [files, workers] : std::vector<std::pair<int, std::size_t>>{{25, 9}, {5, 5}, {144, 12}, {0, 0}}) {
    std::map<std::string, std::string> served;
    Json keys = Json::object();
    for (int i = 0; i < files; ++i) keys["t" + std::to_string(i)] = Json::object();
    Fixture f([&](const std::string& url) -> std::string {
      if (url.ends_with("service-templates.json")) return keys.dump();
      return coolify_file("s");
    });
    std::size_t seen = 0;
    f.cats->on_workers = [&](std::size_t n) { seen = n; };
    f.cats->add({"c", Format::Coolify, "https://cool.example/x"});
    auto l = f.cats->list();
    EXPECT_EQ(seen, workers) << files;
    EXPECT_EQ(ids(l, "c").size(), static_cast<std::size_t>(files));
  }
  EXPECT_EQ(load_coolify::chunk_size(25, 12), 3u);
  EXPECT_EQ(load_coolify::chunk_size(2001, 12), 167u);
}

TEST(CatalogFetch, CoolifyReadsAtMostTwoThousandFiles) {
  Json keys = Json::object();
  for (int i = 0; i < 2001; ++i) keys[fmt::format("t{:04}", i)] = Json::object();
  std::atomic<int> files{0};
  Fixture f([&](const std::string& url) -> std::string {
    if (url.ends_with("service-templates.json")) return keys.dump();
    ++files;
    return coolify_file("s");
  });
  f.cats->add({"c", Format::Coolify, "https://cool.example/x"});
  auto l = f.cats->list();
  EXPECT_EQ(files.load(), 2000);
  EXPECT_EQ(ids(l, "c").size(), 2000u);
  EXPECT_EQ(ids(l, "c").back(), "t1999");
  EXPECT_EQ(l.errors, (std::vector<std::string>{"catalog c: 2001 templates listed, the first 2000 are read"}));
}

TEST(CatalogFetch, WorkersThatThrowOrCannotStart) {
  std::atomic<int> calls{0};
  Json keys = Json::object();
  for (int i = 0; i < 30; ++i) keys["t" + std::to_string(i)] = Json::object();
  Fixture f([&](const std::string& url) -> std::string {
    ++calls;
    if (url.ends_with("service-templates.json")) return keys.dump();
    if (url.find("/t1") != std::string::npos) throw std::runtime_error("not an Error");
    if (url.find("/t2") != std::string::npos) throw Error::invalid("flaky");
    return coolify_file("s");
  });
  f.cats->max_threads = 2;  // the other chunks run on the calling thread
  f.cats->add({"c", Format::Coolify, "https://cool.example/x"});
  auto l = f.cats->list();
  // t1, t10-t19, t2, t20-t29 fail.
  EXPECT_EQ(ids(l, "c").size(), 8u);
  EXPECT_EQ(l.errors, (std::vector<std::string>{"catalog c: 22 of 30 templates could not be read"}));
  int before = calls.load();
  f.clock.advance(std::chrono::seconds(59));
  (void)f.cats->list();
  EXPECT_EQ(calls.load(), before);  // kept for 60 s
  f.clock.advance(std::chrono::seconds(2));
  (void)f.cats->list();
  EXPECT_GT(calls.load(), before);  // failed files are tried again
}

TEST(CatalogCaches, FreshnessAndClearing) {
  Site site;
  site.file("/cool/templates/service-templates.json", R"({"a": {}, "b": {}})");
  site.file("/cool/templates/compose/a.yaml", coolify_file("ay"));
  site.file("/cool/templates/compose/b.yaml", coolify_file("bee"));
  Fixture f(site.fetch());
  f.cats->add({"c", Format::Coolify, site.base() + "/cool"});
  (void)f.cats->list();
  f.clock.advance(std::chrono::seconds(300));
  (void)f.cats->list();
  EXPECT_EQ(site.requests("/cool/templates/compose/a.yaml"), 1);
  EXPECT_EQ(site.requests("/cool/templates/service-templates.json"), 1);
  // Adding another catalog reloads this one from the fetched bodies.
  auto loaded_before = f.cats->load(f.cats->configs()[0]);
  f.cats->add({"other", Format::Native, "https://other.example/x"});
  auto loaded_after = f.cats->load(f.cats->configs()[0]);
  EXPECT_NE(loaded_before.get(), loaded_after.get());
  EXPECT_EQ(site.requests("/cool/templates/compose/a.yaml"), 1);
  // 600 s after that reload both the catalog and its bodies are stale.
  f.clock.advance(std::chrono::seconds(601));
  (void)f.cats->list();
  EXPECT_EQ(site.requests("/cool/templates/compose/a.yaml"), 2);
  EXPECT_EQ(site.requests("/cool/templates/service-templates.json"), 2);

  // A failure is not cached: the next call tries again.
  std::atomic<int> tries{0};
  Fixture g([&](const std::string&) -> std::string {
    ++tries;
    throw Error::invalid("down");
  });
  g.cats->add({"n", Format::Native, "https://down.example/c"});
  auto l1 = g.cats->list();
  auto l2 = g.cats->list();
  EXPECT_EQ(tries.load(), 2);
  EXPECT_EQ(l2.errors, (std::vector<std::string>{"catalog n: down"}));
}

// A directory catalog is read again as soon as a file it read changes
// size or modification time, or one appears or goes where it looked, well
// inside the 600 s; while nothing it looked at changes, it is not read
// again until they pass.
TEST(CatalogCaches, ADirectoryCatalogIsReadAgainWhenItsFilesChange) {
  using Edit = std::function<void(const fs::path&)>;
  struct Step {
    const char* what;
    Edit edit;
    std::vector<std::string> want;  // id=name|description of each template
  };
  struct Case {
    Format format;
    Edit setup;
    std::vector<Step> steps;
  };
  const auto named = [](const std::string& id, const std::string& name) {
    return "id: " + id + "\nname: " + name + "\ndescription: d\napps:\n  - name: web\n    image: nginx\n";
  };
  const auto blueprint = [](const fs::path& d, const std::string& id) {
    put(d / "blueprints" / id / "docker-compose.yml", "services: {s: {image: x}}");
  };
  const Case cases[] = {
      {Format::Native,
       [&](const fs::path& d) { put(d / "a.yaml", named("a", "A")); },
       {{"a file rewritten", [&](const fs::path& d) { put(d / "a.yaml", named("a", "A again")); }, {"a=A again|d"}},
        {"a file added", [&](const fs::path& d) { put(d / "b.yml", named("b", "B")); }, {"a=A again|d", "b=B|d"}},
        {"a template in a new directory", [&](const fs::path& d) { put(d / "c/template.yaml", named("c", "C")); },
         {"a=A again|d", "b=B|d", "c=C|d"}},
        {"a file removed", [&](const fs::path& d) { fs::remove(d / "a.yaml"); }, {"b=B|d", "c=C|d"}}}},
      {Format::Dokploy,
       [&](const fs::path& d) { blueprint(d, "x"); },
       {{"a blueprint's meta.json written",
         [&](const fs::path& d) { put(d / "blueprints/x/meta.json", R"({"id":"x","name":"Ex"})"); }, {"x=Ex|"}},
        {"a blueprint added", [&](const fs::path& d) { blueprint(d, "y"); }, {"x=Ex|", "y=y|"}},
        {"the catalog's own meta.json written",
         [&](const fs::path& d) { put(d / "meta.json", R"([{"id":"y","name":"Why"}])"); }, {"y=Why|"}}}},
      {Format::Coolify,
       [&](const fs::path& d) { put(d / "templates/compose/a.yaml", coolify_file("first")); },
       {{"a compose file rewritten", [&](const fs::path& d) { put(d / "templates/compose/a.yaml", coolify_file("second")); },
         {"a=A|second"}},
        {"a compose file added", [&](const fs::path& d) { put(d / "templates/compose/b.yaml", coolify_file("bee")); },
         {"a=A|second", "b=B|bee"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format_word(c.format));
    Fixture f;
    const auto d = f.dir("cat");
    c.setup(d);
    f.cats->add({"c", c.format, d.string()});
    const auto shown = [&] {
      std::vector<std::string> out;
      for (const auto& s : f.cats->list().summaries)
        if (s.catalog == "c") out.push_back(s.id + "=" + s.name + "|" + s.description);
      return out;
    };
    (void)shown();
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.what);
      f.clock.advance(std::chrono::seconds(1));
      step.edit(d);
      EXPECT_EQ(shown(), step.want);
    }
  }

  // Rewritten in place with the same size and its time put back, a file
  // looks as it was: the listing stays as loaded until its 600 s are over.
  Fixture f;
  const auto d = f.dir("same");
  put(d / "a.yaml", named("a", "Old"));
  f.cats->add({"s", Format::Native, d.string()});
  const auto names = [&] {
    std::vector<std::string> out;
    for (const auto& s : f.cats->list().summaries)
      if (s.catalog == "s") out.push_back(s.name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"Old"}));
  struct stat before {};
  ASSERT_EQ(::stat((d / "a.yaml").c_str(), &before), 0);
  put(d / "a.yaml", named("a", "New"));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, (d / "a.yaml").c_str(), times, 0), 0);
  EXPECT_EQ(names(), (std::vector<std::string>{"Old"}));
  f.clock.advance(std::chrono::seconds(601));
  EXPECT_EQ(names(), (std::vector<std::string>{"New"}));
}

TEST(CatalogCaches, OneLoadAndOneFetchAtATime) {
  Site site;
  Json keys = Json::object();
  for (int i = 0; i < 300; ++i) {
    keys["t" + std::to_string(i)] = Json::object();
    site.file("/cool/templates/compose/t" + std::to_string(i) + ".yaml", coolify_file("s"));
  }
  site.file("/cool/templates/service-templates.json", keys.dump());
  site.file("/bp/meta.json", R"([{"id":"shop"}])");
  site.file("/bp/blueprints/shop/docker-compose.yml", "services:\n  web: {image: nginx}\n");
  site.file("/bp/blueprints/shop/template.toml", "[variables]\npw = '${password:16}'\n");
  Fixture f(site.fetch());
  f.cats->add({"c", Format::Coolify, site.base() + "/cool"});
  f.cats->add({"b", Format::Dokploy, site.base() + "/bp"});
  std::vector<std::thread> threads;
  std::atomic<int> complete{0};
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      auto l = f.cats->list();
      if (ids(l, "c").size() == 300 && l.errors.empty()) ++complete;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(complete.load(), 20);
  EXPECT_EQ(site.requests("/cool/templates/service-templates.json"), 1);
  EXPECT_EQ(site.total(), 1 + 300 + 1);  // and meta.json once
  EXPECT_LE(site.most_at_once(), 12);
  threads.clear();
  std::atomic<int> got{0};
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      if (f.cats->get("b/shop").tmpl) ++got;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got.load(), 20);
  EXPECT_EQ(site.requests("/bp/blueprints/shop/docker-compose.yml"), 1);
  EXPECT_EQ(site.requests("/bp/blueprints/shop/template.toml"), 1);
}

// ---- listing and lookup ----

TEST(CatalogLookup, References) {
  Fixture f;
  auto n1 = f.dir("one");
  auto n2 = f.dir("two");
  put(n1 / "dup.yaml", native("dup"));
  put(n2 / "dup.yaml", "id: dup\nname: Second\napps:\n  - name: web\n    image: nginx\n");
  put(n2 / "phantom.yaml", native("phantom"));
  auto bp = f.dir("bp");
  put(bp / "notoml/docker-compose.yml", "services:\n  web: {image: nginx}\n");
  auto cool = f.dir("cool");
  put(cool / "docs.yaml", "# documentation: https://docs.example/x\n" + coolify_file("with docs"));
  put(cool / "plain.yaml", coolify_file("plain"));
  auto builtin_id = f.cats->builtin().front().id;
  put(n1 / "shadow.yaml", native(builtin_id));

  // A bare built-in id is found while catalogs.json is broken.
  f.config("not json");
  auto b = f.cats->get(builtin_id);
  EXPECT_EQ(b.summary.ref, "builtin/" + builtin_id);
  EXPECT_TRUE(b.tmpl);
  EXPECT_FALSE(b.report);
  EXPECT_THROW(f.cats->get("dup"), Error);

  f.config(R"([{"name":"one","format":"native","location":")" + n1.string() + R"("},)" +
           R"({"name":"broken","format":"native","location":")" + (f.root.path() / "nowhere").string() + R"("},)" +
           R"({"name":"two","format":"native","location":")" + n2.string() + R"("},)" +
           R"({"name":"bp","format":"dokploy","location":")" + bp.string() + R"("},)" +
           R"({"name":"cool","format":"coolify","location":")" + cool.string() + R"("}])");
  EXPECT_EQ(message_of([&] { f.cats->get("builtin/nope"); }), "template builtin/nope not found");
  EXPECT_EQ(message_of([&] { f.cats->get("unknown/dup"); }), "template unknown/dup not found");
  EXPECT_EQ(f.cats->get("dup").summary.ref, "one/dup");
  EXPECT_EQ(f.cats->get("two/dup").tmpl->name, "Second");
  EXPECT_EQ(f.cats->get(builtin_id).summary.catalog, "builtin");
  std::string broken = message_of([&] { f.cats->get("phantom"); });
  EXPECT_TRUE(broken.find("nowhere") != std::string::npos) << broken;
  EXPECT_EQ(f.cats->get("two/phantom").summary.ref, "two/phantom");
  auto l = f.cats->list();
  ASSERT_EQ(l.errors.size(), 1u);
  EXPECT_TRUE(l.errors[0].starts_with("catalog broken: ")) << l.errors[0];
  EXPECT_EQ(ids(l, "two"), (std::vector<std::string>{"dup", "phantom"}));

  auto d = f.cats->get("bp/notoml");
  ASSERT_TRUE(d.report);
  EXPECT_TRUE(d.tmpl) << shared::to_json(*d.report).dump();
  EXPECT_EQ(d.summary.format, Format::Dokploy);

  auto docs = f.cats->get("cool/docs");
  EXPECT_EQ(to_json(docs.summary).dump(),
            R"({"ref":"cool/docs","catalog":"cool","id":"docs","name":"Docs","description":"with docs","tags":["t"],)"
            R"("links":{"docs":"https://docs.example/x"},"format":"coolify"})");
  EXPECT_EQ(to_json(f.cats->get("cool/plain").summary).dump(),
            R"({"ref":"cool/plain","catalog":"cool","id":"plain","name":"Plain","description":"plain","tags":["t"],)"
            R"("links":{},"format":"coolify"})");
  EXPECT_EQ(message_of([&] { f.cats->get("cool/none"); }), "template cool/none not found");
}

TEST(CatalogLookup, SummaryMatches) {
  Summary s;
  s.id = "postgres";
  s.name = "Postgres";
  s.description = "The database";
  s.tags = {"database", "sql"};
  EXPECT_TRUE(s.matches("POST gres", std::nullopt));
  EXPECT_TRUE(s.matches("  \t ", std::nullopt));
  EXPECT_TRUE(s.matches("", "Database"));
  EXPECT_FALSE(s.matches("", "data"));
  EXPECT_FALSE(s.matches("mysql", std::nullopt));
  EXPECT_TRUE(s.matches("SQL the", std::nullopt));
  Summary bare;
  bare.id = "x";
  EXPECT_FALSE(bare.matches("", "x"));
}

}  // namespace
}  // namespace kyv_apps::templates::catalog

namespace kyv_apps::templates::catalog {
namespace {

// Debian's caddy serving a directory over TLS on loopback, with its access
// log; its own state lives in the test's directory.
class Caddy {
 public:
  Caddy(const fs::path& root, const kyv_test::TestCert& cert) : port_(kyv_test::free_port()) {
    put(dir_.path() / "cert.pem", cert.cert_pem);
    put(dir_.path() / "key.pem", cert.key_pem);
    put(dir_.path() / "Caddyfile",
        fmt::format("{{\n\tadmin off\n\tauto_https off\n\thttp_port {}\n}}\n"
                    "https://127.0.0.1:{} {{\n\ttls {} {}\n\troot * {}\n\tfile_server\n"
                    "\tlog {{\n\t\toutput file {}\n\t}}\n}}\n",
                    kyv_test::free_port(), port_, (dir_.path() / "cert.pem").string(),
                    (dir_.path() / "key.pem").string(), root.string(), log().string()));
    std::string home = "HOME=" + dir_.path().string();
    std::string data = "XDG_DATA_HOME=" + (dir_.path() / "data").string();
    std::string config = "XDG_CONFIG_HOME=" + (dir_.path() / "config").string();
    std::vector<std::string> argv = {"/usr/bin/caddy", "run", "--config", (dir_.path() / "Caddyfile").string(),
                                     "--adapter", "caddyfile"};
    std::vector<char*> args, env;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto* e : {&home, &data, &config}) env.push_back(e->data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    std::string err = (dir_.path() / "caddy.err").string();
    ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), env.data()) != 0) pid_ = -1;
    ::posix_spawn_file_actions_destroy(&actions);
  }
  ~Caddy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  // Waits until it accepts connections.
  bool ready() const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) == pid_) return false;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port_);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      ::close(fd);
      if (up) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  std::string base() const { return fmt::format("https://127.0.0.1:{}", port_); }
  fs::path log() const { return dir_.path() / "access.log"; }
  std::string err() const { return slurp(dir_.path() / "caddy.err"); }
  // Requests of the path in the access log.
  int requests(const std::string& path) const {
    std::string text = slurp(log());
    std::string needle = "\"uri\":\"" + path + "\"";
    int n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  }
  int lines() const {
    std::string text = slurp(log());
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
  }

 private:
  kyv_test::TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST(CatalogCaddy, EachFormatServedOnceWithin600Seconds) {
  if (!fs::exists("/usr/bin/caddy")) GTEST_SKIP() << "caddy is not installed (scripts/install-deps)";
  kyv_test::TempDir tree;
  const auto& r = tree.path();
  put(r / "native.yaml", "templates:\n  - {id: n1, name: N, apps: [{name: web, image: nginx}]}\n");
  put(r / "bp/meta.json", R"([{"id":"shop","name":"Shop","logo":"shop.svg"}])");
  put(r / "bp/blueprints/shop/docker-compose.yml", "services:\n  web: {image: nginx}\n");
  put(r / "bp/blueprints/shop/template.toml", "[variables]\npw = '${password:16}'\n");
  put(r / "bp/blueprints/shop/shop.svg", "<svg/>");
  put(r / "cool/templates/service-templates.json", R"({"ghost-writer": {}, "app": {}})");
  put(r / "cool/templates/compose/app.yaml", "# logo: svgs/app.svg\n" + coolify_file("the app"));
  put(r / "cool/templates/compose/ghost-writer.yaml", coolify_file("writes"));
  auto cert = kyv_test::make_self_signed({}, {"127.0.0.1"});
  Caddy caddy(r, cert);
  ASSERT_TRUE(caddy.ready()) << caddy.err();
  FetchOptions o;
  o.tls = net::tls_with_roots(*net::RootStore::from_pem(cert.cert_pem));
  kyv_core::clock::FakeClock clock;
  kyv_test::TempDir state;
  auto cats = Catalogs::with_fetch(state.path(), [o](const std::string& url) { return http_fetch(url, o); }, clock);
  cats->add({"n", Format::Native, caddy.base() + "/native.yaml"});
  cats->add({"b", Format::Dokploy, caddy.base() + "/bp"});
  cats->add({"c", Format::Coolify, caddy.base() + "/cool/"});
  auto first = cats->list();
  EXPECT_TRUE(first.errors.empty()) << testing::PrintToString(first.errors);
  EXPECT_EQ(ids(first, "n"), (std::vector<std::string>{"n1"}));
  EXPECT_EQ(ids(first, "b"), (std::vector<std::string>{"shop"}));
  EXPECT_EQ(ids(first, "c"), (std::vector<std::string>{"app", "ghost-writer"}));
  clock.advance(std::chrono::seconds(300));
  auto second = cats->list();
  EXPECT_EQ(second.summaries.size(), first.summaries.size());
  auto shop = cats->get("b/shop");
  ASSERT_TRUE(shop.report);
  EXPECT_TRUE(shop.tmpl) << shared::to_json(*shop.report).dump();
  auto app = cats->get("c/app");
  EXPECT_TRUE(app.tmpl);
  EXPECT_EQ(app.summary.logo, caddy.base() + "/cool/public/svgs/app.svg");
  // Every file once: the listings' five, then the blueprint's two.
  for (int i = 0; i < 500 && caddy.lines() < 7; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  for (const char* path : {"/native.yaml", "/bp/meta.json", "/cool/templates/service-templates.json",
                           "/cool/templates/compose/app.yaml", "/cool/templates/compose/ghost-writer.yaml",
                           "/bp/blueprints/shop/docker-compose.yml", "/bp/blueprints/shop/template.toml"})
    EXPECT_EQ(caddy.requests(path), 1) << path;
  EXPECT_EQ(caddy.lines(), 7) << slurp(caddy.log());
}

}  // namespace
}  // namespace kyv_apps::templates::catalog
