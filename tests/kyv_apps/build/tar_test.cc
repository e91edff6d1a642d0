// The build context archive: read back by GNU tar, bounded by the limit,
// unpacked in a real guest, and never carrying anything from outside the
// build directory.
#include "kyv_apps/build/tar.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::build {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kyv_core::fd::UniqueFd;
using kyv_core::sandbox::Sandbox;

// Makes missing parents, then replaces the content. The temporary stream is closed at the end of
// its statement, so the bytes are in the file before the mode is set. The explicit chmod gives the
// exact mode, set-user-ID bit included, whatever the umask is.
void put(const fs::path& p, std::string_view bytes, mode_t mode = 0644) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  ::chmod(p.c_str(), mode);
}
// A file that can't be opened reads as an empty string; no error is raised.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}
// Quotes a path for the shell command lines below. This holds only for paths without a single
// quote in them.
std::string shq(const fs::path& p) { return "'" + p.string() + "'"; }

// The whole archive of a directory, as send_context would stream it.
std::string archive(const fs::path& dir, std::uint64_t limit = std::uint64_t{1} << 40) {
  std::string out;
  // The default limit is 2^40 bytes, far above what these trees reach, so only callers that pass
  // their own limit can run into it.
  ChunkWriter w([&](std::string_view b) { out.append(b); }, limit);
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The empty prefix makes entry names relative to the directory, as in "a/inner", and the root
  // gets no entry of its own.
  tar::walk(w, fd.get(), "");
  // A tar archive ends with two zero blocks of 512 bytes. The walk leaves them out, so the caller
  // adds them before the flush.
  w.write(std::string(1024, '\0'));
  w.flush();
  // The count is compared after the flush, since bytes still held in the writer have not reached
  // the output before it.
  EXPECT_EQ(w.written(), out.size());
  return out;
}

TEST(ContextArchive, PaxRecordsCountTheirOwnLength) {
  // The leading number counts the whole record, its own digits included. A space, "k=", six digits
  // and a newline make 10, and two digits for the length make 12.
  EXPECT_EQ(tar::pax_record("k", "123456"), "12 k=123456\n");  // a body of 10 bytes
  // Around the value stand a space, "path=" and a newline, 7 bytes in all. So 90 gives 97 plus two
  // digits, 99, while 91 gives 98, where two digits would make 100 and the number has to grow to
  // three.
  EXPECT_EQ(tar::pax_record("path", std::string(90, 'a')).size(), 99u);
  EXPECT_EQ(tar::pax_record("path", std::string(91, 'a')).size(), 101u);  // 100 would need three digits
  // Past the jump the rule is checked against itself: 95 + 7 + 3 is 105, and the text before the
  // first space must say the same.
  const auto r = tar::pax_record("path", std::string(95, 'a'));
  EXPECT_EQ(std::to_string(r.size()), r.substr(0, r.find(' ')));
}

TEST(ContextArchive, HeadersAndPaxEntriesWhereNamesNeedThem) {
  struct Case {
    std::string path;
    std::string link;
    std::size_t bytes;  // what the entry writes
  };
  // A plain entry is one 512-byte header. The ustar name and link fields hold 100 bytes each, so
  // 101 bytes need a pax entry in front: its header, one block of records and then the real
  // header, 3 * 512 = 1536. A name outside ASCII takes that route however short it is.
  const Case cases[] = {
      {std::string(100, 'p'), "", 512},
      {std::string(101, 'p'), "", 1536},
      {"caf\xC3\xA9", "", 1536},
      {"l", std::string(100, 't'), 512},
      {"l", std::string(101, 't'), 1536},
  };
  for (const auto& c : cases) {
    std::string out;
    ChunkWriter w([&](std::string_view b) { out.append(b); }, 1 << 20);
    // The size is zero, so no data blocks blur the count of header bytes.
    tar::entry(w, c.path, 0, 0644, 7, c.link.empty() ? tar::kFile : tar::kLink, c.link);
    w.flush();
    EXPECT_EQ(out.size(), c.bytes) << c.path.size() << " " << c.link.size();
  }
  const auto h = tar::header("a", 5, 0104755, 0, tar::kFile, "");
  // The mode 0104755 includes the regular-file type bit 0100000, which must not get into the
  // field; tar records the type elsewhere.
  EXPECT_EQ(h.substr(100, 8), std::string("0004755\0", 8));  // only the permission bits
  EXPECT_EQ(h.substr(124, 12), std::string("00000000005\0", 12));
  // The literal is split because "\000" would be read as one octal escape. The explicit length
  // keeps the NUL inside the string.
  EXPECT_EQ(h.substr(257, 8), std::string("ustar\0" "00", 8));
  // The checksum field starts at offset 148 and holds six octal digits, then a NUL at 154 and a
  // space at 155, in that order.
  EXPECT_EQ(h[154], '\0');
  EXPECT_EQ(h[155], ' ');
}

