// kyv serve with its stack controller: a stored stack resumes, converges
// and shows in the health answer; its events stream to callers with their
// resume points and reach the history before the stop record.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>

#include <nlohmann/json.hpp>

#include "kyv_core/fd.h"
#include "kyv_core/stack/controller/controller.h"
#include "kyv_core/stack/def.h"
#include "kyv_core/stack/store.h"
#include "kyv_server/auth/store.h"
#include "serve_support.h"
#include "support/poll.h"

namespace {

using daemon_test::Serve;
using nlohmann::json;
namespace fs = std::filesystem;

struct Frame {
  std::uint64_t id = 0;
  std::string event;
  std::string raw;  // the data line as sent
  json data;
};

// One `GET /api/v1/events` on the daemon's socket, read as it streams.
class EventStream {
 public:
  EventStream(const fs::path& socket, const std::string& extra_headers) {
    fd_ = kyv_core::fd::UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    open(reinterpret_cast<sockaddr*>(&a), sizeof a, extra_headers);
  }
  // On the loopback listener.
  EventStream(int port, const std::string& extra_headers) {
    fd_ = kyv_core::fd::UniqueFd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    open(reinterpret_cast<sockaddr*>(&a), sizeof a, extra_headers);
  }

  // The frames once `enough` of them arrived, or those read before the
  // limit passed or the daemon closed the stream.
  std::vector<Frame> frames(std::size_t enough, std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto got = parse();
      if (got.size() >= enough) return got;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return got;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return parse();
      text_.append(buf, static_cast<std::size_t>(n));
    }
  }
  const std::string& text() const { return text_; }
  // The answer's head, once it is all in (empty if it never came).
  std::string head(std::chrono::seconds limit = std::chrono::seconds(30)) {
    read_until([&] { return text_.find("\r\n\r\n") != std::string::npos; }, limit);
    auto end = text_.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : text_.substr(0, end);
  }
  // Whether `want` arrived within the limit.
  bool saw(const std::string& want, std::chrono::seconds limit = std::chrono::seconds(30)) {
    read_until([&] { return text_.find(want) != std::string::npos; }, limit);
    return text_.find(want) != std::string::npos;
  }
  // Whether the daemon closed the stream within the limit.
  bool ended(std::chrono::seconds limit = std::chrono::seconds(30)) {
    return read_until([] { return false; }, limit);
  }

 private:
  void open(const sockaddr* a, socklen_t len, const std::string& extra_headers) {
    if (::connect(fd_.get(), a, len) != 0) {
      ADD_FAILURE() << "connect: " << std::strerror(errno);
      return;
    }
    std::string req = "GET /api/v1/events HTTP/1.1\r\nHost: localhost\r\n" + extra_headers + "\r\n";
    EXPECT_EQ(::send(fd_.get(), req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  }

  // Reads until `done` or the end of the stream (true) or the limit (false).
  bool read_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[8192];
      ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return true;
      text_.append(buf, static_cast<std::size_t>(n));
    }
    return false;
  }

  std::vector<Frame> parse() const {
    std::vector<Frame> out;
    static const std::regex frame("id: (\\d+)\nevent: ([a-z]+)\ndata: ([^\n]*)\n\n");
    for (std::sregex_iterator it(text_.begin(), text_.end(), frame), end; it != end; ++it) {
      out.push_back({std::stoull((*it)[1]), (*it)[2], (*it)[3], json::parse((*it)[3].str())});
    }
    return out;
  }

  kyv_core::fd::UniqueFd fd_;
  std::string text_;
};

kyv_core::stack::StackDef stored_stack(const fs::path& base) {
  return kyv_core::stack::StackDef::from_json_value(
      {{"name", "web"},
       {"file",
        {{"services",
          {{"app", {{"image", "base"}, {"deploy", {{"replicas", 2}, {"update_config", {{"monitor", "0s"}}}}}}}}}}},
       {"base_dir", base.string()},
       {"deployed_at", 1}});
}

