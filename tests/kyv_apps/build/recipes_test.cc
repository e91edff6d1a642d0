// The builder image and the default workspace image built by their real
// recipes on the simulator, every download fetched over HTTPS from a
// release stand-in and checked against the checksum file its release
// publishes, or a pin; and what a tampered, unlisted or wrongly pinned
// download does: the recipe stops with the checksum message and nothing is
// published.
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "kyv_apps/build/builder_image.h"
#include "kyv_apps/build/releases.h"
#include "kyv_apps/build/workspace_image.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/release_mirror.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::build {
namespace {

namespace fs = std::filesystem;
namespace wi = workspace_image;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(Recipes, NoPinOfZeros) {
  // A placeholder pin fails every build on a real host: no recipe may hold one.
  const std::regex zeros("(^|[^0-9a-fA-F])0{64}([^0-9a-fA-F]|$)");
  // Recipes and the scripts beside them, and pin files, wherever they are.
  const auto recipe_like = [](const fs::path& p) {
    return p.extension() == ".sh" || p.extension() == ".sha256" || p.parent_path().filename() == "scripts";
  };
  int recipes = 0;
  for (const char* top : {"src", "examples", "tools"}) {
    if (!fs::exists(kyv_test::source_dir() / top)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(kyv_test::source_dir() / top)) {
      if (!entry.is_regular_file() || !recipe_like(entry.path())) continue;
      ++recipes;
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n)
        EXPECT_FALSE(std::regex_search(line, zeros)) << entry.path().string() << ":" << n << ": " << line;
    }
  }
  EXPECT_GE(recipes, 3);
  // The recipes as the program carries them.
  EXPECT_FALSE(std::regex_search(std::string(builder_recipe()), zeros));
  EXPECT_FALSE(std::regex_search(std::string(wi::default_recipe_text()), zeros));
}

TEST(Recipes, ReleaseSettingsReachTheRecipe) {
  const Releases r =
      Releases::parse({"BuildKit=https://m.example/bk//", "claude=https://m.example/c"},
                      {"b.tar.gz=" + std::string(64, 'B'), "2.0.76/linux-x64/claude=" + std::string(64, 'c')});
  EXPECT_EQ(r.env(), (std::map<std::string, std::string>{{"BUILDKIT_RELEASES", "https://m.example/bk"},
                                                         {"CLAUDE_RELEASES", "https://m.example/c"}}));
  EXPECT_EQ(r.pin_file(), std::string(64, 'c') + "  2.0.76/linux-x64/claude\n" + std::string(64, 'b') + "  b.tar.gz\n");
  EXPECT_EQ(Releases{}.pin_file(), "");
  EXPECT_EQ(pins_path("/root/builder-image.sh"), "/root/builder-image.sha256");
  EXPECT_EQ(pins_path("/root/recipe"), "/root/recipe.sha256");
  // Every tool the settings name is one a recipe reads.
  for (const auto tool : release_tools()) {
    std::string var(tool);
    for (auto& c : var) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    var += "_RELEASES";
    const bool read = builder_recipe().find("${" + var + ":-https://") != std::string_view::npos ||
                      wi::default_recipe_text().find("${" + var + ":-https://") != std::string_view::npos;
    EXPECT_TRUE(read) << var;
  }
}

// Small stand-ins of the tools, each answering --version.
std::string version_script(const std::string& line) { return "echo '" + line + "'"; }

// The mise stand-in.
constexpr const char* kMise = "echo '2025.12.0 linux-x64'";

// su for root without a password, as Debian's PAM files allow it.
constexpr const char* kRootSu =
    "auth sufficient pam_rootok.so\nauth required pam_deny.so\naccount required pam_permit.so\n"
    "password required pam_deny.so\nsession required pam_permit.so\n";

class RecipeReleases : public ::testing::Test {
 public:  // the table's cases reach into the fixture
  RecipeReleases() : mirror(sim) {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    client.socket = sim.socket();
    publish_releases();
    ubuntu_base();
    Releases::set(settings());
  }
  ~RecipeReleases() override { Releases::set({}); }

