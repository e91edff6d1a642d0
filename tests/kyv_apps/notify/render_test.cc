// What a notification says and the exact request each HTTP kind makes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "kyv_apps/notify/provider.h"

namespace {

namespace provider = kyv_apps::notify::provider;
using kyv_core::net::SendError;

// Baseline message that the tests copy and then alter, so most expected strings below come from
// these values. The project, instance, details and test fields stay at their defaults, and since a
// service is set the subject has three parts, "default/shop/web".
provider::Message event() {
  provider::Message m;
  m.id = "1700000000000-7";
  m.org = "default";
  m.kind = "deploy.failed";
  m.level = "error";
  m.stack = "shop";
  m.service = "web";
  m.message = "rollout stalled";
  m.at = 1700000000000;
  m.seq = 42;
  return m;
}

// Builds the secret lookup from a map captured by value, so the returned function does not depend
// on the caller's temporary. An unknown name gives a non-retryable error, which lets a test pick
// the secret that fails by leaving it out.
provider::SecretFn secrets(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::expected<std::string, SendError> {
    auto it = values.find(name);
    if (it == values.end()) return std::unexpected(SendError{"secret " + name + " is gone", false});
    return it->second;
  };
}

TEST(NotifyRender, WebhookBodies) {
  auto m = event();
  EXPECT_EQ(m.body(),
            R"({"id":"1700000000000-7","org":"default","kind":"deploy.failed","level":"error","stack":"shop",)"
            R"("service":"web","message":"rollout stalled","at":1700000000000,"seq":42,"test":false})");
  // An empty service drops both its key from the body and the third part of the subject. The
  // details were given as via, latency_ms, link but are expected sorted, because nlohmann::json
  // keeps object keys in order.
  m.service.clear();
  m.project = "store";
  m.instance = "shop-web-1";
  m.details = nlohmann::json{{"via", "edge"}, {"latency_ms", 120}, {"link", "https://kyv.example/m/1"}};
  EXPECT_EQ(m.body(),
            R"({"id":"1700000000000-7","org":"default","kind":"deploy.failed","level":"error","stack":"shop",)"
            R"("project":"store","instance":"shop-web-1","message":"rollout stalled",)"
            R"("details":{"latency_ms":120,"link":"https://kyv.example/m/1","via":"edge"},)"
            R"("at":1700000000000,"seq":42,"test":false})");
  EXPECT_EQ(m.subject(), "default/shop");
  EXPECT_EQ(provider::text(m),
            "[kyv] deploy.failed default/shop\nrollout stalled\nproject: store\ninstance: shop-web-1"
            "\nlatency: 120 ms\nchecked: edge\nhttps://kyv.example/m/1");

  // With seq never set, the body still carries "seq":0, while the empty service, project, instance
  // and details leave no key at all.
  provider::Message t;
  t.id = "5-1";
  t.org = "default";
  t.kind = "test";
  t.level = "info";
  t.stack = "-";
  t.message = "A test";
  t.at = 5;
  t.test = true;
  EXPECT_EQ(provider::header_line(t), "[kyv] test: test default/-");
  EXPECT_EQ(t.body(), R"({"id":"5-1","org":"default","kind":"test","level":"info","stack":"-","message":"A test",)"
                      R"("at":5,"seq":0,"test":true})");
}

TEST(NotifyRender, DetailLines) {
  // The wanted text begins each line with its own line feed, so it can be appended straight to a
  // message. Via "public" adds no line; a negative or fractional latency, a link that is not a
  // string and details that are an array are passed over without an error.
  struct Case {
    nlohmann::json details;
    std::string want;
  } cases[] = {
      {{{"latency_ms", 120}, {"via", "public"}, {"link", "https://l"}}, "\nlatency: 120 ms\nhttps://l"},
      {{{"latency_ms", 120}, {"via", "tunnel"}, {"link", "https://l"}}, "\nlatency: 120 ms\nchecked: tunnel\nhttps://l"},
      {{{"latency_ms", -1}}, ""},
      {{{"latency_ms", 1.5}}, ""},
      {{{"link", 7}}, ""},
      {nlohmann::json::array({1, 2}), ""},
  };
  for (const auto& c : cases) {
    auto m = event();
    m.details = c.details;
    EXPECT_EQ(provider::detail_lines(m), c.want) << c.details.dump();
  }
}

TEST(NotifyRender, Cap) {
  EXPECT_EQ(provider::cap("abc", 3), "abc");
  // The ellipsis uses up one of the allowed characters: four letters capped at 3 become two
  // letters plus U+2026. The limit counts code points, so three emoji pass at 3 although they take
  // 12 bytes.
  EXPECT_EQ(provider::cap("abcd", 3), "ab\u2026");
  EXPECT_EQ(provider::cap("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u2026");
  EXPECT_EQ(provider::cap("\U0001F600\U0001F600\U0001F600", 3), "\U0001F600\U0001F600\U0001F600");
  // An ampersand is escaped even where it already starts an entity, so "&lt;" becomes "&amp;lt;".
  // Escaping twice would therefore change the text again.
  EXPECT_EQ(provider::slack_escape("a<b>&c&lt;"), "a&lt;b&gt;&amp;c&amp;lt;");
}

// Counts code points in valid UTF-8 by skipping continuation bytes, those of the form 10xxxxxx.
// The three-byte ellipsis thus counts as one, the same measure cap() uses.
std::size_t chars(const std::string& s) {
  std::size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

TEST(NotifyRender, ChatBodies) {
  auto m = event();
  // The 3000 letters alone fill the limit, so the header line and the escaped prefix force a cut.
  // The limit holds for the text after escaping: the result is exactly 3000 characters, ellipsis
  // included.
  m.message = "<b> & " + std::string(3000, 'x');
  provider::Provider slack{provider::Slack{"slack.url"}};
  auto s = provider::request(slack, m, secrets({{"slack.url", "https://hooks.slack.com/services/T/B/sekrit"}}));
  ASSERT_TRUE(s) << s.error().message;
  auto text = nlohmann::json::parse(s->body)["text"].get<std::string>();
  EXPECT_EQ(chars(text), 3000u);
  EXPECT_TRUE(text.starts_with("*[kyv] deploy.failed default/shop/web*\n&lt;b&gt; &amp; xxx")) << text.substr(0, 60);
  EXPECT_TRUE(text.ends_with("x\u2026"));
  EXPECT_EQ(s->headers.size(), 1u);
  EXPECT_TRUE(s->body.starts_with(R"({"text":)"));

  m.message = std::string(2500, 'y');
  provider::Provider discord{provider::Discord{"d.url"}};
  auto d = provider::request(discord, m, secrets({{"d.url", "https://discord.com/api/webhooks/1/tok"}}));
  ASSERT_TRUE(d);
  auto dj = nlohmann::json::parse(d->body);
  EXPECT_EQ(chars(dj["content"].get<std::string>()), 2000u);
  EXPECT_TRUE(dj["content"].get<std::string>().ends_with("y\u2026"));
  // The empty parse list keeps Discord from turning text such as @everyone in a message into a
  // ping.
  EXPECT_TRUE(d->body.starts_with(R"({"allowed_mentions":{"parse":[]},"content":")"));

  m.message = "short";
  provider::Provider tg{provider::Telegram{"tg.token", "-1001234567890"}};
  auto t = provider::request(tg, m, secrets({{"tg.token", "123456:ABC-def_9"}}));
  ASSERT_TRUE(t);
  EXPECT_EQ(t->url, "https://api.telegram.org/bot123456:ABC-def_9/sendMessage");
  EXPECT_EQ(t->body, R"({"chat_id":"-1001234567890","disable_web_page_preview":true,"text":"[kyv] deploy.failed )"
                     R"(default/shop/web\nshort"})");
  // In order: no colon, no id, nothing after the colon, a letter in the id, a slash, a second
  // colon. The token is placed in the URL path as it is, so a slash would change which path is
  // requested. The error shows the wanted shape and not the token.
  for (std::string bad : {"123456ABC", ":ABC", "123456:", "12a4:ABC", "123:AB/C", "123:AB:C"}) {
    auto r = provider::request(tg, m, secrets({{"tg.token", bad}}));
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "the Telegram bot token is malformed (want 123456:ABC-...)");
    EXPECT_FALSE(r.error().retryable);
  }
  provider::Provider mail{provider::Email{"h", {}, {}, {}, {}, "a@b", {"c@d"}}};
  EXPECT_EQ(provider::request(mail, m, secrets({})).error().message, "email is not sent over HTTP");
}

TEST(NotifyRender, WebhookHeaders) {
  auto m = event();
  provider::Provider plain{provider::Webhook{"u", std::nullopt}};
  auto r = provider::request(plain, m, secrets({{"u", "http://hooks.example/in"}}));
  ASSERT_TRUE(r);
  // Comparing whole vectors fixes the order of the headers as well as their values, and shows that
  // no signature is added when no signing secret is named.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/json"}, {"X-Kyv-Event", "deploy.failed"}, {"X-Kyv-Delivery", "1700000000000-7"}};
  EXPECT_EQ(r->headers, want);
  provider::Provider signed_{provider::Webhook{"u", "k"}};
  auto s = provider::request(signed_, m, secrets({{"u", "http://hooks.example/in"}, {"k", "key"}}));
  ASSERT_TRUE(s);
  ASSERT_EQ(s->headers.size(), 4u);
  EXPECT_EQ(s->headers[3].first, "X-Kyv-Signature");
  // The HMAC is keyed with the secret's value, "key", not its name, "k", and covers the body
  // exactly as sent. Serialising the message again after signing could break the match.
  EXPECT_EQ(s->headers[3].second, "sha256=" + kyv_core::net::hmac_sha256_hex("key", s->body));
  // The signing secret's failure stands, though the URL was fine.
  auto gone = provider::request(signed_, m, secrets({{"u", "http://hooks.example/in"}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "secret k is gone");
}

}  // namespace
