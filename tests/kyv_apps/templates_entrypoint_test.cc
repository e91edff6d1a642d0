// The image entrypoint lookup against Debian's docker-registry through the
// real skopeo, with images made by umoci.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "kyv_apps/templates.h"
#include "kyv_core/fd.h"
#include "kyv_core/text.h"
#include "support/errors.h"
#include "support/oci_registry.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_apps::templates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyv_test::message_of;

// Checks what skopeo_entrypoint returns and which errors it reports. The fixture's start launches
// a registry and pushes two images, one with an entrypoint and one without, and the tests then
// look them up through the shared opts. They cover refused addresses, a server that never replies
// and a login that must not be offered. The last test needs no registry: it points opts.program at
// small shell scripts to produce odd output, a timeout and a program that is absent.
class EntrypointRegistry : public ::testing::Test {
 protected:
  // Starts the registry; with `login` it asks for alice's password.
  void start(bool login) {
    kyv_test::OciRegistry::Options o;
    if (login) {
      // The output is used unchanged as alice's password entry, so warnings are turned off to keep
      // it to the hash alone.
      auto hash = kyv_test::run_command(
          "/usr/bin/python3 -W ignore -c 'import crypt; print(crypt.crypt(\"pw\", crypt.mksalt(crypt.METHOD_BLOWFISH)))'");
      ASSERT_EQ(hash.status, 0) << hash.out;
      o.htpasswd = "alice:" + hash.out;
      // OffersNoLoginToTheRegistry searches the registry's log for "authorized request", so the
      // level is set along with the login.
      o.log_level = "info";
    }
    bool failed = false;
    std::string why = reg.start(dir.path(), env, o, failed);
    // A reason with failed set is a real failure; a reason without it only skips the test.
    if (failed) FAIL() << why;
    if (!why.empty()) GTEST_SKIP() << why;
    if (::access("/usr/bin/umoci", X_OK) != 0) GTEST_SKIP() << "umoci is not installed (scripts/install-deps)";
    opts.dialer.resolver = kyv_test::OciRegistry::public_resolver();
    const std::string layout = (dir.path() / "layout").string();
    std::string creds = login ? " --dest-creds alice:pw" : "";
    // set -e makes the final status cover each step. The repeated entrypoint flag builds a list of
    // two elements, one containing a space, and the cmd is there to show that it stays out of the
    // result. The tag none is the same image with its entrypoint cleared.
    auto made = kyv_test::run_command(
        "set -e; umoci init --layout " + layout + "; umoci new --image " + layout + ":words; umoci config --image " +
        layout + ":words --config.entrypoint /bin/echo --config.entrypoint 'two words' --config.cmd ignored; " +
        "umoci config --image " + layout + ":words --tag none --clear=config.entrypoint; for t in words none; do " +
        reg.skopeo() + " copy --dest-tls-verify=false" + creds + " oci:" + layout + ":$t docker://" + reg.addr() +
        "/kyv/ep:$t; done 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
  }

  std::string ref(const std::string& tag) const { return "docker://" + reg.addr() + "/kyv/ep:" + tag; }

  // Members are destroyed in reverse order, so the registry goes before the environment and the
  // directory it was started with.
  kyv_test::TempDir dir;
  kyv_test::ScopedEnv env;
  kyv_test::OciRegistry reg;
  EntrypointOptions opts;
};

TEST_F(EntrypointRegistry, ReadsTheImageConfiguration) {
  start(false);
  // A skip or failed assertion inside start returns only from start, so each test has to stop
  // itself here.
  if (IsSkipped() || HasFatalFailure()) return;
  EXPECT_EQ(skopeo_entrypoint(reg.image("kyv/ep:words"), opts), (std::vector<std::string>{"/bin/echo", "two words"}));
  // An image without an entrypoint gives nullopt, not an empty list.
  EXPECT_EQ(skopeo_entrypoint(reg.image("kyv/ep:none"), opts), std::nullopt);

  struct Case {
    std::string image;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"images:debian/12", "images:debian/12 is not an OCI image"},
      {reg.image("kyv/ep:absent"), "skopeo inspect " + ref("absent") + " failed"},
  };
  for (const auto& c : cases) {
    auto e = kyv_test::error_of([&] { (void)skopeo_entrypoint(c.image, opts); });
    EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid) << c.image;
    EXPECT_EQ(e.message(), c.error);
  }

  // Without the test's resolver the registry's name is loopback, which the
  // guard refuses unless private registries are allowed.
  EntrypointOptions guarded;
  std::string refused = message_of([&] { (void)skopeo_entrypoint(reg.image("kyv/ep:words"), guarded); });
  EXPECT_TRUE(refused.starts_with("skopeo inspect " + ref("words") + ": ")) << refused;
  // A refusal by the guard must give its reason, not the general "failed" reported for an absent
  // image.
  EXPECT_NE(refused, "skopeo inspect " + ref("words") + " failed");
  guarded.allow_private = true;
  EXPECT_EQ(skopeo_entrypoint(reg.image("kyv/ep:words"), guarded), (std::vector<std::string>{"/bin/echo", "two words"}));
}