  // Every tool from the stand-in, as an operator points builds at a mirror.
  Releases settings() const {
    std::vector<std::string> urls;
    for (const auto tool : release_tools())
      urls.push_back(std::string(tool) + "=" + mirror.base() + "/" + std::string(tool) + "/");
    return Releases::parse(urls, {});
  }

  void release(const std::string& path, const std::string& body) { mirror.put(path, body); }
  std::string archive(const std::map<std::string, std::string>& scripts) {
    return kyv_test::script_archive(scratch.path(), scripts);
  }

  void publish_releases() {
    using kyv_test::sha256_of;
    // The builder's tools: two checksum files listing several archives, and
    // one release that publishes a .sha256 of its own per archive.
    const std::string bk = archive({{"bin/buildkitd", version_script("buildkitd github.com/moby/buildkit v0.33.1")},
                                    {"bin/buildctl", version_script("buildctl github.com/moby/buildkit v0.33.1")},
                                    {"bin/buildkit-runc", version_script("runc version 1.3.0")}});
    release("/buildkit/v0.33.1/buildkit-v0.33.1.linux-amd64.tar.gz", bk);
    release("/buildkit/v0.33.1/checksums.txt", sha256_of("other") + "  buildkit-v0.33.1.linux-arm64.tar.gz\n" +
                                                   sha256_of(bk) + "  buildkit-v0.33.1.linux-amd64.tar.gz\n");
    const std::string rp = archive({{"railpack", version_script("railpack v0.40.1")}});
    release("/railpack/v0.40.1/railpack-v0.40.1-x86_64-unknown-linux-musl.tar.gz", rp);
    release("/railpack/v0.40.1/checksums.txt", sha256_of(rp) + "  railpack-v0.40.1-x86_64-unknown-linux-musl.tar.gz\n");
    const std::string np = archive({{"nixpacks", version_script("nixpacks 1.41.0")}});
    release("/nixpacks/v1.41.0/nixpacks-v1.41.0-x86_64-unknown-linux-musl.tar.gz", np);
    release("/nixpacks/v1.41.0/nixpacks-v1.41.0-x86_64-unknown-linux-musl.tar.gz.sha256", sha256_of(np) + "\n");

    // The workspace's tools, in their publishers' checksum formats: "./"
    // before names, a binary-mode "*", Claude Code's manifest.
    const std::string mise = archive({{"mise/bin/mise", kMise}});
    release("/mise/v2025.12.0/mise-v2025.12.0-linux-x64.tar.gz", mise);
    release("/mise/v2025.12.0/SHASUMS256.txt", sha256_of("arm") + "  ./mise-v2025.12.0-linux-arm64.tar.gz\n" +
                                                   sha256_of(mise) + "  ./mise-v2025.12.0-linux-x64.tar.gz\n");
    // node, bun and uv: node's SHASUMS256.txt, bun's zip under its own, and
    // uv's .sha256 per archive in the binary-mode form.
    const std::string node = archive({{"node-v24.12.0-linux-x64/bin/node", version_script("v24.12.0")},
                                      {"node-v24.12.0-linux-x64/include/node/node.h", version_script("")},
                                      {"node-v24.12.0-linux-x64/lib/node_modules/npm/bin/npm-cli.js", "echo 11.6.2"},
                                      {"node-v24.12.0-linux-x64/share/doc/node/gdbinit", version_script("")},
                                      {"node-v24.12.0-linux-x64/README.md", version_script("")}});
    release("/node/v24.12.0/node-v24.12.0-linux-x64.tar.gz", node);
    release("/node/v24.12.0/SHASUMS256.txt", sha256_of("arm") + "  node-v24.12.0-linux-arm64.tar.gz\n" +
                                                 sha256_of(node) + "  node-v24.12.0-linux-x64.tar.gz\n");
    const std::string bun = kyv_test::script_archive(scratch.path(), {{"bun-linux-x64/bun", version_script("1.3.8")}},
                                                     kyv_test::ArchiveKind::Zip);
    release("/bun/bun-v1.3.8/bun-linux-x64.zip", bun);
    release("/bun/bun-v1.3.8/SHASUMS256.txt",
            sha256_of("arm") + "  bun-linux-aarch64.zip\n" + sha256_of(bun) + "  bun-linux-x64.zip\n");
    const std::string uv = archive({{"uv-x86_64-unknown-linux-gnu/uv", version_script("uv 0.9.18")},
                                    {"uv-x86_64-unknown-linux-gnu/uvx", version_script("uvx 0.9.18")}});
    release("/uv/0.9.18/uv-x86_64-unknown-linux-gnu.tar.gz", uv);
    release("/uv/0.9.18/uv-x86_64-unknown-linux-gnu.tar.gz.sha256",
            sha256_of(uv) + " *uv-x86_64-unknown-linux-gnu.tar.gz\n");
    const std::string claude = "#!/bin/sh\necho '2.0.76 (Claude Code)'\n";
    release("/claude/2.0.76/linux-x64/claude", claude);
    release("/claude/2.0.76/manifest.json",
            json{{"version", "2.0.76"},
                 {"platforms",
                  {{"linux-arm64", {{"checksum", sha256_of("arm")}, {"size", 3}}},
                   {"linux-x64", {{"checksum", sha256_of(claude)}, {"size", claude.size()}}}}}}
                .dump());
    const std::string omp = archive({{"omp", version_script("0.9.0")}});
    release("/omp/v0.9.0/omp-linux-x86_64.tar.gz", omp);
    release("/omp/v0.9.0/SHA256SUMS", sha256_of(omp) + "  omp-linux-x86_64.tar.gz\n");
    const std::string herdr = archive({{"herdr", version_script("herdr 0.4.0")}});
    release("/herdr/v0.4.0/herdr-linux-x86_64.tar.gz", herdr);
    release("/herdr/v0.4.0/SHA256SUMS", sha256_of(herdr) + " *herdr-linux-x86_64.tar.gz\n");
  }

