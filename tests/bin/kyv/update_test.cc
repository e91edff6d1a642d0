/*
 * Runs the update command against a local release site and a throwaway executable, then checks its
 * status, output, error text and what the executable holds. Tests publish releases or a latest tag
 * on site_, put a file with the text "old" at exe_, and call run, which builds an Env from these
 * members and turns the result or the thrown Error into an Outcome. The last two tests work as a
 * pair: the first starts a copy of this test program through a symlink, and the copy runs the
 * disabled child test against the parent's site.
 */
#include "kyv/update.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "kyv_core/error.h"
#include "kyv_core/process.h"
#include "support/paths.h"
#include "support/release_site.h"

namespace kyv::update {
namespace {

namespace fs = std::filesystem;
using kyv_core::error::Error;

// Takes ownership of f and closes it, so the stream is dead afterwards. The update has left the
// position at the end, hence the flush and rewind before reading.
std::string drain(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

// Directory order is unspecified, so the callers compare with a list of one entry, which also
// shows that no temporary file was left behind.
std::vector<fs::path> entries(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  return out;
}

// An Error leaves status at -1 and fills error; out and err are filled either way, with whatever
// was printed before it.
struct Outcome {
  int status = -1;  // -1: an error
  std::string out;
  std::string err;
  std::string error;
};

class Update : public ::testing::Test {
 protected:
  // Proxy settings of the caller must not divert requests to the site on 127.0.0.1. Both spellings
  // are set since HTTP clients differ in which one they read.
  void SetUp() override {
    ::setenv("NO_PROXY", "127.0.0.1", 1);
    ::setenv("no_proxy", "127.0.0.1", 1);
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    exe_ = bin_ / "kyv";
    std::ofstream(exe_) << "old";
  }

  void latest(const std::string& tag) {
    site_.put("/repos/vexmoor/kyv/releases/latest", R"({"tag_name": ")" + tag + R"("})");
  }

  // Publishes release V whose program answers `--version` with `says`.
  void release(const std::string& version, const std::string& says) {
    const std::string asset = "kyv-v" + version + "-" + kyv_core::self_update::kTargetTriple;
    kyv_test::publish_release(site_, version, asset,
                              kyv_test::make_release_archive(tmp_.path(), asset,
                                                             kyv_test::release_script("echo " + says)));
  }

  Outcome run(UpdateArgs a, bool quiet = false) {
    Env env;
    // The first address is for downloads, the second for looking up the latest release; one site
    // serves both.
    env.site = {site_.base(), site_.base()};
    // Reads exe_ when called, so a test can point it elsewhere between runs.
    env.current_exe = [this] { return exe_; };
    // Variables come from vars_ alone, which keeps the developer's HOME out of these runs. A name
    // mapped to an empty string counts as set, unlike a missing one.
    env.getenv = [this](const std::string& name) -> std::optional<std::string> {
      auto it = vars_.find(name);
      if (it == vars_.end()) return std::nullopt;
      return it->second;
    };
    env.out = std::tmpfile();
    env.err = std::tmpfile();
    Global g;
    g.quiet = quiet;
    Outcome o;
    try {
      o.status = update(g, a, env);
    } catch (const Error& e) {
      o.error = e.message();
    }
    o.out = drain(env.out);
    o.err = drain(env.err);
    return o;
  }

  std::string exe_text() {
    std::ifstream in(exe_);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

  kyv_test::TempDir tmp_;
  fs::path bin_;
  fs::path exe_;
  std::map<std::string, std::string> vars_;
  kyv_test::ReleaseSite site_;
};

TEST_F(Update, DecisionsBeforeAnyDownload) {
  const std::string npm = "update with `npm install @vexmoor/kyv@latest`\n";
  // A constructor rather than an aggregate: g++ 12 at -O2 takes the
  // aggregate array's clean-up path for a read of uninitialised members.
  struct Case {
    Case(const char* n, const char* u, const char* l, UpdateArgs a, int s, std::string o, std::string e)
        : name(n), under(u), latest(l), args(std::move(a)), status(s), out(std::move(o)), err(std::move(e)) {}
    const char* name;
    const char* under;   // the executable's directory below the temp dir
    const char* latest;  // nullptr: no latest release published
    // In order: the version asked for, or none for the latest; --check; --force.
    UpdateArgs args;
    int status;
    std::string out;
    std::string err;
  };
  // Status 2 means that --check found a newer release. Parts compare as numbers, so 1.10.0 is
  // newer than 1.8.0 though it sorts lower as text. Tags of two or four numbers have no order
  // against 1.8.0: they are reported with status 0 and no update line. Under node_modules the
  // update line names npm instead.
  const Case cases[] = {
      {"own version named", "bin", nullptr, {"1.8.0", false, false}, 0, "",
       "kyv update: kyv 1.8.0 is already installed\n"},
      {"own version with a v and blanks", "bin", nullptr, {" v1.8.0 ", false, false}, 0, "",
       "kyv update: kyv 1.8.0 is already installed\n"},
      {"check a newer named release", "bin", nullptr, {"2.0.0", true, false}, 2,
       "kyv 1.8.0 installed, 2.0.0 requested\nupdate with `kyv update`\n", ""},
      {"check an older named release", "bin", nullptr, {"1.0.0", true, false}, 0,
       "kyv 1.8.0 installed, 1.0.0 requested\n", ""},
      {"check with force is check", "bin", nullptr, {"2.0.0", true, true}, 2,
       "kyv 1.8.0 installed, 2.0.0 requested\nupdate with `kyv update`\n", ""},
      {"check when latest is ours", "bin", "v1.8.0", {std::nullopt, true, false}, 0,
       "kyv 1.8.0 installed, 1.8.0 latest\n", ""},
      {"check when latest is 1.10.0", "bin", "v1.10.0", {std::nullopt, true, false}, 2,
       "kyv 1.8.0 installed, 1.10.0 latest\nupdate with `kyv update`\n", ""},
      {"check a tag of two numbers", "bin", "v1.9", {std::nullopt, true, false}, 0,
       "kyv 1.8.0 installed, 1.9 latest\n", ""},
      {"check a tag of four numbers", "bin", "1.9.0.1", {std::nullopt, true, false}, 0,
       "kyv 1.8.0 installed, 1.9.0.1 latest\n", ""},
      {"latest is older", "bin", "v1.7.0", {std::nullopt, false, false}, 0, "",
       "kyv update: this kyv (1.8.0) is newer than the latest release (1.7.0); nothing to do\n"},
      {"check under npm", "app/node_modules/.bin", "v1.9.0", {std::nullopt, true, false}, 2,
       "kyv 1.8.0 installed, 1.9.0 latest\n" + npm, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bin_ = tmp_.path() / c.under;
    fs::create_directories(bin_);
    exe_ = bin_ / "kyv";
    std::ofstream(exe_) << "old";
    // Without a latest tag the body is not JSON, so a case that named its version would not get
    // the expected result if it did look up the latest release.
    site_.put("/repos/vexmoor/kyv/releases/latest", c.latest ? R"({"tag_name": ")" + std::string(c.latest) + "\"}"
                                                             : "no such document");
    Outcome o = run(c.args);
    EXPECT_EQ(o.error, "");
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(exe_text(), "old");
  }
}

TEST_F(Update, NamedReleasesNeedNoLookup) {
  Outcome o = run({"2.0.0", true, false});
  EXPECT_EQ(o.status, 2);
  o = run({"1.8.0", false, false});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(site_.requested(), std::vector<std::string>{});
}

TEST_F(Update, PackageManagerInstallsAreRefusedWithoutForce) {
  const std::string install_sh = kyv_core::self_update::install_script_command();
  const struct {
    const char* under;
    std::string message;  // after the executable's path
  } cases[] = {
      {"home/.cargo/bin",
       " was installed by cargo; update it with `cargo install --locked kyv` (or pass --force to replace the file "
       "anyway)"},
      {"lib/python3/site-packages/kyv",
       " was installed by pip; update it with `pip install -U kyv-sdk` (or pass --force to replace the file anyway)"},
      {"share/mise/installs/kyv/1.8.0",
       " was installed by mise; mise installs of kyv are deprecated, since mise does not check the release "
       "signature: install with `" +
           install_sh + "`, then remove the mise one with `mise unuse -g github:vexmoor/kyv`"},
  };
  // Newer than 1.8.0, so the run gets past the version comparison and reaches the refusal.
  latest("v1.9.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.under);
    bin_ = tmp_.path() / c.under;
    fs::create_directories(bin_);
    exe_ = bin_ / "kyv";
    std::ofstream(exe_) << "old";
    Outcome o = run({std::nullopt, false, false});
    EXPECT_EQ(o.error, exe_.string() + c.message);
    EXPECT_EQ(exe_text(), "old");
  }
  // Only the latest-release lookup was made: no release file was fetched.
  for (const auto& r : site_.requested()) EXPECT_EQ(r, "/repos/vexmoor/kyv/releases/latest");

  // The mise message is the update line under --check as well.
  Outcome check = run({std::nullopt, true, false});
  // exe_ still has the mise path of the last case. With --check that path is no error: the status
  // is 2 because 1.9.0 is newer.
  EXPECT_EQ(check.status, 2);
  EXPECT_NE(check.out.find("mise installs of kyv are deprecated"), std::string::npos) << check.out;
}

TEST_F(Update, InstallsASignedReleaseEndToEnd) {
  release("9.9.9", "kyv 9.9.9");
  // Empty counts as unset here: the unit file is found under HOME's .config.
  vars_["XDG_CONFIG_HOME"] = "";
  vars_["HOME"] = tmp_.path().string();
  fs::create_directories(tmp_.path() / ".config/systemd/user");
  std::ofstream(tmp_.path() / ".config/systemd/user/kyv.service") << "[Unit]\n";

  Outcome o = run({"v9.9.9", false, false});
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "kyv 1.8.0 -> 9.9.9 (" + exe_.string() + ")\n");
  EXPECT_EQ(o.err, std::string("kyv update: downloading kyv 9.9.9 (") + kyv_core::self_update::kTargetTriple +
                       ")\nkyv update: kyv serve runs from a user unit: `systemctl --user restart kyv` to run the "
                       "new binary\n");
  EXPECT_EQ(exe_text(), "#!/bin/sh\necho kyv 9.9.9\n");
  EXPECT_EQ(site_.requested().front(), "/v9.9.9/SHA256SUMS");

  // Quiet: only the result line; no unit file: no note.
  std::ofstream(exe_) << "old";
  fs::remove(tmp_.path() / ".config/systemd/user/kyv.service");
  o = run({"9.9.9", false, false}, true);
  EXPECT_EQ(o.out, "kyv 1.8.0 -> 9.9.9 (" + exe_.string() + ")\n");
  EXPECT_EQ(o.err, "");
  // The file holds 9.9.9 by now, yet this downloads again: the installed version is the running
  // program's own 1.8.0, not one read from the file.
  o = run({"9.9.9", false, false});
  EXPECT_EQ(o.err, std::string("kyv update: downloading kyv 9.9.9 (") + kyv_core::self_update::kTargetTriple + ")\n");
}

TEST_F(Update, ForceAndUnreadableLatestTagsStillInstall) {
  // --force reinstalls the own version, also over a package manager's file.
  release("1.8.0", "kyv 1.8.0");
  bin_ = tmp_.path() / "node_modules/.bin";
  fs::create_directories(bin_);
  exe_ = bin_ / "kyv";
  std::ofstream(exe_) << "old";
  // Without the flag this would stop on two grounds: 1.8.0 is already installed, and node_modules
  // belongs to npm.
  Outcome o = run({"1.8.0", false, true});
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(exe_text(), "#!/bin/sh\necho kyv 1.8.0\n");

  // A latest tag that is not three numbers is neither older nor newer.
  release("1.9", "kyv 1.9");
  latest("v1.9");
  exe_ = tmp_.path() / "bin/kyv";
  // 1.9 cannot be ordered against 1.8.0. --check reports that as nothing to update, but a plain
  // update goes ahead.
  o = run({std::nullopt, false, false});
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.out, "kyv 1.8.0 -> 1.9 (" + exe_.string() + ")\n");
}

TEST_F(Update, FailuresLeaveTheOldExecutable) {
  // The script exits with 0 but names another version than the one published, and the update runs
  // it before it replaces the executable.
  release("9.9.9", "kyv 9.9.8");
  Outcome o = run({"9.9.9", false, false});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.error, "run the downloaded kyv 9.9.9 failed: `kyv --version` said \"kyv 9.9.8\" (exit status: 0)");
  EXPECT_EQ(exe_text(), "old");