TEST_F(EntrypointRegistry, AHangingRegistryIsKilledAtTheLimit) {
  start(false);
  if (IsSkipped() || HasFatalFailure()) return;
  // A listener that accepts and never answers.
  int port = kyv_test::free_port();
  kyv_core::fd::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // accept is not called, but the kernel completes connections from the backlog, so skopeo
  // connects and then waits for a reply.
  ASSERT_EQ(::listen(s.get(), 16), 0);
  opts.limit = 1500ms;
  std::string image = "oci:" + std::string(kyv_test::OciRegistry::kHost) + ":" + std::to_string(port) + "/kyv/ep:words";
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { (void)skopeo_entrypoint(image, opts); }),
            "skopeo inspect docker://" + std::string(kyv_test::OciRegistry::kHost) + ":" + std::to_string(port) +
                "/kyv/ep:words: timed out");
  // Far looser than the 1.5 second limit, so a slow machine passes while a lookup that hangs does
  // not.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
}

TEST_F(EntrypointRegistry, OffersNoLoginToTheRegistry) {
  start(true);
  if (IsSkipped() || HasFatalFailure()) return;
  // A login for this registry in the auth file skopeo reads.
  fs::create_directories(dir.path() / ".config" / "containers");
  std::ofstream(dir.path() / "auth.json")
      << R"({"auths":{")" + reg.addr() + R"(":{"auth":")" + kyv_core::text::base64_encode("alice:pw", false, true) + R"("}}})";
  env.set("REGISTRY_AUTH_FILE", (dir.path() / "auth.json").string());
  // Reads only what was logged after the given offset. The pushes in start did log in as alice,
  // and counting them would spoil the checks below.
  auto log_since = [&](std::uintmax_t from) {
    std::ifstream in(reg.log(), std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from));
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const auto before = fs::file_size(reg.log());

  EXPECT_EQ(message_of([&] { (void)skopeo_entrypoint(reg.image("kyv/ep:words"), opts); }),
            "skopeo inspect " + ref("words") + " failed");
  std::string log = log_since(before);
  // Shows that the registry was contacted; without this, the two absences below would prove
  // nothing.
  EXPECT_NE(log.find("GET /v2/"), std::string::npos) << "the registry was asked";
  EXPECT_EQ(log.find("authorized request"), std::string::npos) << log;
  EXPECT_EQ(log.find("alice"), std::string::npos) << log;

  // The same skopeo offering the login is let in.
  const auto middle = fs::file_size(reg.log());
  // Proves that the auth file works and that a login does leave "authorized request" in the log,
  // so its absence above means something.
  auto with_login = kyv_test::run_command(reg.skopeo() + " inspect --config " + ref("words") + " 2>&1");
  EXPECT_EQ(with_login.status, 0) << with_login.out;
  EXPECT_NE(log_since(middle).find("authorized request"), std::string::npos);
}

