// The agent's staging and its root helper. Staging runs on a directory of
// this test; the helper runs as root in a stand-in root (a private mount
// namespace), against links and binaries a compromised agent could plant.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "kyv_core/error.h"
#include "kyv_core/json_parse.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/upgrade.h"
#include "kyv_server/servers/standin_root.h"
#include "support/paths.h"
#include "support/poll.h"

namespace {

namespace upgrade = kyv_server::servers::upgrade;
namespace fs = std::filesystem;
using kyv_core::error::Error;
using nlohmann::json;

// Returns the text of the Error that f throws, or "" when f returns normally, so comparing with a
// non-empty message also fails when a call that should be refused goes through. Other exception
// types are not caught here and fail the test by themselves.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.message();
  }
  return "";
}

std::string slurp(const fs::path& p) { return kyv_test::StandinRoot::slurp(p); }

TEST(UpgradeStaging, ChunksStartOverAndStopAt512MiB) {
  kyv_test::TempDir dir;
  const fs::path staging = dir.path() / "state/upgrade";
  std::string binary(7000000, '\0');
  // The i / 251 term breaks the 256-byte period that i * 7 has as a char. The chunk size is a
  // multiple of 256, so without that term both full chunks would hold the same bytes and a swapped
  // chunk would go unnoticed. With it, byte 0 is 0 while byte 3145728 is 244 (3145728 / 251 =
  // 12532, modulo 256).
  for (std::size_t i = 0; i < binary.size(); ++i) binary[i] = static_cast<char>(i * 7 + i / 251);
  const std::size_t chunk = 3145728;
  EXPECT_EQ(upgrade::stage_chunk(staging, 0, std::string_view(binary).substr(0, chunk)), chunk);
  EXPECT_EQ(upgrade::stage_chunk(staging, chunk, std::string_view(binary).substr(chunk, chunk)), 2 * chunk);
  // The last chunk is shorter: 7000000 - 6291456 = 708544 bytes. The returned value is the total
  // staged so far, not the size of this chunk.
  EXPECT_EQ(upgrade::stage_chunk(staging, 2 * chunk, std::string_view(binary).substr(2 * chunk)), 7000000u);
  EXPECT_EQ(slurp(staging / "kyv.new.part"), binary);
  // A chunk other than the first must begin exactly where the staged file ends. A repeated offset
  // is refused, and the message names both positions so that the uploader can tell where it
  // stands.
  EXPECT_EQ(message_of([&] { upgrade::stage_chunk(staging, chunk, "x"); }),
            "upload: chunk at 3145728, but 7000000 bytes are staged");
  // Offset 0 is the exception: it discards the 7000000 bytes staged before, so an interrupted
  // upload can begin again.
  EXPECT_EQ(upgrade::stage_chunk(staging, 0, "ab"), 2u);
  EXPECT_EQ(slurp(staging / "kyv.new.part"), "ab");

  // Up to exactly 512 MiB, over a sparse upload.
  fs::resize_file(staging / "kyv.new.part", upgrade::kMaxStaged - 4);
  // Five bytes from four below the limit would end one byte past it. The refusal must come before
  // anything is written, because the next call uses the same offset and is accepted only if the
  // file still ends there.
  EXPECT_EQ(message_of([&] { upgrade::stage_chunk(staging, upgrade::kMaxStaged - 4, "12345"); }),
            "upload: larger than any kyv binary");
  // The limit is inclusive: four bytes land exactly on kMaxStaged.
  EXPECT_EQ(upgrade::stage_chunk(staging, upgrade::kMaxStaged - 4, "1234"), upgrade::kMaxStaged);
}

