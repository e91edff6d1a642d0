// The SMTP client against aiosmtpd (Python's email parser reading what it
// received) and against a script playing what a real server will not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/notify_peers.h"
#include "kyv_apps/notify/smtp.h"
#include "kyv_core/text.h"

namespace {

namespace smtp = kyv_apps::notify::smtp;
namespace peers = kyv_test::notify;
using ::testing::HasSubstr;

// Settings for talking to the local peers: the test CA is trusted and private addresses are
// allowed, since the peers listen on loopback. The default session limit of 60 seconds is long
// enough that only SessionDeadline, which passes 3 seconds, is meant to reach it.
smtp::Options options(std::chrono::nanoseconds session = std::chrono::seconds(60)) {
  smtp::Options o;
  o.tls = peers::test_ca().tls();
  o.allow_private = true;
  o.dialer = peers::loopback_dialer();
  o.session_limit = session;
  return o;
}

// The body has a line starting with a dot and a final line feed, the two cases where SMTP framing
// could alter the text. The date is in seconds, unlike the milliseconds of a notification's "at".
// Without credentials both username and password stay unset.
smtp::Request request(int port, smtp::SmtpTls tls, bool credentials = true) {
  smtp::Request r;
  r.host = "mail.test";
  r.port = static_cast<std::uint16_t>(port);
  r.tls = tls;
  r.from = "kyv@example.com";
  r.to = {"ops@example.com", "r251@example.com"};
  r.subject = "[kyv] deploy.failed acme/web";
  r.body = "line one\n.dot first\n";
  r.message_id = "1-1@kyv";
  r.date = 951782400;
  if (credentials) {
    r.username = "kyv-user";
    r.password = "s3cret pass";
  }
  return r;
}

// Flattens the server's records into short strings so that a whole session can be compared in
// order. Only auth entries carry more than their name, for example "auth:PLAIN:ok".
std::vector<std::string> events(const peers::Smtp& s) {
  std::vector<std::string> out;
  for (auto& r : s.records()) {
    std::string e = r["event"];
    if (e == "auth") e += std::string(":") + r["mechanism"].get<std::string>() + (r["ok"].get<bool>() ? ":ok" : ":bad");
    out.push_back(e);
  }
  return out;
}

TEST(NotifySmtp, StarttlsWithPlain) {
  peers::Smtp server("starttls", "any");
  auto sent = smtp::send(options(), request(server.port(), smtp::SmtpTls::Starttls));
  ASSERT_TRUE(sent) << sent.error().message;
  // Authentication comes before the envelope, and each of the two recipients gets its own RCPT,
  // yet the message is transferred once.
  EXPECT_EQ(events(server), (std::vector<std::string>{"auth:PLAIN:ok", "mail", "rcpt", "rcpt", "message"}));
  auto msgs = server.messages();
  ASSERT_EQ(msgs.size(), 1u);
  const auto& m = msgs[0];
  EXPECT_EQ(m["from"], "kyv@example.com");
  EXPECT_EQ(m["to"], nlohmann::json::array({"ops@example.com", "r251@example.com"}));
  // The explicit json::array matters: a plain brace list of pairs that start with strings would
  // become an object, losing the header order that this comparison checks.
  nlohmann::json want = nlohmann::json::array({
      {"From", "kyv@example.com"},
      {"To", "ops@example.com, r251@example.com"},
      {"Subject", "[kyv] deploy.failed acme/web"},
      {"Date", "Tue, 29 Feb 2000 00:00:00 +0000"},
      {"Message-ID", "<1-1@kyv>"},
      {"MIME-Version", "1.0"},
      {"Content-Type", "text/plain; charset=utf-8"},
      {"Content-Transfer-Encoding", "8bit"},
      {"Auto-Submitted", "auto-generated"},
  });
  EXPECT_EQ(m["headers"], want);
  // Dot-stuffing undone by the server; a final line feed leaves an empty line.
  EXPECT_EQ(m["body"], "line one\n.dot first\n\n");
}

TEST(NotifySmtp, LoginOnlyAndImplicitTls) {
  peers::Smtp login("starttls", "login");
  auto sent = smtp::send(options(), request(login.port(), smtp::SmtpTls::Starttls));
  ASSERT_TRUE(sent) << sent.error().message;
  // The client chose PLAIN in the test above; where the server offers LOGIN alone, it uses that
  // instead of failing.
  EXPECT_EQ(events(login).front(), "auth:LOGIN:ok");

  peers::Smtp tls("tls", "any");
  sent = smtp::send(options(), request(tls.port(), smtp::SmtpTls::Tls));
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(tls.messages().size(), 1u);
}

TEST(NotifySmtp, PlainConnections) {
  peers::Smtp plain("plain", "none");
  auto anon = request(plain.port(), smtp::SmtpTls::None, false);
  // A username without a password does not count as credentials, so the send goes ahead although
  // this server offers no AUTH and the connection has no TLS.
  anon.username = "only-a-name";
  ASSERT_TRUE(smtp::send(options(), anon));
  EXPECT_EQ(plain.messages().size(), 1u);

  // A fresh server, because the check below needs an empty record and the first one has already
  // logged a message.
  peers::Smtp refused("plain", "none");
  auto with_password = smtp::send(options(), request(refused.port(), smtp::SmtpTls::None));
  ASSERT_FALSE(with_password);
  EXPECT_EQ(with_password.error().message,
            "SMTP mail.test: refusing to send a password without TLS (use starttls or tls)");
  EXPECT_FALSE(with_password.error().retryable);
  EXPECT_TRUE(events(refused).empty());  // no AUTH, no MAIL FROM

  // Asking for STARTTLS never falls back to clear text. This request carries a password, so
  // carrying on without TLS would expose it.
  auto no_starttls = smtp::send(options(), request(plain.port(), smtp::SmtpTls::Starttls));
  ASSERT_FALSE(no_starttls);
  EXPECT_EQ(no_starttls.error().message, "SMTP mail.test: the server does not offer STARTTLS");
  EXPECT_FALSE(no_starttls.error().retryable);
}

TEST(NotifySmtp, RecipientAnswers) {
  peers::Smtp server("plain", "none");
  // A 4xx answer to RCPT is temporary and may be retried, a 5xx answer is final. The error quotes
  // both the command and the server's reply, so the address at fault can be seen.
  struct Case {
    std::string to;
    std::optional<std::string> error;
    bool retryable;
  } cases[] = {
      {"r251@example.com", std::nullopt, false},
      {"r450@example.com", "SMTP mail.test: RCPT TO:<r450@example.com>: 450 mailbox r450 unavailable", true},
      {"r550@example.com", "SMTP mail.test: RCPT TO:<r550@example.com>: 550 mailbox r550 unavailable", false},
  };
  for (const auto& c : cases) {
    auto r = request(server.port(), smtp::SmtpTls::None, false);
    r.to = {c.to};
    auto sent = smtp::send(options(), r);
    if (!c.error) {
      EXPECT_TRUE(sent) << c.to;
      continue;
    }
    ASSERT_FALSE(sent) << c.to;
    EXPECT_EQ(sent.error().message, *c.error);
    EXPECT_EQ(sent.error().retryable, c.retryable);
  }
}

TEST(NotifySmtp, EncodedSubjectAndBareCarriageReturns) {
  peers::Smtp server("plain", "none");
  auto r = request(server.port(), smtp::SmtpTls::None, false);
  // A line feed left in the subject would end the header and let the rest pass as another one. It
  // arrives as a space inside the encoded word.
  r.subject = "d\u00e9ploiement\nrat\u00e9";
  // Guest output can hold a lone CR; a server reading one as a line end must
  // never see the data end early.
  r.body = "before\r.\rQUIT\r\nafter";
  ASSERT_TRUE(smtp::send(options(), r));
  auto msgs = server.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["subject"], "d\u00e9ploiement rat\u00e9");
  auto raw = kyv_core::text::base64_decode(msgs[0]["raw"].get<std::string>(), false, true);
  ASSERT_TRUE(raw);
  EXPECT_THAT(*raw, HasSubstr("\r\nSubject: =?utf-8?B?"));
  // Checks the bytes as received, since a parsed body would hide the difference: each CR must be
  // followed by LF and each LF preceded by CR.
  for (std::size_t i = 0; i < raw->size(); ++i) {
    if ((*raw)[i] == '\r') {
      EXPECT_TRUE(i + 1 < raw->size() && (*raw)[i + 1] == '\n') << "bare CR at " << i;
    }
    if ((*raw)[i] == '\n') {
      EXPECT_TRUE(i > 0 && (*raw)[i - 1] == '\r') << "bare LF at " << i;
    }
  }
  // Each lone CR has become a full line end while the existing CRLF still counts as one. The dot,
  // now on a line of its own, arrives as text instead of ending the data, and so does QUIT.
  EXPECT_EQ(msgs[0]["body"], "before\n.\nQUIT\nafter\n");
}

