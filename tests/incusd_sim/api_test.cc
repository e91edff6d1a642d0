// The simulated incusd's main endpoints, spoken to over raw HTTP.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "kyv_core/fd.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using kyv_test::HttpResponse;
using kyv_test::Sim;
using Json = nlohmann::json;
using namespace std::chrono_literals;

class SimApi : public ::testing::Test {
 protected:
  // Creates an instance through the API and waits for the operation.
  void create(const std::string& name, const std::string& alias = "debian/12", const std::string& project = "") {
    Json body{{"name", name}, {"source", {{"type", "image"}, {"alias", alias}}}};
    HttpResponse r = sim.request("POST", "/1.0/instances" + q(project), body.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    Json op = sim.wait(r.json()["operation"]);
    ASSERT_EQ(op["status_code"], 200) << op.dump();
  }
  void set_state(const std::string& name, const std::string& action, int want = 200) {
    HttpResponse r = sim.request("PUT", "/1.0/instances/" + name + "/state", Json{{"action", action}}.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(sim.wait(r.json()["operation"])["status_code"], want);
  }
  static std::string q(const std::string& project) { return project.empty() ? "" : "?project=" + project; }

  Sim sim;
};

TEST_F(SimApi, EnvelopesOfSyncAsyncAndErrorAnswers) {
  HttpResponse sync = sim.request("GET", "/1.0");
  EXPECT_EQ(sync.status, 200);
  Json s = sync.json();
  EXPECT_EQ(s["type"], "sync");
  EXPECT_EQ(s["status"], "Success");
  EXPECT_EQ(s["status_code"], 200);
  EXPECT_EQ(s["error_code"], 0);
  EXPECT_EQ(s["operation"], "");
  EXPECT_TRUE(s["metadata"]["api_extensions"].is_array());
  EXPECT_TRUE(s["metadata"]["environment"]["server_version"].is_string());

  HttpResponse async = sim.request(
      "POST", "/1.0/instances", R"({"name":"web","source":{"type":"image","alias":"debian/12"}})");
  EXPECT_EQ(async.status, 202);
  Json a = async.json();
  EXPECT_EQ(a["type"], "async");
  EXPECT_EQ(a["status_code"], 100);
  std::string op = a["operation"];
  EXPECT_TRUE(op.starts_with("/1.0/operations/"));
  EXPECT_EQ(async.header("Location"), op);
  EXPECT_EQ(a["metadata"]["id"], op.substr(16));
  EXPECT_EQ(a["metadata"]["class"], "task");
  for (const char* key : {"status", "status_code", "err", "may_cancel", "resources", "metadata", "created_at"}) {
    EXPECT_TRUE(a["metadata"].contains(key)) << key;
  }
  EXPECT_EQ(a["metadata"]["resources"]["instances"][0], "/1.0/instances/web");

  HttpResponse err = sim.request("GET", "/1.0/instances/missing");
  EXPECT_EQ(err.status, 404);
  EXPECT_EQ(err.json()["type"], "error");
  EXPECT_EQ(err.json()["error_code"], 404);
  EXPECT_FALSE(err.json()["error"].get<std::string>().empty());

  EXPECT_EQ(sim.request("GET", "/1.0/nowhere").status, 404);
  EXPECT_EQ(sim.request("POST", "/1.0").status, 405);
  EXPECT_EQ(sim.request("POST", "/1.0/instances", "{not json").status, 400);
}

TEST_F(SimApi, CreatedInstanceIsStoppedWithImageAndProfileExpansion) {
  create("web");
  Json i = sim.get("/1.0/instances/web");
  EXPECT_EQ(i["status"], "Stopped");
  EXPECT_EQ(i["status_code"], 102);
  EXPECT_EQ(i["type"], "container");
  std::string fp = i["config"]["volatile.base_image"];
  EXPECT_EQ(fp.size(), 64u);
  EXPECT_EQ(i["expanded_devices"]["root"]["type"], "disk");
  EXPECT_TRUE(i["devices"].empty());
  EXPECT_TRUE(std::filesystem::is_directory(sim.rootfs("web") / "etc"));

  // The same alias names another image for virtual machines; by fingerprint prefix.
  std::string vm_fp;
  for (const auto& img : sim.get("/sim/images")) {
    if (img["aliases"][0] == "debian/12" && img["type"] == "virtual-machine") vm_fp = img["fingerprint"];
  }
  ASSERT_NE(vm_fp, fp);
  Json vm{{"name", "vm1"}, {"type", "virtual-machine"}, {"source", {{"type", "image"}, {"fingerprint", vm_fp.substr(0, 12)}}}};
  HttpResponse r = sim.request("POST", "/1.0/instances", vm.dump());
  ASSERT_EQ(r.status, 202) << r.body;
  sim.wait(r.json()["operation"]);
  EXPECT_EQ(sim.get("/1.0/instances/vm1")["config"]["volatile.base_image"], vm_fp);
  EXPECT_EQ(sim.get("/1.0/instances/vm1")["type"], "virtual-machine");

  std::string seeded = sim.add_image({"custom/img"});
  create("c2", "custom/img");
  EXPECT_EQ(sim.get("/1.0/instances/c2")["config"]["volatile.base_image"], seeded);

  // Refusals before any operation.
  EXPECT_EQ(sim.request("POST", "/1.0/instances", R"({"name":"web","source":{"type":"image","alias":"debian/12"}})").status, 409);
  EXPECT_EQ(sim.request("POST", "/1.0/instances", R"({"name":"x","source":{"type":"image","alias":"nope"}})").status, 404);
  EXPECT_EQ(sim.request("POST", "/1.0/instances", R"({"name":"bad/name","source":{"type":"none"}})").status, 400);
  Json wrong_type{{"name", "vm2"}, {"type", "virtual-machine"}, {"source", {{"type", "image"}, {"fingerprint", seeded}}}};
  EXPECT_EQ(sim.request("POST", "/1.0/instances", wrong_type.dump()).status, 400);
}

TEST_F(SimApi, ListsWithRecursionAndProjects) {
  sim.create_project("p1");
  sim.add_instance("a");
  sim.add_instance("b", "p1");
  EXPECT_EQ(sim.get("/1.0/instances"), Json::array({"/1.0/instances/a"}));
  EXPECT_EQ(sim.get("/1.0/instances?project=p1"), Json::array({"/1.0/instances/b?project=p1"}));
  Json full = sim.get("/1.0/instances?recursion=1&project=p1");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0]["name"], "b");
  EXPECT_EQ(full[0]["project"], "p1");
  EXPECT_EQ(sim.get("/1.0/instances?all-projects=true").size(), 2u);
  EXPECT_EQ(sim.request("GET", "/1.0/instances?project=nope").status, 404);
  // A new project has its own, empty, default profile.
  EXPECT_TRUE(sim.get("/1.0/profiles/default?project=p1")["devices"].empty());
  EXPECT_FALSE(sim.get("/1.0/profiles/default")["devices"].empty());
}