  // images:ubuntu/24.04 as far as the recipes meet it: its uid 1000
  // account "ubuntu", a login shell reading /etc/profile.d, su for root,
  // awk, a trust store holding the stand-in's certificate, and the package
  // archive's name resolving. The packages the recipes install are the
  // host's (the guest's /usr), so apt-get only says what it was asked.
  void ubuntu_base() {
    const json files = {
        {{"path", "/usr/local/bin/apt-get"}, {"content", "#!/bin/sh\necho \"apt-get $*\"\n"}, {"mode", 0755}},
        {{"path", "/etc/passwd"},
         {"content",
          "root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/usr/sbin:/usr/sbin/nologin\n"
          "nobody:x:65534:65534::/nonexistent:/usr/sbin/nologin\nubuntu:x:1000:1000::/home/ubuntu:/bin/sh\n"}},
        {{"path", "/etc/group"},
         {"content", "root:x:0:\ndaemon:x:1:\nsudo:x:27:\nusers:x:100:\nnogroup:x:65534:\nubuntu:x:1000:\n"}},
        {{"path", "/home/ubuntu/.profile"}, {"content", "# ubuntu\n"}, {"uid", 1000}, {"gid", 1000}},
        {{"path", "/etc/sudoers.d"}, {"type", "directory"}, {"mode", 0750}},
        {{"path", "/etc/hosts"},
         {"content",
          std::string("127.0.0.1 localhost\n") + kyv_test::ReleaseMirror::kAddress + " archive.ubuntu.com\n"}},
        {{"path", "/etc/profile.d"}, {"type", "directory"}, {"mode", 0755}},
        {{"path", "/etc/profile"},
         {"content", "for i in /etc/profile.d/*.sh; do [ -r \"$i\" ] && . \"$i\"; done\nunset i\n"}},
        {{"path", "/etc/bash.bashrc"}, {"content", "# system-wide .bashrc\n"}},
        {{"path", "/etc/pam.d/su"}, {"content", kRootSu}},
        {{"path", "/etc/pam.d/su-l"}, {"content", kRootSu}},
        {{"path", "/etc/ssl/certs/ca-certificates.crt"}, {"content", mirror.ca_pem()}},
        // awk, as Debian's alternatives name the one installed.
        {{"path", "/etc/alternatives"}, {"type", "directory"}, {"mode", 0755}},
        {{"path", "/etc/alternatives/awk"}, {"type", "symlink"}, {"target", fs::canonical("/usr/bin/awk").string()}},
    };
    const auto r = sim.request("POST", "/sim/remote-images",
                               json{{"server", "https://images.linuxcontainers.org"},
                                    {"aliases", {"ubuntu/24.04", "ubuntu/noble"}},
                                    {"type", "container"},
                                    {"files", files}}
                                   .dump());
    ASSERT_LT(r.status, 400) << r.body;
  }

