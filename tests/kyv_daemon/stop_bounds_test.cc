// The stops `kyv serve` calls with its bound, for services that start
// threads as their work asks: one still running past the bound is named and
// kept, so the same stop joins it once it has returned.
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_apps/apps.h"
#include "kyv_apps/monitor/service.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/store.h"
#include "support/paths.h"

namespace {

using namespace std::chrono_literals;

// Gives three unrelated services one shape. The lambdas stored here hold shared pointers, so the
// service lives as long as this struct does.
struct StoppingService {
  std::function<void(std::string, std::function<void()>)> start;
  std::function<bool(std::chrono::milliseconds)> stop;
};

kyv_core::stack::controller::Controller bare_controller(const kyv_test::TempDir& dir) {
  return kyv_core::stack::controller::Controller::start_with({}, kyv_core::stack::Store::open(dir.path() / "stacks"),
                                                             5s, nullptr, nullptr);
}

TEST(ServiceStops, NameTheThreadThatOverstaysTheirBoundAndJoinItLater) {
  using Start = std::function<void(std::string, std::function<void()>)>;
  using Stop = std::function<bool(std::chrono::milliseconds)>;
  struct Case {
    // Used twice: as the name the thread is started with, and as the name the stop must print.
    const char* thread;
    std::function<StoppingService(const kyv_test::TempDir&)> make;
  };
  const std::vector<Case> cases = {
      {"kyv-web-app",  // a stack controller's worker
       [](const kyv_test::TempDir& dir) {
         auto c = std::make_shared<kyv_core::stack::controller::Controller>(bare_controller(dir));
         Start start = [c](std::string n, std::function<void()> b) {
           c->inner()->start_thread(std::move(n), std::move(b));
         };
         Stop stop = [c](std::chrono::milliseconds l) { return c->shutdown(l); };
         return StoppingService{start, stop};
       }},
      {"kyv-pr-7",  // a thread of the apps service
       [](const kyv_test::TempDir& dir) {
         auto c = std::make_shared<kyv_core::stack::controller::Controller>(bare_controller(dir));
         auto apps = std::make_shared<kyv_apps::apps::Apps>(kyv_apps::apps::Apps::bare(dir.path(), {}, *c, nullptr));
         // A refused start would leave no thread to overstay, so acceptance is checked here.
         Start start = [apps](std::string n, std::function<void()> b) {
           EXPECT_TRUE(apps->start_thread(std::move(n), std::move(b)));
         };
         // The apps go first, and && skips the controller if they run out of time; the repeated
         // stop then reaches both. Holding c keeps the controller alive alongside the apps that
         // were built on it.
         Stop stop = [apps, c](std::chrono::milliseconds l) { return apps->shutdown(l) && c->shutdown(l); };
         return StoppingService{start, stop};
       }},
      {"kyv-heartbeat",  // a thread of the monitors
       [](const kyv_test::TempDir& dir) {
         kyv_apps::monitor::service::Options o;
         o.root = dir.path();
         auto m = std::make_shared<kyv_apps::monitor::service::Monitors>(std::move(o));
         Start start = [m](std::string n, std::function<void()> b) { m->spawn(std::move(n), std::move(b)); };
         // Joining alone asks nothing of the monitors, so the request comes first. Both calls run
         // again on the second stop and have to tolerate that.
         Stop stop = [m](std::chrono::milliseconds l) {
           m->request_stop();
           return m->join_for(l);
         };
         return StoppingService{start, stop};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.thread);
    // Declared before the service, so the directory is removed only after the service has been
    // destroyed.
    kyv_test::TempDir dir;
    StoppingService service = c.make(dir);
    std::promise<void> release;
    auto held = release.get_future().share();
    // The thread ignores any request to stop and waits for the promise alone, which makes the
    // first stop run out of time whatever the machine's speed. It holds its own copy of the shared
    // future.
    service.start(c.thread, [held] { held.wait(); });

    testing::internal::CaptureStderr();
    // An EXPECT, not an ASSERT: returning here would skip the release and leave the thread
    // waiting.
    EXPECT_FALSE(service.stop(20ms));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(fmt::format("kyv serve: thread {} did not stop within 20ms\n", c.thread)), std::string::npos)
        << err;

    release.set_value();
    testing::internal::CaptureStderr();
    // Ten seconds is a ceiling, not a delay: the join ends as soon as the released thread returns.
    EXPECT_TRUE(service.stop(10s));
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("did not stop"), std::string::npos) << err;
  }
}

}  // namespace
