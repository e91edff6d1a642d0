// Channels, rules, settings and deliveries: their readers, writers and
// checks, and the provider records with their target check.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "kyv_apps/notify.h"
#include "kyv_core/record.h"
#include "kyv_core/text.h"
#include "support/errors.h"
#include "support/paths.h"

namespace {

namespace notify = kyv_apps::notify;
namespace provider = kyv_apps::notify::provider;
namespace rec = kyv_core::record;
using kyv_test::message_of;
using ::testing::HasSubstr;

// The tail of every name refusal. It follows the quoted name, so the test compares whole messages.
const char* const kNameRule = ": [a-z0-9-], starting with a letter, at most 40 characters";

// A channel that passes validation as it stands. Its rules keep their default, so a test that
// changes them knows that any refusal comes from that change.
notify::Channel webhook_channel(std::string name) {
  notify::Channel c;
  c.name = std::move(name);
  c.provider = provider::Provider{provider::Webhook{"hook.url", std::nullopt}};
  return c;
}

TEST(NotifyRecords, ChannelNames) {
  // 40 letters are accepted and 41 refused. The other refusals are a leading digit, an underscore,
  // a capital and an empty name.
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},          {std::string(40, 'b'), true}, {std::string(41, 'b'), false}, {"9lives", false},
      {"has_under", false}, {"Upper", false},             {"", false},                   {"ok-2-go", true},
  };
  for (const auto& c : cases) {
    // message_of gives "(no error)" when nothing is thrown, so accepted and refused names can be
    // compared as strings alike.
    std::string got = message_of([&] { notify::validate_name(c.name); });
    if (c.ok) {
      EXPECT_EQ(got, "(no error)") << c.name;
    } else {
      EXPECT_EQ(got, "channel name " + kyv_core::text::quote(c.name) + kNameRule) << c.name;
    }
  }
}

TEST(NotifyRecords, RulesAndPatterns) {
  // A rule that does not mention events gets the pattern "*" and so covers every kind.
  EXPECT_EQ(rec::from_json<notify::Rule>("{}").events, std::vector<std::string>{"*"});
  auto empty = webhook_channel("c");
  // An explicit empty list is not replaced by that default. The reader accepts it, and validate()
  // is what refuses it.
  empty.rules = {rec::from_json<notify::Rule>(R"({"events": []})")};
  EXPECT_EQ(message_of([&] { empty.validate(); }), "a rule needs at least one event pattern");

  // The length limit is 64 characters, though the message does not mention it: a pattern of 65
  // gets the same text as one with a capital or a space.
  struct Case {
    std::string pattern;
    bool ok;
  } cases[] = {{"*", true},           {"deploy.*", true},          {"*.failed", true},
               {"monitor.cert_expiring", true}, {"Deploy.*", false}, {"a b", false},
               {"", false},           {std::string(64, 'x'), true}, {std::string(65, 'x'), false}};
  for (const auto& c : cases) {
    auto ch = webhook_channel("c");
    ch.rules = {notify::Rule{{c.pattern}, {}, {}, {}}};
    std::string got = message_of([&] { ch.validate(); });
    EXPECT_EQ(got, c.ok ? "(no error)"
                        : "event pattern " + kyv_core::text::quote(c.pattern) +
                              ": [a-z0-9._-] and * globs, like deploy.* or *.failed")
        << c.pattern;
  }

  // The count is tested before any rule.
  auto twenty = webhook_channel("c");
  // Rule{} passes, so its default events are not empty; twenty is the largest accepted count.
  twenty.rules.assign(20, notify::Rule{});
  EXPECT_EQ(message_of([&] { twenty.validate(); }), "(no error)");
  auto many = webhook_channel("c");
  // Each of the 21 rules also has a pattern that would be refused, so the message tells which
  // check ran first.
  many.rules.assign(21, notify::Rule{{"BAD"}, {}, {}, {}});
  EXPECT_EQ(message_of([&] { many.validate(); }), "at most 20 rules per channel");
  auto none = webhook_channel("c");
  // A channel without rules is valid, unlike a rule without events.
  none.rules.clear();
  EXPECT_EQ(message_of([&] { none.validate(); }), "(no error)");

  // An empty filter is dropped when writing, so the output has no apps field although the input
  // had one.
  EXPECT_EQ(rec::to_json(rec::from_json<notify::Rule>(R"({"events": ["*"], "apps": []})")), R"({"events":["*"]})");
}

