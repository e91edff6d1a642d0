// A store on a real kyv.db in a temporary directory, with a clock the test
// sets, and helpers to catch the store's errors and to reach the file with
// the sqlite3 command line.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_server/auth/db.h"
#include "kyv_server/auth/error.h"
#include "kyv_server/auth/store.h"
#include "kyv_core/text.h"
#include "support/paths.h"

namespace kyv_server::auth::test {

// One HTTP answer as a test reads it: the status, the head as sent and the
// JSON body.
struct Answer {
  int status = 0;
  std::string head;
  nlohmann::json body;
  std::optional<std::string> header(std::string_view name) const {
    std::string lower = kyv_core::text::to_lower_ascii(head);
    std::string key = "\r\n" + kyv_core::text::to_lower_ascii(name) + ": ";
    auto at = lower.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// Cheap Argon2 parameters: the tests that need the real ones say so.
inline AuthConfig cheap_config() {
  AuthConfig c;
  c.argon2_memory_kib = 64;
  c.argon2_iterations = 1;
  c.argon2_parallelism = 1;
  return c;
}

inline constexpr std::int64_t kStart = 1'700'000'000;

struct StoreFixture : ::testing::Test {
  kyv_test::TempDir dir;
  std::shared_ptr<std::atomic<std::int64_t>> t = std::make_shared<std::atomic<std::int64_t>>(kStart);
  std::unique_ptr<AuthStore> store;

  std::filesystem::path db_path() const { return dir.path() / "state" / "kyv.db"; }

  void SetUp() override { store = open_store(cheap_config()); }

  std::unique_ptr<AuthStore> open_store(AuthConfig c) {
    auto clock = t;
    return AuthStore::build(db::open(db_path()), db_path(), c, [clock] { return clock->load(); });
  }
  void advance(std::int64_t secs) { *t += secs; }
  std::int64_t now() const { return t->load(); }

  // The sqlite3 command line on the file: its output, trimmed.
  std::string sqlite(const std::string& sql) const {
    auto r = kyv_test::run_command("sqlite3 '" + db_path().string() + "' \"" + sql + "\" 2>&1");
    while (!r.out.empty() && (r.out.back() == '\n' || r.out.back() == ' ')) r.out.pop_back();
    return r.out;
  }
  std::int64_t count(const std::string& table_and_where) const {
    return std::stoll(sqlite("SELECT COUNT(*) FROM " + table_and_where));
  }

  User make_user(const std::string& email, bool admin = false,
                 std::optional<std::string> password = std::string("a long enough password")) {
    return store->create_user(email, "", password, admin);
  }
};

// The AuthError `f` throws; a test failure when it throws none.
inline AuthError auth_error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AuthError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return AuthError::internal("none");
}

inline std::string auth_message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const AuthError& e) {
    return e.message();
  }
  return "(no error)";
}

}  // namespace kyv_server::auth::test
