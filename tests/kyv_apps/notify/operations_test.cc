// Channel operations, the delivery log, the settings file, the repair of
// interrupted deliveries, and the chat providers through their stand-ins.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "kyv_apps/notify/fixture.h"
#include "kyv_core/record.h"
#include "support/errors.h"

namespace {

using namespace std::chrono_literals;
using kyv_apps::notify::Channel;
using kyv_apps::notify::Delivery;
using kyv_apps::notify::Notifier;
using kyv_apps::notify::Provider;
using kyv_core::org::OrgId;
using kyv_test::message_of;
using ::testing::HasSubstr;
namespace provider = kyv_apps::notify::provider;

// The fixture supplies the state directory, the clock, the hook server and the helpers open(),
// webhook() and log(). The notifier n is usable once open() has run or a test has emplaced one, so
// anything the notifier must find at start is written to disk before that.
class NotifyOps : public kyv_test::notify::NotifierFixture {};

// Reads through istreambuf_iterator, which keeps whitespace; the checks on JSON layout below
// depend on that. A file that cannot be opened yields an empty string, so a missing file shows up
// as a failed comparison rather than an exception.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST_F(NotifyOps, CreateLimitsAndSecrets) {
  open();
  const OrgId acme = OrgId::parse("acme");
  // The secret has to exist in acme before the loop, because create looks up the secrets a
  // provider names. All fifty channels share this one.
  state.secret("acme", "u", hook.url("/ok"));
  // c0 to c49 fill the org exactly to its limit, so c50 below is the fifty-first.
  for (int i = 0; i < 50; ++i) {
    Channel c;
    c.name = "c" + std::to_string(i);
    c.provider = Provider{provider::Webhook{"u", {}}};
    n->create(acme, c);
  }
  Channel extra;
  extra.name = "c50";
  extra.provider = Provider{provider::Webhook{"u", {}}};
  EXPECT_EQ(message_of([&] { n->create(acme, extra); }), "at most 50 notification channels per org");
  // The org is still full here, so getting the duplicate message instead of the limit message
  // shows that the name is checked before the count.
  extra.name = "c7";
  EXPECT_EQ(message_of([&] { n->create(acme, extra); }), "notification channel c7 exists");
  EXPECT_TRUE(std::filesystem::exists(state.root / "orgs/acme/notify/channels.json"));

  Channel missing;
  missing.name = "m";
  // Neither u nor nokey exists in the default org, and the refusal names u, the first of the two.
  // The u stored for acme does not count, since secrets are looked up per org.
  missing.provider = Provider{provider::Webhook{"u", "nokey"}};
  EXPECT_EQ(message_of([&] { n->create(OrgId::default_org(), missing); }),
            "no secret u in org default: create it first (kyv secret create u)");
  // A refused create leaves no channel behind.
  EXPECT_TRUE(n->list(OrgId::default_org()).empty());

  // Creation also checks the value of the secret against the provider's URL rule. The message
  // gives the secret's name and the host, but not the path, which is the confidential part of such
  // a URL.
  state.secret("default", "slack.url", "https://evil.example/services/T/B/x");
  Channel slack;
  slack.name = "s";
  slack.provider = Provider{provider::Slack{"slack.url"}};
  EXPECT_EQ(message_of([&] { n->create(OrgId::default_org(), slack); }),
            "secret slack.url: a slack URL must be https://hooks.slack.com/services/...; this one is for evil.example");
  state.secret("default", "hook.url", "nothing like a URL");
  Channel bad;
  bad.name = "w";
  bad.provider = Provider{provider::Webhook{"hook.url", {}}};
  EXPECT_EQ(message_of([&] { n->create(OrgId::default_org(), bad); }),
            "secret hook.url: webhook URL: the URL must start with http:// or https://");
}