TEST(NotifyRecords, RuleMatching) {
  struct Case {
    // The four lists of a rule are, in order, the patterns for the kind and the filters for
    // project, service and stack. An empty filter lets everything through, but an empty pattern
    // list matches nothing.
    notify::Rule rule;
    // The second and third strings are what the stack and service filters are compared with;
    // project is optional, and an event without one fails a rule that asks for "shop".
    std::string kind, stack, service;
    std::optional<std::string> project;
    bool want;
  } cases[] = {
      {{{"deploy.*"}, {}, {}, {}}, "deploy.failed", "web", "api", std::nullopt, true},
      {{{"*.failed"}, {}, {}, {}}, "backup.failed", "web", "", std::nullopt, true},
      {{{"deploy"}, {}, {}, {}}, "deploy.failed", "web", "", std::nullopt, false},
      {{{"d*p*y.*d"}, {}, {}, {}}, "deploy.failed", "web", "", std::nullopt, true},
      {{{}, {}, {}, {}}, "deploy.failed", "web", "", std::nullopt, false},
      {{{"*"}, {"shop"}, {}, {}}, "deploy.failed", "web", "", std::nullopt, false},
      {{{"*"}, {"shop"}, {}, {}}, "deploy.failed", "web", "api", "shop", true},
      {{{"*"}, {}, {"api"}, {}}, "deploy.failed", "web", "db", std::nullopt, false},
      {{{"*"}, {}, {}, {"web"}}, "deploy.failed", "web", "db", std::nullopt, true},
      {{{"*"}, {}, {}, {"other"}}, "deploy.failed", "web", "db", std::nullopt, false},
  };
  // A pattern has to cover the whole kind, so "deploy" does not match deploy.failed. In "d*p*y.*d"
  // the three stars take "e", "lo" and "faile", which shows that several stars can each take a
  // stretch of their own.
  for (const auto& c : cases) {
    EXPECT_EQ(c.rule.matches(c.kind, c.stack, c.service, c.project), c.want) << c.kind << " " << c.rule.events.size();
  }
}

TEST(NotifyRecords, ChannelReaderAndWriter) {
  // Only the name and provider are given. The reader fills in enabled as true, a single rule with
  // "*", and both times as 0.
  auto c = rec::from_json<notify::Channel>(R"({"name": "ops", "provider": {"type": "slack", "url_secret": "s"}})");
  EXPECT_TRUE(c.enabled);
  ASSERT_EQ(c.rules.size(), 1u);
  EXPECT_EQ(c.rules[0].events, std::vector<std::string>{"*"});
  // The exact string pins the order of the keys, and shows that the defaults are written out,
  // including the zero times.
  EXPECT_EQ(rec::to_json(c),
            R"({"name":"ops","provider":{"type":"slack","url_secret":"s"},"enabled":true,"rules":[{"events":["*"]}],)"
            R"("created_at":0,"updated_at":0})");

  // A channel with an unknown key is refused and not read with the key ignored, so a misspelled
  // setting cannot be lost unnoticed.
  EXPECT_THAT(message_of([] { rec::from_json<notify::Channel>(R"({"name": "a", "provider": {"type": "slack", "url_secret": "s"}, "extra": 1})"); }),
              HasSubstr("unknown field `extra`, expected one of `name`, `provider`, `enabled`, `rules`, `created_at`, `updated_at`"));
  // A repeated key is an error, so neither value silently wins.
  EXPECT_THAT(message_of([] { rec::from_json<notify::Channel>(R"({"name": "a", "name": "b", "provider": {"type": "slack", "url_secret": "s"}})"); }),
              HasSubstr("duplicate field `name`"));
  EXPECT_THAT(message_of([] { rec::from_json<notify::Channel>(R"({"name": "a"})"); }), HasSubstr("missing field `provider`"));
  // For input that is not an object the message names the struct that was expected.
  EXPECT_THAT(message_of([] { rec::from_json<notify::Channel>("3"); }), HasSubstr("struct Channel"));
}