TEST(ContextArchive, GnuTarReadsBackTheTree) {
  kyv_test::TempDir tmp;
  const auto src = tmp.path() / "src";
  const std::string p100 = std::string(96, 'n') + ".txt";  // 100 bytes
  const std::string p101 = std::string(97, 'n') + ".txt";
  // At 150 bytes the target is too long for the header's link field and has to travel in a pax
  // record.
  const std::string long_target = std::string(150, 'x');
  put(src / p100, "a hundred");
  put(src / p101, "a hundred and one");
  put(src / "caf\xC3\xA9.md", "accent");
  put(src / "B", "upper");
  put(src / "a" / "inner", "inside");
  put(src / ".git" / "HEAD", "ref: main\n");
  put(src / "suid", "#!/bin/sh\n", 04755);
  put(src / "old", "from before the epoch");
  // The byte FF can't occur in UTF-8. Such a name is left out of the archive, and so is a link
  // whose target contains it.
  put(src / "bad\xFFname", "left out");
  fs::create_directories(src / "d");
  fs::create_symlink(long_target, src / "long-link");
  fs::create_symlink("a", src / "dir-link");
  fs::create_symlink("bad\xFF", src / "bad-target");
  ::mkfifo((src / "fifo").c_str(), 0644);
  // Both times are set to one day before the epoch. The archive records them as zero, which is why
  // the listing below shows 1970-01-01 00:00.
  const struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (src / "old").c_str(), times, 0), 0);

  const auto file = tmp.path() / "a.tar";
  put(file, archive(src));
  auto listing = kyv_test::run_command("tar -tf " + shq(file));
  ASSERT_EQ(listing.status, 0) << listing.out;
  // Names come in byte order: "." before "B" before "a". The 100-byte name precedes the 101-byte
  // one because at offset 96 it has "." where the other has "n". The fifo and the two names with
  // bad bytes are absent.
  EXPECT_EQ(listing.out, ".git/\n.git/HEAD\nB\na/\na/inner\ncaf\xC3\xA9.md\nd/\ndir-link\nlong-link\n" + p100 + "\n" +
                             p101 + "\nold\nsuid\n");
  // The time zone is fixed since tar prints local time, and the epoch would fall on another day
  // west of Greenwich.
  auto verbose = kyv_test::run_command("TZ=UTC tar -tvf " + shq(file));
  // Owner and group are 0/0 whoever runs the test, so the archive doesn't carry the builder's ids.
  EXPECT_NE(verbose.out.find("-rwsr-xr-x 0/0"), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("lrwxrwxrwx 0/0               0 "), std::string::npos) << verbose.out;
  EXPECT_NE(verbose.out.find("1970-01-01 00:00 old"), std::string::npos) << verbose.out;

  const auto out = tmp.path() / "out";
  fs::create_directories(out);
  // Without -p an ordinary user's tar applies the umask and drops the set-user-ID bit, and the
  // mode check below would fail.
  auto x = kyv_test::run_command("tar -xpf " + shq(file) + " -C " + shq(out) + " 2>&1");
  ASSERT_EQ(x.status, 0) << x.out;
  for (const auto& name : {p100, p101, std::string("caf\xC3\xA9.md"), std::string("B"), std::string("a/inner"),
                           std::string(".git/HEAD"), std::string("suid"), std::string("old")})
    EXPECT_EQ(slurp(out / name), slurp(src / name)) << name;
  EXPECT_EQ(fs::read_symlink(out / "long-link"), long_target);
  EXPECT_TRUE(fs::is_symlink(out / "dir-link"));
  // a/inner can be reached through the link, so its presence alone proves nothing. The check fails
  // only if dir-link came out as a real directory with the file copied into it.
  EXPECT_FALSE(fs::exists(out / "dir-link" / "inner") && !fs::is_symlink(out / "dir-link"));
  struct stat st {};
  ASSERT_EQ(::stat((out / "suid").c_str(), &st), 0);
  // The mask 07777 keeps the set-user-ID bit in the comparison; 0777 would hide its loss.
  EXPECT_EQ(st.st_mode & 07777, 04755u);
  EXPECT_FALSE(fs::exists(out / "fifo"));
  EXPECT_FALSE(fs::exists(out / "bad-target", *std::make_unique<std::error_code>()));
}

