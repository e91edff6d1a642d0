// Backup destinations: which endpoints count as this host or a private
// network (with a test resolver, so no connection is made), creation with
// its keys and refusals, deletion with its secrets, the listing, and the
// destination test and bucket creation against radosgw and the scripted
// stand-in.
#include <gtest/gtest.h>

#include <atomic>

#include "../s3/rgw_support.h"
#include "../s3/standin.h"
#include "fixture.h"
#include "kyv_apps/backup/destinations.h"
#include "support/errors.h"

namespace kyv_apps::backup {
namespace {

namespace net = kyv_core::net;
using kyv_apps::apps::testing::write_file;
using kyv_core::error::Error;
using kyv_test::message_of;
using nlohmann::json;
namespace fs = std::filesystem;

// Fixed answers without DNS: one name with a public address, one with a public and a private
// address, and an error for everything else. The port plays no part.
net::Resolver table_resolver() {
  return [](const std::string& host, std::uint16_t) -> std::expected<std::vector<net::IpAddr>, std::string> {
    if (host == "public.example") return std::vector<net::IpAddr>{*net::parse_ip("93.184.216.34")};
    if (host == "both.example") {
      return std::vector<net::IpAddr>{*net::parse_ip("93.184.216.34"), *net::parse_ip("10.1.2.3")};
    }
    return std::unexpected(std::string("no such host"));
  };
}

// The resolver knows no literal addresses and would answer "no such host" for them, so the
// literals expected to be local must be recognised without a lookup.
TEST(IsLocalEndpoint, CountsEveryAddressTheGuardRefuses) {
  struct Case {
    std::string endpoint;
    bool local;
  };
  // Endpoints come with and without scheme, port, path and IPv6 brackets. One private address
  // among several is enough, so both.example is local, and an IPv4-mapped loopback counts like the
  // plain one. A name that does not resolve is not local.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:9000", true},
      {"127.0.0.1:9000", true},
      {"https://[::1]:9000/", true},
      {"[::1]", true},
      {"0.0.0.0", true},
      {"::ffff:127.0.0.1", true},
      {"http://10.20.0.5:7480", true},
      {"192.168.1.2", true},
      {"100.64.1.1", true},
      {"fd00::1", true},
      {"http://169.254.169.254/latest", true},
      {"https://public.example", false},
      {"https://both.example:443", true},
      {"https://93.184.216.34:+443", false},
      {"https://nowhere.example", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(destinations::is_local_endpoint(c.endpoint, table_resolver()), c.local) << c.endpoint;
  }
}

class Destinations : public testing::OfflineBackups {
 protected:
  // Builds the value only; nothing is stored until it goes to destination_create. The secret names
  // stay unset, so a test must pass keys inline or fill the names in.
  Destination dest(const std::string& name, const std::string& endpoint = "https://public.example") {
    Destination d;
    d.name = name;
    d.endpoint = endpoint;
    d.bucket = "bucket";
    return d;
  }
};

TEST_F(Destinations, LocalEndpointsAreForTheLocalCallerAndAllowLocalIsNeverTheCreators) {
  net::Dialer dialer;
  dialer.resolver = table_resolver();
  options.dialer = dialer;
  // The last argument says whether the caller is local. With false, a private endpoint is refused
  // even though the keys are given.
  EXPECT_EQ(message_of([&] { service().destination_create(org, dest("lan", "http://10.20.0.5:7480"), "a", "b", false); }),
            "forbidden: endpoint http://10.20.0.5:7480: private, loopback and link-local endpoints are for the local CLI and "
            "platform admins");
  // The refusal must come before the destination file is written.
  EXPECT_FALSE(fs::exists(service().dest_path(org, "lan")));
  // The same endpoint passes for a local caller, and the service itself then turns allow_local on.
  EXPECT_TRUE(service().destination_create(org, dest("lan", "http://10.20.0.5:7480"), "a", "b", true).allow_local);
  auto claimed = dest("pub");
  // The claim is overwritten: allow_local stays false for a public endpoint even when a local
  // caller asks for it, both in the returned value and in the stored one.
  claimed.allow_local = true;
  EXPECT_FALSE(service().destination_create(org, claimed, "a", "b", true).allow_local);
  EXPECT_FALSE(service().destination_get(org, "pub").allow_local);
}

TEST_F(Destinations, ANameThatRebindsToThisHostIsRefusedAtTheClientAndAtTheDial) {
  // Public at creation (its check and its client) and at the next
  // client's check; loopback at the dial.
  auto calls = std::make_shared<std::atomic<int>>(0);
  // The counters are shared pointers because the dialer is copied into options; the copies and
  // this test then count in the same place.
  auto dials = std::make_shared<std::atomic<int>>(0);
  net::Dialer dialer;
  dialer.resolver = [calls](const std::string&, std::uint16_t) -> std::expected<std::vector<net::IpAddr>, std::string> {
    // Lookups 1 to 3 answer with the public address, and the fourth and later ones with loopback.
    // An added or dropped lookup in the service would shift which step sees the change, so the
    // limit of 3 has to follow it.
    const int n = ++*calls;
    return std::vector<net::IpAddr>{*net::parse_ip(n <= 3 ? "93.184.216.34" : "127.0.0.1")};
  };
  // Counts attempts and then fails, so no socket is opened even if the guard lets an address
  // through.
  dialer.connector = [dials](const net::SocketAddr&, std::chrono::nanoseconds) -> std::expected<kyv_core::fd::UniqueFd, std::string> {
    ++*dials;
    return std::unexpected(std::string("the test connects nowhere"));
  };
  options.dialer = dialer;
  auto stored = service().destination_create(org, dest("moving", "https://moving.example"), "a", "b", false);
  EXPECT_FALSE(stored.allow_local);
  // Uses the third lookup, the last public answer, so the client is made without complaint.
  auto c = service().client(org, stored);
  EXPECT_THROW(c.list("x/"), Error);
  // Zero shows that list failed on the address check and not on the connector's own error, which
  // would also have thrown.
  EXPECT_EQ(dials->load(), 0);
  // From now on the name answers loopback at the check too.
  EXPECT_EQ(message_of([&] { service().client(org, stored); }),
            "forbidden: destination moving: endpoint https://moving.example is on this host or a private network; only the "
            "local CLI or a platform admin may create such a destination");
  EXPECT_EQ(dials->load(), 0);
}

TEST_F(Destinations, KeysAreStoredTrimmedAndNamedSecretsMustExistAsText) {
  // Keys given inline go to the secret store under names built from the destination's name, with
  // whitespace trimmed at both ends; the destination keeps just those names.
  auto made = service().destination_create(org, dest("s3"), "  AKID \n", "\tsecret\n", false);
  EXPECT_EQ(made.access_key_secret, "backup.s3.access-key");
  EXPECT_EQ(made.secret_key_secret, "backup.s3.secret-key");
  EXPECT_EQ(secrets->get(org.str(), "backup.s3.access-key").value, "AKID");
  EXPECT_EQ(secrets->get(org.str(), "backup.s3.secret-key").value, "secret");
  auto stored = service().destination_get(org, "s3");
  EXPECT_EQ(stored, made);
  EXPECT_NE(kyv_apps::apps::testing::read_file(service().dest_path(org, "s3")).find("\"access_key_secret\""),
            std::string::npos);
  // The file refers to the secret by name, and the access key itself must not appear in it.
  EXPECT_EQ(kyv_apps::apps::testing::read_file(service().dest_path(org, "s3")).find("AKID"), std::string::npos);

  secrets->set(org.str(), "shared-secret", "SK");
  // The explicit length gives two bytes that are not valid UTF-8, which is what makes this secret
  // "not text".
  secrets->set(org.str(), "binary", std::string("\xff\xfe", 2));
  auto named = dest("named");
  named.secret_key_secret = "shared-secret";
  // The two halves may come from different places: an inline access key beside a secret key held
  // in an existing secret, whose name is kept as given.
  EXPECT_EQ(service().destination_create(org, named, "AK", std::nullopt, false).secret_key_secret, "shared-secret");
  struct Case {
    std::string name, access, secret;
    std::optional<std::string> inline_access;
    std::string message;
  };
  // Each half needs an inline key or a secret name, so b fails with only one half. In c the access
  // key's secret is missing from the store. In d both secrets exist and the first is text, so the
  // check gets as far as the binary one.
  const std::vector<Case> cases = {
      {"a", "", "", std::nullopt, "give the access key pair (access_key and secret_key), or the secrets holding it"},
      {"b", "", "shared-secret", std::nullopt,
       "give the access key pair (access_key and secret_key), or the secrets holding it"},
      {"c", "nope", "shared-secret", std::nullopt, "secret nope does not exist in org default"},
      {"d", "shared-secret", "binary", std::nullopt, "secret binary is not text"},
  };
  for (const auto& c : cases) {
    auto d = dest(c.name);
    d.access_key_secret = c.access;
    d.secret_key_secret = c.secret;
    EXPECT_EQ(message_of([&] { service().destination_create(org, d, c.inline_access, std::nullopt, false); }), c.message)
        << c.name;
    // A refused creation must leave no destination file behind.
    EXPECT_FALSE(fs::exists(service().dest_path(org, c.name))) << c.name;
  }
  // Caught by hand because the check is on the kind of error, a conflict, and not on its text.
  try {
    service().destination_create(org, dest("s3"), "x", "y", false);
    ADD_FAILURE() << "created twice";
  } catch (const Error& e) {
    EXPECT_TRUE(e.is_conflict());
  }
}

TEST_F(Destinations, DeletionWaitsForItsSchedulesAndTakesOnlyItsOwnSecrets) {
  secrets->set(org.str(), "shared-secret", "SK");
  auto d = dest("s3");
  d.secret_key_secret = "shared-secret";
  service().destination_create(org, d, "AK", std::nullopt, false);
  put_database("shop");
  service().create(org, spec("b"));
  service().create(org, spec("a"));
  // The backups are named in sorted order, a before b, although b was created first.
  EXPECT_EQ(message_of([&] { service().destination_delete(org, "s3"); }),
            "destination s3 is used by backups a, b; delete them first");
  service().remove(org, "a");
  service().remove(org, "b");
  service().destination_delete(org, "s3");
  EXPECT_FALSE(fs::exists(service().dest_path(org, "s3")));
  // The access key was given inline, so its secret was made for this destination and goes with it.
  // The secret key was only referred to by name and may serve others, so it stays.
  EXPECT_FALSE(secrets->find(org.str(), "backup.s3.access-key"));
  EXPECT_TRUE(secrets->find(org.str(), "shared-secret"));

  // A key secret already gone does not stop the deletion.
  service().destination_create(org, dest("again"), "AK", "SK", false);
  // With one of the two generated secrets gone beforehand, the deletion must still remove the file
  // and the other secret.
  secrets->remove(org.str(), "backup.again.secret-key");
  service().destination_delete(org, "again");
  EXPECT_FALSE(fs::exists(service().dest_path(org, "again")));
  EXPECT_FALSE(secrets->find(org.str(), "backup.again.access-key"));
}

TEST_F(Destinations, TheListingReadsOnlyGoodJsonFiles) {
  // Before any destination is created, the listing is empty rather than an error.
  EXPECT_TRUE(service().destination_list(org).empty());
  service().destination_create(org, dest("good"), "AK", "SK", false);
  // Neither stray file may spoil the listing: one lacks the .json ending, the other has it but
  // does not parse.
  write_file(service().root(org) / "destinations" / "notes.txt", "hello");
  write_file(service().root(org) / "destinations" / "broken.json", "{");
  auto listed = service().destination_list(org);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "good");
}

TEST_F(Destinations, TheTestRemovesItsObjectEvenWhenHeadDisagrees) {
  struct Case {
    std::string mode;
    std::string reported;
  };
  // The first mode makes HEAD report 20 bytes for the 21 written, the second gives no size at all.
  // Both count as a mismatch.
  for (const auto& c : {Case{"head-size:20", "Some(20)"}, Case{"ok", "None"}}) {
    kyv_apps::s3::testing::StandIn standin(c.mode);
    ASSERT_TRUE(standin.ready());
    // The service keeps its destinations across both passes, so reusing a name would be a
    // conflict.
    const std::string name = c.mode == "ok" ? "plain" : "short";
    auto d = dest(name, standin.bucket().endpoint);
    d.bucket = "standin";
    d.path_style = true;
    service().destination_create(org, d, "AK", "SK", true);
    EXPECT_EQ(message_of([&] { service().destination_test(org, name); }),
              fmt::format("destination {}: wrote 21 bytes, HEAD reported {}", name, c.reported));
    std::vector<std::string> methods;
    for (const auto& r : standin.requests()) methods.push_back(r["method"].get<std::string>());
    // DELETE must follow although HEAD disagreed, or each failed test would leave an object in the
    // bucket. The exact list also shows that creating the destination sent no request.
    EXPECT_EQ(methods, (std::vector<std::string>{"PUT", "HEAD", "DELETE"})) << c.mode;
  }
}

// These tests need a running radosgw; the separate suite name lets a gtest filter leave them out.
class RgwDestinations : public testing::OfflineBackups {};

TEST_F(RgwDestinations, ATestOfAHealthyBucketLeavesNothingAndBucketsAreMadeOnce) {
  const auto& r = kyv_test::shared_rgw();
  Destination d;
  d.name = "rgw";
  d.endpoint = r.http_endpoint();
  // The gateway is shared between tests, so each one needs a bucket of its own.
  d.bucket = kyv_test::unique_bucket("dest");
  // The slashes at both ends must not reach the keys: with org default, the test key starts with
  // "backups/default/", with no leading or doubled slash.
  d.prefix = "/backups/";
  d.path_style = true;
  service().destination_create(org, d, r.access_key, r.secret_key, true);
  service().destination_create_bucket(org, "rgw");
  // Repeating the call for a bucket that already exists must succeed.
  service().destination_create_bucket(org, "rgw");
  auto result = service().destination_test(org, "rgw");
  std::vector<std::string> order;
  for (const auto& [k, _] : result.items()) order.push_back(k);
  EXPECT_EQ(order, (std::vector<std::string>{"key", "ms", "ok"}));
  const std::string key = result["key"];
  EXPECT_TRUE(key.starts_with("backups/default/.kyv-test-")) << key;
  // Exactly 12 characters follow the fixed part of the key.
  EXPECT_EQ(key.size(), std::string("backups/default/.kyv-test-").size() + 12);
  EXPECT_EQ(result["ok"], true);
  // A quick test can round down to 0 ms, so 0 is allowed.
  EXPECT_GE(result["ms"].get<std::int64_t>(), 0);
  auto c = service().client(org, service().destination_get(org, "rgw"));
  // Listing the whole prefix shows that the test object was removed.
  EXPECT_TRUE(c.list("backups/").empty());
  // A prefix with no objects gives an empty list, not an error.
  EXPECT_TRUE(service().files_at(org, service().destination_get(org, "rgw"), "backups/default/x/").empty());
}

TEST_F(RgwDestinations, FilesListOnlyRecognisedDumpsNewestFirst) {
  const auto& r = kyv_test::shared_rgw();
  Destination d;
  d.name = "rgw";
  d.endpoint = r.http_endpoint();
  d.bucket = kyv_test::unique_bucket("files");
  d.path_style = true;
  service().destination_create(org, d, r.access_key, r.secret_key, true);
  service().destination_create_bucket(org, "rgw");
  put_database("shop");
  service().create(org, spec("nightly", "shop", "rgw"));
  auto c = service().client(org, service().destination_get(org, "rgw"));
  const std::string p = "default/nightly/";
  // Two of the five must be left out: notes.txt has no dump name, and the April dump lies one
  // level deeper, where it would otherwise come first as the newest. The rest are stored out of
  // date order, so the result has to be sorted.
  for (const auto& k : {p + "shop-20250101T000000Z.postgres.gz", p + "shop-20250301T000000Z.postgres.zst",
                        p + "shop-20250201T000000Z.postgres", p + "notes.txt", p + "deeper/shop-20250401T000000Z.postgres.gz"}) {
    // The body is no real dump, so a file can only be recognised by its key.
    c.put(k, "x");
  }
  std::vector<std::string> keys;
  // The time comes from the key and not from the upload: 20250301T000000Z becomes
  // 2025-03-01T00:00:00Z.
  for (const auto& f : service().files(org, "nightly")) keys.push_back(f.key + " " + f.taken_at);
  EXPECT_EQ(keys, (std::vector<std::string>{p + "shop-20250301T000000Z.postgres.zst 2025-03-01T00:00:00Z",
                                            p + "shop-20250201T000000Z.postgres 2025-02-01T00:00:00Z",
                                            p + "shop-20250101T000000Z.postgres.gz 2025-01-01T00:00:00Z"}));
  RestoreRequest none;
  none.backup = "nightly";
  none.target = "shop";
  none.confirm = true;
  service().create(org, spec("empty", "shop", "rgw"));
  none.backup = "empty";
  // The search covers only this backup's own prefix, made of org and backup name, so the dumps of
  // nightly in the same bucket do not count.
  EXPECT_EQ(message_of([&] { service().restore(org, none, "ann"); }), "no backups under default/empty/");
}

}  // namespace
}  // namespace kyv_apps::backup