// What skopeo itself never prints, through a stand-in program.
TEST(EntrypointStandIn, OutputThatIsNoConfiguration) {
  kyv_test::TempDir dir;
  EntrypointOptions opts;
  opts.dialer.resolver = kyv_test::OciRegistry::public_resolver();
  struct Case {
    std::string script;
    std::string error;
  };
  const std::string ref = "docker://registry.example/app:1";
  // The order matters: rows with an empty error are only written to disk by the loop and run
  // afterwards by index, 3 to 5. Row 3 prints to both streams, so mixing stderr into the output
  // would break the JSON. The third row's 5000000 bytes exceed 4 MiB, which is 4194304.
  const std::vector<Case> cases = {
      {"exit 0", "skopeo inspect " + ref + ": EOF while parsing a value at line 1 column 0"},
      {"echo not json", "skopeo inspect " + ref + ": expected ident at line 1 column 2"},
      {"head -c 5000000 /dev/zero | tr '\\0' ' '", "skopeo inspect " + ref + ": the image configuration is over 4 MiB"},
      {"echo '{\"config\":{\"Entrypoint\":[\"a\",1,\"b\"]}}' >&2; echo '{\"config\":{\"Entrypoint\":[\"a\",1,\"b\"]}}'", ""},
      {"echo '{\"config\":{\"Entrypoint\":null}}'", ""},
      {"echo '{\"config\":{\"Entrypoint\":[]}}'", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::path p = dir.path() / ("stand-in-" + std::to_string(i++));
    std::ofstream(p) << "#!/bin/sh\n" << c.script << "\n";
    fs::permissions(p, fs::perms::owner_all);
    opts.program = p.string();
    if (c.error.empty()) continue;
    EXPECT_EQ(message_of([&] { (void)skopeo_entrypoint("oci:registry.example/app:1", opts); }), c.error) << c.script;
  }
  opts.program = (dir.path() / "stand-in-3").string();
  // The number between the two strings is skipped and does not fail the lookup.
  EXPECT_EQ(skopeo_entrypoint("oci:registry.example/app:1", opts), (std::vector<std::string>{"a", "b"}));
  opts.program = (dir.path() / "stand-in-4").string();
  EXPECT_EQ(skopeo_entrypoint("oci:registry.example/app:1", opts), std::nullopt);
  opts.program = (dir.path() / "stand-in-5").string();
  // An empty list stays an empty list, unlike the null above.
  EXPECT_EQ(skopeo_entrypoint("oci:registry.example/app:1", opts), std::vector<std::string>{});
  // The limit is kept on the injected clock: sixty seconds pass at once.
  fs::path sleeper = dir.path() / "sleeper";
  // exec replaces the shell, so killing the process ends the sleep itself.
  std::ofstream(sleeper) << "#!/bin/sh\nexec sleep 30\n";
  fs::permissions(sleeper, fs::perms::owner_all);
  kyv_core::clock::FakeClock clock;
  opts.program = sleeper.string();
  opts.clock = &clock;
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of([&] { (void)skopeo_entrypoint("oci:registry.example/app:1", opts); }),
            "skopeo inspect " + ref + ": timed out");
  // Less than the script's 30 seconds, so the program must have been killed and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_GE(clock.slept(), 60s);
  // Puts the lookup back on its default clock for the last case.
  opts.clock = nullptr;

  opts.program = (dir.path() / "no-such-program").string();
  // The message says skopeo, not the path that was tried.
  EXPECT_EQ(message_of([&] { (void)skopeo_entrypoint("oci:registry.example/app:1", opts); }),
            "skopeo: No such file or directory");
}

}  // namespace
}  // namespace kyv_apps::templates
