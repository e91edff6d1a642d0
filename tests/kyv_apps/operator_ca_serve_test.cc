// kyv serve reaches the operator's own servers behind a CA of its own only
// when it is told to trust that CA (--ca-file, KYV_CA_FILE): an SMTP relay
// with STARTTLS and a password (aiosmtpd) and an S3 destination over HTTPS
// (radosgw), both refused on the built-in roots alone.
#include <gtest/gtest.h>

#include <fstream>

#include "../kyv_daemon/serve_support.h"
#include "kyv_core/rpc.h"
#include "s3/rgw_support.h"
#include "support/notify_peers.h"
#include "support/rgw_cluster.h"

namespace {

namespace fs = std::filesystem;
namespace peers = kyv_test::notify;
using nlohmann::json;

class RgwOperatorCa : public ::testing::Test {
 protected:
  daemon_test::Curl tool(const std::string& name, const json& args) const {
    return serve.curl_unix("POST", "/api/v1/tools/" + name, args.dump());
  }
  json ok(const std::string& name, const json& args) const {
    auto r = tool(name, args);
    EXPECT_EQ(r.status, 200) << name << ": " << r.body;
    auto v = json::parse(r.body, nullptr, false);
    return v.is_object() ? v.value("result", json()) : json();
  }
  // What the mail test and the destination test say, in that order.
  std::pair<json, daemon_test::Curl> reach() const {
    return {ok("notification_test", {{"name", "mail"}}), tool("backup_destination_test", {{"name", "rgw"}})};
  }

  kyv_test::Sim sim;
  daemon_test::Serve serve{sim};
  kyv_test::TempDir dir;
};

TEST_F(RgwOperatorCa, TheOperatorsServersAreReachedOnlyWithItsCa) {
  const auto& rgw = kyv_test::shared_rgw();
  const fs::path rgw_ca = dir.path() / "rgw-ca.pem";
  std::ofstream(rgw_ca) << rgw.cert_pem;
  const std::string both = peers::test_ca().cert_file.string() + "," + rgw_ca.string();
  peers::Smtp relay("starttls", "any");
  auto bucket = kyv_apps::s3::testing::fresh_bucket("operator-ca");

  fs::create_directories(serve.state() / "dns");
  ASSERT_TRUE(serve.start({}, false)) << serve.err();
  ok("notification_settings", {{"allow_private_targets", true}});
  ok("secret_set", {{"name", "mail.pw"}, {"value", kyv_core::rpc::b64_encode("s3cret pass")}});
  ok("notification_channel_create",
     {{"name", "mail"},
      {"provider",
       {{"type", "email"}, {"host", "127.0.0.1"}, {"port", relay.port()}, {"tls", "starttls"},
        {"username", "kyv-user"}, {"password_secret", "mail.pw"}, {"from", "kyv@example.com"},
        {"to", json::array({"ops@example.com"})}}}});
  ok("backup_destination_create", {{"name", "rgw"},
                                   {"endpoint", fmt::format("https://127.0.0.1:{}", rgw.https_port)},
                                   {"bucket", bucket.bucket()},
                                   {"path_style", true},
                                   {"access_key", rgw.access_key},
                                   {"secret_key", rgw.secret_key}});

  // The built-in roots alone: both refused by the certificate check.
  {
    auto [mail, s3] = reach();
    EXPECT_EQ(mail["status"], "failed") << mail.dump();
    EXPECT_NE(mail.value("error", "").find("invalid peer certificate"), std::string::npos) << mail.dump();
    EXPECT_NE(s3.status, 200) << s3.body;
    EXPECT_NE(s3.body.find("invalid peer certificate"), std::string::npos) << s3.body;
    EXPECT_TRUE(relay.messages().empty());
  }

  // With the operator's CA: both reached, the password sent over TLS.
  ASSERT_EQ(serve.stop(), 0) << serve.err();
  ASSERT_TRUE(serve.start({"--ca-file", both}, false)) << serve.err();
  {
    auto [mail, s3] = reach();
    EXPECT_EQ(mail["status"], "sent") << mail.dump();
    ASSERT_EQ(s3.status, 200) << s3.body;
    EXPECT_EQ(json::parse(s3.body)["result"]["ok"], true) << s3.body;
    EXPECT_EQ(relay.messages().size(), 1u);
    bool authed = false;
    for (const auto& r : relay.records()) authed = authed || (r["event"] == "auth" && r["ok"] == true);
    EXPECT_TRUE(authed);
  }

  // The same through the environment; a file that cannot be read stops
  // the start.
  ASSERT_EQ(serve.stop(), 0) << serve.err();
  ASSERT_TRUE(serve.start({}, false, {"KYV_CA_FILE=" + both})) << serve.err();
  EXPECT_EQ(reach().first["status"], "sent");
  ASSERT_EQ(serve.stop(), 0) << serve.err();
  const std::string missing = (dir.path() / "missing.pem").string();
  EXPECT_FALSE(serve.start({"--ca-file", missing}, false));
  EXPECT_NE(serve.err().find(fmt::format("kyv: --ca-file \"{}\": cannot read it", missing)), std::string::npos)
      << serve.err();
}

}  // namespace
