#include "kyv_core/error.h"

#include <chrono>

#include <gtest/gtest.h>

namespace kyv_core::error {
namespace {

using namespace std::chrono_literals;

TEST(FormatDuration, PicksTheLargestUnitAndTrimsZeros) {
  struct Case { Duration d; const char* want; };
  const Case cases[] = {
      {30s, "30s"},
      {std::chrono::nanoseconds(120'000'213'000), "120.000213s"},
      {500ms, "500ms"},
      {std::chrono::microseconds(1500), "1.5ms"},
      {7ns, "7ns"},
      {0ns, "0ns"},
      {900s, "900s"},
      {std::chrono::nanoseconds(1'000'000'001), "1.000000001s"},
      {std::chrono::nanoseconds(2'500), "2.5µs"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.d), c.want);
}

TEST(Error, MessagesFollowTheirTemplates) {
  struct Case { Error e; const char* want; };
  const Case cases[] = {
      {Error(Api{"GET", "/1.0/instances/web", 404, "Instance not found"}),
       "incusd: GET /1.0/instances/web: Instance not found (HTTP 404)"},
      {Error(OperationTimeout{"start web", "/1.0/operations/abc", "running", 120500ms, true}),
       "start web stalled: operation /1.0/operations/abc still running after 120.5s (cancelled)"},
      {Error(OperationTimeout{"start web", "/1.0/operations/abc", "running", 120500ms, false}),
       "start web stalled: operation /1.0/operations/abc still running after 120.5s (not "
       "cancellable; left running on the server)"},
      {Error::invalid("bad port"), "bad port"},
      {Error(Remote{"x", "relayed text", nlohmann::json::object()}), "relayed text"},
      {Error(JsonError{"expected value", std::nullopt, std::nullopt}), "expected value"},
      {Error(JsonError{"expected value", 3, 7}), "expected value at line 3 column 7"},
      {Error(NotReady{"web", "http :80", "connection refused", 30s}),
       "sandbox web not ready after 30s: http :80 (connection refused)"},
      {Error(RequestTimeout{"GET", "/1.0", 30s}), "incusd did not answer GET /1.0 within 30s"},
      {Error(ExecTimeout{"[\"sleep\", \"9\"]", 2s}), "exec [\"sleep\", \"9\"] timed out after 2s (killed)"},
      {Error::not_found("instance web"), "instance web not found"},
      // Each names its own subject; a message of its own is shown as written.
      {Error::already_exists("sandbox web"), "sandbox web already exists"},
      {Error::already_exists("project shop"), "project shop already exists"},
      {Error::already_exists("job daily"), "job daily already exists"},
      {Error::already_exists_message("secret db already exists in org acme"), "secret db already exists in org acme"},
      {Error::not_found_message("no server s1 being added"), "no server s1 being added"},
      {Error::not_found_message("org acme has no workspace web"), "org acme has no workspace web"},
      {Error::forbidden("no"), "forbidden: no"},
      {Error::interpolation("x"), "interpolation: x"},
      {Error(Parse{"kyv.yaml", "bad"}), "kyv.yaml: bad"},
      {Error::websocket("closed"), "websocket: closed"},
      {Error::protocol("short"), "protocol: short"},
      {Error(OperationFailed{"create web", "boom"}), "create web failed: boom"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.message(), c.want);
    EXPECT_STREQ(c.e.what(), c.want);
  }
}

TEST(Error, ConnectCarriesItsSource) {
  Error e(Connect{"/run/incus.sock", IoError::from_errno(ENOENT)});
  EXPECT_EQ(e.message(), "cannot connect to incusd at /run/incus.sock: No such file or directory (os error 2)");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->kind, IoKind::NotFound);
  EXPECT_EQ(Error::invalid("x").cause(), nullptr);
}

TEST(Error, Predicates) {
  struct Case { Error e; bool not_found; bool conflict; };
  const Case cases[] = {
      {Error::not_found("x"), true, false},
      {Error(Api{"GET", "/", 404, "x"}), true, false},
      {Error(Api{"GET", "/", 409, "x"}), false, true},
      {Error(Api{"POST", "/", 500, "Instance already exists"}), false, true},
      {Error(Api{"POST", "/", 500, "Already Exists"}), false, false},
      {Error(Remote{"not_found", "m", nullptr}), true, false},
      {Error(Remote{"NotFound", "m", nullptr}), false, false},
      {Error(Remote{"already_exists", "m", nullptr}), false, true},
      {Error::already_exists("w"), false, true},
      {Error::not_found_message("no server s1 being added"), true, false},
      {Error::already_exists_message("server a exists"), false, true},
      {Error::invalid("x"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.is_not_found(), c.not_found) << c.e.debug();
    EXPECT_EQ(c.e.is_conflict(), c.conflict) << c.e.debug();
  }
}

TEST(Error, CodesAndDebugForms) {
  EXPECT_EQ(Error(Remote{"custom_code", "m", nullptr}).code(), "custom_code");
  EXPECT_EQ(Error::invalid("x").code(), "invalid");
  EXPECT_EQ(Error::not_found_message("m").code(), "not_found");
  EXPECT_EQ(Error::already_exists_message("m").code(), "already_exists");
  EXPECT_EQ(Error(IoError::custom(IoKind::Other, "x")).code(), "io");
  EXPECT_EQ(Error::invalid("a\"b").debug(), "Invalid(\"a\\\"b\")");
  EXPECT_EQ(Error(Api{"GET", "/p", 500, "m"}).debug(),
            "Api { method: \"GET\", path: \"/p\", status: 500, message: \"m\" }");
}

}  // namespace
}  // namespace kyv_core::error