TEST_F(NotifyOps, UpdateDeleteAndDeliveries) {
  open();
  auto a = webhook("default", "first", "/ok");
  webhook("default", "second", "/ok");
  // Moves the clock so that an update which rewrote created_at would give a different value from
  // the one in a.
  clock.advance(2s);
  // An argument left as nullopt keeps the stored value, so this call changes the enabled flag and
  // leaves provider and rules as they were.
  auto u = n->update(OrgId::default_org(), "first", std::nullopt, std::nullopt, false);
  EXPECT_FALSE(u.enabled);
  EXPECT_EQ(u.provider, a.provider);
  EXPECT_EQ(u.rules, a.rules);
  EXPECT_EQ(u.created_at, a.created_at);
  auto names = n->list(OrgId::default_org());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].name, "first");
  EXPECT_EQ(kyv_test::error_of([&] { n->update(OrgId::default_org(), "nope", {}, {}, true); }).message(),
            "notification channel nope not found");

  // A disabled channel can be tested; the test is in its log.
  auto t = n->test(OrgId::default_org(), "first", "local");
  // test() returns the finished delivery, so its result can be checked at once; routed events have
  // to be polled for, as in ChatProviders.
  EXPECT_EQ(t.status, "sent");
  EXPECT_EQ(t.attempts, 1u);
  EXPECT_TRUE(t.test);
  EXPECT_EQ(t.http_status, 200);
  EXPECT_EQ(t.summary, "A test notification from kyv for channel first, sent by local.");
  EXPECT_EQ(log("default", "first").at(0).id, t.id);
  // The hook stores the request body as a string inside its own JSON record, hence the second
  // parse. A test message belongs to no stack, which is written as a dash.
  auto body = nlohmann::json::parse(hook.records().at(0)["body"].get<std::string>());
  EXPECT_EQ(body["stack"], "-");
  EXPECT_EQ(body["test"], true);

  n->update(OrgId::default_org(), "second", Provider{provider::Webhook{"second.url", {}}}, std::nullopt, std::nullopt);
  // The secret gets its value after the update, so the 500 below shows that the URL is read from
  // the secret when sending and not kept from the update.
  state.secret("default", "second.url", hook.url("/s/500"));
  auto f = n->test(OrgId::default_org(), "second", "local");
  EXPECT_EQ(f.status, "failed");
  // A test delivery stops after one attempt even when it fails, whereas the routed delivery that
  // meets a 429 in ChatProviders is tried six times.
  EXPECT_EQ(f.attempts, 1u);
  EXPECT_EQ(f.http_status, 500);
  EXPECT_EQ(f.error, "webhook answered HTTP 500: scripted 500");

  n->remove(OrgId::default_org(), "first");
  // Removing a channel takes its log file along, so a later channel of the same name does not
  // inherit old entries.
  EXPECT_FALSE(std::filesystem::exists(Notifier::log_path(state.root, OrgId::default_org(), "first")));
  EXPECT_EQ(message_of([&] { n->remove(OrgId::default_org(), "first"); }), "notification channel first not found");
  EXPECT_EQ(message_of([&] { n->deliveries(OrgId::default_org(), "first"); }), "notification channel first not found");
  n->remove(OrgId::default_org(), "second");
  // Removing the last channel leaves a file with an empty array rather than no file.
  EXPECT_EQ(slurp(state.root / "orgs/default/notify/channels.json"), "[]");
}

