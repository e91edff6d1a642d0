/*
 * Checks the monitor record from JSON text to disk: the strict reader, validate, the status and
 * target helpers, and the files of an org. Reading and validating are separate steps: the reader
 * settles types, unknown keys and defaults, and accepts a record that validate would still refuse,
 * such as an http monitor without a url. Refusals arrive as Error, and the tests compare their
 * messages word for word in most places, so a changed text or a changed order of rules shows up
 * here.
 */
#include "kyv_apps/monitor.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/error.h"
#include "kyv_core/record.h"

namespace {

namespace fs = std::filesystem;
namespace monitor = kyv_apps::monitor;
namespace record = kyv_core::record;
using kyv_core::error::Error;
using monitor::Kind;
using monitor::Monitor;

Monitor read(const nlohmann::json& j) { return record::from_json_value<Monitor>(j); }

// The message of the first rule that fails; "" when it passes.
std::string why(const Monitor& m) {
  // Only Error is caught; an exception of another type leaves the helper and fails the calling
  // test.
  try {
    m.validate();
    return "";
  } catch (const Error& e) {
    EXPECT_TRUE((e.kind() == kyv_core::error::Kind::Invalid)) << e.message();
    return e.message();
  }
}

TEST(MonitorRecord, ReaderDefaultsAndOmissions) {
  auto m = read({{"name", "web"}, {"type", "app"}, {"app", "shop"}});
  EXPECT_EQ(m.method, "GET");
  EXPECT_EQ(m.expected_status, "200-399");
  EXPECT_EQ(m.interval, 60u);
  EXPECT_EQ(m.timeout, 10u);
  EXPECT_EQ(m.failure_threshold, 2u);
  EXPECT_EQ(m.recovery_threshold, 2u);
  EXPECT_EQ(m.cert_expiry_days, 14u);
  EXPECT_FALSE(m.follow_redirects || m.paused || m.auto_);
  EXPECT_EQ(m.created_at + m.updated_at, 0u);
  // Unset optional fields such as url and port are left out, while fields with a default are
  // written even when the input lacked them. The key order is fixed and part of the comparison.
  EXPECT_EQ(record::to_json(m),
            R"({"name":"web","type":"app","app":"shop","method":"GET","expected_status":"200-399",)"
            R"("follow_redirects":false,"interval":60,"timeout":10,"failure_threshold":2,"recovery_threshold":2,)"
            R"("cert_expiry_days":14,"paused":false,"auto":false,"created_at":0,"updated_at":0})");
  auto fresh = Monitor::make("web", Kind::App);
  // With app cleared, the record read from JSON must equal a made one, which ties the reader's
  // defaults to those of make.
  m.app.reset();
  EXPECT_EQ(fresh, m);
  // An explicit null counts as unset for an optional field. For a field with a plain type, such as
  // method, it is refused, as the next test shows.
  EXPECT_FALSE(read({{"name", "w"}, {"type", "http"}, {"url", nullptr}}).url.has_value());
}

TEST(MonitorRecord, ReaderRefusals) {
  // These fail in the reader, before validate is involved: the type is case-sensitive, an unknown
  // key is an error, 70000 does not fit a 16-bit port, and a negative interval does not fit an
  // unsigned field.
  const std::vector<nlohmann::json> bad = {
      {{"name", "w"}, {"type", "HTTP"}},
      {{"name", "w"}, {"type", "ping"}},
      {{"name", "w"}, {"type", "tcp"}, {"retries", 3}},
      {{"name", "w"}, {"type", "tcp"}, {"port", 70000}},
      {{"name", "w"}, {"type", "tcp"}, {"interval", -1}},
      {{"name", "w"}, {"type", "tcp"}, {"method", nullptr}},
      {{"type", "tcp"}},
      {{"name", "w"}, {"type", "http"}, {"headers", {{{"value", "x"}}}}},
  };
  for (const auto& j : bad) EXPECT_THROW(read(j), Error) << j.dump();
  // A duplicate key needs the text form, because a parsed JSON object holds one value per key and
  // the repetition would be lost before the reader saw it.
  EXPECT_THROW(record::from_json<Monitor>(R"({"name":"a","name":"b","type":"tcp"})"), Error);
}

TEST(MonitorRecord, ValidationTable) {
  using Edit = std::function<void(Monitor&)>;
  // Each of these helpers first sets the fields its type needs and then applies the edit, so an
  // edit can also undo them. Starting from a valid record means that a refusal comes from the edit
  // alone. The edit is captured by value because the returned function outlives the helper's
  // parameter.
  auto http = [](Edit e) {
    return [e](Monitor& m) {
      m.type = Kind::Http;
      m.url = "https://example.com/a?b";
      e(m);
    };
  };
  auto tcp = [](Edit e) {
    return [e](Monitor& m) {
      m.type = Kind::Tcp;
      m.host = "db.example.com";
      m.port = 5432;
      e(m);
    };
  };
  auto app = [](Edit e) {
    return [e](Monitor& m) {
      m.type = Kind::App;
      m.app = "shop";
      e(m);
    };
  };
  auto svc = [](Edit e) {
    return [e](Monitor& m) {
      m.type = Kind::Service;
      m.stack = "shop";
      m.service = "web";
      e(m);
    };
  };
  auto none = [](Monitor&) {};
  struct Case {
    Edit edit;
    std::string message;
  };
  const std::string status_msg = "codes and ranges like 200-399 or 200,204";
  // An empty message means the record is valid. Rows without a helper start from a bare http
  // monitor without a url, so the first of them, a bad name, also shows that the name is judged
  // before the missing url. Values quoted in a message appear as they were given. The path rows
  // refuse a non-breaking space as well as a missing slash, and an empty path is not the same as
  // an unset one.
  const std::vector<Case> cases = {
      {http(none), ""},
      {tcp(none), ""},
      {app(none), ""},
      {svc(none), ""},
      {[](Monitor& m) { m.name = "Web"; },
       R"(monitor name "Web": [a-z0-9-], starting with a letter, at most 63 characters)"},
      {http([](Monitor& m) { m.name = "a--"; }), ""},
      {http([](Monitor& m) { m.name = std::string(64, 'a'); }),
       "monitor name \"" + std::string(64, 'a') + "\": [a-z0-9-], starting with a letter, at most 63 characters"},
      {[](Monitor& m) { m.type = Kind::Http; }, "an http monitor needs url"},
      {http([](Monitor& m) { m.url = "ftp://x"; }), "url: "},
      {http([](Monitor& m) { m.port = 0; }), "port does not apply to a http monitor"},
      {http([](Monitor& m) {
         // Two extra fields are set, but the message names only host: validate reports one rule,
         // not a list.
         m.host = "x";
         m.path = "/";
       }),
       "host does not apply to a http monitor"},
      {http([](Monitor& m) { m.domain = "x"; }), "domain does not apply to a http monitor"},
      {http([](Monitor& m) { m.service = "x"; }), "stack or service does not apply to a http monitor"},
      {[](Monitor& m) {
         // Without a host the complaint is about the empty host name, and not the "needs host and
         // port" text that a zero or unset port gives.
         m.type = Kind::Tcp;
         m.port = 5;
       },
       R"(host "" is not a host name or address)"},
      {tcp([](Monitor& m) { m.host = "a b"; }), R"(host "a b" is not a host name or address)"},
      {tcp([](Monitor& m) { m.host = "[::1]"; }), ""},
      {tcp([](Monitor& m) { m.port = 0; }), "a tcp monitor needs host and port"},
      {tcp([](Monitor& m) { m.port.reset(); }), "a tcp monitor needs host and port"},
      {tcp([](Monitor& m) { m.follow_redirects = true; }),
       "keyword, headers or follow_redirects does not apply to a tcp monitor"},
      {tcp([](Monitor& m) { m.url = "http://x"; }), "url does not apply to a tcp monitor"},
      {tcp([](Monitor& m) {
         // A tcp monitor carries method and expected_status as well, with their defaults, but
         // validate does not look at them for this type, so even these values pass.
         m.method = "POST";
         m.expected_status = "nope";
       }),
       ""},
      {app([](Monitor& m) { m.app = "Bad App"; }), R"(app "Bad App": an app's name)"},
      {app([](Monitor& m) { m.service = "web"; }), "stack or service does not apply to a app monitor"},
      {app([](Monitor& m) { m.path = "no-slash"; }), "path: starts with /, no spaces"},
      {app([](Monitor& m) { m.path = "/a\u00a0b"; }), "path: starts with /, no spaces"},
      {app([](Monitor& m) { m.path = ""; }), "path: starts with /, no spaces"},
      {app([](Monitor& m) {
         // All of these may be combined on an app monitor, and the same header name may occur
         // twice.
         m.domain = "shop.example.com";
         m.path = "/health";
         m.keyword = "ok";
         m.keyword_absent = "error";
         m.headers = {{"X-A", "1", std::nullopt}, {"X-A", "2", std::nullopt}};
       }),
       ""},
      {svc([](Monitor& m) { m.stack = "Bad"; }), R"(stack "Bad": a stack's name)"},
      {svc([](Monitor& m) { m.service = "we b"; }),
       R"(service "we b": a compose service's name ([A-Za-z0-9._-], at most 63))"},
      {svc([](Monitor& m) { m.app = "shop"; }), "app does not apply to a service monitor"},
      {http([](Monitor& m) { m.method = "get"; }), "method: GET or HEAD"},
      {http([](Monitor& m) { m.method = "HEAD"; }), ""},
      {http([](Monitor& m) { m.keyword = std::string(200, 'k'); }), ""},
      {http([](Monitor& m) { m.keyword = std::string(201, 'k'); }), "keywords: 1 to 200 characters"},
      {http([](Monitor& m) { m.keyword_absent = ""; }), "keywords: 1 to 200 characters"},
      {http([](Monitor& m) {
         // The limit of 200 counts UTF-8 bytes: this letter takes two, so 100 of them make exactly
         // 200 and pass.
         std::string s;
         for (int i = 0; i < 100; ++i) s += "\u00e9";
         m.keyword = s;
       }),
       ""},
      {http([](Monitor& m) {
         // One letter more makes 202 bytes, which is over the limit although there are only 101
         // letters.
         std::string s;
         for (int i = 0; i < 101; ++i) s += "\u00e9";
         m.keyword = s;
       }),
       "keywords: 1 to 200 characters"},
      {http([](Monitor& m) { m.headers.assign(11, {"X-A", "1", std::nullopt}); }), "at most 10 headers"},
      {http([](Monitor& m) { m.headers = {{"Content-Length", "1", std::nullopt}}; }),
       R"(header name "Content-Length")"},
      {http([](Monitor& m) { m.headers = {{"HOST", "1", std::nullopt}}; }), R"(header name "HOST")"},
      {http([](Monitor& m) { m.headers = {{"X A", "1", std::nullopt}}; }), R"(header name "X A")"},
      {http([](Monitor& m) { m.headers = {{"X-A", "1", "tok"}}; }),
       "header X-A: a value (without line breaks, at most 1024) or a secret, not both"},
      {http([](Monitor& m) { m.headers = {{"X-A", std::nullopt, std::nullopt}}; }),
       "header X-A: a value (without line breaks, at most 1024) or a secret, not both"},
      {http([](Monitor& m) { m.headers = {{"X-A", "a\rb", std::nullopt}}; }),
       "header X-A: a value (without line breaks, at most 1024) or a secret, not both"},
      {http([](Monitor& m) { m.headers = {{"X-A", "", std::nullopt}}; }), ""},
      {http([](Monitor& m) { m.headers = {{"X-A", std::nullopt, ".tok"}}; }),
       R"(secret name ".tok": 1-128 characters of [A-Za-z0-9_.-], not starting with '.')"},
      {http([](Monitor& m) { m.headers = {{"X-A", std::nullopt, "API_TOKEN"}}; }), ""},
      {http([](Monitor& m) { m.interval = 29; }), "interval: 30 to 86400 seconds"},
      {http([](Monitor& m) { m.interval = 30; }), ""},
      {http([](Monitor& m) { m.interval = 86400; }), ""},
      {http([](Monitor& m) { m.interval = 86401; }), "interval: 30 to 86400 seconds"},
      {tcp([](Monitor& m) { m.interval = 0; }), "interval: 30 to 86400 seconds"},
      {http([](Monitor& m) {
         // The timeout has to be strictly below the interval, so equal values are refused even
         // though each is within its own range.
         m.interval = 30;
         m.timeout = 30;
       }),
       "timeout: 1 to 60 seconds, under the interval"},
      {http([](Monitor& m) { m.timeout = 60; }), "timeout: 1 to 60 seconds, under the interval"},
      {http([](Monitor& m) {
         // Both limits at their closest: 60 is the longest timeout, and 61 is the shortest
         // interval that leaves room for it. With the default interval of 60 the same timeout is
         // refused in the row above.
         m.timeout = 60;
         m.interval = 61;
       }),
       ""},
      {http([](Monitor& m) { m.timeout = 0; }), "timeout: 1 to 60 seconds, under the interval"},
      {http([](Monitor& m) { m.failure_threshold = 0; }), "failure_threshold: 1 to 10 checks"},
      {http([](Monitor& m) { m.recovery_threshold = 11; }), "recovery_threshold: 1 to 10 checks"},
      {http([](Monitor& m) { m.cert_expiry_days = 366; }), "cert_expiry_days: 0 to 365"},
      {http([](Monitor& m) { m.cert_expiry_days = 0; }), ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // A fresh record for each row keeps one edit from leaking into the next.
    Monitor m = Monitor::make("web", Kind::Http);
    cases[i].edit(m);
    auto got = why(m);
    // For this row only the prefix is fixed; the detail after it is left open.
    if (cases[i].message == "url: ") {
      EXPECT_TRUE(got.starts_with("url: ")) << i << ": " << got;
    } else {
      EXPECT_EQ(got, cases[i].message) << "case " << i;
    }
  }
}

TEST(MonitorRecord, ExpectedStatus) {
  using Ranges = std::vector<std::pair<std::uint16_t, std::uint16_t>>;
  EXPECT_EQ(monitor::parse_status("200-399"), (Ranges{{200, 399}}));
  // A single code becomes a range with equal ends, so callers have just one form to handle.
  EXPECT_EQ(monitor::parse_status("200,204"), (Ranges{{200, 200}, {204, 204}}));
  EXPECT_EQ(monitor::parse_status("200 , 204"), (Ranges{{200, 200}, {204, 204}}));
  // Spaces around codes, dashes and commas are ignored.
  EXPECT_EQ(monitor::parse_status(" 200 - 399 ,404"), (Ranges{{200, 399}, {404, 404}}));
  EXPECT_EQ(monitor::parse_status("+200"), (Ranges{{200, 200}}));
  // Overlapping entries stay as written: they are neither merged nor sorted, and 250 is kept
  // although 200-300 covers it.
  EXPECT_EQ(monitor::parse_status("200,200-300,250"), (Ranges{{200, 200}, {200, 300}, {250, 250}}));
}

TEST(MonitorRecord, ExpectedStatusRefusals) {
  // Covers a reversed range, codes just outside 100 to 599, a range with one end missing, empty
  // text or an empty item, a letter in a number, and a number too large for 16 bits, which must be
  // refused and not cut down. The last text has eleven items, one over the limit.
  for (std::string text : {"399-200", "99", "600", "200-", "-200", "", "2oo", "200,,204", "70000",
                           "200,201,202,203,204,205,206,207,208,209,210"}) {
    try {
      monitor::parse_status(text);
      // Reached only if parse_status returned, which would mean the text was accepted.
      ADD_FAILURE() << text;
    } catch (const Error& e) {
      // The message quotes the whole input, not just the item that failed.
      EXPECT_EQ(e.message(), "expected_status \"" + text + "\": codes and ranges like 200-399 or 200,204");
    }
  }
  // Ten items are still allowed, which pins the limit from the other side.
  EXPECT_EQ(monitor::parse_status("200,201,202,203,204,205,206,207,208,209").size(), 10u);
}

TEST(MonitorRecord, TargetsSecretsAndHuman) {
  auto m = Monitor::make("w", Kind::Http);
  m.url = "https://example.com/a?b=1#c";
  // The query and the fragment are cut off, so they do not appear in the displayed target.
  EXPECT_EQ(m.target(), "https://example.com/a");
  // The url from before stays set; target goes by the type alone and ignores fields of other
  // types.
  m.type = Kind::Tcp;
  m.host = "db";
  m.port = 5432;
  EXPECT_EQ(m.target(), "db:5432");
  m.type = Kind::App;
  m.app = "shop";
  EXPECT_EQ(m.target(), "app shop");
  m.type = Kind::Service;
  m.stack = "shop";
  m.service = "web";
  EXPECT_EQ(m.target(), "service shop/web");
  m.headers = {{"A", std::nullopt, "S1"}, {"B", "v", std::nullopt}, {"C", std::nullopt, "S2"}};
  // Headers with a literal value are passed over, and the secret names keep the order of the
  // headers.
  EXPECT_EQ(m.secrets(), (std::vector<std::string>{"S1", "S2"}));
  // At most two units are shown, starting from the largest that is not zero, and the rest is cut
  // off without rounding: 86399999 is one millisecond short of a day and still reads 23h 59m.
  // Below a minute only seconds appear.
  const std::vector<std::pair<std::uint64_t, std::string>> human = {
      {0, "0s"},          {999, "0s"},         {59999, "59s"},         {60000, "1m 0s"},
      {61500, "1m 1s"},   {3720000, "1h 2m"},  {86399999, "23h 59m"}, {86400000, "1d 0h"},
      {90000000, "1d 1h"}};
  for (const auto& [ms, text] : human) EXPECT_EQ(monitor::human(ms), text) << ms;
}

// Gives each test a path that does not exist yet, so reading missing files and creating the
// directories are both exercised.
class MonitorFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart. The removal that
    // follows clears what an aborted run with the same id may have left.
    root = fs::temp_directory_path() / ("kyv-monitor-files-" + std::to_string(::getpid()));
    fs::remove_all(root);
  }
  void TearDown() override { fs::remove_all(root); }
  static std::string slurp(const fs::path& p) {
    // Binary mode keeps the bytes as they are for exact comparison. A missing file reads as an
    // empty string.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path root;
};

TEST_F(MonitorFiles, LayoutPrettyFormAndRefusals) {
  using kyv_core::org::OrgId;
  auto d = monitor::dir(root, OrgId::default_org());
  // The default org has a directory under orgs like the others, without a shortcut to the root.
  EXPECT_EQ(d, root / "orgs/default/monitors");
  EXPECT_EQ(monitor::dir(root, OrgId::parse("acme")), root / "orgs/acme/monitors");
  // Nothing has been written yet: a missing file means an empty list or default settings, not an
  // error.
  EXPECT_TRUE(monitor::read_monitors(d / "monitors.json").empty());
  EXPECT_EQ(monitor::read_settings(d / "settings.json"), monitor::Settings{});
  EXPECT_TRUE(monitor::read_settings(d / "settings.json").auto_monitors);

  // The root does not exist after SetUp, so the parent directories have to be there by the time
  // this write is done.
  monitor::write_json(d / "monitors.json", std::vector<Monitor>{});
  EXPECT_EQ(slurp(d / "monitors.json"), "[]");

  auto m = Monitor::make("web", Kind::Tcp);
  m.host = "db";
  m.port = 5432;
  monitor::write_json(d / "monitors.json", std::vector<Monitor>{m});
  // Two-space indentation, the record's own key order and no newline at the end are all part of
  // the file's form.
  EXPECT_EQ(slurp(d / "monitors.json"), R"([
  {
    "name": "web",
    "type": "tcp",
    "host": "db",
    "port": 5432,
    "method": "GET",
    "expected_status": "200-399",
    "follow_redirects": false,
    "interval": 60,
    "timeout": 10,
    "failure_threshold": 2,
    "recovery_threshold": 2,
    "cert_expiry_days": 14,
    "paused": false,
    "auto": false,
    "created_at": 0,
    "updated_at": 0
  }
])");
  // A finished write leaves no temporary file beside the target.
  EXPECT_FALSE(fs::exists(d / "monitors.tmp"));
  EXPECT_EQ(monitor::read_monitors(d / "monitors.json"), std::vector<Monitor>{m});