  // A signature by another key.
  kyv_test::SigningKey other;
  const std::string asset = std::string("kyv-v9.9.7-") + kyv_core::self_update::kTargetTriple;
  kyv_test::publish_release(site_, "9.9.7", asset,
                            kyv_test::make_release_archive(tmp_.path(), asset, kyv_test::release_script("echo kyv 9.9.7")),
                            other);
  o = run({"9.9.7", false, false});
  EXPECT_EQ(o.error, "release v9.9.7: SHA256SUMS.sig is not a valid signature by a kyv release key");
  EXPECT_EQ(exe_text(), "old");

  // A build without a release site says so.
  Env none;
  // The download address has a path but no host and the lookup address is empty; each gives its
  // own message.
  none.site = {"/vexmoor/kyv/releases/download", ""};
  none.current_exe = [this] { return exe_; };
  // One stream serves as both, so it is closed once, after the loop.
  none.out = none.err = std::tmpfile();
  for (const auto& [args, message] : std::vector<std::pair<UpdateArgs, std::string>>{
           {{std::nullopt, true, false},
            "this kyv was built without a release site (KYV_RELEASE_API_HOST): it cannot look up releases"},
           {{"9.9.9", false, false},
            "this kyv was built without a release site (KYV_RELEASE_DOWNLOAD_HOST): it cannot download releases"}}) {
    try {
      update(Global{}, args, none);
      ADD_FAILURE() << message;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message);
    }
  }
  std::fclose(none.out);
  EXPECT_EQ(exe_text(), "old");