TEST(ContextArchive, AFileChangingWhileReadKeepsItsRecordedSize) {
  struct Case {
    const char* name;
    bool grow;
  };
  for (const auto& c : {Case{"shrinks", false}, Case{"grows", true}}) {
    kyv_test::TempDir tmp;
    const auto src = tmp.path() / "src";
    // One MiB is large enough for a chunk to leave before the reader reaches the end, which is
    // what opens the window for the change.
    const std::string bytes(1 << 20, 'q');
    put(src / "big", bytes);
    std::string out;
    bool changed = false;
    // The first chunk leaves while the file is being read.
    ChunkWriter w(
        [&](std::string_view b) {
          out.append(b);
          // The file is changed once, on the first chunk. Without the flag the growing case would
          // append at every chunk.
          if (changed) return;
          changed = true;
          if (c.grow) std::ofstream(src / "big", std::ios::app) << std::string(4096, 'g');
          else ::truncate((src / "big").c_str(), 1000);
        },
        std::uint64_t{1} << 30);
    UniqueFd fd(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    tar::walk(w, fd.get(), "");
    w.write(std::string(1024, '\0'));
    w.flush();
    ASSERT_TRUE(changed) << c.name;
    // One header, the 1048576 bytes recorded at the start and two end blocks give 1050112. There
    // is no padding, as one MiB is a multiple of 512. A different length would shift all later
    // headers, and tar would lose its place.
    EXPECT_EQ(out.size(), 512 + bytes.size() + 1024) << c.name;
    const auto file = tmp.path() / "a.tar";
    put(file, out);
    fs::create_directories(tmp.path() / "x");
    ASSERT_EQ(kyv_test::run_command("tar -xf " + shq(file) + " -C " + shq(tmp.path() / "x")).status, 0);
    const auto got = slurp(tmp.path() / "x" / "big");
    ASSERT_EQ(got.size(), bytes.size()) << c.name;
    if (c.grow) EXPECT_EQ(got, bytes);
    else {
      // What was read before the cut, then zeros to the recorded size.
      const auto cut = got.find_first_not_of('q');
      // Finding no byte other than q would mean that the cut never showed in the archive and the
      // case tested nothing.
      ASSERT_NE(cut, std::string::npos) << c.name;
      // The first 1000 bytes survive the truncation, so the zeros can't start earlier. Where they
      // do start depends on how much had been read by then.
      EXPECT_GE(cut, 1000u);
      EXPECT_EQ(got.find_first_not_of('\0', cut), std::string::npos) << c.name;
    }
  }
}

TEST(ContextArchive, LinkSwappedInMidWalkNeverSendsItsTarget) {
  kyv_test::TempDir tmp;
  const auto src = tmp.path() / "src";
  const std::string secret = "AGE-SECRET-KEY-never-in-an-archive";
  put(tmp.path() / "secret", secret);
  // Pairs of names that trade places atomically, over and over: each
  // name is in turn a harmless file (or directory) and a link out.
  constexpr int kPairs = 8;
  for (int i = 0; i < kPairs; ++i) {
    put(src / fmt::format("f{}", i), "harmless");
    fs::create_symlink(tmp.path() / "secret", src / fmt::format("g{}", i));
    fs::create_directories(src / fmt::format("d{}", i));
    // Each e link points at the directory that holds the secret file, so a walk that entered it
    // would pick the secret up by its plain name.
    fs::create_directory_symlink(tmp.path(), src / fmt::format("e{}", i));
  }
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    while (!stop) {
      for (int i = 0; i < kPairs; ++i) {
        ::renameat2(AT_FDCWD, (src / fmt::format("f{}", i)).c_str(), AT_FDCWD, (src / fmt::format("g{}", i)).c_str(),
                    RENAME_EXCHANGE);
        ::renameat2(AT_FDCWD, (src / fmt::format("d{}", i)).c_str(), AT_FDCWD, (src / fmt::format("e{}", i)).c_str(),
                    RENAME_EXCHANGE);
      }
    }
  });
  // The race has no fixed moment to hit, so many walks run against the swapping thread.
  for (int i = 0; i < 1000; ++i) {
    std::string out;
    try {
      out = archive(src);
    } catch (const kyv_core::error::Error&) {
      continue;  // a name vanished while it was read: fine, as long as nothing leaks
    }
    // The failure is recorded and the loop left with break, not with a return: the thread below
    // must still be stopped and joined, as destroying a joinable std::thread ends the process.
    if (out.find(secret) != std::string::npos) {
      ADD_FAILURE() << "walk " << i << " sent the secret";
      break;
    }
  }
  stop = true;
  swapper.join();
}