TEST(NotifySmtp, MisbehavingServers) {
  // No error means the send must succeed, as with a greeting spread over several lines. Bytes that
  // follow the STARTTLS reply arrived before encryption, so the client gives up for good instead
  // of reading them as part of the TLS session. Overlong replies fail too, but may be retried.
  struct Case {
    std::string scenario;
    smtp::SmtpTls tls;
    std::optional<std::string> error;
    bool retryable;
  } cases[] = {
      {"continuation-greeting", smtp::SmtpTls::None, std::nullopt, false},
      {"greeting-554", smtp::SmtpTls::None, "SMTP mail.test: greeting: 554 no service here", false},
      {"after-starttls", smtp::SmtpTls::Starttls, "SMTP mail.test: data after STARTTLS's reply", false},
      {"long-line", smtp::SmtpTls::None, "SMTP mail.test: an overlong reply line", true},
      {"many-lines", smtp::SmtpTls::None, "SMTP mail.test: an overlong reply", true},
  };
  for (const auto& c : cases) {
    peers::SmtpEdge server(c.scenario);
    auto sent = smtp::send(options(), request(server.port(), c.tls, false));
    if (!c.error) {
      EXPECT_TRUE(sent) << c.scenario << ": " << (sent ? "" : sent.error().message);
      continue;
    }
    ASSERT_FALSE(sent) << c.scenario;
    EXPECT_EQ(sent.error().message, *c.error) << c.scenario;
    EXPECT_EQ(sent.error().retryable, c.retryable) << c.scenario;
  }
}