  void registry_keys() const {
    sim.create_project("kyv-system", {{"features.images", "false"},
                                      {"user.kyv.registry.addr", "registry.kyv-test:5000"},
                                      {"user.kyv.registry.ca", "PEM"}});
  }
  LineSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  bool has_line(std::string_view want) const { return std::find(lines.begin(), lines.end(), want) != lines.end(); }
  std::string all_lines() const {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
  }
  Deadline later() const { return std::chrono::steady_clock::now() + 240s; }
  std::size_t published() const {
    std::size_t n = 0;
    for (const auto& img : sim.get("/1.0/images?recursion=1"))
      if (img["properties"].contains("kyv.recipe") || img["properties"].contains("kyv.workspace-image")) ++n;
    return n;
  }
  bool build_instances_left() const {
    for (const auto& i : sim.get("/1.0/instances?recursion=1&all-projects=true")) {
      const auto name = i["name"].get<std::string>();
      if (name.starts_with("builder-prep-") || name.starts_with("wsimg-")) return true;
    }
    return false;
  }
  // An instance made from the image, for reading what it holds.
  std::string file_of(const std::string& alias, const std::string& path) {
    if (!made.contains(alias)) {
      const std::string name = "probe" + std::to_string(made.size());
      const auto r = sim.request("POST", "/1.0/instances",
                                 json{{"name", name}, {"source", {{"type", "image"}, {"alias", alias}}}}.dump());
      EXPECT_EQ(r.status, 202) << r.body;
      sim.wait(r.json()["operation"].get<std::string>());
      made[alias] = name;
    }
    // The guest's own /usr/local is beside its root, where the file API
    // does not look.
    if (path.starts_with("/usr/local/")) {
      std::ifstream in(sim.state_dir() / "instances/default" / made[alias] / "usr-local" / path.substr(11),
                       std::ios::binary);
      return in ? std::string(std::istreambuf_iterator<char>(in), {}) : "(missing)";
    }
    const auto got = sim.request("GET", "/1.0/instances/" + made[alias] + "/files?path=" + path);
    return got.status == 200 ? got.body : "(missing: " + std::to_string(got.status) + ")";
  }

  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  kyv_test::TempDir scratch;
  kyv_test::ReleaseMirror mirror;
  kyv_core::client::Client client;
  std::vector<std::string> lines;
  std::map<std::string, std::string> made;
};