  // No latest release to be found.
  o = run({std::nullopt, true, false});
  EXPECT_EQ(o.error, "download " + site_.base() + "/repos/vexmoor/kyv/releases/latest failed: HTTP status 404");
}

TEST_F(Update, AnOversizedArchiveIsADownloadFailure) {
  // Signed and listed, but one byte over what is accepted for an archive:
  // the download stops there, before any digest is taken.
  const std::string asset = std::string("kyv-v9.9.9-") + kyv_core::self_update::kTargetTriple;
  // Sixty-four letters a have the form of a SHA-256 digest. It need not match, since the size
  // limit ends the download first.
  const std::string sums = std::string(64, 'a') + "  " + asset + ".tar.gz\n";
  site_.put("/v9.9.9/SHA256SUMS", sums);
  site_.put("/v9.9.9/SHA256SUMS.sig", kyv_test::release_key().sign(sums));
  // 256 << 20 is 268435456, the limit named in the error below.
  site_.put_sized("/v9.9.9/" + asset + ".tar.gz", (256ull << 20) + 1);

  Outcome o = run({"9.9.9", false, false});
  EXPECT_EQ(o.status, -1);
  EXPECT_EQ(o.error, "download " + site_.base() + "/v9.9.9/" + asset +
                         ".tar.gz failed: the body exceeds 268435456 bytes");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(exe_text(), "old");
  EXPECT_EQ(entries(bin_), std::vector<fs::path>{exe_});
}