TEST_F(SimApi, LongPollAnswersWithTheRunningRecordWhenItsTimeoutRunsOut) {
  sim.add_fault({{"kind", "op_hang"}, {"method", "PUT"}, {"path", "/1.0/instances/web/state"}});
  sim.add_instance("web");
  HttpResponse r = sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})");
  ASSERT_EQ(r.status, 202);
  std::string op = r.json()["operation"];
  HttpResponse w = sim.request("GET", op + "/wait?timeout=0");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.json()["metadata"]["status_code"], 103);
  EXPECT_EQ(w.json()["metadata"]["status"], "Running");

  // A waiter without a limit answers when the operation ends.
  std::thread t([&] { sim.finish_operation(op, 400, "it broke"); });
  HttpResponse forever = sim.request("GET", op + "/wait?timeout=-1");
  t.join();
  EXPECT_EQ(forever.json()["metadata"]["status_code"], 400);
  EXPECT_EQ(forever.json()["metadata"]["err"], "it broke");
  EXPECT_EQ(sim.request("GET", "/1.0/operations/nope/wait?timeout=1").status, 404);
}

// Out of descriptors, the server waits for some to be freed and goes on
// answering; it used to end (and crash on its way out).
TEST_F(SimApi, RunningOutOfDescriptorsDelaysConnectionsWithoutEndingTheServer) {
  auto connect = [&] {
    kyv_core::fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sim.socket().c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    return fd;
  };
  kyv_core::fd::UniqueFd probe = connect();
  ucred peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
  probe.reset();
  const std::filesystem::path fds = fmt::format("/proc/{}/fd", peer.pid);
  auto open_fds = [&] {
    return static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator(fds), {}));
  };
  // Room for a few connections more than it holds now.
  const rlim_t limit = open_fds() + 8;
  rlimit before{};
  ASSERT_EQ(::prlimit(peer.pid, RLIMIT_NOFILE, nullptr, &before), 0);
  rlimit low{limit, before.rlim_max};
  ASSERT_EQ(::prlimit(peer.pid, RLIMIT_NOFILE, &low, nullptr), 0);
  std::vector<kyv_core::fd::UniqueFd> idle;
  for (int i = 0; i < 24; ++i) idle.push_back(connect());
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (open_fds() < limit && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_GE(open_fds(), limit);
  // The server is out of descriptors: once the idle connections go, it
  // answers again.
  idle.clear();
  EXPECT_EQ(sim.request("GET", "/1.0").status, 200);
  ASSERT_EQ(::prlimit(peer.pid, RLIMIT_NOFILE, &before, nullptr), 0);
}