TEST_F(NotifyOps, DeliveryLog) {
  open();
  webhook("default", "log", "/ok");
  kyv_apps::notify::Message m;
  m.kind = "k";
  // Records id-0 to id-50, one more than the log holds. The newest entry sits at index 0, so id-50
  // comes first, id-0 has dropped out and id-1 is last.
  for (int i = 0; i < 51; ++i) {
    m.id = "id-" + std::to_string(i);
    n->record(OrgId::default_org(), "log", n->delivery(m, "queued"));
  }
  auto l = log("default", "log");
  ASSERT_EQ(l.size(), 50u);
  EXPECT_EQ(l.back().id, "id-1");
  // Recording an id that is already in the log replaces that entry in place. With id-50 at index
  // 0, id-20 is at index 50 - 20 = 30; it stays there with its new status and the size stays at
  // 50.
  m.id = "id-20";
  auto d = n->delivery(m, "sent");
  n->record(OrgId::default_org(), "log", d);
  l = log("default", "log");
  ASSERT_EQ(l.size(), 50u);
  EXPECT_EQ(l[30].id, "id-20");
  EXPECT_EQ(l[30].status, "sent");
  auto stored = kyv_core::record::from_json<std::vector<Delivery>>(
      slurp(Notifier::log_path(state.root, OrgId::default_org(), "log")));
  EXPECT_EQ(stored.size(), 50u);
  // No value recorded here contains a space, so finding one would mean the log was written with
  // indentation instead of as compact JSON.
  EXPECT_EQ(slurp(Notifier::log_path(state.root, OrgId::default_org(), "log")).find(' '), std::string::npos);

  // A log file holding garbage reads as empty and is replaced whole.
  webhook("default", "garbled", "/ok");
  // The array breaks off inside its first entry, so it cannot be parsed even in part.
  kyv_apps::notify::write_atomic(Notifier::log_path(state.root, OrgId::default_org(), "garbled"), "[{\"id\": 3");
  EXPECT_TRUE(log("default", "garbled").empty());
  m.id = "fresh";
  n->record(OrgId::default_org(), "garbled", n->delivery(m, "sent"));
  EXPECT_EQ(kyv_core::record::from_json<std::vector<Delivery>>(
                slurp(Notifier::log_path(state.root, OrgId::default_org(), "garbled")))
                .size(),
            1u);

  // A log that cannot be written is reported and kept in memory.
  webhook("acme", "stuck", "/ok");
  // Putting a regular file where the directory belongs makes the write fail for root as well,
  // which changed permission bits would not do.
  auto deliveries_dir = Notifier::dir(state.root, OrgId::parse("acme")) / "deliveries";
  std::filesystem::remove_all(deliveries_dir);
  std::ofstream(deliveries_dir) << "a file where the directory goes";
  // Capture has to begin before record(), because the failure is reported on standard error and
  // not thrown to the caller.
  testing::internal::CaptureStderr();
  m.id = "kept";
  n->record(OrgId::parse("acme"), "stuck", n->delivery(m, "sent"));
  EXPECT_THAT(testing::internal::GetCapturedStderr(),
              HasSubstr("kyv serve: notify: cannot save the delivery log of acme/stuck: "));
  // No file can exist below deliveries_dir now, so this entry can come from memory alone.
  ASSERT_EQ(log("acme", "stuck").size(), 1u);
  EXPECT_EQ(log("acme", "stuck")[0].id, "kept");
}

TEST_F(NotifyOps, SecretValues) {
  open();
  // Whitespace around a stored secret is stripped, so a trailing newline does not end up in a URL
  // or a password.
  state.secret("default", "padded", "  value\n");
  EXPECT_EQ(n->secret_value(OrgId::default_org(), "padded"), "value");
  auto gone = n->secret_value(OrgId::default_org(), "absent");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "secret absent is gone");
  // The error carries a retryable flag next to its text; a missing secret clears it, marking the
  // failure as final.
  EXPECT_FALSE(gone.error().retryable);
  // The length is passed explicitly so that exactly these two bytes are stored. Neither 0xff nor
  // 0xfe can occur in valid UTF-8.
  state.secret("default", "binary", std::string("\xff\xfe", 2));
  EXPECT_EQ(n->secret_value(OrgId::default_org(), "binary").error().message, "secret binary is not UTF-8 text");
}