TEST(ServeController, ResumesStoredStacksAndStreamsTheirEvents) {
  kyv_test::Sim sim;
  sim.add_image({"base"});
  Serve s(sim);
  kyv_core::stack::Store::open(s.state()).save(stored_stack(s.state()));
  ASSERT_TRUE(s.start({"--interval", "1s"})) << s.err();
  EXPECT_NE(s.err().find("kyv serve: resuming stack web"), std::string::npos) << s.err();

  // The health answer follows the controller to convergence.
  json health;
  EXPECT_TRUE(kyv_test::eventually(
      [&] {
        auto r = s.curl_unix("GET", "/healthz");
        if (r.status != 200) return false;
        health = json::parse(r.body);
        return health["stacks"] == json::array({{{"name", "web"}, {"converged", true}}});
      },
      std::chrono::seconds(120)))
      << health.dump() << s.err();
  EXPECT_EQ(health["ok"], true);
  auto threads = s.threads();
  EXPECT_NE(std::find(threads.begin(), threads.end(), kyv_core::stack::controller::worker_thread_name("web", "app")),
            threads.end());

  // From the start of the log: sequence numbers from 1, each event's level
  // as the SSE event, its JSON as the data.
  EventStream all(s.socket(), "");
  auto frames = all.frames(3);
  ASSERT_GE(frames.size(), 3u) << all.text();
  EXPECT_NE(all.text().find("HTTP/1.1 200"), std::string::npos);
  EXPECT_NE(all.text().find("Content-Type: text/event-stream"), std::string::npos) << all.text();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].id, i + 1);
    EXPECT_EQ(frames[i].data["seq"], frames[i].id);
    EXPECT_EQ(frames[i].data["level"], frames[i].event);
    EXPECT_EQ(frames[i].data["stack"], "web");
    EXPECT_TRUE(frames[i].raw.starts_with(fmt::format(R"({{"seq":{},"at":)", frames[i].id))) << frames[i].raw;
  }

  struct Resume {
    std::string headers;
    std::uint64_t first;
  };
  const std::vector<Resume> resumes = {
      {"Last-Event-ID: 2\r\n", 3},
      {"Last-Event-ID: 0\r\n", 1},
      // Past the newest (an earlier daemon's sequence): from the beginning.
      {"Last-Event-ID: 99999999\r\n", 1},
      {"Last-Event-ID: bogus\r\n", 1},
  };
  for (const auto& r : resumes) {
    EventStream resumed(s.socket(), r.headers);
    auto got = resumed.frames(1);
    ASSERT_FALSE(got.empty()) << r.headers << resumed.text();
    EXPECT_EQ(got.front().id, r.first) << r.headers;
  }

  // A stream held open ends with the daemon; the controller's events are in
  // the history before the stop record.
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
  all.frames(1000, std::chrono::seconds(10));
  EXPECT_EQ(s.sql("SELECT kind FROM history ORDER BY id DESC LIMIT 1"), "serve.stopped\n");
  EXPECT_NE(s.sql("SELECT count(*) FROM history WHERE source = 'controller' AND object = 'web'"), "0\n");
  // Stopping leaves the replicas running.
  auto listed = sim.get("/1.0/instances?project=kyv-default&recursion=1");
  std::size_t running = 0;
  for (const auto& i : listed) running += i.value("status", "") == "Running";
  EXPECT_EQ(running, 2u) << listed.dump();
  const std::string err = s.err();
  EXPECT_EQ(err.find("did not stop"), std::string::npos) << err;
  EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
}