// A running instance holds one descriptor of the server's (its init's
// pidfd; its namespaces are opened again when needed). Near the limit a
// start fails alone, with incusd's words, leaving the room the listener
// needs: the server goes on answering, and the instance starts once there
// is room again.
TEST_F(SimApi, RunningInstancesHoldOneDescriptorAndAStartNearTheLimitFailsAlone) {
  kyv_core::fd::UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sim.socket().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ucred peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len), 0);
  probe.reset();
  const std::filesystem::path fds = fmt::format("/proc/{}/fd", peer.pid);
  auto open_fds = [&] {
    return static_cast<rlim_t>(std::distance(std::filesystem::directory_iterator(fds), {}));
  };
  auto start = [&](const std::string& name) {
    HttpResponse r = sim.request("PUT", "/1.0/instances/" + name + "/state", Json{{"action", "start"}}.dump());
    EXPECT_EQ(r.status, 202) << r.body;
    return sim.wait(r.json()["operation"]);
  };
  for (int i = 0; i < 9; ++i) create(fmt::format("c{}", i));
  // The first start makes what every guest shares (the spawner's pipes).
  ASSERT_EQ(start("c0")["status_code"], 200);
  const rlim_t idle = open_fds();
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(start(fmt::format("c{}", i))["status_code"], 200);
  EXPECT_EQ(open_fds(), idle + 3);

  rlimit before{};
  ASSERT_EQ(::prlimit(peer.pid, RLIMIT_NOFILE, nullptr, &before), 0);
  // Room for a start or two above what starts leave free.
  const rlimit low{open_fds() + 256 + 3, before.rlim_max};
  ASSERT_EQ(::prlimit(peer.pid, RLIMIT_NOFILE, &low, nullptr), 0);
  int started = 0;
  std::vector<std::string> refused;
  for (int i = 4; i < 9; ++i) {
    Json op = start(fmt::format("c{}", i));
    if (op["status_code"] == 200) {
      ++started;
    } else {
      EXPECT_EQ(op["err"], fmt::format("Failed to start instance \"c{}\": too many open files", i));
      refused.push_back(fmt::format("c{}", i));
    }
  }
  EXPECT_GE(started, 1);
  ASSERT_FALSE(refused.empty());
  EXPECT_EQ(sim.request("GET", "/1.0").status, 200);
  EXPECT_EQ(sim.get("/1.0/instances/" + refused.front())["status"], "Stopped");
  ASSERT_EQ(::prlimit(peer.pid, RLIMIT_NOFILE, &before, nullptr), 0);
  EXPECT_EQ(start(refused.front())["status_code"], 200);
}