TEST_F(NotifyOps, Settings) {
  open();
  EXPECT_TRUE(n->settings());
  // The settings file is indented by two spaces and has no newline at its end, unlike the compact
  // delivery log.
  EXPECT_EQ(slurp(state.root / "notify.json"), "{\n  \"allow_private_targets\": true\n}");
  // Two writers at once leave the file and the flag agreeing.
  for (int round = 0; round < 20; ++round) {
    // Either thread may win. What must hold is that the value in memory and the value on disk come
    // from the same call, which fails if one writer saves last while the other sets the flag last.
    std::thread a([&] { n->set_settings(true); });
    std::thread b([&] { n->set_settings(false); });
    a.join();
    b.join();
    auto stored = kyv_core::record::from_json<kyv_apps::notify::Settings>(slurp(state.root / "notify.json"));
    ASSERT_EQ(stored.allow_private_targets, n->settings()) << round;
  }
  // The last round may have ended with either value. Starting from true lets the failed change to
  // false below be told apart from one that took effect.
  n->set_settings(true);
  // Root is not stopped by permission bits, so the read-only directory serves for ordinary users.
  // The mode is restored afterwards so that the directory can be written and cleaned up again.
  if (::geteuid() != 0) {
    ::chmod(state.root.c_str(), 0500);
    // Mode 0500 forbids creating files in the directory, so the save already fails at its
    // temporary file, which is the name in the message.
    EXPECT_THAT(message_of([&] { n->set_settings(false); }), HasSubstr("notify.tmp"));
    // A failed save leaves the flag in memory as it was, in step with the file.
    EXPECT_TRUE(n->settings());
    ::chmod(state.root.c_str(), 0700);
  } else {
    // Root writes anywhere; a directory where the file should be fails alike.
    std::filesystem::remove(state.root / "notify.json");
    // The temporary file can be written here, but it cannot replace a directory, so the message
    // names notify.json and not notify.tmp.
    std::filesystem::create_directory(state.root / "notify.json");
    std::filesystem::create_directory(state.root / "notify.json" / "x");
    EXPECT_THAT(message_of([&] { n->set_settings(false); }), HasSubstr("notify.json"));
    EXPECT_TRUE(n->settings());
  }
  // Unreadable settings make open() fail, while a garbled delivery log reads as empty. A separate
  // root is used, so the state left by the steps above plays no part.
  EXPECT_THAT(message_of([&] {
                auto bad = state.dir.path() / "other";
                std::filesystem::create_directories(bad);
                std::ofstream(bad / "notify.json") << "{";
                Notifier::open(bad, state.secrets, nullptr);
              }),
              HasSubstr("notify.json: "));
}

// The log is written before open(), because the repair happens while the notifier opens. The
// result is read from disk, which shows that the repair was saved and not merely applied in
// memory.
TEST_F(NotifyOps, InterruptedDeliveriesAreRepaired) {
  auto path = Notifier::log_path(state.root, OrgId::parse("acme"), "web");
  kyv_apps::notify::write_atomic(
      path,
      R"([{"id":"1-1","at":1,"kind":"k","seq":1,"summary":"s","status":"queued","attempts":0,"test":false},)"
      R"({"id":"1-2","at":1,"kind":"k","seq":2,"summary":"s","status":"retrying","attempts":2,"http_status":503,"error":"e","test":false},)"
      R"({"id":"1-3","at":1,"kind":"k","seq":3,"summary":"s","status":"sent","attempts":1,"finished_at":2,"test":false}])");
  open();
  auto l = kyv_core::record::from_json<std::vector<Delivery>>(slurp(path));
  ASSERT_EQ(l.size(), 3u);
  // The queued and the retrying entry both become failed and get an end time. In the second one
  // the earlier error "e" gives way to the interruption text.
  for (int i : {0, 1}) {
    EXPECT_EQ(l[i].status, "failed");
    EXPECT_EQ(l[i].error, "interrupted: the daemon stopped during it");
    EXPECT_TRUE(l[i].finished_at.has_value());
  }
  // The status of the last answered attempt survives the repair, and the entry that had already
  // been sent keeps its own end time of 2.
  EXPECT_EQ(l[1].http_status, 503);
  EXPECT_EQ(l[2].status, "sent");
  EXPECT_EQ(l[2].finished_at, 2u);
}