  monitor::Settings s;
  s.auto_monitors = false;
  s.exclude_services = {"shop/web"};
  monitor::write_json(d / "settings.json", s);
  EXPECT_EQ(slurp(d / "settings.json"), R"({
  "auto_monitors": false,
  "exclude_services": [
    "shop/web"
  ]
})");
  EXPECT_EQ(monitor::read_settings(d / "settings.json"), s);

  // The temporary stream is destroyed at the end of the statement, which flushes the text before
  // the next line reads it.
  std::ofstream(d / "settings.json") << "{}";
  EXPECT_EQ(monitor::read_settings(d / "settings.json"), monitor::Settings{});
  // An unknown key and an empty file are both refused. An empty monitors.json is thus treated
  // differently from a missing one, which reads as no monitors.
  for (auto [file, text] : {std::pair{"settings.json", R"({"extra": 1})"}, std::pair{"monitors.json", ""}}) {
    std::ofstream(d / file) << text;
    try {
      // The loop variable is a plain character pointer, so it is wrapped in a string to compare
      // the text and not the addresses.
      if (std::string(file) == "settings.json") {
        monitor::read_settings(d / file);
      } else {
        monitor::read_monitors(d / file);
      }
      ADD_FAILURE() << file;
    } catch (const Error& e) {
      EXPECT_TRUE((e.kind() == kyv_core::error::Kind::Invalid));
      // The path at the front tells which of an org's files is at fault.
      EXPECT_TRUE(e.message().starts_with((d / file).string() + ": ")) << e.message();
    }
  }
}

}  // namespace