TEST(ContextArchive, BuildDirectoryStaysInsideTheContext) {
  kyv_test::TempDir tmp;
  const auto ctx = tmp.path() / "repo";
  put(ctx / "web" / "api" / "Dockerfile", "FROM scratch\n");
  fs::create_directory_symlink("/", ctx / "root");
  // Seen from repo/web, three steps up lead past the repo and its parent, so the link points
  // outside the context.
  fs::create_directory_symlink("../../..", ctx / "web" / "up");
  fs::create_directory_symlink(ctx, tmp.path() / "ctx-link");
  struct Case {
    fs::path context;
    std::string subdir;
    std::string want;  // a file expected inside, or the message
  };
  const std::string refused = "; the build directory must lie inside the context";
  // Empty and "." components are skipped. The context path itself may be a link, but a link in any
  // component below it is refused, even halfway as in web/up/etc, and the message quotes the
  // subdir as the caller gave it.
  const Case cases[] = {
      {ctx, "", "web"},
      {ctx, "web/./api", "Dockerfile"},
      {ctx, "web//api/", "Dockerfile"},
      {tmp.path() / "ctx-link", "web", "api"},
      {ctx, "root", "subdir \"root\": a symbolic link" + refused},
      {ctx, "web/up", "subdir \"web/up\": a symbolic link" + refused},
      {ctx, "web/up/etc", "subdir \"web/up/etc\": a symbolic link" + refused},
  };
  for (const auto& c : cases) {
    // The messages contain spaces and the file names don't, which is how one field serves both
    // kinds of case.
    if (c.want.find(' ') != std::string::npos) {
      EXPECT_EQ(kyv_test::error_of([&] { open_build_dir(c.context, c.subdir); }).message(), c.want) << c.subdir;
      continue;
    }
    auto fd = open_build_dir(c.context, c.subdir);
    struct stat st {};
    // Looking the name up relative to the returned descriptor proves which directory was opened,
    // without trusting a path.
    EXPECT_EQ(::fstatat(fd.get(), c.want.c_str(), &st, 0), 0) << c.subdir;
  }
}

class SendContext : public ::testing::Test {
 protected:
  SendContext() {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    client.socket = sim.socket();
    sim.add_instance("b", "default", "Running");
  }
  Deadline later() const { return std::chrono::steady_clock::now() + 120s; }
  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  kyv_core::client::Client client;
  kyv_test::TempDir tmp;
};

TEST_F(SendContext, UnpacksInTheGuestWithinTheLimit) {
  const auto src = tmp.path() / "src";
  fs::create_directories(src);
  auto sb = Sandbox::get(client, "b");
  // The limit is inclusive and covers the end blocks: 1024 bytes pass under a limit of 1024.
  EXPECT_EQ(send_context(sb, src, 1024, later()), 1024u);  // an empty context is the two end blocks

  put(src / "app" / "main.sh", "echo hi\n", 0755);
  put(src / ".env.example", "A=1\n");
  // The local archive of the same tree gives the exact size, so the limit can be tried one byte
  // short and then exactly met.
  const std::uint64_t size = archive(src).size();
  EXPECT_EQ(kyv_test::error_of([&] { send_context(sb, src, size - 1, later()); }).message(),
            fmt::format("the source is over {} (KYV build limit)", human(size - 1)));
  // The refused attempt must not spoil the next one: the same sandbox takes the full archive right
  // after it.
  EXPECT_EQ(send_context(sb, src, size, later()), size);
  const auto root = sim.rootfs("b") / "build" / "src";
  EXPECT_EQ(slurp(root / "app" / "main.sh"), "echo hi\n");
  EXPECT_EQ(slurp(root / ".env.example"), "A=1\n");
  EXPECT_EQ(fs::status(root / "app" / "main.sh").permissions() & fs::perms::owner_exec, fs::perms::owner_exec);

  // A build directory below the context lands where the build names it.
  UniqueFd app(::open((src / "app").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // This overload takes an open directory and the path to unpack under. The "." in "web/./api" is
  // dropped, and app keeps ownership of the descriptor.
  send_context(sb, app.get(), 1 << 20, later(), "web/./api");
  EXPECT_EQ(slurp(root / "web" / "api" / "main.sh"), "echo hi\n");
}

TEST_F(SendContext, FailuresOfTheGuestAndTheClock) {
  const auto src = tmp.path() / "src";
  put(src / "f", "x");
  auto sb = Sandbox::get(client, "b");
  sim.clear_log();
  EXPECT_EQ(kyv_test::error_of([&] { send_context(sb, src, 1 << 20, std::chrono::steady_clock::now()); }).message(),
            "build timed out before copying the source");
  // An expired deadline is noticed before any command is started in the guest.
  EXPECT_TRUE(sim.requests("POST", "/1.0/instances/b/exec").empty());

  // A plain file at /build makes the guest's mkdir fail. The path is still free, since the
  // timed-out call above never got that far.
  put(sim.rootfs("b") / "build", "a file where the directory goes");
  const auto e = kyv_test::error_of([&] { send_context(sb, src, 1 << 20, later()); });
  EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid);
  // Only the start is compared, because the rest is mkdir's own wording.
  EXPECT_TRUE(e.message().starts_with("copying the source in failed (exit 1): mkdir")) << e.message();
}

}  // namespace
}  // namespace kyv_apps::build