TEST_F(NotifyOps, EmailPortFollowsTls) {
  kyv_test::notify::Smtp mail("tls", "any");
  std::vector<std::uint16_t> dialled;
  // Guards dialled, since the connector may be called from a thread other than the test's.
  std::mutex mu;
  kyv_apps::notify::Network net;
  net.tls = kyv_test::notify::test_ca().tls();
  net.dialer = kyv_test::notify::loopback_dialer();
  // The original connector is copied out first and captured by value. A wrapper that looked it up
  // through net.dialer.connector would find itself there and recurse.
  auto connect = net.dialer.connector;
  net.dialer.connector = [&, connect](const kyv_core::net::SocketAddr& a, std::chrono::nanoseconds t) {
    {
      std::lock_guard lk(mu);
      // Notes the port the notifier asked for before it is rewritten. The lock is released at the
      // end of this block, so it is not held while connecting.
      dialled.push_back(a.port);
    }
    auto to = a;
    // The mail server listens on a port of its own, so each dial is redirected there whatever port
    // was requested.
    to.port = static_cast<std::uint16_t>(mail.port());
    return connect(to, t);
  };
  // Built by hand because the notifier has to use this net. Since open() is skipped, the
  // private-targets flag has to be set here as well.
  n.emplace(Notifier::open(state.root, state.secrets, nullptr, net));
  n->set_settings(true);
  state.secret("default", "smtp.password", "s3cret pass");
  Channel c;
  c.name = "mail";
  // The port is left unset, so it has to follow from the TLS mode; with Tls that gives 465.
  c.provider = Provider{provider::Email{"mail.test", std::nullopt, kyv_apps::notify::smtp::SmtpTls::Tls, "kyv-user",
                                        "smtp.password", "kyv@example.com", {"ops@example.com"}}};
  n->create(OrgId::default_org(), c);
  auto d = n->test(OrgId::default_org(), "mail", "local");
  EXPECT_EQ(d.status, "sent") << d.error.value_or("");
  // SMTP has no HTTP status, so the field stays unset even after a successful delivery.
  EXPECT_FALSE(d.http_status.has_value());
  // Comparing the whole vector also checks that there was exactly one dial.
  EXPECT_EQ(dialled, std::vector<std::uint16_t>{465});
  auto msgs = mail.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["subject"], "[kyv] test: test default/-");
  EXPECT_THAT(msgs[0]["body"].get<std::string>(),
              ::testing::StartsWith("A test notification from kyv for channel mail, sent by local.\n\nlevel: info\n"
                                    "org: default\nstack: -\nat: "));
}