// A start-up that fails after the controller resumed a stack stops its
// workers before the process exits, without the stop record.
TEST(ServeController, AFatalStartAfterTheControllerStopsItsWorkers) {
  kyv_test::Sim sim;
  sim.add_image({"base"});
  Serve s(sim);
  kyv_core::stack::Store::open(s.state()).save(stored_stack(s.state()));
  EXPECT_FALSE(s.start({"--egress-pin", "example.com"}, false));
  EXPECT_EQ(s.status, 1);
  const std::string err = s.err();
  EXPECT_NE(err.find("kyv serve: resuming stack web"), std::string::npos) << err;
  EXPECT_NE(err.find("kyv: --egress-pin \"example.com\": expected NAME=IP[:PORT]"), std::string::npos) << err;
  EXPECT_EQ(err.find("did not stop"), std::string::npos) << err;
  EXPECT_EQ(err.find("ERROR: AddressSanitizer"), std::string::npos) << err;
  EXPECT_EQ(err.find("runtime error"), std::string::npos) << err;
  EXPECT_EQ(s.sql("SELECT count(*) FROM history WHERE kind = 'serve.stopped'"), "0\n");
}

// Remote callers see only what they may: without --allow-unauthenticated an
// anonymous TCP stream is refused; with it, it streams every event.
TEST(ServeController, AnonymousRemoteStreamsFollowTheSetting) {
  struct Case {
    std::vector<std::string> flags;
    int status;
  };
  for (const auto& c : std::vector<Case>{{{}, 401}, {{"--allow-unauthenticated"}, 200}}) {
    // A simulator each: replicas left running would leave nothing to do.
    kyv_test::Sim sim;
    sim.add_image({"base"});
    Serve s(sim);
    kyv_core::stack::Store::open(s.state()).save(stored_stack(s.state()));
    ASSERT_TRUE(s.start(c.flags)) << s.err();
    EventStream remote(s.port(), "");
    auto got = remote.frames(1);
    EXPECT_TRUE(remote.text().starts_with(fmt::format("HTTP/1.1 {}", c.status))) << remote.text();
    EXPECT_EQ(got.empty(), c.status != 200) << remote.text();
    EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
  }
}

// A token's streams on the loopback listener, once they have left their
// connection threads for the fan-out: the sixteenth is the last one let in,
// a closed one frees its place, and revoking the token ends the rest.
TEST(ServeController, ATokensStreamsAreBoundedAndEndWithTheToken) {
  kyv_test::Sim sim;
  Serve s(sim);
  std::string bearer;
  std::int64_t token_id = 0;
  {
    auto store = kyv_server::auth::AuthStore::open_with(s.state() / "kyv.db", {});
    const auto org = kyv_core::org::OrgId::default_org();
    store->ensure_org(org);
    auto ada = store->create_user("ada@example.com", "Ada", std::nullopt, false);
    store->set_member(org, ada.id, kyv_server::auth::Role::Admin);
    auto made = store->create_api_token_scoped(ada.id, org, "events", std::nullopt, {});
    bearer = "Authorization: Bearer " + made.secret + "\r\n";
    token_id = made.token.id;
  }
  ASSERT_TRUE(s.start({}, true, {"KYV_STREAM_KEEPALIVE_MS=200"})) << s.err();
  std::vector<std::unique_ptr<EventStream>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(std::make_unique<EventStream>(s.port(), bearer));
    ASSERT_TRUE(open.back()->head().starts_with("HTTP/1.1 200")) << i << open.back()->text();
  }
  EventStream refused(s.port(), bearer);
  EXPECT_TRUE(refused.head().starts_with("HTTP/1.1 429")) << refused.text();
  EXPECT_TRUE(refused.saw("too many event streams")) << refused.text();

  open.erase(open.begin());
  EXPECT_TRUE(kyv_test::eventually([&] {
    EventStream again(s.port(), bearer);
    if (!again.head().starts_with("HTTP/1.1 200")) return false;
    open.push_back(std::make_unique<EventStream>(std::move(again)));
    return true;
  })) << s.err();

  ASSERT_TRUE(kyv_server::auth::AuthStore::open_with(s.state() / "kyv.db", {})->revoke_api_token(token_id));
  for (auto& e : open) EXPECT_TRUE(e->ended()) << e->text();
  EXPECT_EQ(s.stop(SIGTERM), 0) << s.err();
}

}  // namespace