TEST_F(RecipeReleases, BuilderImageFromItsReleases) {
  registry_keys();
  // A pin wins over the release: railpack's checksum file is wrong, its pin right.
  const std::string rp = "railpack-v0.40.1-x86_64-unknown-linux-musl.tar.gz";
  const std::string right = kyv_test::sha256_of(mirror.file("/railpack/v0.40.1/" + rp));
  release("/railpack/v0.40.1/checksums.txt", kyv_test::sha256_of("tampered") + "  " + rp + "\n");
  Releases pinned = settings();
  pinned.pins[rp] = right;
  Releases::set(pinned);

  std::string alias;
  try {
    alias = ensure_builder_image(client, false, later(), sink());
  } catch (const kyv_core::error::Error& e) {
    FAIL() << e.message() << "\n" << all_lines();
  }
  EXPECT_EQ(alias, builder_alias(false));
  for (const std::string& line :
       std::vector<std::string>{"prepare: buildkitd github.com/moby/buildkit v0.33.1", "prepare: railpack v0.40.1",
                                "prepare: nixpacks 1.41.0", "publishing " + alias})
    EXPECT_TRUE(has_line(line)) << line << "\n" << all_lines();
  EXPECT_EQ(published(), 1u);
  EXPECT_FALSE(build_instances_left());
  EXPECT_EQ(file_of(alias, "/etc/kyv-builder"), "buildkit=v0.33.1\nrailpack=v0.40.1\nnixpacks=v1.41.0\n");
  EXPECT_NE(file_of(alias, "/usr/local/bin/buildctl").find("buildctl github.com/moby/buildkit"), std::string::npos);
  EXPECT_EQ(file_of(alias, "/root/builder-image.sha256"), right + "  " + rp + "\n");
  EXPECT_EQ(file_of(alias, "/root/kyv-download.sh"), download_script());
  // Each archive and its checksum file, from the stand-in; none for the pinned one.
  const auto asked = mirror.requested();
  for (const char* path : {"/buildkit/v0.33.1/buildkit-v0.33.1.linux-amd64.tar.gz", "/buildkit/v0.33.1/checksums.txt",
                           "/nixpacks/v1.41.0/nixpacks-v1.41.0-x86_64-unknown-linux-musl.tar.gz.sha256"})
    EXPECT_NE(std::find(asked.begin(), asked.end(), path), asked.end()) << path;
  EXPECT_EQ(std::find(asked.begin(), asked.end(), "/railpack/v0.40.1/checksums.txt"), asked.end());
}

TEST_F(RecipeReleases, DefaultWorkspaceImageFromItsReleases) {
  try {
    EXPECT_EQ(wi::build(client, wi::ImageBuild::default_recipe("alice"), sink()).name, "kyv-workspace");
  } catch (const kyv_core::error::Error& e) {
    FAIL() << e.message() << "\n" << all_lines();
  }
  for (const char* line : {"== waiting for the network", "mise 2025.12.0 linux-x64", "v24.12.0", "1.3.8", "uv 0.9.18",
                           "claude 2.0.76 (Claude Code)", "omp 0.9.0", "herdr 0.4.0", "== cleaning up"})
    EXPECT_TRUE(has_line(line)) << line << "\n" << all_lines();
  EXPECT_EQ(published(), 1u);
  EXPECT_FALSE(build_instances_left());
  // The base's uid 1000 account is dev now, with its sudo rule; the tools
  // are outside /home.
  EXPECT_NE(file_of("kyv-workspace", "/etc/passwd").find("dev:x:1000:1000::/home/dev:/bin/bash\n"), std::string::npos);
  EXPECT_EQ(file_of("kyv-workspace", "/etc/sudoers.d/90-dev"), "dev ALL=(ALL) NOPASSWD:ALL\n");
  EXPECT_EQ(file_of("kyv-workspace", "/usr/local/bin/claude"), mirror.file("/claude/2.0.76/linux-x64/claude"));
  // node's release is laid into /usr/local without its top-level notes; bun
  // and uv with their second names; mise takes the three from the system.
  EXPECT_EQ(file_of("kyv-workspace", "/usr/local/lib/node_modules/npm/bin/npm-cli.js"), "#!/bin/sh\necho 11.6.2\n");
  EXPECT_EQ(file_of("kyv-workspace", "/usr/local/README.md").rfind("(missing", 0), 0u);
  EXPECT_EQ(file_of("kyv-workspace", "/usr/local/bin/bunx"), file_of("kyv-workspace", "/usr/local/bin/bun"));
  EXPECT_EQ(file_of("kyv-workspace", "/usr/local/bin/uvx"), "#!/bin/sh\necho 'uvx 0.9.18'\n");
  const std::string mise = file_of("kyv-workspace", "/etc/mise/config.toml");
  for (const char* tool : {"node", "bun", "uv"})
    EXPECT_NE(mise.find(std::string(tool) + " = \"system\"\n"), std::string::npos) << tool << "\n" << mise;
  // The recipe, its (absent) pins and the download script are gone.
  for (const char* path : {"/root/kyv-recipe.sh", "/root/kyv-download.sh"})
    EXPECT_EQ(file_of("kyv-workspace", path).rfind("(missing", 0), 0u) << path;
}

