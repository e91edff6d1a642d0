// Images of the host's own registry (a loopback server the remote catalog
// does not know) are pulled for real: skopeo trusting the CA kyv-system
// records, umoci unpacking the root, the image config giving the
// instance's entrypoint, working directory, ids and environment.
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "incusd_sim/exec_client.h"
#include "incusd_sim/namespaces.h"
#include "kyv_core/client.h"
#include "kyv_core/process.h"
#include "kyv_core/registry.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Compared whole with the operation's err in the last loop, so the simulator has to give this
// wording to the letter.
constexpr const char* kMissing =
    "Failed getting remote image info: Failed getting image: The requested image couldn't be found";

// The 2>&1 puts the last command's stderr into the returned text, so a failing tool's own
// complaint shows in the test output. The check is an EXPECT: a failed command is recorded, and
// the test goes on with whatever was printed.
std::string sh(const std::string& cmd) {
  auto r = kyv_test::run_command(cmd + " 2>&1");
  EXPECT_EQ(r.status, 0) << cmd << ": " << r.out;
  return r.out;
}

// The alias goes through as given, so a caller can name a tag, a pin, or both in one. With start
// set, one operation covers the pull and the first start, and its status speaks for both.
json from_registry(const std::string& name, int port, const std::string& alias) {
  return {{"name", name},
          {"source",
           {{"type", "image"}, {"protocol", "oci"}, {"server", fmt::format("https://127.0.0.1:{}", port)},
            {"mode", "pull"}, {"alias", alias}}},
          {"start", true}};
}