TEST(NotifyRecords, DeliveriesAndSettings) {
  // Unlike a channel, a delivery may hold unknown keys. "later" is skipped on reading and is gone
  // when the record is written back, and so are optional fields that were not set.
  auto d = rec::from_json<notify::Delivery>(
      R"({"id": "1-1", "at": 5, "kind": "k", "seq": 2, "summary": "s", "status": "sent", "attempts": 1, "later": true})");
  EXPECT_EQ(rec::to_json(d), R"({"id":"1-1","at":5,"kind":"k","seq":2,"summary":"s","status":"sent","attempts":1,"test":false})");
  EXPECT_THAT(message_of([] { rec::from_json<notify::Delivery>(R"({"id": "1", "at": 5})"); }), HasSubstr("missing field `kind`"));
  // This input also lacks kind, yet the duplicate is what gets reported: repeated keys are caught
  // before missing ones.
  EXPECT_THAT(message_of([] { rec::from_json<notify::Delivery>(R"({"id": "1", "id": "2"})"); }), HasSubstr("duplicate field `id`"));
  // Settings ignore unknown keys too, and a missing flag reads as false, so private targets have
  // to be allowed explicitly.
  EXPECT_FALSE(rec::from_json<notify::Settings>(R"({"other": 1})").allow_private_targets);
  EXPECT_THAT(message_of([] { rec::from_json<notify::Settings>(R"({"allow_private_targets": true, "allow_private_targets": false})"); }),
              HasSubstr("duplicate field"));
}

TEST(NotifyRecords, ProviderReaders) {
  EXPECT_THAT(message_of([] { rec::from_json<provider::Provider>(R"({"url_secret": "s"})"); }), HasSubstr("missing field `type`"));
  // The type field selects which provider is read, and an unknown one is answered with the list of
  // known names.
  EXPECT_THAT(message_of([] { rec::from_json<provider::Provider>(R"({"type": "pager"})"); }),
              HasSubstr("unknown variant `pager`, expected one of `webhook`, `slack`, `discord`, `telegram`, `email`"));
  // Each kind accepts just its own fields: to is valid for email but unknown for slack.
  EXPECT_THAT(message_of([] { rec::from_json<provider::Provider>(R"({"type": "slack", "url_secret": "s", "to": []})"); }),
              HasSubstr("unknown field `to`"));
  EXPECT_THAT(message_of([] { rec::from_json<provider::Provider>(R"({"type": "slack"})"); }), HasSubstr("missing field `url_secret`"));

  // A missing tls becomes starttls and is written out, while a missing port stays unset and is
  // left out, so it can still follow from the TLS mode when connecting.
  auto e = rec::from_json<provider::Provider>(R"({"type": "email", "host": "mail.test", "from": "a@b", "to": ["c@d"]})");
  EXPECT_EQ(rec::to_json(e), R"({"type":"email","host":"mail.test","tls":"starttls","from":"a@b","to":["c@d"]})");
  // The mode may also be given as a map with one key and a null value. It means the same as the
  // plain string "tls" and is written back as that string.
  auto t = rec::from_json<provider::Provider>(
      R"({"type": "email", "host": "h", "tls": {"tls": null}, "from": "a@b", "to": ["c@d"], "port": 2525})");
  EXPECT_EQ(rec::to_json(t), R"({"type":"email","host":"h","port":2525,"tls":"tls","from":"a@b","to":["c@d"]})");
  EXPECT_THAT(message_of([] { rec::from_json<provider::Provider>(R"({"type": "email", "host": "h", "tls": "ssl", "from": "a@b", "to": []})"); }),
              HasSubstr("unknown variant `ssl`, expected one of `starttls`, `tls`, `none`"));
  EXPECT_THAT(message_of([] { rec::from_json<provider::Provider>(R"({"type": "email", "host": "h", "tls": 1, "from": "a@b", "to": []})"); }),
              HasSubstr("expected string or map"));
  // A port has to fit into 16 bits, so the largest is 65535. The reader refuses 70000 by itself,
  // before any validation.
  EXPECT_THAT(message_of([] { rec::from_json<provider::Provider>(R"({"type": "email", "host": "h", "port": 70000, "from": "a@b", "to": []})"); }),
              HasSubstr("70000"));
  // For tls and port, null means the same as leaving the field out, so tls falls back to starttls
  // and no port is written.
  auto null_tls = rec::from_json<provider::Provider>(
      R"({"type": "email", "host": "h", "tls": null, "port": null, "from": "a@b", "to": ["c@d"]})");
  EXPECT_EQ(rec::to_json(null_tls), R"({"type":"email","host":"h","tls":"starttls","from":"a@b","to":["c@d"]})");
  auto w = rec::from_json<provider::Provider>(R"({"type": "webhook", "url_secret": "u"})");
  EXPECT_EQ(rec::to_json(w), R"({"type":"webhook","url_secret":"u"})");
  // The webhook's optional second secret is not set, so secrets() lists just the URL's.
  EXPECT_EQ(w.secrets(), std::vector<std::string>{"u"});
}

