/*
 * Drives the SFTP client from three sides: against scripted bytes, against a real sftp-server
 * process, and through an HTTP upgrade. The helper functions build packets by hand, so the
 * scripted tests check the wire format without relying on the client's own encoder. A background
 * thread plays the peer: it reads one packet, records it, then writes the next scripted reply. The
 * handshake consumes the first reply, and request ids then count up from 1, so the order of a
 * script has to match the order of the calls. The tests with a real server skip when its binary is
 * not installed.
 */
#include "kyv_core/sftp.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kyv_core/client.h"
#include "support/fixture_server.h"
#include "support/paths.h"
#include "support/errors.h"

extern char** environ;

namespace kyv_core::sftp {
namespace {

// Writes the high byte first; each cast keeps only the low eight bits of the shifted value. For
// 0x01020304 the bytes are 1, 2, 3, 4. The braces build the string from a list of characters, so
// zero bytes stay in it.
std::string u32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}
std::string u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)) + u32(static_cast<std::uint32_t>(v)); }
// Length first, then the raw bytes: "/srv" becomes 0, 0, 0, 4 and its four characters, with no
// terminator.
std::string str(std::string_view s) { return u32(static_cast<std::uint32_t>(s.size())) + std::string(s); }
// The length counts the type byte as well as the payload, hence the + 1. A four-byte payload such
// as u32(3) is sent with length 5, nine bytes in all.
std::string packet(std::uint8_t type, std::string_view payload) {
  return u32(static_cast<std::uint32_t>(payload.size() + 1)) + static_cast<char>(type) +
         std::string(payload);
}
std::string version() { return packet(kVersion, u32(3)); }
// With a message, a second, empty string follows it for the language tag. Without one the body
// stops after the code, which lets the tests check the client's fallback text.
std::string status(std::uint32_t id, std::uint32_t code, std::optional<std::string> msg = {}) {
  std::string p = u32(id) + u32(code);
  if (msg) p += str(*msg) + str("");
  return packet(kStatus, p);
}

// A server that answers each packet it reads with the next scripted bytes
// and records what it read (the payload after the length).
class Scripted {
 public:
  // The thread captures this and works on the members, so the object must stay where it was built
  // until the thread is joined. One reply is used up for each packet read, whatever that packet
  // holds.
  explicit Scripted(std::vector<std::string> replies) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) throw std::runtime_error("socketpair");
    client_ = fd::UniqueFd(sv[0]);
    server_ = fd::UniqueFd(sv[1]);
    thread_ = std::thread([this, replies = std::move(replies)] {
      for (const auto& reply : replies) {
        std::string head = read_exact(4);
        // A short header means the client closed its end, so the rest of the script is dropped.
        if (head.size() < 4) return;
        std::uint32_t len = Reader(head).u32();
        received.push_back(read_exact(len));
        if (::write(server_.get(), reply.data(), reply.size()) < 0) return;
      }
      ::shutdown(server_.get(), SHUT_WR);  // the end of the script ends the connection
    });
  }
  // The thread may still be blocked in a read when a test leaves early. Shutting the socket down
  // wakes it with end of input, so the join returns. After an explicit join() the thread is no
  // longer joinable and this is skipped.
  ~Scripted() {
    if (thread_.joinable()) {
      ::shutdown(server_.get(), SHUT_RDWR);
      thread_.join();
    }
  }
  fd::UniqueFd take_client() { return std::move(client_); }
  // Call this before looking at received: the thread appends to it without a lock, and the join is
  // what makes the contents visible. It returns once the script has run out or the client has
  // closed, so every scripted reply needs a request while the client is open.
  void join() { thread_.join(); }
  std::vector<std::string> received;

 private:
  // A stream socket may hand over a packet in pieces, so this loops until n bytes are there. On
  // end of input or an error it returns the shorter part it got, which the caller can tell by the
  // size.
  std::string read_exact(std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      ssize_t r = ::read(server_.get(), out.data() + got, n - got);
      if (r <= 0) return out.substr(0, got);
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  fd::UniqueFd client_, server_;
  std::thread thread_;
};

using kyv_test::message_of;