TEST(SimLoopbackPull, TheHostRegistrysImagesArePulledAndRun) {
  KYV_NEED_GUEST_NAMESPACES();
  // GTEST_SKIP returns from the function it stands in, so these checks sit in the test body and
  // come before any simulator or directory is made.
  for (const char* tool : {"docker-registry", "skopeo", "umoci"})
    if (kyv_test::run_command(fmt::format("command -v {} >/dev/null", tool)).status != 0)
      GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
  if (!fs::exists("/bin/busybox")) GTEST_SKIP() << "busybox-static is not installed (scripts/install-deps)";
  kyv_core::process::init();
  kyv_test::Sim sim;
  kyv_test::TempDir state, work;
  kyv_test::ScopedEnv env;
  // Declared after sim, so the environment object is destroyed while the simulator's directory
  // still exists.
  env.set("XDG_RUNTIME_DIR", sim.dir().string());
  kyv_core::client::Client client;
  client.socket = sim.socket();
  client.op_timeout = std::chrono::seconds(60);
  const std::string image(kyv_core::registry::kRegistryImage);
  // The registry's own image is made known to the simulator before setup() asks for it. The substr
  // drops the "docker:" prefix, so a name of the form docker:NAME becomes library/NAME.
  sim.request("POST", "/sim/remote-images",
              json{{"server", "https://docker.io"},
                   {"protocol", "oci"},
                   {"aliases", {"library/" + image.substr(std::string("docker:").size())}},
                   {"type", "container"}}
                  .dump());
  const int port = kyv_test::free_port();
  // Has to come before the certificate is copied below: the CA file under state's registry
  // directory is there only once setup() has run.
  kyv_core::registry::setup(client, state.path(), static_cast<std::uint16_t>(port), false, [](const std::string&) {});

  // An image made with umoci and pushed by skopeo, as a build pushes one.
  const fs::path layout = work.path() / "layout", bundle = work.path() / "bundle", certs = work.path() / "certs";
  fs::create_directories(certs);
  // The CA gets a directory of its own because skopeo is given a directory, not a file, and takes
  // the .crt files in it as CAs to trust.
  fs::copy_file(state.path() / "registry" / "ca.crt", certs / "ca.crt");
  const std::string q = "umoci --log error";
  // The order matters: init makes an empty layout, new adds an image tagged t without layers, and
  // unpack gives the bundle whose rootfs is filled next.
  sh(fmt::format("{} init --layout {} && {} new --image {}:t && {} unpack --image {}:t {}", q, layout.string(), q,
                 layout.string(), q, layout.string(), bundle.string()));
  fs::create_directories(bundle / "rootfs/bin");
  fs::create_directories(bundle / "rootfs/srv");
  fs::create_directories(bundle / "rootfs/usr/local/share");
  fs::copy_file("/bin/busybox", bundle / "rootfs/bin/busybox");
  // The stream is a temporary, closed at the end of the statement, so the text is on disk before
  // repack reads the tree.
  std::ofstream(bundle / "rootfs/hello") << "from the registry\n";
  std::ofstream(bundle / "rootfs/usr/local/share/note") << "local\n";
  // Repack stores what changed since the unpack as a new layer; a file written to the rootfs after
  // this would not be in the image.
  sh(fmt::format("{} repack --image {}:t {}", q, layout.string(), bundle.string()));
  // Each --config.cmd adds one argument, so sleep and 3600 stay two words. The environment value
  // holds a space to show that it comes through whole, and 1000:100 sets different user and group
  // ids so that a mix-up would show.
  sh(fmt::format("{} config --image {}:t --config.entrypoint /bin/busybox --config.cmd sleep --config.cmd 3600 "
                 "--config.workingdir /srv --config.env 'GREETING=hello world' --config.user 1000:100",
                 q, layout.string()));
  sh(fmt::format("skopeo copy -q --dest-cert-dir {} oci:{}:t docker://127.0.0.1:{}/acme/hello:v1", certs.string(),
                 layout.string(), port));
  // fmt halves doubled braces, so the four on each side leave {{.Digest}} for skopeo's template.
  std::string digest = sh(fmt::format("skopeo inspect --cert-dir {} --format '{{{{.Digest}}}}' docker://127.0.0.1:{}/acme/hello:v1",
                                      certs.string(), port));
  while (!digest.empty() && digest.back() == '\n') digest.pop_back();
  // Stops here on a bad answer, since the substr(7) calls below rely on the seven characters of
  // "sha256:" being in front.
  ASSERT_TRUE(digest.starts_with("sha256:")) << digest;

  // By tag: pulled, configured from the image and running its command.
  auto r = sim.request("POST", "/1.0/instances", from_registry("first", port, "acme/hello:v1").dump());
  ASSERT_EQ(r.status, 202) << r.body;
  json op = sim.wait(r.json().at("operation"));
  ASSERT_EQ(op.value("status_code", 0), 200) << op.dump();
  json cfg = sim.get("/1.0/instances/first").at("config");
  // The image's entrypoint and its command are joined into one line, entrypoint first, with each
  // word in quotes of its own.
  EXPECT_EQ(cfg.value("oci.entrypoint", ""), "\"/bin/busybox\" \"sleep\" \"3600\"");
  EXPECT_EQ(cfg.value("oci.cwd", ""), "/srv");
  EXPECT_EQ(cfg.value("oci.uid", ""), "1000");
  EXPECT_EQ(cfg.value("oci.gid", ""), "100");
  EXPECT_EQ(cfg.value("environment.GREETING", ""), "hello world");
  // The base image is the bare hex digest, without "sha256:", which is also the form of the
  // fingerprint compared further down.
  EXPECT_EQ(cfg.value("volatile.base_image", ""), digest.substr(7));
  // The image holds busybox but no applet links, so commands are run through its full path.
  auto [cat, cat_err, cat_rc] = kyv_test::run_exec(sim, "first", {"/bin/busybox", "cat", "/hello", "/usr/local/share/note"});
  EXPECT_EQ(cat, "from the registry\nlocal\n") << cat_err;
  auto [ps, ps_err, ps_rc] = kyv_test::run_exec(sim, "first", {"/bin/busybox", "ps", "-o", "user,args"});
  EXPECT_NE(ps.find("sleep 3600"), std::string::npos) << ps << ps_err;

  // By its pin: the stored copy, no second image.
  r = sim.request("POST", "/1.0/instances", from_registry("second", port, "acme/hello:v1@" + digest).dump());
  op = sim.wait(r.json().at("operation"));
  ASSERT_EQ(op.value("status_code", 0), 200) << op.dump();
  int copies = 0;
  // With recursion=1 the list holds whole image objects, whose fingerprints can be compared. A
  // second pull stored beside the first would make the count 2.
  for (const auto& img : sim.get("/1.0/images?recursion=1"))
    if (img.value("fingerprint", "") == digest.substr(7)) ++copies;
  EXPECT_EQ(copies, 1);

  // A tag or a pin the registry lacks is incusd's missing image.
  for (const std::string& alias : {std::string("acme/hello:v2"), "acme/hello@sha256:" + std::string(64, 'b')}) {
    // The miss shows in the operation, not in the answer to the request. Sixty-four b's make a
    // well-formed digest, so the pin fails for want of an image and not for its form.
    r = sim.request("POST", "/1.0/instances", from_registry("missing", port, alias).dump());
    op = sim.wait(r.json().at("operation"));
    EXPECT_EQ(op.value("status_code", 0), 400) << alias;
    EXPECT_EQ(op.value("err", ""), kMissing) << alias;
  }
}

}  // namespace