TEST(UpgradeStaging, ApplyRefusals) {
  kyv_test::TempDir dir;
  const fs::path staging = dir.path() / "upgrade";
  EXPECT_EQ(message_of([&] { upgrade::stage_apply(staging, std::string(64, 'a'), 1); }), "upload: nothing staged");
  std::string elf(64, '\0');
  elf.replace(0, 4, "\x7f" "ELF");
  // Bytes 18 and 19 of an ELF header hold the machine type, low byte first here: 62 (x86-64)
  // becomes 62, 0 and 183 (AArch64) becomes 183, 0. The remaining header bytes stay zero, so the
  // architecture check has to do with the magic and this field.
  auto machine = [&](unsigned m) {
    std::string e = elf;
    e[18] = static_cast<char>(m & 0xff);
    e[19] = static_cast<char>(m >> 8);
    return e;
  };
  // Own and foreign architecture are chosen at run time, so the same table holds on x86_64 and on
  // aarch64 machines.
  const std::string own = std::string(upgrade::own_arch()) == "x86_64" ? machine(62) : machine(183);
  const std::string other = std::string(upgrade::own_arch()) == "x86_64" ? machine(183) : machine(62);
  const std::string other_name = std::string(upgrade::own_arch()) == "x86_64" ? "aarch64" : "x86_64";
  struct Case {
    std::string name;
    std::string bytes;
    std::string sha;  // empty: the bytes' own
    std::int64_t size;  // negative: the bytes' own
    std::string error;
  };
  const std::string zeros = std::string(64, '0');
  // Each row spoils one property and keeps the others right, so its message can come from one
  // check alone. The shell script, for instance, has a matching size and digest and fails only for
  // lacking the ELF magic.
  const std::vector<Case> cases = {
      {"wrong size", own, "", 63, "upload: 64 bytes staged, 63 expected"},
      {"wrong digest", own, zeros, -1,
       fmt::format("upload: sha256 {} does not match {}", kyv_server::servers::bootstrap::sha256_hex(own), zeros)},
      {"other arch", other, "", -1,
       fmt::format("the binary is for {}; this server is {}", other_name, upgrade::own_arch())},
      {"shell script", "#!/bin/sh\nexit 0\n", "", -1, "the binary is not a Linux executable"},
      // This host has no helper unit: nothing further is staged.
      {"no helper", own, "", -1,
       "this server has no upgrade helper (kyv-agent-upgrade.path): it was bootstrapped by an older kyv; upgrade it "
       "by hand once (docs/operations/upgrades.md)"},
  };
  // The last case depends on this. Where the unit is installed, the test ends here instead of
  // staging a well-formed binary with a request.
  ASSERT_FALSE(fs::exists(upgrade::kHelperPathUnit));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Offset 0 replaces what the previous case left, so the cases do not depend on their order.
    upgrade::stage_chunk(staging, 0, c.bytes);
    const std::string sha = c.sha.empty() ? kyv_server::servers::bootstrap::sha256_hex(c.bytes) : c.sha;
    const auto size = c.size < 0 ? c.bytes.size() : static_cast<std::uint64_t>(c.size);
    EXPECT_EQ(message_of([&] { upgrade::stage_apply(staging, sha, size); }), c.error);
    // A refusal keeps the upload but must leave no request, since a request is what makes the
    // helper act.
    EXPECT_TRUE(fs::exists(staging / "kyv.new.part"));
    EXPECT_FALSE(fs::exists(staging / "request"));
  }
  // confirm() accepts only the build that is running. An old agent that is still up therefore
  // cannot confirm the new binary's digest.
  EXPECT_EQ(message_of([&] { upgrade::confirm(staging, zeros); }),
            fmt::format("this agent runs build {}, not {}", upgrade::build_id(), zeros));
  upgrade::confirm(staging, upgrade::build_id());
  EXPECT_EQ(slurp(staging / "confirmed"), upgrade::build_id() + "\n");
}

// The helper run as root in the stand-in, over a staged binary.
class Helper : public ::testing::Test {
 protected:
  void SetUp() override {
    // The temporary stream closes at the end of the statement, so the whole script is on disk
    // before its mode is set and it is run.
    std::ofstream(root_.usr_local() / "lib/kyv/agent-upgrade") << upgrade::helper_script();
    ::chmod((root_.usr_local() / "lib/kyv/agent-upgrade").c_str(), 0755);
    // The installed binary before any upgrade is a copy of echo. Its bytes differ from those of
    // /bin/true, which the tests stage, so a comparison shows which of the two is in place.
    old_ = slurp("/bin/echo");
    std::ofstream(root_.usr_local() / "bin/kyv", std::ios::binary) << old_;
    ::chmod((root_.usr_local() / "bin/kyv").c_str(), 0755);
  }

  // Stages as the agent would: files owned by kyv.
  void stage(const std::string& bytes, const std::string& sha) {
    std::ofstream(root_.staging() / "kyv.new", std::ios::binary) << bytes;
    std::ofstream(root_.staging() / "sha256") << sha << "\n";
    // The request comes last: without it the helper exits 0 and does nothing, with it the binary
    // and digest must already be there.
    std::ofstream(root_.staging() / "request") << "1\n";
    as_kyv_owner();
  }
  // With -h a symbolic link itself changes owner, not the file it points to.
  void as_kyv_owner() { root_.run(fmt::format("chown -hR {0}:{0} /var/lib/kyv/state/upgrade", root_.kUid)); }

  kyv_test::CommandResult helper() const { return root_.run("/usr/local/lib/kyv/agent-upgrade"); }
  // The file may be absent or not hold JSON yet, so a caller that polls checks is_object() before
  // it looks at a key.
  json result() const {
    return kyv_core::json_parse::parse_or_discarded(slurp(root_.staging() / "result"));
  }

