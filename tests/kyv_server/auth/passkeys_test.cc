#include "kyv_server/auth/passkeys.h"

#include <gtest/gtest.h>

#include "fixture.h"
#include "kyv_server/auth/webauthn.h"

namespace kyv_server::auth {
namespace {

using test::auth_error_of;

struct PasskeyStoreTest : test::StoreFixture {
  webauthn::Registration reg(std::string cred, std::uint32_t count = 0) {
    webauthn::Registration r;
    r.credential_id = std::move(cred);
    r.public_key = "cose";
    r.alg = -7;
    r.aaguid = std::string(16, '\0');
    r.sign_count = count;
    return r;
  }
};

TEST_F(PasskeyStoreTest, NamesAreCleanedNotRefused) {
  const auto u = make_user("a@example.com");
  struct Case {
    std::string name, stored;
  };
  const std::vector<Case> cases = {
      {std::string(150, 'n'), std::string(100, 'n')},
      {"  laptop  ", "laptop"},
      {"   ", ""},
      {"key\x01\x7f one", "key one"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto p = store->add_passkey(u.id, "handle", reg("cred-" + std::to_string(i++)), c.name, {});
    EXPECT_EQ(p.name, c.stored);
  }
}

TEST_F(PasskeyStoreTest, TransportsAndAaguid) {
  const auto u = make_user("a@example.com");
  auto p = store->add_passkey(u.id, "h", reg("c1"), "k", {"usb", "internal", "smart card", std::string(40, 'w')});
  EXPECT_EQ(p.transports, (std::vector<std::string>{"usb", "internal"}));
  EXPECT_EQ(sqlite("SELECT transports FROM passkeys WHERE id = " + std::to_string(p.id)), R"(["usb","internal"])");
  EXPECT_EQ(p.aaguid, std::string(32, '0'));
  std::vector<std::string> ten;
  for (int i = 0; i < 10; ++i) ten.push_back("t" + std::to_string(i));
  auto q = store->add_passkey(u.id, "h", reg("c2"), "k", ten);
  EXPECT_EQ(q.transports.size(), 8u);
  EXPECT_EQ(q.transports.back(), "t7");
  auto none = store->add_passkey(u.id, "h", reg("c3"), "k", {});
  EXPECT_EQ(sqlite("SELECT transports FROM passkeys WHERE id = " + std::to_string(none.id)), "[]");

  auto j = p.to_json();
  EXPECT_EQ(j["credential_id"], webauthn::b64("c1"));
  EXPECT_TRUE(j["last_used"].is_null());
  EXPECT_EQ(j.size(), 10u);
}

TEST_F(PasskeyStoreTest, DuplicateCredentialIsRefused) {
  const auto a = make_user("a@example.com");
  const auto b = make_user("b@example.com");
  store->add_passkey(a.id, "h", reg("same"), "k", {});
  auto e = auth_error_of([&] { store->add_passkey(b.id, "h", reg("same"), "k", {}); });
  EXPECT_EQ(e.kind(), AuthError::Kind::Conflict);
  EXPECT_EQ(e.message(), "that passkey is already registered");
  EXPECT_EQ(count("passkeys"), 1);
}

TEST_F(PasskeyStoreTest, CounterCompareAndSet) {
  const auto u = make_user("a@example.com");
  auto zero = store->add_passkey(u.id, "h", reg("z", 0), "k", {});
  advance(5);
  store->use_passkey(zero.id, 0, 0);
  store->use_passkey(zero.id, 0, 0);
  auto z = store->passkey_by_credential("z");
  ASSERT_TRUE(z);
  EXPECT_EQ(z->passkey.sign_count, 0u);
  EXPECT_EQ(z->passkey.last_used, now());

  auto five = store->add_passkey(u.id, "h", reg("f", 5), "k", {});
  store->use_passkey(five.id, 5, 6);
  auto e = auth_error_of([&] { store->use_passkey(five.id, 5, 7); });
  EXPECT_EQ(e.kind(), AuthError::Kind::PasskeyRejected);
  EXPECT_EQ(e.message(), "passkey rejected: the signature counter moved during sign-in");
  EXPECT_EQ(store->passkey_by_credential("f")->passkey.sign_count, 6u);
}

TEST_F(PasskeyStoreTest, RowsReadBackLeniently) {
  const auto u = make_user("a@example.com");
  auto p = store->add_passkey(u.id, "h", reg("c"), "k", {"usb"});
  sqlite("UPDATE passkeys SET transports = 'not json', sign_count = -1 WHERE id = " + std::to_string(p.id));
  auto back = store->list_passkeys(u.id);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_TRUE(back[0].transports.empty());
  EXPECT_EQ(back[0].sign_count, 0u);
}

TEST_F(PasskeyStoreTest, UserHandleAndLookup) {
  const auto u = make_user("a@example.com");
  EXPECT_EQ(store->passkey_user_handle(u.id), std::nullopt);
  store->add_passkey(u.id, "first", reg("c1"), "k", {});
  store->add_passkey(u.id, "second", reg("c2"), "k", {});
  EXPECT_EQ(store->passkey_user_handle(u.id), "first");
  auto found = store->passkey_by_credential("c2");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user_handle, "second");
  EXPECT_EQ(found->public_key, "cose");
  EXPECT_EQ(store->passkey_by_credential("c3"), std::nullopt);
}

TEST_F(PasskeyStoreTest, DeletionKeepsOneWayIn) {
  const auto owner = make_user("a@example.com", false, std::nullopt);
  const auto other = make_user("b@example.com");
  auto only = store->add_passkey(owner.id, "h", reg("c1"), "k", {});
  EXPECT_FALSE(store->delete_passkey(other.id, only.id));
  auto e = auth_error_of([&] { store->delete_passkey(owner.id, only.id); });
  EXPECT_EQ(e.kind(), AuthError::Kind::Conflict);
  EXPECT_EQ(e.message(), "this is your last way to sign in; add a password, a passkey or another provider first");
  auto second = store->add_passkey(owner.id, "h", reg("c2"), "k", {});
  EXPECT_TRUE(store->delete_passkey(owner.id, only.id));
  EXPECT_EQ(store->list_passkeys(owner.id).size(), 1u);
  EXPECT_EQ(store->list_passkeys(owner.id)[0].id, second.id);
}

}  // namespace
}  // namespace kyv_server::auth