// Every exchange gets a thread of its own, however many are waiting: a
// few hundred long polls must not hold up a request behind them.
TEST_F(SimApi, ManyLongPollsDoNotHoldUpOtherRequests) {
  sim.add_fault({{"kind", "op_hang"}, {"path", "/1.0/instances/web/state"}});
  sim.add_instance("web");
  std::string op = sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})").json()["operation"];
  const std::string poll = fmt::format("GET {}/wait?timeout=-1 HTTP/1.1\r\nHost: sim\r\n\r\n", op);
  std::vector<kyv_core::fd::UniqueFd> polls;
  for (int i = 0; i < 300; ++i) {
    kyv_core::fd::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, sim.socket().c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::send(fd.get(), poll.data(), poll.size(), MSG_NOSIGNAL), static_cast<ssize_t>(poll.size()));
    polls.push_back(std::move(fd));
  }
  // Connections are accepted in order, so this one comes after every poll
  // was handed to a thread.
  EXPECT_EQ(sim.request("GET", "/1.0").status, 200);
  sim.finish_operation(op, 200);
  for (auto& fd : polls) {
    std::string got;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd.get(), buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 80);
  }
}

// A harness killed outright (a test at its time limit) takes the simulator
// with it, and the simulator its guests: nothing is left running.
TEST(SimProcess, EndsWithTheProcessThatStartedItAndTakesItsGuests) {
  kyv_test::TempDir dir;
  const std::string bin = kyv_test::sim_binary().string(), sock = (dir.path() / "incusd.sock").string(),
                    state = (dir.path() / "state").string();
  int pipe[2];
  ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
  // The harness: starts the simulator, tells its pid, then waits to be killed.
  const pid_t harness = ::fork();
  ASSERT_GE(harness, 0);
  if (harness == 0) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::execl(bin.c_str(), bin.c_str(), "--socket", sock.c_str(), "--state", state.c_str(), "--exit-with-parent",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    (void)!::write(pipe[1], &child, sizeof child);
    for (;;) ::pause();
  }
  ::close(pipe[1]);
  pid_t sim_pid = -1;
  const bool told = ::read(pipe[0], &sim_pid, sizeof sim_pid) == static_cast<ssize_t>(sizeof sim_pid);
  ::close(pipe[0]);
  kyv_core::fd::UniqueFd sim_fd(told ? static_cast<int>(::syscall(SYS_pidfd_open, sim_pid, 0)) : -1);
  struct Reap {
    pid_t harness;
    int sim;
    void end_harness() {
      if (harness <= 0) return;
      ::kill(harness, SIGKILL);
      ::waitpid(harness, nullptr, 0);
      harness = -1;
    }
    ~Reap() {
      end_harness();
      if (sim >= 0) ::syscall(SYS_pidfd_send_signal, sim, SIGKILL, nullptr, 0);
    }
  } reap{harness, sim_fd.get()};
  ASSERT_TRUE(sim_fd) << "no simulator";
  auto ended = [](int fd, std::chrono::seconds within) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(within).count())) == 1;
  };

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int answered = 0;
  while (answered != 200 && !ended(sim_fd.get(), 0s) && std::chrono::steady_clock::now() < deadline) {
    try {
      answered = kyv_test::http_unix(sock, "GET", "/sim/ping").status;
    } catch (const std::runtime_error&) {
      std::this_thread::sleep_for(10ms);  // not listening yet
    }
  }
  ASSERT_EQ(answered, 200);
  Json body{{"name", "web"}, {"project", "default"}, {"status", "Running"}, {"type", "container"}};
  ASSERT_LT(kyv_test::http_unix(sock, "POST", "/sim/instances", body.dump()).status, 400);
  const int guest = kyv_test::http_unix(sock, "GET", "/1.0/instances/web/state").json()["metadata"]["pid"];
  ASSERT_GT(guest, 0);
  kyv_core::fd::UniqueFd guest_fd(static_cast<int>(::syscall(SYS_pidfd_open, guest, 0)));
  ASSERT_TRUE(guest_fd);

  reap.end_harness();
  EXPECT_TRUE(ended(sim_fd.get(), 30s)) << "the simulator outlived its harness";
  EXPECT_TRUE(ended(guest_fd.get(), 30s)) << "a guest outlived its simulator";
}