TEST(SftpReader, BigEndianAndShort) {
  // 4 + 8 + 1 = 13 bytes: the two integer reads take twelve and leave a single byte, too few for a
  // length or another integer.
  const std::string bytes = u32(0x01020304) + u64(0x0102030405060708ULL) + "x";
  Reader r(bytes);
  EXPECT_EQ(r.u32(), 0x01020304u);
  EXPECT_EQ(r.u64(), 0x0102030405060708ULL);
  EXPECT_EQ(r.remaining(), 1u);
  // A string that does not fit gives an empty result, while the integer read below throws on the
  // same leftover byte.
  EXPECT_FALSE(r.string());
  try {
    r.u32();
    FAIL();
  } catch (const error::Error& e) {
    EXPECT_EQ(e.kind(), error::Kind::Protocol);
    EXPECT_EQ(e.message(), "protocol: sftp: short packet");
  }
}

TEST(Sftp, HandshakeSendsInitVersion3) {
  Scripted s({version()});
  auto sftp = Sftp::handshake(s.take_client(), "web");
  s.join();
  ASSERT_EQ(s.received.size(), 1u);
  // The recorded bytes start at the type, because Scripted strips the length before storing them.
  // INIT carries a version and no request id.
  EXPECT_EQ(s.received[0], std::string(1, static_cast<char>(kInit)) + u32(3));
}

TEST(Sftp, HandshakeRejectsOtherPacket) {
  Scripted s({status(0, 0)});
  EXPECT_EQ(message_of([&] { Sftp::handshake(s.take_client(), "web"); }),
            "protocol: sftp to web: expected VERSION, got packet type 101");
}

TEST(Sftp, RequestsOnTheWire) {
  // Each reply repeats the id of the request it answers: 1 for stat, 2 for chown, 3 for chmod. The
  // handshake uses no id.
  Scripted s({version(),
              packet(kAttrs, u32(1) + u32(kAttrUidGid | kAttrPermissions) + u32(10) + u32(20) + u32(0100644)),
              status(2, 0), status(3, 0)});
  auto sftp = Sftp::handshake(s.take_client(), "web");
  // The server's mode 0100644 includes the regular-file bit; stat keeps the permission part, 0644.
  EXPECT_EQ(sftp.stat("/srv"), (Stat{10, 20, 0644}));
  sftp.chown("/srv", 1000, 1001);
  sftp.chmod("/srv", 040755);
  s.join();
  ASSERT_EQ(s.received.size(), 4u);
  EXPECT_EQ(s.received[1], std::string(1, static_cast<char>(kStat)) + u32(1) + str("/srv"));
  // Owner and group share one flag and are sent together, and no mode goes with them, so a chown
  // leaves the permissions alone.
  EXPECT_EQ(s.received[2], std::string(1, static_cast<char>(kSetstat)) + u32(2) + str("/srv") +
                               u32(kAttrUidGid) + u32(1000) + u32(1001));
  EXPECT_EQ(s.received[3], std::string(1, static_cast<char>(kSetstat)) + u32(3) + str("/srv") +
                               u32(kAttrPermissions) + u32(0755));
}