  // GoogleTest builds a new fixture for each test, so installed binaries and the systemctl log
  // start afresh every time.
  kyv_test::StandinRoot root_;
  std::string old_;
};

TEST_F(Helper, RefusesWhatItCannotInstall) {
  // No request: nothing happens.
  auto r = helper();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_FALSE(fs::exists(root_.staging() / "result"));

  const std::string good = slurp("/bin/true");
  const std::string good_sha = kyv_server::servers::bootstrap::sha256_hex(good);
  // /bin/false gets its correct digest below, so it passes that check and is refused only because
  // it exits with a failure.
  const std::string falsy = slurp("/bin/false");
  struct Case {
    std::string name;
    std::string bytes;
    std::string sha;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"63 digits", good, good_sha.substr(0, 63), "no sha256 was staged"},
      {"no sha256", good, "", "no sha256 was staged"},
      {"mismatch", good, std::string(64, 'a'), "the staged binary does not match its sha256"},
      {"does not run", falsy, kyv_server::servers::bootstrap::sha256_hex(falsy), "the staged binary does not run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stage(c.bytes, c.sha);
    r = helper();
    EXPECT_EQ(r.status, 1) << r.out;
    const json res = result();
    EXPECT_EQ(res["state"], "failed") << r.out;
    EXPECT_EQ(res["message"], c.message);
    // The request is used up even on failure, so the same bad upload is not tried again without a
    // new one.
    EXPECT_FALSE(fs::exists(root_.staging() / "request"));
    EXPECT_EQ(slurp(root_.usr_local() / "bin/kyv"), old_);
    EXPECT_FALSE(fs::exists(root_.usr_local() / "bin/kyv.prev"));
    struct stat st {};
    ASSERT_EQ(::stat((root_.staging() / "result").c_str(), &st), 0);
    // The helper runs as root, yet the result must belong to kyv, the user the agent runs as.
    EXPECT_EQ(st.st_uid, root_.kUid);
  }
  // None of the refusals may restart the agent.
  EXPECT_EQ(root_.systemctl_log(), "");
  // No private copy is left behind.
  for (const auto& e : fs::directory_iterator(root_.usr_local() / "bin")) {
    // rfind(".kyv.", 0) is 0 exactly when the name starts with that prefix, which the helper's
    // private copies carry.
    EXPECT_NE(e.path().filename().string().rfind(".kyv.", 0), 0u) << e.path();
  }
}

TEST_F(Helper, LinksPlantedByTheAgentsUserReachNothing) {
  const std::string shadow = root_.shadow();
  // A loop as kyv tries to read every private copy the helper makes.
  const std::string reader =
      "runuser -u kyv -- sh -c 'while [ ! -e /var/lib/kyv/stop ]; do cat /usr/local/bin/.kyv.* 2>/dev/null; "
      "done' | grep -c SECRET-SHADOW > /usr/local/leaked; ";
  struct Case {
    std::string name;
    std::string plant;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"kyv.new links to shadow", "ln -s /etc/shadow kyv.new && ln -s /etc/shadow result.new",
       "the staged binary is not a regular file"},
      // A regular file whose digest the agent cannot know: the private copy
      // is never readable while it is checked.
      {"a copy of shadow's text", "cp /etc/shadow kyv.new 2>/dev/null || echo 'SECRET-SHADOW-HASH' > kyv.new",
       "the staged binary does not match its sha256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This removes a link itself, not its target, so clearing the first case's links leaves
    // /etc/shadow alone.
    fs::remove(root_.staging() / "kyv.new");
    fs::remove(root_.staging() / "result.new");
    std::ofstream(root_.staging() / "sha256") << std::string(64, 'b') << "\n";
    std::ofstream(root_.staging() / "request") << "1\n";
    as_kyv_owner();
    // The plant runs as kyv, so it can do only what that user's rights allow. If cp cannot read
    // /etc/shadow, the fallback writes a line with the SECRET-SHADOW marker that the reader
    // counts.
    const auto planted = root_.run(fmt::format("cd /var/lib/kyv/state/upgrade && runuser -u kyv -- sh -c {}",
                                               kyv_test::StandinRoot::quote(c.plant)));
    ASSERT_EQ(planted.status, 0) << planted.out;
    // The old stop file goes first, or the second case's reader would quit at once. Eight runs
    // give the reader more chances to catch a copy, and each run needs a new request because the
    // helper uses it up. The final wait lets grep write its count, which is 0 when nothing leaked.
    const auto r = root_.run("rm -f /var/lib/kyv/stop; (" + reader +
                             ") & for i in 1 2 3 4 5 6 7 8; do echo 1 > /var/lib/kyv/state/upgrade/request; "
                             "/usr/local/lib/kyv/agent-upgrade; done; "
                             "touch /var/lib/kyv/stop; wait");
    EXPECT_EQ(root_.shadow(), shadow) << r.out;
    EXPECT_EQ(result()["message"], c.message) << r.out;
    EXPECT_EQ(slurp(root_.usr_local() / "leaked"), "0\n");
    // The planted link outlives all eight runs while shadow stays unchanged, so the result was
    // neither written through result.new nor renamed from it.
    EXPECT_TRUE(fs::is_symlink(root_.staging() / "result.new") == (c.name == "kyv.new links to shadow"));
  }
}