TEST_F(SimApi, CancelIsRefusableThroughMayCancel) {
  sim.add_instance("web");
  sim.add_fault({{"kind", "op_hang"}, {"path", "/1.0/instances/web/state"}, {"times", 1}});
  sim.add_fault({{"kind", "op_hang"}, {"path", "/1.0/instances/web/state"}, {"may_cancel", false}, {"times", 1}});
  std::string cancellable = sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})").json()["operation"];
  std::string stuck = sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})").json()["operation"];

  EXPECT_EQ(sim.request("DELETE", cancellable).status, 200);
  Json rec = sim.get(cancellable);
  EXPECT_EQ(rec["status_code"], 401);
  EXPECT_EQ(rec["status"], "Cancelled");
  EXPECT_EQ(sim.request("DELETE", cancellable).status, 400);  // no longer running

  EXPECT_EQ(sim.request("DELETE", stuck).status, 400);
  EXPECT_EQ(sim.get(stuck)["status_code"], 103);
  // Neither operation did its work.
  EXPECT_EQ(sim.get("/1.0/instances/web")["status"], "Stopped");
}

TEST_F(SimApi, EtagGuardsUpdates) {
  create("web");
  HttpResponse g = sim.request("GET", "/1.0/instances/web");
  auto etag = g.header("ETag");
  ASSERT_TRUE(etag);
  Json put = g.json()["metadata"];
  put["config"]["user.a"] = "1";
  HttpResponse ok = sim.request("PUT", "/1.0/instances/web", put.dump(), {{"If-Match", *etag}});
  ASSERT_EQ(ok.status, 202) << ok.body;
  sim.wait(ok.json()["operation"]);
  HttpResponse after = sim.request("GET", "/1.0/instances/web");
  EXPECT_EQ(after.json()["metadata"]["config"]["user.a"], "1");
  EXPECT_NE(after.header("ETag"), etag);
  // volatile keys survive a PUT.
  EXPECT_TRUE(after.json()["metadata"]["config"].contains("volatile.base_image"));

  HttpResponse stale = sim.request("PUT", "/1.0/instances/web", put.dump(), {{"If-Match", *etag}});
  EXPECT_EQ(stale.status, 412);
  EXPECT_EQ(stale.json()["error_code"], 412);
  EXPECT_EQ(sim.request("PATCH", "/1.0/instances/web", R"({"config":{"user.b":"2"}})", {{"If-Match", *etag}}).status, 412);

  HttpResponse patch = sim.request("PATCH", "/1.0/instances/web", R"({"config":{"user.b":"2"}})",
                                   {{"If-Match", *after.header("ETag")}});
  EXPECT_EQ(patch.status, 200) << patch.body;
  Json cfg = sim.get("/1.0/instances/web")["config"];
  EXPECT_EQ(cfg["user.a"], "1");
  EXPECT_EQ(cfg["user.b"], "2");
}

