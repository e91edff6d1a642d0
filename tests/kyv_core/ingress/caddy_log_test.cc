/*
 * Tests the path of caddy's JSON log lines through three functions. parse_log turns a line into an
 * Issued or Failed event or nothing, and echo turns it into the text to print or nothing. read_log
 * takes a pipe's read end, splits the stream into lines and hands the results to two callbacks,
 * one for events and one for text, until the stream ends. The first two tests use tables of single
 * lines, the next two use pipes, and the last runs parse_log and echo over a recorded log.
 */
#include "kyv_core/ingress/caddy/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/paths.h"

namespace kyv_core::ingress::caddy::log {
namespace {

TEST(CaddyLog, CertificateEvents) {
  struct Case {
    const char* line;
    std::optional<LogEvent> want;
  };
  // An event needs a certificate logger, a known message matched exactly, and a string identifier;
  // the level plays no part, as the rows without one show. A missing or non-string issuer becomes
  // an empty string. A Failed without an error field carries the message instead, so the first
  // "will retry" row gives "will retry" as its error.
  const Case cases[] = {
      {R"({"level":"info","logger":"tls.obtain","msg":"certificate obtained successfully","identifier":"a.example.com","issuer":"x"})",
       Issued{"a.example.com", "x"}},
      {R"({"logger":"tls.obtain","msg":"certificate obtained successfully","identifier":"a.example.com"})",
       Issued{"a.example.com", ""}},
      {R"({"logger":"tls.obtain","msg":"certificate obtained successfully","identifier":"a.example.com","issuer":7})",
       Issued{"a.example.com", ""}},
      {R"({"level":"error","logger":"tls.obtain","msg":"will retry","identifier":"b.example.com"})",
       Failed{"b.example.com", "will retry"}},
      {R"({"level":"error","logger":"tls.obtain","msg":"will retry","identifier":"b.example.com","error":"[b.example.com] Obtain: timeout"})",
       Failed{"b.example.com", "[b.example.com] Obtain: timeout"}},
      {R"({"logger":"tls.issuance.acme.acme_client","msg":"obtaining certificate failed","identifier":"c.example","error":"e"})",
       Failed{"c.example", "e"}},
      {R"({"logger":"tls","msg":"could not get certificate from issuer","identifier":"d.example","error":"no"})",
       Failed{"d.example", "no"}},
      // No event: a number for the identifier, another logger, another text.
      {R"({"logger":"tls.obtain","msg":"certificate obtained successfully","identifier":5})", std::nullopt},
      {R"({"logger":"tl","msg":"will retry","identifier":"x"})", std::nullopt},
      {R"({"logger":"http.acme","msg":"will retry","identifier":"x"})", std::nullopt},
      {R"({"logger":"tls.obtain","msg":"Will retry","identifier":"x"})", std::nullopt},
      {R"({"logger":"tls.obtain","msg":"will retry "," identifier":"x"})", std::nullopt},
      {R"({"logger":"tls.obtain","identifier":"x"})", std::nullopt},
      {"certificate obtained successfully", std::nullopt},
      {R"(["tls.obtain"])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // Both sides are optionals, so a line that should give no event fails here if it gives one,
    // and the other way round.
    EXPECT_EQ(parse_log(c.line), c.want);
  }
}

TEST(CaddyLog, EchoedLines) {
  struct Case {
    const char* line;
    const char* want;  // nullptr: quiet
  };
  // Errors, warnings, fatals and panics are echoed, apart from some known noise, while certificate
  // loggers are echoed even at info or DEBUG. The text is level, logger and message, followed by
  // identifier, error and address where they are strings: identifier 3 is left out, and so is the
  // issuer. A missing logger leaves its place empty, which gives "panic: : p".
  const Case cases[] = {
      {R"({"level":"info","logger":"tls.obtain","msg":"certificate obtained successfully","identifier":"a.example.com","issuer":"x"})",
       "kyv serve: caddy: info: tls.obtain: certificate obtained successfully identifier=a.example.com\n"},
      {R"({"level":"error","logger":"http.handlers.reverse_proxy","msg":"aborting with incomplete response","error":"EOF","address":"10.0.0.5:80"})",
       "kyv serve: caddy: error: http.handlers.reverse_proxy: aborting with incomplete response error=EOF "
       "address=10.0.0.5:80\n"},
      {R"({"level":"error","logger":"http.log.error","msg":"dial tcp: refused"})", nullptr},
      {R"({"level":"warn","logger":"admin","msg":"admin endpoint disabled"})", nullptr},
      {R"({"level":"warn","logger":"http","msg":"automatic HTTP->HTTPS redirects are disabled","address":"x"})",
       "kyv serve: caddy: warn: http: automatic HTTP->HTTPS redirects are disabled address=x\n"},
      {R"({"level":"warn","logger":"http","msg":"server is listening only on the HTTP port, so no automatic HTTPS will be applied to this server"})",
       nullptr},
      {R"({"level":"warn","logger":"http","msg":"automatic HTTP->HTTPS redirects skipped because it requires TLS"})",
       nullptr},
      {R"({"level":"warn","msg":"exiting; byeee!! 👋"})", nullptr},
      {R"({"level":"fatal","logger":"","msg":"boom"})", "kyv serve: caddy: fatal: : boom\n"},
      {R"({"level":"panic","msg":"p"})", "kyv serve: caddy: panic: : p\n"},
      // Levels are compared exactly, unless the logger is certificate work.
      {R"({"level":"WARN","logger":"http","msg":"loud"})", nullptr},
      {R"({"level":"warning","logger":"http","msg":"loud"})", nullptr},
      {R"({"level":"DEBUG","logger":"tls.obtain.x","msg":"lock acquired","identifier":"a"})",
       "kyv serve: caddy: DEBUG: tls.obtain.x: lock acquired identifier=a\n"},
      {R"({"level":"info","logger":"tls","msg":"cleaning storage unit"})", nullptr},
      {R"({"level":"error","logger":"tls","msg":"e","identifier":3,"error":"x"})",
       "kyv serve: caddy: error: tls: e error=x\n"},
      {"panic: runtime error", nullptr},  // not JSON: info level, never echoed
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = echo(c.line);
    if (!c.want) {
      // The streamed part is evaluated just when the check fails, and then got holds a value, so
      // the dereference is valid.
      EXPECT_FALSE(got) << *got;
    } else {
      // The placeholder makes a line that was wrongly kept quiet show up as a plain mismatch
      // instead of reading an empty optional.
      EXPECT_EQ(got.value_or("<quiet>"), c.want);
    }
  }
}

// The reader runs to the end of the stream: a line of broken UTF-8 in the
// middle neither stops it nor loses the lines after it, and the last line
// counts even without its newline.
TEST(CaddyLog, ReaderRunsToTheEnd) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  std::vector<LogEvent> events;
  std::vector<std::string> printed;
  // The reader runs while the pieces are being written. Both vectors belong to its callbacks until
  // join, so the test must not look at them earlier.
  std::thread reader([&] {
    read_log(p[0], [&](const LogEvent& e) { events.push_back(e); },
             [&](std::string_view line) { printed.emplace_back(line); });
  });
  // Four lines: an error holding two bytes that are not UTF-8, an Issued line ended by \r\n, 20000
  // bytes that are not JSON, and a Failed line with no newline.
  std::string lines =
      std::string(R"({"level":"error","logger":"x","msg":"bad )") + "\xff\xfe" + R"("})" + "\n" +
      R"({"level":"info","logger":"tls.obtain","msg":"certificate obtained successfully","identifier":"a.test"})" +
      "\r\n" + std::string(20000, 'z') + "\n" +
      R"({"level":"error","logger":"tls.obtain","msg":"will retry","identifier":"b.test","error":"e"})";
  // Written in small pieces, so lines span reads.
  for (std::size_t at = 0; at < lines.size(); at += 1000) {
    // substr cuts the last piece short by itself. The run of 20000 bytes alone takes at least 20
    // pieces, so the reader has to join what it gets into whole lines.
    std::string_view piece = std::string_view(lines).substr(at, 1000);
    ASSERT_EQ(::write(p[1], piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  }
  ::close(p[1]);
  // The write end has to be closed before this, or the reader would never see the end of the
  // stream and join would hang.
  reader.join();
  EXPECT_EQ(events, (std::vector<LogEvent>{Issued{"a.test", ""}, Failed{"b.test", "e"}}));
  // Three of the four lines are printed; the long one is not JSON and stays quiet.
  ASSERT_EQ(printed.size(), 3u);
  // Each broken byte becomes one U+FFFD, so \xff\xfe turns into two replacement characters and the
  // rest of the line survives.
  EXPECT_EQ(printed[0], "kyv serve: caddy: error: x: bad \xEF\xBF\xBD\xEF\xBF\xBD\n");
  EXPECT_EQ(printed[2], "kyv serve: caddy: error: tls.obtain: will retry identifier=b.test error=e\n");
  // fcntl gives -1 for a closed descriptor. Open nothing between the join and this check, since a
  // new descriptor could take the same number.
  EXPECT_EQ(::fcntl(p[0], F_GETFD), -1) << "the reader closes its end";
}

TEST(CaddyLog, AFailingReceiverDoesNotStopTheReading) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const std::string line =
      R"({"level":"info","logger":"tls.obtain","msg":"certificate obtained successfully","identifier":"a.test"})"
      "\n";
  // The three lines come to little more than 300 bytes, which a pipe holds without a reader, so
  // this test needs no thread.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(::write(p[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  ::close(p[1]);
  int calls = 0;
  std::vector<std::string> printed;
  read_log(
      p[0],
      [&](const LogEvent&) {
        // Counted before the throw, so the total shows that later events are still delivered after
        // the first failure.
        ++calls;
        throw std::runtime_error("receiver gone");
      },
      [&](std::string_view l) { printed.emplace_back(l); });
  // read_log catches what the callback throws, reports its text through the print callback and
  // goes on with the next line.
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "kyv serve: caddy: certificate event lost: receiver gone\n"),
            3);
}

// Lines the installed caddy wrote, kept as they came.
TEST(CaddyLog, RealCaddyLines) {
  std::ifstream in(kyv_test::source_dir() / "tests/kyv_core/ingress/fixtures/caddy-2.6.2.log");
  ASSERT_TRUE(in);
  std::vector<LogEvent> events;
  std::vector<std::string> echoed;
  // getline removes the newline, so both functions see the bare line.
  for (std::string line; std::getline(in, line);) {
    if (auto e = parse_log(line)) events.push_back(*e);
    if (auto out = echo(line)) echoed.push_back(*out);
  }
  // caddy 2.6.2's "will retry" names no identifier, so it is no event.
  EXPECT_EQ(events.size(), 2u);
  // With exactly two events and both flags required at the end, the log must give one Issued and
  // one Failed.
  bool issued = false, failed = false;
  for (const auto& e : events) {
    if (const auto* i = std::get_if<Issued>(&e)) {
      issued = true;
      EXPECT_EQ(*i, (Issued{"ok.kyv.test", ""})) << "caddy 2.6.2 names no issuer here";
    }
    if (const auto* f = std::get_if<Failed>(&e)) {
      failed = true;
      EXPECT_EQ(f->identifier, "fail.kyv.test");
      // Two forms of the error text are accepted: the ACME server's reply, or the same kind of
      // failure prefixed with the identifier in brackets.
      EXPECT_TRUE(f->error.starts_with("HTTP 400 urn:ietf:params:acme:error:malformed") ||
                  f->error.starts_with("[fail.kyv.test] Obtain: ")) << f->error;
    }
  }
  EXPECT_TRUE(issued && failed);
  // Certificate work at any level, and errors; not the admin requests,
  // the start-up chatter or the goodbye.
  std::size_t tls = 0;
  for (const auto& line : echoed) {
    EXPECT_EQ(line.find("exiting"), std::string::npos) << line;
    EXPECT_EQ(line.find("admin endpoint"), std::string::npos) << line;
    EXPECT_EQ(line.find("cleaning storage"), std::string::npos) << line;
    if (line.starts_with("kyv serve: caddy: info: tls.obtain: ") ||
        line.starts_with("kyv serve: caddy: error: tls.obtain: ")) {
      ++tls;
    }
  }
  // This count belongs to the recorded log: it has to change with the fixture, or when echo starts
  // to drop or add tls.obtain lines at info or error level.
  EXPECT_EQ(tls, 12u);
  // The whole string is compared, so this also pins the closing newline and shows that nothing
  // follows the identifier.
  EXPECT_NE(std::find(echoed.begin(), echoed.end(),
                      "kyv serve: caddy: info: tls.obtain: certificate obtained successfully identifier=ok.kyv.test\n"),
            echoed.end());
}

}  // namespace
}  // namespace kyv_core::ingress::caddy::log