TEST(NotifyRecords, ProviderValidation) {
  // Builds a valid email provider and applies one edit to it, so a refusal can be traced to that
  // edit.
  auto email = [](auto edit) {
    provider::Email e{"mail.test", std::nullopt, kyv_apps::notify::smtp::SmtpTls::Starttls, std::nullopt, std::nullopt,
                      "kyv@example.com", {"ops@example.com"}};
    edit(e);
    return provider::Provider{e};
  };
  auto tg = [](std::string chat) { return provider::Provider{provider::Telegram{"tok", std::move(chat)}}; };
  // Slack carries a secret name and nothing else, which makes it the simplest provider for testing
  // the rule for those names.
  auto named = [](std::string n) { return provider::Provider{provider::Slack{std::move(n)}}; };
  const std::string kSecretRule = ": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'";
  struct Case {
    std::string what;
    provider::Provider p;
    // Empty means accepted. The provider's validate() returns its message, whereas the channel's
    // throws, so message_of is not needed here.
    std::optional<std::string> want;
  } cases[] = {
      {"128-char secret", named(std::string(128, 'a')), std::nullopt},
      {"129-char secret", named(std::string(129, 'a')), "secret name \"" + std::string(129, 'a') + "\"" + kSecretRule},
      {"dot secret", named(".x"), "secret name \".x\"" + kSecretRule},
      {"slash secret", named("a/b"), "secret name \"a/b\"" + kSecretRule},
      {"space secret", named("a b"), "secret name \"a b\"" + kSecretRule},
      {"fine secret", named("A.b_c-9"), std::nullopt},
      {"negative chat", tg("-1234567890123"), std::nullopt},
      {"zero chat", tg("0"), std::nullopt},
      {"channel chat", tg("@my_channel"), std::nullopt},
      {"empty chat", tg(""), "chat_id \"\": a numeric chat id or an @channel name"},
      {"minus chat", tg("-"), "chat_id \"-\": a numeric chat id or an @channel name"},
      {"two minus", tg("--1"), "chat_id \"--1\": a numeric chat id or an @channel name"},
      {"lone at", tg("@"), "chat_id \"@\": a numeric chat id or an @channel name"},
      {"hyphen channel", tg("@a-b"), "chat_id \"@a-b\": a numeric chat id or an @channel name"},
      {"digits letter", tg("12a"), "chat_id \"12a\": a numeric chat id or an @channel name"},
      {"64 at", tg("@" + std::string(64, 'x')), std::nullopt},
      {"65 at", tg("@" + std::string(65, 'x')), "chat_id \"@" + std::string(65, 'x') + "\": a numeric chat id or an @channel name"},
      {"empty host", email([](auto& e) { e.host = ""; }), "host \"\" is not a host name"},
      {"space host", email([](auto& e) { e.host = "a b"; }), "host \"a b\" is not a host name"},
      {"colon host", email([](auto& e) { e.host = "::1"; }), std::nullopt},
      {"port 0", email([](auto& e) { e.port = 0; }), "port 0"},
      {"bad from", email([](auto& e) { e.from = "nobody"; }), "\"nobody\" is not an email address"},
      {"no recipients", email([](auto& e) { e.to.clear(); }), "email needs 1 to 20 recipients in `to`"},
      {"21 recipients", email([](auto& e) { e.to.assign(21, "a@b"); }), "email needs 1 to 20 recipients in `to`"},
      {"20 recipients", email([](auto& e) { e.to.assign(20, "a@b"); }), std::nullopt},
      {"bad recipient", email([](auto& e) { e.to = {"a@b", "x@@y"}; }), "\"x@@y\" is not an email address"},
      {"user alone", email([](auto& e) { e.username = "u"; }), "email: username and password_secret go together"},
      {"password alone", email([](auto& e) { e.password_secret = "p"; }), "email: username and password_secret go together"},
      {"tab in user", email([](auto& e) { e.username = "a\tb"; e.password_secret = "p"; }), "email: a control character in username"},
      // The secret name is checked before the kind's own rules.
      {"secret before host", email([](auto& e) { e.host = ""; e.username = "u"; e.password_secret = ".p"; }),
       "secret name \".p\"" + kSecretRule},
  };
  // Several cases mark exact limits: 128 characters for a secret name, 64 after the @ of a chat
  // and 20 recipients pass, while one more is refused. An IPv6 address such as ::1 counts as a
  // host, and a username without a password secret is refused, as is the reverse.
  for (const auto& c : cases) EXPECT_EQ(c.p.validate(), c.want) << c.what;
}