TEST_F(Helper, InstallsConfirmedOrRollsBack) {
  const std::string good = slurp("/bin/true");
  const std::string sha = kyv_server::servers::bootstrap::sha256_hex(good);
  stage(good, sha);
  // The new agent confirms once the helper says it restarts it.
  std::thread confirmer([&] {
    // The helper blocks the main thread until it is confirmed, so the confirmation has to come
    // from a second thread. It waits for "restarting" because that is the point at which a new
    // agent could first answer.
    kyv_test::eventually(
        [&] {
          const json r = result();
          return r.is_object() && r["state"] == "restarting";
        },
        std::chrono::seconds(60));
    std::ofstream(root_.staging() / "confirmed") << sha << "\n";
  });
  auto r = helper();
  confirmer.join();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(result()["state"], "done");
  EXPECT_EQ(result()["message"], "upgraded");
  EXPECT_EQ(result()["sha256"], sha);
  EXPECT_EQ(slurp(root_.usr_local() / "bin/kyv"), good);
  // The replaced binary is kept as kyv.prev, and the staged files are gone after success.
  EXPECT_EQ(slurp(root_.usr_local() / "bin/kyv.prev"), old_);
  EXPECT_FALSE(fs::exists(root_.staging() / "kyv.new"));
  EXPECT_FALSE(fs::exists(root_.staging() / "confirmed"));
  // reset-failed comes before restart, since systemd can refuse to start a unit that has failed
  // too often in a short time.
  EXPECT_EQ(root_.systemctl_log(), "reset-failed kyv-agent.service\nrestart kyv-agent.service\n");
  struct stat st {};
  ASSERT_EQ(::stat((root_.usr_local() / "bin/kyv").c_str(), &st), 0);
  // The mask includes the setuid, setgid and sticky bits, so none of them may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // Never confirmed: after its window (its unit's setting, shortened
  // here) the previous binary is back.
  // A disk without room for the rollback's copy still gets the previous
  // binary back, moved instead of copied.
  for (bool room : {true, false}) {
    SCOPED_TRACE(room ? "room for a copy" : "no room for a copy");
    if (!room) {
      // This cp stands in front of /bin/cp and fails only when an argument names kyv.rollback.
      // Other copies go through to the real one, so the run gets as far as the rollback before the
      // disk seems full.
      std::ofstream(root_.usr_local() / "bin/cp")
          << "#!/bin/sh\ncase \"$*\" in *kyv.rollback*) echo 'No space left on device' >&2; exit 1 ;; esac\n"
             "exec /bin/cp \"$@\"\n";
      ::chmod((root_.usr_local() / "bin/cp").c_str(), 0755);
    }
    // Trailing zero bytes do not stop an ELF binary from running but change its digest. One byte
    // in the first round and two in the second make each upload differ from the installed binary
    // and from the other.
    const std::string third = slurp("/bin/true") + std::string(room ? 1 : 2, '\0');
    stage(third, kyv_server::servers::bootstrap::sha256_hex(third));
    r = root_.run("KYV_UPGRADE_WINDOW=3 /usr/local/lib/kyv/agent-upgrade");
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(result()["state"], "rolled_back") << r.out;
    EXPECT_EQ(result()["message"], "the new agent was not confirmed within 3 s: the previous binary is back");
    // The rollback returns to the binary installed just before, which is the upgraded one and not
    // the echo copy from SetUp().
    EXPECT_EQ(slurp(root_.usr_local() / "bin/kyv"), good);
    EXPECT_FALSE(fs::exists(root_.usr_local() / "bin/kyv.rollback"));
  }
  fs::remove(root_.usr_local() / "bin/cp");
  std::string restarts;
  // Five pairs: one for the confirmed upgrade, then two for each of the two rollbacks, one to
  // start the new binary and one to return to the previous.
  for (int i = 0; i < 5; ++i) restarts += "reset-failed kyv-agent.service\nrestart kyv-agent.service\n";
  EXPECT_EQ(root_.systemctl_log(), restarts);
}

}  // namespace