// The chat services through HTTPS stand-ins on loopback: one delivery and
// one refusal each, and no token or path in any record or log line.
TEST_F(NotifyOps, ChatProviders) {
  kyv_test::notify::Http chat("-", true);
  open({}, chat.port());
  // The secret is a full URL for Slack and Discord and a bare token for Telegram. URLs carry the
  // services' real host names because create refuses others. An empty error means that the text is
  // not compared.
  struct Case {
    std::string name;
    Provider p;
    std::string secret;
    std::string status;
    std::optional<std::uint16_t> http;
    std::string error;
  } cases[] = {
      {"slack-ok", Provider{provider::Slack{"slack-ok.url"}}, "https://hooks.slack.com/services/T0/ok/SLACKTOKEN1",
       "sent", 200, ""},
      {"slack-gone", Provider{provider::Slack{"slack-gone.url"}},
       "https://hooks.slack.com/services/T0/gone/SLACKTOKEN2", "failed", 404, "slack answered HTTP 404: no_service"},
      {"discord-ok", Provider{provider::Discord{"discord-ok.url"}},
       "https://discordapp.com/api/webhooks/1/DISCORDTOKEN1", "sent", 204, ""},
      {"discord-busy", Provider{provider::Discord{"discord-busy.url"}},
       "https://discord.com/api/webhooks/busy/DISCORDTOKEN2", "failed", 429,
       "discord answered HTTP 429: {\"message\": \"You are being rate limited.\", \"retry_after\": 2}"},
      {"tg-ok", Provider{provider::Telegram{"tg-ok.token", "-1001234567890"}}, "123456:good-token_x", "sent", 200, ""},
      {"tg-badchat", Provider{provider::Telegram{"tg-badchat.token", "-42"}}, "123456:good-token_x", "failed", 400,
       "telegram answered HTTP 400: {\"ok\": false, \"error_code\": 400, \"description\": \"Bad Request: chat not found\"}"},
      {"tg-unauth", Provider{provider::Telegram{"tg-unauth.token", "-1001234567890"}}, "999:WRONGTOKEN", "failed", 401,
       "telegram answered HTTP 401: {\"ok\": false, \"error_code\": 401, \"description\": \"Unauthorized\"}"},
  };
  // Started before any secret or channel exists, so the search for leaked tokens covers everything
  // printed from creation to the last delivery.
  testing::internal::CaptureStderr();
  nlohmann::json all_records = nlohmann::json::array();
  for (const auto& c : cases) {
    // Each of these providers names a single secret, so the first entry of secrets() is the one to
    // store.
    state.secret("default", c.p.secrets().at(0), c.secret);
    Channel ch;
    ch.name = c.name;
    ch.provider = c.p;
    n->create(OrgId::default_org(), ch);
  }
  // Through a routed event, so the failures also reach standard error.
  n->route(event("shop", "deploy.failed", "web", 1));
  for (const auto& c : cases) {
    // route() hands the work over, so each channel is polled until its newest entry is neither
    // queued nor retrying. Going on sooner would compare unfinished records.
    ASSERT_TRUE(kyv_test::eventually([&] {
      auto l = log("default", c.name);
      return !l.empty() && l[0].status != "queued" && l[0].status != "retrying";
    })) << c.name;
  }
  std::string err = testing::internal::GetCapturedStderr();
  for (const auto& c : cases) {
    auto d = log("default", c.name).at(0);
    EXPECT_EQ(d.status, c.status) << c.name;
    EXPECT_EQ(d.http_status, c.http) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(d.error, c.error) << c.name;
    }
    all_records.push_back(kyv_core::record::to_json_value(log("default", c.name)));
  }
  auto received = chat.records();
  for (const auto& r : received) {
    if (r["host"] == "hooks.slack.com") {
      auto body = r["json"];
      // The JSON is held as a list of key and value pairs. Slack gets a single field, text, with
      // the title set in asterisks for bold.
      ASSERT_EQ(body.size(), 1u);
      EXPECT_EQ(body[0][0], "text");
      EXPECT_EQ(body[0][1], "*[kyv] deploy.failed default/shop/web*\nrollout stalled");
    } else if (r["host"] == "api.telegram.org") {
      // The twelve characters compared are the opening brace, the key, the colon and a quote. They
      // show that the chat id is sent as a string even when it is numeric.
      EXPECT_EQ(r["body"].get<std::string>().substr(0, 12), "{\"chat_id\":\"");
      EXPECT_THAT(r["body"].get<std::string>(), HasSubstr("\"disable_web_page_preview\":true,\"text\":"));
    } else {
      // The empty parse list tells Discord to treat no mention in the text as a ping, so an
      // event's text cannot notify people by containing one.
      EXPECT_EQ(r["body"], "{\"allowed_mentions\":{\"parse\":[]},\"content\":\"[kyv] deploy.failed default/shop/web\\n"
                           "rollout stalled\"}");
    }
  }
  // Six of the seven channels send one request and discord-busy sends six, so 6 + 6 = 12. The 400,
  // 401 and 404 answers are therefore not retried.
  EXPECT_EQ(received.size(), 12u);  // the 429 answer is tried six times
  std::string seen = err + all_records.dump();
  // The tokens are searched without their final digit, so SLACKTOKEN finds both Slack secrets. The
  // two path fragments catch a URL that was printed with its token cut off.
  for (std::string secret : {"SLACKTOKEN", "DISCORDTOKEN", "good-token_x", "WRONGTOKEN", "/services/", "/api/webhooks/"}) {
    EXPECT_EQ(seen.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