TEST_F(RecipeReleases, ADownloadItsReleaseDoesNotVouchForStopsTheBuild) {
  using kyv_test::sha256_of;
  struct Case {
    const char* what;
    bool builder;  // else the default workspace recipe
    std::function<void(RecipeReleases&, Releases&)> change;
    std::string artifact;
    // What the message says was expected, and the SHA-256 of what came.
    std::function<std::string(RecipeReleases&)> expected;
    std::function<std::string(RecipeReleases&)> got;
  };
  const std::string bk = "buildkit-v0.33.1.linux-amd64.tar.gz";
  const std::string np = "nixpacks-v1.41.0-x86_64-unknown-linux-musl.tar.gz";
  const std::string rp = "railpack-v0.40.1-x86_64-unknown-linux-musl.tar.gz";
  const std::string mise = "mise-v2025.12.0-linux-x64.tar.gz";
  const std::string claude = "2.0.76/linux-x64/claude";
  const std::string herdr = "herdr-linux-x86_64.tar.gz";
  const std::string node = "node-v24.12.0-linux-x64.tar.gz";
  const std::string bun = "bun-linux-x64.zip";
  const std::string uv = "uv-x86_64-unknown-linux-gnu.tar.gz";
  auto served = [](std::string path) { return [path](RecipeReleases& t) { return sha256_of(t.mirror.file(path)); }; };
  auto text = [](std::string s) { return [s](RecipeReleases&) { return s; }; };
  auto url = [](std::string path) { return [path](RecipeReleases& t) { return t.mirror.base() + path; }; };
  auto prefixed = [](std::string before, std::function<std::string(RecipeReleases&)> then) {
    return [before, then](RecipeReleases& t) { return before + then(t); };
  };
  const Case cases[] = {
      {"tampered archive", true,
       [&](RecipeReleases& t, Releases&) {
         t.mirror.put("/buildkit/v0.33.1/" + bk, t.mirror.file("/buildkit/v0.33.1/" + bk) + "x");
       },
       bk,
       [&](RecipeReleases& t) {
         const std::string sums = t.mirror.file("/buildkit/v0.33.1/checksums.txt");
         return sums.substr(sums.find('\n') + 1, 64);
       },
       served("/buildkit/v0.33.1/" + bk)},
      {"no checksum file", true,
       [&](RecipeReleases& t, Releases&) { t.mirror.remove("/nixpacks/v1.41.0/" + np + ".sha256"); }, np,
       prefixed("no checksum file at ", url("/nixpacks/v1.41.0/" + np + ".sha256")), served("/nixpacks/v1.41.0/" + np)},
      {"wrong pin", true, [&](RecipeReleases&, Releases& r) { r.pins[rp] = sha256_of("another railpack"); }, rp,
       text(sha256_of("another railpack")), served("/railpack/v0.40.1/" + rp)},
      {"no entry in the checksum file", false,
       [&](RecipeReleases& t, Releases&) {
         t.mirror.put("/mise/v2025.12.0/SHASUMS256.txt", sha256_of("arm") + "  ./mise-v2025.12.0-linux-arm64.tar.gz\n");
       },
       mise, prefixed("no entry for " + mise + " in ", url("/mise/v2025.12.0/SHASUMS256.txt")),
       served("/mise/v2025.12.0/" + mise)},
      {"no platform in the manifest", false,
       [&](RecipeReleases& t, Releases&) {
         t.mirror.put(
             "/claude/2.0.76/manifest.json",
             json{{"version", "2.0.76"}, {"platforms", {{"linux-arm64", {{"checksum", sha256_of("arm")}}}}}}.dump());
       },
       claude, prefixed("no entry for " + claude + " in ", url("/claude/2.0.76/manifest.json")),
       served("/claude/2.0.76/linux-x64/claude")},
      {"tampered binary, the manifest right", false,
       [&](RecipeReleases& t, Releases&) { t.mirror.put("/claude/2.0.76/linux-x64/claude", "#!/bin/sh\necho evil\n"); },
       claude,
       [](RecipeReleases& t) {
         return json::parse(t.mirror.file("/claude/2.0.76/manifest.json"))["platforms"]["linux-x64"]["checksum"]
             .get<std::string>();
       },
       text(sha256_of("#!/bin/sh\necho evil\n"))},
      {"tampered node archive", false,
       [&](RecipeReleases& t, Releases&) {
         t.mirror.put("/node/v24.12.0/" + node, t.mirror.file("/node/v24.12.0/" + node) + "x");
       },
       node,
       [&](RecipeReleases& t) {
         const std::string sums = t.mirror.file("/node/v24.12.0/SHASUMS256.txt");
         return sums.substr(sums.find('\n') + 1, 64);
       },
       served("/node/v24.12.0/" + node)},
      {"bun's checksum file lists another platform only", false,
       [&](RecipeReleases& t, Releases&) {
         t.mirror.put("/bun/bun-v1.3.8/SHASUMS256.txt", sha256_of("arm") + "  bun-linux-aarch64.zip\n");
       },
       bun, prefixed("no entry for " + bun + " in ", url("/bun/bun-v1.3.8/SHASUMS256.txt")),
       served("/bun/bun-v1.3.8/" + bun)},
      {"no .sha256 beside uv's archive", false,
       [&](RecipeReleases& t, Releases&) { t.mirror.remove("/uv/0.9.18/" + uv + ".sha256"); }, uv,
       prefixed("no checksum file at ", url("/uv/0.9.18/" + uv + ".sha256")), served("/uv/0.9.18/" + uv)},
      {"wrong pin over a right uv release", false,
       [&](RecipeReleases&, Releases& r) { r.pins[uv] = sha256_of("an older uv"); }, uv, text(sha256_of("an older uv")),
       served("/uv/0.9.18/" + uv)},
      {"wrong pin over a right release", false,
       [&](RecipeReleases&, Releases& r) { r.pins[herdr] = sha256_of("an older herdr"); }, herdr,
       text(sha256_of("an older herdr")), served("/herdr/v0.4.0/" + herdr)},
  };
  registry_keys();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    lines.clear();
    publish_releases();
    Releases r = settings();
    c.change(*this, r);
    Releases::set(r);
    std::string message;
    if (c.builder) {
      message = kyv_test::message_of([&] { ensure_builder_image(client, false, later(), sink()); });
      EXPECT_EQ(message, "preparing the builder image failed (exit 1)");
    } else {
      message = kyv_test::message_of([&] { wi::build(client, wi::ImageBuild::default_recipe("alice"), sink()); });
      EXPECT_EQ(message, "the recipe failed (exit 1); nothing was published");
    }
    const std::string want = "checksum of " + c.artifact + " does not match its release's (expected " +
                             c.expected(*this) + ", got " + c.got(*this) + ")";
    EXPECT_TRUE(has_line(c.builder ? "prepare: " + want : want)) << want << "\n" << all_lines();
    // Nothing from the download ran, and nothing was published.
    for (const auto& l : lines) EXPECT_EQ(l.find("evil"), std::string::npos) << l;
    EXPECT_EQ(published(), 0u);
    EXPECT_FALSE(build_instances_left());
  }
}

}  // namespace
}  // namespace kyv_apps::build
