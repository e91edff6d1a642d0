/*
 * Runs setup of the registry against a simulated incusd, then pushes, pulls and collects images
 * through the registry it starts. The fixture gives each test its own simulator, state directory,
 * client and port, and announces the pinned image so that an instance can be made from it. A test
 * calls run() first and then reads the simulator's request log through calls() and body_of(), or
 * talks to the registry through the proxy port. The log keeps growing until clear_log(), so a test
 * that looks at a second run alone clears it in between.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kyv_core/process.h"
#include "kyv_core/registry.h"
#include "kyv_core/registry/tls.h"
#include "registry_fixture.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/sim.h"

namespace {

using nlohmann::json;

// Setup against the simulator, whose pinned registry image runs the host's
// docker-registry behind the container's unix-socket proxy: these tests
// follow every request and what it asks for.
class RegistrySetup : public testing::Test {
 protected:
  void SetUp() override {
    // The readiness check talks TLS to the registry; as in the program, a
    // peer that goes away is an error, never a signal.
    kyv_core::process::init();
    client.socket = sim.socket();
    client.project = "kyv-acme";
    client.op_timeout = std::chrono::seconds(20);
    std::string image(kyv_core::registry::kRegistryImage);
    // The alias has no "docker:" prefix and sits under library/, so a reference docker:name:tag is
    // announced as library/name:tag.
    std::string name = "library/" + image.substr(std::string("docker:").size());
    sim.request("POST", "/sim/remote-images",
                json{{"server", "https://docker.io"}, {"protocol", "oci"}, {"aliases", {name}}, {"type", "container"}}.dump());
    // Picked once per test and kept for later runs: the port is part of the proxy's listen address
    // and of the address stored in the project, so another port would look like a changed setting.
    port = static_cast<std::uint16_t>(kyv_test::free_port());
  }
  // Returns the text of the error that setup threw, or "(no error)", so that callers can compare
  // strings. Progress lines are appended to lines and never cleared here; a caller that runs twice
  // with the same vector clears it itself.
  std::string run(std::vector<std::string>* lines = nullptr) {
    return kyv_test::message_of([&] {
      kyv_core::registry::setup(client, state.path(), port, false, [&](const std::string& l) {
        if (lines) lines->push_back(l);
      });
    });
  }
  // "METHOD PATH" of the log, without the query.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& e : sim.log()) {
      std::string path = e["path"];
      // Without a '?' find() gives npos and substr() keeps the whole path. With one,
      // /1.0/profiles/default?project=kyv-system is logged as "GET /1.0/profiles/default".
      out.push_back(fmt::format("{} {}", e["method"].get<std::string>(), path.substr(0, path.find('?'))));
    }
    return out;
  }
  // The body of the last request of that method to exactly that path.
  json body_of(const std::string& method, const std::string& path) const {
    // Stays null when nothing matches, so a check on a field of a request that was not sent fails
    // on the comparison.
    json out = nullptr;
    for (const auto& e : sim.requests(method, path)) {
      std::string p = e["path"];
      // Compared again without the query, so that a request further down, such as
      // /1.0/instances/registry/files, is not taken for /1.0/instances/registry.
      if (p.substr(0, p.find('?')) != path) continue;
      std::string b = e["body"];
      // json::parse throws on empty text, so a request without a body is mapped to null first.
      // Each match overwrites the one before, which leaves the last.
      out = b.empty() ? json(nullptr) : json::parse(b);
    }
    return out;
  }

  // Declared first and so destroyed last: the client that holds this simulator's socket path goes
  // before it.
  kyv_test::Sim sim;
  kyv_test::TempDir state;
  kyv_core::client::Client client;
  std::uint16_t port = 0;
};

// The log is checked in three slices: the first two requests, five from the profile write on, and
// the exact remainder. What is asked about the host between the first two slices is left open.
TEST_F(RegistrySetup, AFreshHostInOrderThenASecondRunWritesOnlyProjectAndProfile) {
  std::vector<std::string> lines;
  EXPECT_EQ(run(&lines), "(no error)");
  auto got = calls();
  // How often an operation is polled depends on timing, so those requests are dropped before the
  // order is compared.
  std::erase_if(got, [](const std::string& c) { return c.starts_with("GET /1.0/operations/"); });
  std::vector<std::string> want = {
      "GET /1.0/projects/kyv-system",
      "POST /1.0/projects",
  };
  // An ASSERT, because begin() + 2 below would run past the end of a shorter list. The size check
  // on rest further down has the same purpose.
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 2), want);
  // After the host facts: profile, volume, instance, files, state.
  auto from = std::find(got.begin(), got.end(), "PUT /1.0/profiles/default");
  ASSERT_NE(from, got.end()) << fmt::format("{}", fmt::join(got, "\n"));
  std::vector<std::string> rest(from, got.end());
  std::vector<std::string> want_rest = {
      "PUT /1.0/profiles/default",
      "GET /1.0/storage-pools/default/volumes/custom/registry-data",
      "POST /1.0/storage-pools/default/volumes/custom",
      "GET /1.0/instances/registry",
      "POST /1.0/instances",
  };
  ASSERT_GE(rest.size(), want_rest.size());
  EXPECT_EQ(std::vector<std::string>(rest.begin(), rest.begin() + want_rest.size()), want_rest);
  std::vector<std::string> tail(rest.begin() + want_rest.size(), rest.end());
  // The first POST makes the directory. After it each of two files is read before it is written,
  // and the state is read before the start is sent; those reads are what lets a second run leave
  // out the writes and the start.
  std::vector<std::string> want_tail = {
      "POST /1.0/instances/registry/files", "GET /1.0/instances/registry/files",
      "POST /1.0/instances/registry/files", "GET /1.0/instances/registry/files",
      "POST /1.0/instances/registry/files", "GET /1.0/instances/registry/state",
      "PUT /1.0/instances/registry/state",
  };
  // Compared whole, not as a prefix, so a further request after the start fails the test.
  EXPECT_EQ(tail, want_tail) << fmt::format("{}", fmt::join(tail, "\n"));
  EXPECT_EQ(lines, (std::vector<std::string>{"creating project kyv-system", "creating volume registry-data on default",
                                             fmt::format("creating registry from {}", kyv_core::registry::kRegistryImage),
                                             "starting registry"}));

  // Setup has already filled this directory for the same address, so ensure() hands back the
  // existing files and not new ones. That makes its result usable as the expected value for the
  // published CA and the key in the container.
  auto tls = kyv_core::registry::tls::ensure(state.path() / "registry", *kyv_core::net::parse_ip("127.0.0.1"), false);
  json project = body_of("POST", "/1.0/projects");
  EXPECT_EQ(project["config"]["user.kyv.registry.addr"], fmt::format("127.0.0.1:{}", port));
  EXPECT_EQ(project["config"]["user.kyv.registry.ca"], tls.ca_cert);
  EXPECT_EQ(project["config"]["features.networks"], "false");
  EXPECT_EQ(project["description"], "kyv system services (not an org)");
  json inst = body_of("POST", "/1.0/instances");
  EXPECT_EQ(inst["config"]["environment.REGISTRY_HTTP_NET"], "unix");
  EXPECT_EQ(inst["devices"]["https"],
            (json{{"type", "proxy"}, {"listen", fmt::format("tcp:127.0.0.1:{}", port)},
                  {"connect", "unix:/tmp/registry.sock"}, {"bind", "host"}}));
  EXPECT_EQ(inst["source"]["protocol"], "oci");
  EXPECT_EQ(body_of("PUT", "/1.0/instances/registry/state"), (json{{"action", "start"}, {"timeout", 30}, {"force", true}}));
  EXPECT_EQ(sim.get("/1.0/profiles/default?project=kyv-system")["description"], "kyv system services: no network");
  // Read as a plain HTTP response, because the file's mode comes in a header and the body is PEM
  // text, not JSON.
  auto key = kyv_test::http_unix(sim.socket(), "GET", "/1.0/instances/registry/files?path=/certs/tls.key&project=kyv-system");
  EXPECT_EQ(key.body, tls.key);
  EXPECT_EQ(key.header("X-Incus-mode"), "0600");

  // Again: nothing created, no files written; project and profile rewritten.
  sim.clear_log();
  lines.clear();
  run(&lines);
  got = calls();
  for (const auto& c : got) {
    EXPECT_FALSE(c == "POST /1.0/projects" || c == "POST /1.0/instances" || c.starts_with("PATCH ")) << c;
  }
  // Only the directory is made again (an existing one is accepted).
  EXPECT_EQ(std::count(got.begin(), got.end(), "POST /1.0/instances/registry/files"), 1);
  EXPECT_NE(std::find(got.begin(), got.end(), "PUT /1.0/projects/kyv-system"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "PUT /1.0/profiles/default"), got.end());
  EXPECT_EQ(lines, std::vector<std::string>{});  // running, so not started again
}

// Setup merges with what it finds: the keys it owns go back to its own values, while foreign keys
// in the project and the instance survive.
TEST_F(RegistrySetup, HandEditsAreRestoredAndOtherKeysKept) {
  run();
  sim.request("PATCH", "/1.0/projects/kyv-system", R"({"config":{"user.other":"stays"}})");
  // Three kinds of edit at once: an owned key changed (boot.autostart), a foreign key added
  // (user.mine), and an extra property put on the owned https device.
  json edit = {{"config", {{"boot.autostart", "false"}, {"user.mine", "x"}}},
               {"devices", {{"https", {{"type", "proxy"}, {"listen", fmt::format("tcp:127.0.0.1:{}", port)},
                                       {"connect", "unix:/tmp/registry.sock"}, {"bind", "host"}, {"proxy_protocol", "true"}}}}}};
  auto edited = sim.request("PATCH", "/1.0/instances/registry?project=kyv-system", edit.dump());
  ASSERT_LT(edited.status, 400) << edited.body;
  // The PATCH may be answered before it has taken effect. Setup must not read the instance until
  // that operation is done, or it could find nothing to restore.
  if (edited.json().value("type", "") == "async") sim.wait(edited.json()["operation"]);
  ASSERT_EQ(sim.get("/1.0/instances/registry?project=kyv-system")["config"]["boot.autostart"], "false");
  sim.clear_log();
  std::vector<std::string> lines;
  run(&lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"updating registry", "restarting registry"}));  // it was running
  json patch = body_of("PATCH", "/1.0/instances/registry");
  EXPECT_EQ(patch["config"]["boot.autostart"], "true");
  EXPECT_EQ(patch["config"]["user.mine"], "x");
  // A device is restored as a whole, so an added property goes away, unlike an added config key.
  EXPECT_FALSE(patch["devices"]["https"].contains("proxy_protocol"));
  json project = body_of("PUT", "/1.0/projects/kyv-system");
  EXPECT_EQ(project["config"]["user.other"], "stays");
}

// The container serves the real registry behind its proxy device: curl
// reaches it with the published CA, our push lands under the org, lists and
// resolves, and skopeo pulls it back through the same device.
TEST_F(RegistrySetup, TheContainerServesPushesAndPullsThroughItsProxy) {
  ASSERT_EQ(run(), "(no error)");
  kyv_test::TempDir work;
  const auto ca = state.path() / "registry" / "ca.crt";
  ASSERT_TRUE(std::filesystem::exists(ca));
  const std::string url = fmt::format("https://127.0.0.1:{}/v2/", port);
  // Doubled braces are fmt's escape, so curl receives %{http_code}. The body goes to /dev/null,
  // which leaves the status as the only output.
  EXPECT_EQ(kyv_test::registry::must(fmt::format("curl -sS -o /dev/null -w '%{{http_code}}' --cacert {} {}",
                                                 kyv_test::registry::sh_quote(ca.string()), url)),
            "200");

  kyv_test::registry::make_umoci_layout(work.path() / "layout", 2, 4096);
  kyv_test::registry::archive(work.path() / "layout", work.path() / "image.tar");
  auto opened = kyv_core::registry::Registry::open(client, state.path());
  ASSERT_TRUE(opened);
  auto reg = *opened;
  const auto acme = kyv_core::org::OrgId::parse("acme");
  const std::string digest = reg->push(acme, "web", "v1", work.path() / "image.tar", {});
  auto listed = reg->list(acme);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].repo, "acme/web");
  ASSERT_EQ(listed[0].tags.size(), 1u);
  EXPECT_EQ(listed[0].tags[0].digest, digest);
  EXPECT_EQ(reg->resolve(acme, kyv_core::registry::ImageRef::parse("web:v1")), digest);

  // skopeo reads *.crt in this directory as CAs and *.key as client keys. The state directory also
  // holds private keys, so the CA is copied alone into a directory of its own.
  std::filesystem::create_directories(work.path() / "certs");
  std::filesystem::copy_file(ca, work.path() / "certs" / "ca.crt");
  kyv_test::registry::must(fmt::format("skopeo copy --src-cert-dir {} docker://127.0.0.1:{}/acme/web:v1 oci:{}:t",
                                       kyv_test::registry::sh_quote((work.path() / "certs").string()), port,
                                       kyv_test::registry::sh_quote((work.path() / "pulled").string())));
  const auto pulled = json::parse(kyv_test::registry::must(
      fmt::format("cat {}", kyv_test::registry::sh_quote((work.path() / "pulled" / "index.json").string()))));
  // The digest covers the manifest's bytes, so equality means that the manifest came back
  // unchanged from push to pull.
  EXPECT_EQ(pulled["manifests"][0]["digest"], digest);
}

TEST_F(RegistrySetup, RetentionRunsTheCollectorInTheContainer) {
  ASSERT_EQ(run(), "(no error)");
  kyv_test::TempDir work;
  for (const char* n : {"a", "b"}) {
    // The sizes differ so that the images get different digests. With equal content v1 and v2
    // would name one manifest, and deleting one while keeping the other could not be told apart.
    kyv_test::registry::make_umoci_layout(work.path() / n, 1, n[0] == 'a' ? 4096 : 8192);
    kyv_test::registry::archive(work.path() / n, work.path() / (std::string(n) + ".tar"));
  }
  auto reg = *kyv_core::registry::Registry::open(client, state.path());
  const auto acme = kyv_core::org::OrgId::parse("acme");
  const std::string old = reg->push(acme, "web", "v1", work.path() / "a.tar", {});
  auto idx = reg->load_index();
  idx.repos["acme/web"]["v1"].second = 1;
  // Saved before v2 is pushed: idx is a copy taken earlier, and writing it back afterwards could
  // undo what that push records.
  reg->save_index(idx);
  const std::string fresh = reg->push(acme, "web", "v2", work.path() / "b.tar", {});

  auto report = reg->gc(1, {}, false, {});
  EXPECT_EQ(report.deleted, (std::vector<std::string>{"acme/web@" + old + " (v1)"}));
  // The registry's own collector ran (it names what it marks) and the
  // restarted registry answers with the kept image only.
  EXPECT_NE(report.collect.find("blob"), std::string::npos) << report.collect;
  EXPECT_FALSE(reg->remote().resolve("acme/web", "v1"));
  EXPECT_EQ(reg->remote().resolve("acme/web", "v2"), fresh);
  // The log was not cleared after run(), so the start made by setup is one of the two.
  EXPECT_EQ(sim.requests("PUT", "/1.0/instances/registry/state").size(), 2u);  // start, then the restart
}

}  // namespace