TEST(Sftp, StatReplies) {
  struct Case {
    const char* name;
    std::string reply;
    std::optional<Stat> want;
    const char* error;
  };
  const std::uint32_t both = kAttrUidGid | kAttrPermissions;
  // A missing path is an answer, not an error, so it gives nullopt. In size_skipped the eight size
  // bytes come before the owner and must be consumed, or 99 would shift into the ids. huge_packet
  // sends only a length, 1048576 + 1, and is refused on that alone. early_end promises ten bytes
  // and delivers two before the script closes the connection.
  const Case cases[] = {
      {"attrs", packet(kAttrs, u32(1) + u32(both) + u32(1) + u32(2) + u32(0104755)), Stat{1, 2, 04755}, nullptr},
      {"size_skipped", packet(kAttrs, u32(1) + u32(both | kAttrSize) + u64(99) + u32(3) + u32(4) + u32(0700)),
       Stat{3, 4, 0700}, nullptr},
      {"missing", status(1, kStatusNoSuchFile, "No such file"), std::nullopt, nullptr},
      {"no_mode", packet(kAttrs, u32(1) + u32(kAttrUidGid) + u32(1) + u32(2)), std::nullopt,
       "protocol: sftp to web: stat /p: no owner or mode"},
      {"denied", status(1, 3, "Permission denied"), std::nullopt,
       "sftp to web (stat /p) failed: Permission denied"},
      {"denied_no_message", status(1, 3), std::nullopt,
       "sftp to web (stat /p) failed: SFTP status 3"},
      {"other_id", status(7, 0), std::nullopt, "protocol: sftp to web: reply to another request"},
      {"other_type", packet(kVersion, u32(1)), std::nullopt, "protocol: sftp to web: unexpected packet type 2"},
      {"tiny", packet(kStatus, "ab"), std::nullopt, "protocol: sftp: short packet"},
      {"truncated_attrs", packet(kAttrs, u32(1) + u32(both) + u32(1)), std::nullopt, "protocol: sftp: short packet"},
      {"empty_packet", u32(0), std::nullopt, "protocol: sftp to web: packet of 0 bytes"},
      {"huge_packet", u32(kMaxPacket + 1), std::nullopt, "protocol: sftp to web: packet of 1048577 bytes"},
      {"early_end", u32(10) + "ab", std::nullopt, "protocol: sftp to web: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    // A fresh connection for each case keeps the first request at id 1 and stops a broken stream
    // from reaching the next case.
    Scripted s({version(), c.reply});
    auto sftp = Sftp::handshake(s.take_client(), "web");
    if (c.error) {
      EXPECT_EQ(message_of([&] { sftp.stat("/p"); }), c.error) << c.name;
    } else {
      EXPECT_EQ(sftp.stat("/p"), c.want) << c.name;
    }
  }
}

TEST(Sftp, SetstatReplies) {
  struct Case {
    const char* name;
    std::string reply;
    const char* error;  // nullptr: success
  };
  // Unlike stat, a setstat on a missing path is an error. A reply with the wrong id is reported by
  // its packet type, so a status for request 9 reads as unexpected type 101.
  const Case cases[] = {
      {"ok", status(1, 0), nullptr},
      {"missing", status(1, kStatusNoSuchFile, "No such file"),
       "sftp to web (chown 1000:1000 /srv/data) failed: No such file"},
      {"missing_no_message", status(1, kStatusNoSuchFile),
       "sftp to web (chown 1000:1000 /srv/data) failed: SFTP status 2"},
      {"other_id", status(9, 0),
       "protocol: sftp to web: chown 1000:1000 /srv/data: unexpected reply type 101"},
      {"attrs", packet(kAttrs, u32(1) + u32(0)),
       "protocol: sftp to web: chown 1000:1000 /srv/data: unexpected reply type 105"},
      {"short_status", packet(kStatus, "x"), "protocol: sftp: short packet"},
      {"no_code", packet(kStatus, u32(1)), "protocol: sftp: short packet"},
  };
  for (const auto& c : cases) {
    Scripted s({version(), c.reply});
    auto sftp = Sftp::handshake(s.take_client(), "web");
    auto got = message_of([&] { sftp.chown("/srv/data", 1000, 1000); });
    EXPECT_EQ(got, c.error ? c.error : "(no error)") << c.name;
  }
}

// The label prints the mode in octal padded to four digits, so 0644 appears as 0644 and 040755 as
// 40755. It shows the mode as the caller gave it, including type bits that are not sent. The
// second request also shows that a failed status leaves the session usable.
TEST(Sftp, ChmodLabels) {
  Scripted s({version(), status(1, 3, "nope"), status(2, 3, "nope")});
  auto sftp = Sftp::handshake(s.take_client(), "web");
  EXPECT_EQ(message_of([&] { sftp.chmod("/a", 040755); }),
            "sftp to web (chmod 40755 /a) failed: nope");
  EXPECT_EQ(message_of([&] { sftp.chmod("/a", 0644); }),
            "sftp to web (chmod 0644 /a) failed: nope");
}

// The real OpenSSH sftp-server on a socketpair.
class RealServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(kServer)) GTEST_SKIP() << kServer << " missing";
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // One end of the pair serves as both standard input and output. The copies made by dup2 do not
    // inherit close-on-exec, while the original descriptors close in the child. That matters for
    // sv[0]: if the child kept it, it would never see the end of its input.
    posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
    posix_spawn_file_actions_adddup2(&fa, sv[1], 1);
    char* argv[] = {const_cast<char*>(kServer), nullptr};
    // posix_spawn returns the error number itself, so 0 is success and errno is not consulted.
    ASSERT_EQ(posix_spawn(&pid_, kServer, &fa, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(sv[1]);
    sftp_.emplace(Sftp::handshake(fd::UniqueFd(sv[0]), "web"));
  }
  // The order matters: waiting for the child while the session is still open would block, since
  // the server would still be waiting for requests.
  void TearDown() override {
    sftp_.reset();  // the server ends at the end of its input
    // The pid is still -1 after a skipped setup, and waitpid(-1) would wait for any child of the
    // process.
    if (pid_ > 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }
  static constexpr const char* kServer = "/usr/lib/openssh/sftp-server";
  pid_t pid_ = -1;
  std::optional<Sftp> sftp_;
  kyv_test::TempDir dir_;
};

TEST_F(RealServer, StatChmodChown) {
  auto file = (dir_.path() / "f").string();
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // its mode is set.
  std::ofstream(file) << "x";
  // Set explicitly because the mode of a new file depends on the umask.
  ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  EXPECT_EQ(sftp_->stat(file), (Stat{0, 0, 0640}));

  sftp_->chmod(file, 0100604);  // the file type bits are not sent
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Read straight from the file system, so the check does not lean on the client's own stat. The
  // mask removes the file type bits.
  EXPECT_EQ(st.st_mode & 07777, 0604u);

  if (::geteuid() == 0) {
    sftp_->chown(file, 1234, 5678);
    // The mode is still 0604, as chown sent only the two ids; their different values would expose
    // a swap.
    EXPECT_EQ(sftp_->stat(file), (Stat{1234, 5678, 0604}));
  }
}

TEST_F(RealServer, MissingPath) {
  auto missing = (dir_.path() / "missing").string();
  EXPECT_EQ(sftp_->stat(missing), std::nullopt);
  auto err = message_of([&] { sftp_->chmod(missing, 0600); });
  EXPECT_EQ(err, "sftp to web (chmod 0600 " + missing + ") failed: No such file");
  // The session stays usable after a failed request.
  EXPECT_TRUE(sftp_->stat(dir_.path().string()));
}

// Through incusd's upgrade: a stand-in answers 101 and hands the
// connection to a real sftp-server.
TEST(SftpOpen, ThroughTheUpgrade) {
  const char* server = "/usr/lib/openssh/sftp-server";
  if (!std::filesystem::exists(server)) GTEST_SKIP() << server << " missing";
  kyv_test::FixtureServer incus([&](kyv_test::FixtureConnection& c) {
    std::string head = c.read_head();
    // The slash in web/1 must arrive as %2F, or it would split the instance name into two path
    // segments. Any other request gets a 403, so a wrong path fails the open.
    if (kyv_test::request_line(head) != "GET /1.0/instances/web%2F1/sftp?project=p HTTP/1.1" ||
        head.find("\r\nUpgrade: sftp\r\n") == std::string::npos) {
      c.send(kyv_test::http_response(403, "", {}, "Forbidden"));
      return;
    }
    // This goes out before the child starts, because every byte after the blank line belongs to
    // the SFTP stream.
    c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: sftp\r\nConnection: Upgrade\r\n\r\n");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, c.fd(), 0);
    posix_spawn_file_actions_adddup2(&fa, c.fd(), 1);
    char* argv[] = {const_cast<char*>(server), nullptr};
    pid_t pid = -1;
    // Waiting here keeps the handler, and with it the connection, in place until the child has
    // finished.
    if (posix_spawn(&pid, server, &fa, nullptr, argv, environ) == 0) {
      int st = 0;
      ::waitpid(pid, &st, 0);
    }
    posix_spawn_file_actions_destroy(&fa);
  });
  client::Client cl;
  cl.socket = incus.socket();
  cl.project = "p";
  kyv_test::TempDir dir;
  // Declared after the fixture server, so it is destroyed first. That closes the connection, which
  // ends the child and lets the handler's wait return.
  auto sftp = Sftp::open(cl, "web/1", std::chrono::seconds(10));
  ASSERT_EQ(::chmod(dir.path().c_str(), 0711), 0);
  EXPECT_EQ(sftp.stat(dir.path().string()), (Stat{::geteuid(), ::getegid(), 0711}));
  sftp.chmod(dir.path().string(), 0750);
  EXPECT_EQ(sftp.stat(dir.path().string())->mode, 0750u);
}

// A refused upgrade must surface as an API error with the HTTP status and path, not as a failed
// SFTP handshake.
TEST(SftpOpen, RefusedUpgradeIsTheApiError) {
  kyv_test::FixtureServer incus([](kyv_test::FixtureConnection& c) {
    c.read_head();
    c.send(kyv_test::http_response(403, "", {}, "Forbidden"));
  });
  client::Client cl;
  cl.socket = incus.socket();
  try {
    Sftp::open(cl, "web", std::chrono::seconds(5));
    FAIL();
  } catch (const error::Error& e) {
    const auto* api = e.get<error::Api>();
    ASSERT_TRUE(api) << e.message();
    EXPECT_EQ(api->status, 403);
    EXPECT_EQ(api->path, "/1.0/instances/web/sftp");
  }
}

}  // namespace
}  // namespace kyv_core::sftp