TEST_F(SimApi, StateChangesAndDeleteRefusedWhileRunning) {
  create("web");
  set_state("web", "start");
  Json st = sim.get("/1.0/instances/web/state");
  EXPECT_EQ(st["status"], "Running");
  EXPECT_EQ(st["status_code"], 103);
  EXPECT_TRUE(st["network"].contains("eth0"));
  set_state("web", "start", 400);  // already running: the operation fails
  set_state("web", "restart");

  HttpResponse del = sim.request("DELETE", "/1.0/instances/web");
  EXPECT_EQ(del.status, 400);
  EXPECT_EQ(del.json()["type"], "error");

  set_state("web", "stop");
  EXPECT_EQ(sim.get("/1.0/instances/web")["status"], "Stopped");
  set_state("web", "stop", 400);
  HttpResponse ok = sim.request("DELETE", "/1.0/instances/web");
  ASSERT_EQ(ok.status, 202);
  EXPECT_EQ(sim.wait(ok.json()["operation"])["status_code"], 200);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web").status, 404);
  EXPECT_FALSE(std::filesystem::exists(sim.rootfs("web")));
  EXPECT_EQ(sim.request("PUT", "/1.0/instances/web/state", R"({"action":"start"})").status, 404);

  // An ephemeral instance goes away when it stops.
  sim.add_instance("temp", "default", "Running");
  ASSERT_EQ(sim.request("PATCH", "/1.0/instances/temp", R"({"ephemeral":true})").status, 200);
  set_state("temp", "stop");
  EXPECT_EQ(sim.request("GET", "/1.0/instances/temp").status, 404);
  EXPECT_EQ(sim.request("PUT", "/1.0/instances/x/state", R"({"action":"jump"})").status, 404);
}

TEST_F(SimApi, FilesKeepOwnersAndModes) {
  sim.create_project("p");
  sim.add_instance("web", "p");
  auto post = [&](const std::string& path, const std::string& body, const std::string& mode,
                  const std::string& type = "file") {
    return sim.request("POST", "/1.0/instances/web/files?path=" + path + "&project=p", body,
                       {{"Content-Type", "application/octet-stream"},
                        {"X-Incus-uid", "1000"},
                        {"X-Incus-gid", "1001"},
                        {"X-Incus-mode", mode},
                        {"X-Incus-type", type},
                        {"X-Incus-write", "overwrite"}});
  };
  EXPECT_EQ(post("%2Fetc", "", "0700", "directory").status, 200);
  EXPECT_EQ(post("%2Fetc", "", "0700", "directory").status, 200);  // already there
  EXPECT_EQ(post("%2Fetc%2Fapp.env", "A=1\n", "0600").status, 200);
  EXPECT_EQ(post("%2Fetc%2Fempty", "", "0644").status, 200);
  EXPECT_EQ(post("%2F..dots", "x", "0644").status, 200);  // a name, not a way up

  HttpResponse f = sim.request("GET", "/1.0/instances/web/files?path=%2Fetc%2Fapp.env&project=p");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "A=1\n");
  EXPECT_EQ(f.header("X-Incus-uid"), "1000");
  EXPECT_EQ(f.header("X-Incus-gid"), "1001");
  EXPECT_EQ(f.header("X-Incus-mode"), "0600");
  EXPECT_EQ(f.header("X-Incus-type"), "file");
  struct stat st {};
  ASSERT_EQ(::stat((sim.rootfs("web", "p") / "etc" / "app.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web/files?path=%2Fetc%2Fempty&project=p").body, "");

  HttpResponse d = sim.request("GET", "/1.0/instances/web/files?path=%2Fetc&project=p");
  EXPECT_EQ(d.header("X-Incus-type"), "directory");
  EXPECT_EQ(d.header("X-Incus-mode"), "0700");
  // Listed, sorted, beside the files of the guest's own /etc.
  Json names = d.json()["metadata"];
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << names.dump();
  EXPECT_NE(std::find(names.begin(), names.end(), "app.env"), names.end()) << names.dump();
  EXPECT_NE(std::find(names.begin(), names.end(), "empty"), names.end()) << names.dump();

  struct Case {
    std::string path;
    int status;
  };
  for (const Case& c : std::vector<Case>{{"%2Fmissing", 404},
                                         {"%2Fetc%2Fmissing", 404},
                                         {"relative", 400},
                                         {"%2F..%2F..%2Fetc%2Fapp.env", 200}}) {  // ".." stops at the root
    EXPECT_EQ(sim.request("GET", "/1.0/instances/web/files?path=" + c.path + "&project=p").status, c.status) << c.path;
  }
  EXPECT_EQ(post("%2Fno%2Fsuch%2Fdir%2Ff", "x", "0644").status, 404);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web/files?path=%2Fetc").status, 404);  // other project

  // An absolute link resolves inside the guest's root, as the guest sees it:
  // /out/x is the guest's /etc/x, never the host's.
  std::filesystem::create_symlink("/etc", sim.rootfs("web", "p") / "out");
  std::filesystem::create_symlink("../../../../../etc", sim.rootfs("web", "p") / "up");
  EXPECT_EQ(post("%2Fout%2Fx", "inside", "0644").status, 200);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web/files?path=%2Fout%2Fx&project=p").body, "inside");
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web/files?path=%2Fup%2Fx&project=p").body, "inside");
  EXPECT_TRUE(std::filesystem::exists(sim.rootfs("web", "p") / "etc" / "x"));
  EXPECT_FALSE(std::filesystem::exists("/etc/x"));
  // HEAD: the file's facts without its content.
  auto head = sim.request("HEAD", "/1.0/instances/web/files?path=%2Fout%2Fx&project=p");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("X-Incus-type").value_or(""), "file");
  EXPECT_EQ(head.header("X-Incus-mode").value_or(""), "0644");
  EXPECT_EQ(head.header("Content-Length").value_or(""), "6");
  EXPECT_FALSE(head.header("X-Incus-modified").value_or("").empty());
  auto missing = sim.request("HEAD", "/1.0/instances/web/files?path=%2Fnope&project=p");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "");
}