TEST(NotifyRecords, CheckedUrl) {
  // The cases below hold pointers to these three, so they have to outlive the table.
  provider::Provider slack{provider::Slack{"s"}}, discord{provider::Discord{"d"}}, hook{provider::Webhook{"w", {}}};
  // Both refusals end with the host alone. That is why http and port 8443 are answered with
  // hooks.slack.com, although the host itself is right.
  const std::string kSlackNo = "a slack URL must be https://hooks.slack.com/services/...; this one is for ";
  const std::string kDiscordNo = "a discord URL must be https://discord.com/api/webhooks/...; this one is for ";
  struct Case {
    const provider::Provider* p;
    std::string url;
    std::optional<std::string> refusal;
  } cases[] = {
      {&slack, "https://hooks.slack.com/services/T/B/x", std::nullopt},
      {&slack, "http://hooks.slack.com/services/T/B/x", kSlackNo + "hooks.slack.com"},
      {&slack, "https://hooks.slack.com:8443/services/T/B/x", kSlackNo + "hooks.slack.com"},
      {&slack, "https://evil.example/services/T/B/x", kSlackNo + "evil.example"},
      {&slack, "https://x.hooks.slack.com/services/T", kSlackNo + "x.hooks.slack.com"},
      {&slack, "https://hooks.slack.com/service/T/B/x", kSlackNo + "hooks.slack.com"},
      {&slack, "https://HOOKS.Slack.COM/services/T/B/x", std::nullopt},
      {&slack, "not a url", "slack URL: the URL must start with http:// or https://"},
      {&discord, "https://discord.com/api/webhooks/1/t", std::nullopt},
      {&discord, "https://discordapp.com/api/webhooks/1/t", std::nullopt},
      {&discord, "https://ptb.discord.com/api/webhooks/1/t", std::nullopt},
      {&discord, "https://canary.discord.com/api/webhooks/1/t", std::nullopt},
      {&discord, "https://discord.com/api/webhook/1/t", kDiscordNo + "discord.com"},
      {&hook, "http://hooks.example.com/in", std::nullopt},
      {&hook, "https://user:pw@hooks.example.com/in", "webhook URL: credentials in the URL are not supported"},
  };
  // The host has to match as a whole and without regard to case: HOOKS.Slack.COM passes and
  // x.hooks.slack.com does not. Discord has four accepted hosts, and its path must begin with
  // /api/webhooks/. A webhook may use any host and plain http, but no user and password in the
  // URL.
  for (const auto& c : cases) {
    auto t = provider::checked_url(*c.p, c.url);
    if (!c.refusal) {
      // The error is read only if there is one, since asking a successful result for its error is
      // not allowed.
      EXPECT_TRUE(t.has_value()) << c.url << ": " << (t ? "" : t.error().message);
    } else {
      ASSERT_FALSE(t.has_value()) << c.url;
      EXPECT_EQ(t.error().message, *c.refusal);
      // A refused URL is marked as not retryable, because the same URL would be refused again.
      EXPECT_FALSE(t.error().retryable);
    }
  }
}

TEST(NotifyRecords, AtomicFiles) {
  kyv_test::TempDir tmp;
  // None of the directories between the temporary root and the file exist yet, so write_atomic has
  // to create them.
  auto path = tmp.path() / "orgs" / "acme" / "notify" / "channels.json";
  notify::write_atomic(path, "[]");
  std::ifstream in(path);
  std::string s((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(s, "[]");
  // The temporary file takes the target's name with the extension swapped, channels.tmp for
  // channels.json, and must be gone once the write is done.
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "channels.tmp"));
  // An event's stack may carry its org before a slash. Without a slash the whole string is the
  // stack, in the default org.
  EXPECT_EQ(notify::event_org("acme/web"), std::make_pair(kyv_core::org::OrgId::parse("acme"), std::string("web")));
  EXPECT_EQ(notify::event_org("web"), std::make_pair(kyv_core::org::OrgId::default_org(), std::string("web")));
  // Bad_Org is not a valid org id. The prefix is dropped and the event falls to the default org,
  // with no error raised.
  EXPECT_EQ(notify::event_org("Bad_Org/web"), std::make_pair(kyv_core::org::OrgId::default_org(), std::string("web")));
}

}  // namespace