// A server that accepts and then never says a word is reported as that at
// the socket's limit, with TLS from the start or without.
TEST(NotifySmtp, AServerThatNeverGreets) {
  for (auto tls : {smtp::SmtpTls::None, smtp::SmtpTls::Tls}) {
    SCOPED_TRACE(std::string(smtp::tls_name(tls)));
    peers::SmtpEdge server("silent");
    auto o = options();
    // Far below the 60 second session limit, so the socket's limit is the one that fires and the
    // message says 1s. With implicit TLS the wait falls in the handshake, yet the report is the
    // same.
    o.dialer.io_timeout = std::chrono::seconds(1);
    auto sent = smtp::send(o, request(server.port(), tls, false));
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "SMTP mail.test: no greeting within 1s");
    EXPECT_TRUE(sent.error().retryable);
  }
}

TEST(NotifySmtp, SessionDeadline) {
  peers::SmtpEdge server("trickle");
  auto began = std::chrono::steady_clock::now();
  // The 3 second limit covers the whole session. A limit on single reads would start afresh with
  // each bit of data from a slow server. The 6 second bound below leaves room for a loaded
  // machine.
  auto sent = smtp::send(options(std::chrono::seconds(3)), request(server.port(), smtp::SmtpTls::None, false));
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "SMTP mail.test: no answer within 3s");
  EXPECT_TRUE(sent.error().retryable);
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST(NotifySmtp, Texts) {
  EXPECT_EQ(smtp::rfc2822(0), "Thu, 01 Jan 1970 00:00:00 +0000");
  EXPECT_EQ(smtp::rfc2822(951782400), "Tue, 29 Feb 2000 00:00:00 +0000");
  // The long address has 244 + 12 = 256 characters and is refused; the one accepted below has 242
  // + 12 = 254.
  for (std::string bad : std::vector<std::string>{"@x.y", "a@b@c", "a b@c", std::string(244, 'a') + "@example.com", "a@", "<a@b>", "a@b,c"}) {
    auto c = smtp::check_address(bad);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().message, kyv_core::text::quote(bad) + " is not an email address");
  }
  EXPECT_TRUE(smtp::check_address(std::string(242, 'a') + "@example.com"));
  EXPECT_TRUE(smtp::check_address("ops+kyv@example.com"));
  // The no-break space is not ASCII, so a check for plain spaces alone would let it through.
  EXPECT_FALSE(smtp::check_address("a\u00a0b@example.com"));
  // Both the "AUTH " and the older "AUTH=" forms are read, in either case. Names come out in upper
  // case, in order of first appearance, and the second LOGIN is dropped.
  EXPECT_EQ(smtp::auth_mechs({"mail.test", "AUTH LOGIN PLAIN", "AUTH=LOGIN", "auth cram-md5"}),
            (std::vector<std::string>{"LOGIN", "PLAIN", "CRAM-MD5"}));
  EXPECT_TRUE(smtp::ehlo_has({"SIZE 10", "starttls"}));
  // The keyword must match as a whole; a prefix match would take STARTTLSX for STARTTLS.
  EXPECT_FALSE(smtp::ehlo_has({"SIZE 10", "STARTTLSX"}));
  smtp::Request r;
  r.from = "a@b";
  r.to = {"c@d", "e@f"};
  r.subject = "caf\u00e9";
  r.body = "x";
  r.message_id = "i";
  EXPECT_THAT(smtp::message(r), HasSubstr("\r\nSubject: =?utf-8?B?Y2Fmw6k=?=\r\n"));
  // An empty line ends the headers, the body gains its missing line end, and the lone dot that
  // closes the data is already part of the result, so a caller must not add another.
  EXPECT_TRUE(smtp::message(r).ends_with("\r\n\r\nx\r\n.\r\n"));
}

}  // namespace