TEST_F(SimApi, VolumesUsedByAndRefusedDeleteWhileUsed) {
  auto create_volume = [&](const std::string& name) {
    HttpResponse r = sim.request("POST", "/1.0/storage-pools/default/volumes/custom",
                                 Json{{"name", name}, {"type", "custom"}, {"content_type", "filesystem"},
                                      {"config", {{"size", "2GiB"}}}}.dump());
    ASSERT_EQ(r.status, 202) << r.body;
    EXPECT_EQ(sim.wait(r.json()["operation"])["status_code"], 200);
  };
  create_volume("data");
  create_volume("spare");
  EXPECT_EQ(sim.request("POST", "/1.0/storage-pools/default/volumes/custom", R"({"name":"data"})").status, 409);
  Json disk{{"type", "disk"}, {"pool", "default"}, {"source", "data"}, {"path", "/data"}};
  sim.add_instance("b", "default", "Stopped", "container", {{"devices", {{"d", disk}}}});
  sim.add_instance("a", "default", "Stopped", "container", {{"devices", {{"d", disk}}}});

  Json v = sim.get("/1.0/storage-pools/default/volumes/custom/data");
  EXPECT_EQ(v["name"], "data");
  EXPECT_EQ(v["content_type"], "filesystem");
  EXPECT_EQ(v["config"]["size"], "2GiB");
  EXPECT_EQ(v["used_by"], Json::array({"/1.0/instances/a", "/1.0/instances/b"}));

  Json list = sim.get("/1.0/storage-pools/default/volumes/custom?recursion=1");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(sim.get("/1.0/storage-pools/default/volumes/custom"),
            Json::array({"/1.0/storage-pools/default/volumes/custom/data",
                         "/1.0/storage-pools/default/volumes/custom/spare"}));

  HttpResponse refused = sim.request("DELETE", "/1.0/storage-pools/default/volumes/custom/data");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(sim.request("GET", "/1.0/storage-pools/default/volumes/custom/data").status, 200);
  EXPECT_EQ(sim.request("DELETE", "/1.0/storage-pools/default/volumes/custom/spare").status, 200);
  EXPECT_EQ(sim.request("GET", "/1.0/storage-pools/default/volumes/custom/spare").status, 404);
  EXPECT_EQ(sim.request("GET", "/1.0/storage-pools/nope/volumes/custom").status, 404);

  // A profile's disk counts as a use too.
  HttpResponse patch = sim.request("PATCH", "/1.0/profiles/default", Json{{"devices", {{"d", disk}}}}.dump());
  ASSERT_EQ(patch.status, 200) << patch.body;
  Json used = sim.get("/1.0/storage-pools/default/volumes/custom/data")["used_by"];
  EXPECT_NE(std::find(used.begin(), used.end(), Json("/1.0/profiles/default")), used.end());
  EXPECT_EQ(sim.get("/1.0/storage-pools")[0], "/1.0/storage-pools/default");
}