// The update run by a copy of this test program, as the running program,
// reached through a link (see UpdateThroughALink.Child).
TEST_F(Update, ALinkedExecutableHasItsTargetReplaced) {
  release("9.9.9", "kyv 9.9.9");
  const fs::path real_dir = tmp_.path() / "real";
  fs::create_directories(real_dir);
  const fs::path real = real_dir / "kyv";
  // A copy, because the update overwrites the program it runs from.
  fs::copy_file(kyv_core::self_update::current_exe(), real);
  // A fixed mode, so that the check for 0755 below does not hang on how the build set it.
  fs::permissions(real, fs::perms(0755));
  fs::remove(exe_);
  // Relative to bin/; the text must survive unchanged, which rules out replacing the link itself.
  fs::create_symlink("../real/kyv", exe_);

  ::setenv("KYV_TEST_UPDATE_SITE", site_.base().c_str(), 1);
  // The child inherits the site's address and talks to the server in this process while the parent
  // waits for it.
  auto done = kyv_core::process::run_collected(
      {exe_.string(), "--gtest_also_run_disabled_tests", "--gtest_filter=UpdateThroughALink.DISABLED_Child"});
  ::unsetenv("KYV_TEST_UPDATE_SITE");
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(WIFEXITED(done->status) && WEXITSTATUS(done->status) == 0) << done->out << done->err;
  // The temporary directory may itself lie behind a link, and the command prints the resolved
  // path.
  const fs::path resolved = fs::canonical(real);
  EXPECT_NE(done->out.find("kyv 1.8.0 -> 9.9.9 (" + resolved.string() + ")\n"), std::string::npos) << done->out;

  EXPECT_TRUE(fs::is_symlink(exe_));
  EXPECT_EQ(fs::read_symlink(exe_), "../real/kyv");
  EXPECT_EQ(exe_text(), "#!/bin/sh\necho kyv 9.9.9\n");
  EXPECT_EQ(fs::status(real).permissions(), fs::perms(0755));
  EXPECT_EQ(entries(real_dir), std::vector<fs::path>{real});
  EXPECT_EQ(entries(bin_), std::vector<fs::path>{exe_});
}

// Runs only as the child of the test above: the whole command with the
// running program's own path.
TEST(UpdateThroughALink, DISABLED_Child) {
  const char* site = std::getenv("KYV_TEST_UPDATE_SITE");
  if (!site) GTEST_SKIP() << "run by Update.ALinkedExecutableHasItsTargetReplaced";
  // current_exe, out and err keep their defaults, so the path comes from the real lookup and the
  // result line reaches the parent through stdout.
  Env env;
  env.site = {site, site};
  env.getenv = [](const std::string&) { return std::nullopt; };
  EXPECT_EQ(update(Global{}, UpdateArgs{"9.9.9", false, false}, env), 0);
}

}  // namespace
}  // namespace kyv::update