TEST_F(SimApi, ProjectsServerAndConsole) {
  sim.create_project("team", {{"limits.instances", "5"}, {"limits.memory", "2GiB"}});
  EXPECT_EQ(sim.request("POST", "/1.0/projects", R"({"name":"team"})").status, 409);
  Json p = sim.get("/1.0/projects/team");
  EXPECT_EQ(p["config"]["limits.instances"], "5");
  EXPECT_EQ(p["config"]["features.profiles"], "true");
  sim.add_instance("web", "team", "Running", "container", {{"config", {{"limits.memory", "512MiB"}}}});
  Json res = sim.get("/1.0/projects/team/state")["resources"];
  EXPECT_EQ(res["instances"], (Json{{"limit", 5}, {"usage", 1}}));
  EXPECT_EQ(res["memory"], (Json{{"limit", 2147483648LL}, {"usage", 536870912}}));
  EXPECT_EQ(res["cpu"]["limit"], -1);
  EXPECT_EQ(sim.request("DELETE", "/1.0/projects/team").status, 400);  // not empty

  sim.set_server("6.0.3", std::vector<std::string>{"etag"});
  Json srv = sim.get("/1.0");
  EXPECT_EQ(srv["environment"]["server_version"], "6.0.3");
  EXPECT_EQ(srv["api_extensions"], Json::array({"etag"}));
  sim.set_server("");
  EXPECT_FALSE(sim.get("/1.0")["environment"].contains("server_version"));

  // Running: each read drains what came since the last one, unnamed.
  sim.append_console("web", "boot\n", "team");
  sim.append_console("web", "ready\n", "team");
  HttpResponse c = sim.request("GET", "/1.0/instances/web/console?project=team");
  EXPECT_EQ(c.status, 200);
  EXPECT_EQ(c.body, "boot\nready\n");
  EXPECT_EQ(c.header("Content-Disposition"), "inline;filename=");
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web/console?project=team").body, "");
  sim.append_console("web", "more\n", "team");
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web/console?project=team").body, "more\n");
  // Stopped: the whole log file, named, every time.
  HttpResponse stop = sim.request("PUT", "/1.0/instances/web/state?project=team", R"({"action":"stop"})");
  sim.wait(stop.json()["operation"]);
  for (int i = 0; i < 2; ++i) {
    HttpResponse whole = sim.request("GET", "/1.0/instances/web/console?project=team");
    EXPECT_EQ(whole.body, "boot\nready\nmore\n");
    EXPECT_EQ(whole.header("Content-Disposition"), "inline;filename=console.log");
  }
  EXPECT_EQ(sim.request("DELETE", "/1.0/instances/web/console?project=team").status, 200);
  EXPECT_EQ(sim.request("GET", "/1.0/instances/web/console?project=team").body, "");
  EXPECT_EQ(sim.request("GET", "/1.0/instances/nope/console").status, 404);
  HttpResponse start = sim.request("PUT", "/1.0/instances/web/state?project=team", R"({"action":"start"})");
  sim.wait(start.json()["operation"]);

  HttpResponse m = sim.request("GET", "/1.0/metrics?project=team");
  EXPECT_EQ(m.status, 200);
  EXPECT_NE(m.body.find("name=\"web\""), std::string::npos);
}

TEST_F(SimApi, ConcurrentCreationsOfOneNameLeaveOneInstance) {
  std::vector<std::thread> threads;
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      HttpResponse r = sim.request("POST", "/1.0/instances", R"({"name":"web","source":{"type":"image","alias":"debian/12"}})");
      if (r.status == 202 && sim.wait(r.json()["operation"])["status_code"] == 200) ++succeeded;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(succeeded, 1);
  EXPECT_EQ(sim.get("/1.0/instances"), Json::array({"/1.0/instances/web"}));
}

}  // namespace
