/*
 * Puts a new executable on an agent's machine and proves that it runs. The agent's half gathers
 * chunks in kyv.new.part, checks length, digest and architecture, renames the file to kyv.new and
 * writes the request file that starts the root helper; the helper's outcome returns through the
 * result file, which the heartbeat carries. The control plane's half picks a binary, stages it
 * over the agent's routes or through its VM, polls the heartbeat until the reported build equals
 * the digest it sent, and only then confirms. That comparison works because a build id is the
 * SHA-256 of the whole executable.
 */
#include "kyv_server/servers/upgrade.h"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/exec.h"
#include "kyv_core/fd.h"
#include "kyv_core/json_parse.h"
#include "kyv_core/machine.h"
#include "kyv_core/sandbox.h"
#include "kyv_core/text.h"
#include "kyv_server/servers.h"
#include "kyv_server/servers/bootstrap.h"
#include "kyv_server/servers/pki.h"

namespace kyv_server::servers::upgrade {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;

// Reads in 1 MiB blocks, so memory use stays the same however large the file is. An empty file is
// no error and gives the digest of no bytes.
std::string file_sha256(const fs::path& path) {
  kyv_core::fd::UniqueFd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  // Reads errno when called, so it has to run straight after the call that failed.
  auto fail = [&] {
    IoError e = IoError::from_errno(errno);
    e.text = fmt::format("{}: {}", path.string(), e.text);
    return Error(std::move(e));
  };
  if (!f) throw fail();
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) throw Error::invalid("sha256: no digest");
  std::vector<char> buf(1048576);
  for (;;) {
    const ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail();
    }
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<std::size_t>(n));
  }
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), out, &len);
  return pki::hex(std::string_view(reinterpret_cast<const char*>(out), len));
}

// /proc/self/exe names the file this process was started from even after another binary is renamed
// over its path, so the id describes the running build and not the one on disk. The exception is
// caught inside the initializer because a throwing one would run again on the next call; this way
// a failure is kept as the empty string.
const std::string& build_id() {
  static const std::string id = [] {
    try {
      return file_sha256("/proc/self/exe");
    } catch (const Error&) {
      return std::string();
    }
  }();
  return id;
}

// A missing, unreadable or malformed result file gives a null "last", so a heartbeat can be built
// before the first upgrade. The parsed value may have any JSON shape; last_result and text_or
// check it when reading.
nlohmann::json status(const fs::path& staging) {
  std::error_code ec;
  const bool helper = fs::exists("/etc/systemd/system/kyv-agent-upgrade.path", ec);
  nlohmann::json last = nullptr;
  kyv_core::fd::UniqueFd f(::open((staging / "result").c_str(), O_RDONLY | O_CLOEXEC));
  if (f) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(f.get(), buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    auto parsed = kyv_core::json_parse::parse_or_discarded(text);
    // Zero means the loop ended at end of file. After a read error the text may be only a prefix,
    // so it is dropped even if it parses.
    if (n == 0 && !parsed.is_discarded()) last = std::move(parsed);
  }
  return {{"helper", helper}, {"last", std::move(last)}};
}

// The spellings must match those of elf_arch, since stage_apply compares the two as strings.
const char* own_arch() {
#if defined(__aarch64__)
  return "aarch64";
#else
  return "x86_64";
#endif
}

// Twenty bytes are enough because the machine number sits in bytes 18 and 19 of the header. A
// shorter head gives nullptr, as does a file without the ELF magic.
const char* elf_arch(std::string_view head) {
  // The literal is split after \x7f because E is a hex digit too and would otherwise be read as
  // part of the escape.
  if (head.size() < 20 || head.substr(0, 4) != std::string_view("\x7f" "ELF", 4)) return nullptr;
  // Low byte first: B7 00 gives 183, aarch64, and 3E 00 gives 62, x86_64. The casts to unsigned
  // char keep B7 from becoming negative where char is signed.
  const unsigned machine =
      static_cast<unsigned char>(head[18]) | (static_cast<unsigned>(static_cast<unsigned char>(head[19])) << 8);
  if (machine == 62) return "x86_64";
  if (machine == 183) return "aarch64";
  return nullptr;
}

// The control plane depends on these keys: compatible reads protocol, come_back compares build,
// Servers::upgrade chooses a binary by arch, and last_result looks inside upgrade.
nlohmann::json heartbeat_fields(const fs::path& state_dir) {
  return {{"protocol", kProtocol}, {"build", build_id()}, {"arch", own_arch()}, {"upgrade", upgrade::status(state_dir / "upgrade")}};
}

namespace {

// Takes errno first, before formatting can change it; call it directly after the failure.
Error io_error(const fs::path& p) {
  IoError e = IoError::from_errno(errno);
  e.text = fmt::format("{}: {}", p.string(), e.text);
  return Error(std::move(e));
}

std::string lower(std::string s) {
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A small file replaced whole; the staging directory is the agent's own.
void write_small(const fs::path& p, const std::string& text) {
  // O_NOFOLLOW makes the open fail if the name is a symbolic link, so the text cannot land in some
  // other file. The mode counts only when the file is created.
  kyv_core::fd::UniqueFd f(::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!f) throw io_error(p);
  std::size_t done = 0;
  // write may take fewer bytes than offered; the loop goes on from what was accepted.
  while (done < text.size()) {
    const ssize_t n = ::write(f.get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(p);
    }
    done += static_cast<std::size_t>(n);
  }
}

std::uint64_t unix_now() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

const unsigned char kHelperBytes[] = {
#include "kyv_server/servers/scripts/agent-upgrade.sh.inc"
};
const unsigned char kHelperServiceBytes[] = {
#include "kyv_server/servers/scripts/kyv-agent-upgrade.service.inc"
};
const unsigned char kHelperPathBytes[] = {
#include "kyv_server/servers/scripts/kyv-agent-upgrade.path.inc"
};

}  // namespace

// Chunks must arrive in order, each starting exactly where the staged file ends. With chunks of
// 3145728 bytes, offset 0 empties the file and returns 3145728, which is the next offset accepted.
// Repeating an earlier nonzero offset or skipping ahead is refused.
std::uint64_t stage_chunk(const fs::path& staging, std::uint64_t offset, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) {
    IoError e = IoError::from_errno(ec.value());
    e.text = fmt::format("{}: {}", staging.string(), e.text);
    throw Error::io(std::move(e));
  }
  const fs::path part = staging / "kyv.new.part";
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  // Truncating only at offset 0 drops the rest of an abandoned upload and makes the size check
  // below pass. For other offsets the file stays untouched until it is checked.
  if (offset == 0) flags |= O_TRUNC;
  kyv_core::fd::UniqueFd f(::open(part.c_str(), flags, 0600));
  if (!f) throw io_error(part);
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) throw io_error(part);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A nonzero offset with nothing staged fails here too: the open has just created an empty file,
  // so the size is 0.
  if (size != offset) throw Error::invalid(fmt::format("upload: chunk at {}, but {} bytes are staged", offset, size));
  // Written as a subtraction so that a huge offset cannot overflow a sum; the first test keeps the
  // subtraction from going below zero. For a chunk of 3145728 bytes the highest offset accepted is
  // 533725184.
  if (bytes.size() > kMaxStaged || offset > kMaxStaged - bytes.size()) {
    throw Error::invalid("upload: larger than any kyv binary");
  }
  std::size_t done = 0;
  while (done < bytes.size()) {
    // If a later write fails after some bytes went in, the file is longer than offset, so the same
    // chunk is refused next time and the upload has to start again at 0.
    const ssize_t n = ::pwrite(f.get(), bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw io_error(part);
    }
    done += static_cast<std::size_t>(n);
  }
  return offset + bytes.size();
}

// Every check runs on kyv.new.part before anything else changes, so a refused upload leaves an
// earlier kyv.new and request alone. The cheap length test comes before the digest, which reads
// the whole file.
void stage_apply(const fs::path& staging, const std::string& sha256, std::uint64_t size) {
  const fs::path part = staging / "kyv.new.part";
  struct stat st {};
  if (::lstat(part.c_str(), &st) != 0) throw Error::invalid("upload: nothing staged");
  const auto staged = static_cast<std::uint64_t>(st.st_size);
  if (staged != size) throw Error::invalid(fmt::format("upload: {} bytes staged, {} expected", staged, size));
  const std::string digest = file_sha256(part);
  if (lower(sha256) != digest) {
    throw Error::invalid(fmt::format("upload: sha256 {} does not match {}", digest, sha256));
  }
  std::string head(20, '\0');
  {
    kyv_core::fd::UniqueFd f(::open(part.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!f) throw io_error(part);
    std::size_t got = 0;
    while (got < head.size()) {
      const ssize_t n = ::read(f.get(), head.data() + got, head.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw io_error(part);
      }
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Cut to what was really read, so that a file under 20 bytes fails the length test in elf_arch
    // instead of being judged on padding.
    head.resize(got);
  }
  const char* arch = elf_arch(head);
  if (!arch) throw Error::invalid("the binary is not a Linux executable");
  if (std::string_view(arch) != own_arch()) {
    throw Error::invalid(fmt::format("the binary is for {}; this server is {}", arch, own_arch()));
  }
  // Without the path unit nothing would react to the request file, and the control plane would
  // wait out its limit for a build that never starts.
  if (!upgrade::status(staging)["helper"].get<bool>()) {
    throw Error::invalid(
        "this server has no upgrade helper (kyv-agent-upgrade.path): it was bootstrapped by an older kyv; upgrade "
        "it by hand once (docs/operations/upgrades.md)");
  }
  // A rename within one directory swaps the name in one step, so kyv.new never holds a partial
  // binary. The old result must go before the request is written: when the same build is tried
  // again, come_back would take an earlier failure with that digest for this attempt's. The
  // unlinks are unchecked because the files are often absent.
  if (::rename(part.c_str(), (staging / "kyv.new").c_str()) != 0) throw io_error(staging / "kyv.new");
  ::unlink((staging / "confirmed").c_str());
  ::unlink((staging / "result").c_str());
  write_small(staging / "sha256", lower(sha256) + "\n");
  // Last: the path unit starts the helper once this exists.
  write_small(staging / "request", fmt::format("{}\n", unix_now()));
}

// The control plane sends the digest it saw in the heartbeat. If the request reaches a process
// running another build, it is refused and no confirmed file appears.
void confirm(const fs::path& staging, const std::string& build) {
  if (lower(build) != lower(build_id())) {
    throw Error::invalid(fmt::format("this agent runs build {}, not {}", build_id(), build));
  }
  write_small(staging / "confirmed", lower(build) + "\n");
}

const std::string& helper_script() {
  // The length comes from sizeof, so the embedded bytes need no terminating zero.
  static const std::string text(reinterpret_cast<const char*>(kHelperBytes), sizeof kHelperBytes);
  return text;
}

// Only builds shell text; stage_vm_script puts it near the start of its own script. The quoted
// heredoc delimiter stops the shell from expanding anything in the embedded files. Each of those
// must end with a newline, or the closing delimiter would not stand on a line of its own.
std::string helper_install() {
  const std::string service(reinterpret_cast<const char*>(kHelperServiceBytes), sizeof kHelperServiceBytes);
  const std::string path(reinterpret_cast<const char*>(kHelperPathBytes), sizeof kHelperPathBytes);
  std::string out;
  out += "install -d -m 0755 /usr/local/lib/kyv\n";
  out += "cat > /usr/local/lib/kyv/agent-upgrade.new <<'KYV_HELPER_EOF'\n" + helper_script() + "KYV_HELPER_EOF\n";
  // Written under another name and moved into place, so a helper that is running keeps its old
  // file and a new start finds a complete one.
  out += "chmod 0755 /usr/local/lib/kyv/agent-upgrade.new && mv -f /usr/local/lib/kyv/agent-upgrade.new "
         "/usr/local/lib/kyv/agent-upgrade\n";
  out += "cat > /etc/systemd/system/kyv-agent-upgrade.service <<'KYV_HELPER_EOF'\n" + service + "KYV_HELPER_EOF\n";
  out += "cat > /etc/systemd/system/kyv-agent-upgrade.path <<'KYV_HELPER_EOF'\n" + path + "KYV_HELPER_EOF\n";
  // An existing state directory keeps its owner and mode; the staging directory's are set again on
  // each run.
  out += "[ -d /var/lib/kyv/state ] || install -d -o kyv -g kyv -m 0750 /var/lib/kyv/state\n";
  out += "install -d -o kyv -g kyv -m 0700 /var/lib/kyv/state/upgrade\n";
  // systemd must reload its unit files before enable, or it could start the path unit from an
  // older definition.
  out += "systemctl daemon-reload\n";
  out += "systemctl enable --now kyv-agent-upgrade.path >/dev/null 2>&1\n";
  return out;
}

// A heartbeat without a usable protocol counts as protocol 1. With kProtocol at 2, an agent
// reporting 3 is refused whatever is needed, while one reporting nothing passes when 1 is needed
// and is refused when 2 is.
void compatible(const std::string& server, const nlohmann::json& heartbeat, std::uint64_t needed) {
  if (heartbeat.is_null()) return;
  std::uint64_t protocol = 1;
  std::string version = "unknown";
  if (heartbeat.is_object()) {
    // Negative numbers are ignored; converted to unsigned they would look like a very new
    // protocol.
    if (auto it = heartbeat.find("protocol"); it != heartbeat.end() && it->is_number_integer() &&
                                                   (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
      protocol = it->get<std::uint64_t>();
    }
    if (auto it = heartbeat.find("kyv"); it != heartbeat.end() && it->is_string()) version = it->get<std::string>();
  }
  if (protocol > kProtocol) {
    throw Error::invalid(fmt::format(
        "server {} runs kyv {} (agent protocol {}), newer than this control plane understands (protocol {}): "
        "upgrade the control plane",
        server, version, protocol, kProtocol));
  }
  if (protocol < needed) {
    throw Error::invalid(fmt::format(
        "server {} runs kyv {} (agent protocol {}); this needs protocol {}: upgrade it with `kyv server upgrade {}`",
        server, version, protocol, needed, server));
  }
}

}  // namespace kyv_server::servers::upgrade

// The control plane's half: staging a new build on one agent, waiting for
// it to answer, confirming it, and reporting what the helper did otherwise.
namespace kyv_server::servers {

namespace fs = std::filesystem;
using kyv_core::error::Error;
using kyv_core::error::IoError;
using nlohmann::json;

// Holds one server in the set being upgraded for as long as it lives.
class UpgradeGuard {
 public:
  // The mutex covers only the insert, not the whole upgrade, so other servers can be upgraded
  // meanwhile. If the name is already held the constructor throws, its destructor never runs, and
  // the first holder's entry stays.
  UpgradeGuard(Servers& s, std::string name) : s_(s), name_(std::move(name)) {
    std::lock_guard lock(s_.upgrading_mu_);
    if (!s_.upgrading_.insert(name_).second) {
      throw Error::invalid(fmt::format("server {} is being upgraded already", name_));
    }
  }
  ~UpgradeGuard() {
    std::lock_guard lock(s_.upgrading_mu_);
    s_.upgrading_.erase(name_);
  }
  // A copy would erase the name when it died, while the original upgrade was still running.
  UpgradeGuard(const UpgradeGuard&) = delete;
  UpgradeGuard& operator=(const UpgradeGuard&) = delete;

 private:
  Servers& s_;
  std::string name_;
};

namespace upgrade {

namespace {

constexpr std::chrono::seconds kBeat{8};

// Accepts any JSON, including null, so an unexpected answer from an agent yields the fallback
// instead of an exception.
std::string text_or(const json& j, const char* key, const std::string& fallback) {
  if (j.is_object()) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

json version_pair(const json& hb) {
  auto member = [&](const char* k) {
    if (hb.is_object()) {
      auto it = hb.find(k);
      if (it != hb.end()) return *it;
    }
    return json(nullptr);
  };
  return json{{"kyv", member("kyv")}, {"build", member("build")}};
}

// Null at whichever level is missing; text_or then turns that null into its fallback.
json last_result(const json& hb) {
  if (!hb.is_object()) return nullptr;
  auto u = hb.find("upgrade");
  if (u == hb.end() || !u->is_object()) return nullptr;
  auto l = u->find("last");
  return l == u->end() ? json(nullptr) : *l;
}

Error upgrade_failed(const std::string& name, std::string detail) {
  return Error(kyv_core::error::OperationFailed{fmt::format("upgrade server {}", name), std::move(detail)});
}

// The flag separates a path named in the request, whose failure is reported as invalid input, from
// a file just downloaded, whose failure is an I/O error.
std::string read_whole(const fs::path& p, bool invalid_on_error) {
  kyv_core::fd::UniqueFd f(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  auto fail = [&] {
    const std::string why = IoError::from_errno(errno).text;
    if (invalid_on_error) return Error::invalid(fmt::format("{}: {}", p.string(), why));
    return io_error(p);
  };
  if (!f) throw fail();
  std::string out;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail();
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

// Chunks go one after another because stage_chunk accepts only the offset equal to what is staged.
// A binary of 7000000 bytes is sent at offsets 0, 3145728 and 6291456, the last chunk holding
// 708544 bytes. The closing apply names digest and size, so a lost or altered part is refused
// there.
void stage_mtls(const client::AgentClient& c, std::string_view bytes, const std::string& sha256) {
  constexpr std::size_t kChunk = 3145728;
  for (std::size_t off = 0; off < bytes.size(); off += kChunk) {
    c.internal_bytes(fmt::format("/internal/v1/upgrade/chunk?offset={}", off), bytes.substr(off, kChunk),
                     std::chrono::seconds(120));
  }
  c.internal("POST", "/internal/v1/upgrade/apply", json{{"sha256", sha256}, {"size", bytes.size()}},
             std::chrono::seconds(60));
}

std::string stage_vm_script(const std::string& sha256) {
  // The digest is pasted into shell text that runs as root, so nothing but hex digits may pass.
  // Upper case is refused here, unlike in stage_apply.
  if (sha256.size() != 64 || sha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
    throw Error::invalid(fmt::format("sha256 {}: 64 lower-case hex digits", kyv_core::text::quote(sha256)));
  }
  const std::string d = kStagingDir;
  // With set -e the script stops at the first failing command, so the request at its end is
  // written only if the digest matched and the binary was installed.
  std::string s = "set -eu\n";
  // Comes first because it also creates the staging directory that the later lines write to.
  s += helper_install();
  s += fmt::format("printf '%s  %s\\n' '{}' {} | sha256sum -c --quiet -\n", sha256, kVmUpload);
  // Goes straight to kyv.new, without a .part file: the push has finished and the digest was
  // checked on the line before.
  s += fmt::format("install -o kyv -g kyv -m 0600 {} {}/kyv.new\n", kVmUpload, d);
  s += fmt::format("rm -f {} {}/confirmed {}/result\n", kVmUpload, d, d);
  // The agent's user owns the directory: root writes only files it creates
  // there itself, never through a link left in their place.
  s += fmt::format("rm -f {0}/sha256 {0}/request\n", d);
  // set -C makes the redirection fail if the name exists again after the rm above, which ends the
  // script. The subshell keeps that option from applying to later commands.
  s += fmt::format("(set -C; printf '%s\\n' '{}' > {}/sha256)\n", sha256, d);
  // With -h a link would itself change owner, not the file it points to.
  s += fmt::format("chown -h kyv:kyv {}/sha256\n", d);
  // Last: the helper's path unit starts it once this exists.
  s += fmt::format("(set -C; date +%s > {}/request)\n", d);
  return s;
}

void stage_vm(const kyv_core::client::Client& incus, const store::VmRecord& vm, std::string_view bytes,
              const std::string& sha256) {
  // Built before the upload, so a malformed digest throws before anything reaches the VM.
  const std::string script = stage_vm_script(sha256);
  auto in_vm = incus.in_project(vm.project);
  {
    // The whole executable in one request, as the VM's first install sends it.
    auto uploading = in_vm;
    // Raised on a copy, so only the upload gets at least 600 seconds; a longer configured timeout
    // is kept.
    uploading.request_timeout = std::max<kyv_core::client::Duration>(in_vm.request_timeout, std::chrono::seconds(600));
    uploading.file_request(vm.instance, kVmUpload, bytes, 0, 0, 0600, "file");
  }
  const auto box = kyv_core::sandbox::Sandbox::get(in_vm, vm.instance);
  kyv_core::exec::ExecOptions o;
  // Fed to sh -s on standard input, so the long script need not fit on a command line.
  o.stdin = kyv_core::exec::ExecStdin::data(script);
  o.env = {{"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}};
  o.timeout = std::chrono::seconds(120);
  auto stream = box.exec_stream(std::vector<std::string>{"sh", "-s"}, o);
  // Both streams into one text, as they arrive.
  std::string output;
  while (auto event = stream.next_event()) output += event->bytes;
  const std::int32_t code = stream.finish();
  if (code != 0) {
    // Blank output is handled apart, since substr throws when given npos as its start.
    const auto b = output.find_first_not_of(" \t\r\n");
    const std::string trimmed =
        b == std::string::npos ? "" : output.substr(b, output.find_last_not_of(" \t\r\n") - b + 1);
    throw Error(kyv_core::error::OperationFailed{
        fmt::format("stage the upgrade in VM {}", vm.instance),
        fmt::format("exit {}: {}", code, kyv_core::text::lossy_utf8(trimmed))});
  }
}

// Failed calls are expected while the agent restarts; they only update `seen`, which the timeout
// message quotes. The limit is tested before each attempt, so the last request may run past it,
// and a limit of zero sends none.
std::variant<json, std::string> come_back(const client::AgentClient& c, const std::string& build,
                                          kyv_core::clock::Clock& clock, std::chrono::seconds limit) {
  const auto start = clock.now();
  std::string seen = "no answer yet";
  for (;;) {
    if (clock.now() - start >= limit) {
      return fmt::format("the agent did not answer with the new build within {}s ({})", limit.count(), seen);
    }
    try {
      const json hb = c.internal("GET", "/internal/v1/heartbeat", std::nullopt, kBeat);
      // An agent that could not read its own executable reports an empty build, which must not
      // count as a match.
      if (text_or(hb, "build", "") == build && !build.empty()) return hb;
      const json last = last_result(hb);
      // The digest has to match as well, so a failure left from another build's upgrade is
      // ignored. A rolled_back state does not end this loop; rollback_error looks for it
      // afterwards.
      if (text_or(last, "state", "") == "failed" && text_or(last, "sha256", "") == build) {
        // rollback_error searches for the words "refused it" in this text, so the two must change
        // together.
        return fmt::format("the server's upgrade helper refused it: {}", text_or(last, "message", ""));
      }
      seen = fmt::format("still answering with build {}", text_or(hb, "build", "?"));
    } catch (const Error& e) {
      seen = e.message();
    }
    clock.sleep_for(std::chrono::seconds(2));
  }
}

// Returns the error instead of throwing it, so the caller can record the heartbeat first.
std::pair<Error, std::optional<json>> rollback_error(const client::AgentClient& c, const std::string& name,
                                                     const std::string& sha256, const std::string& reason,
                                                     kyv_core::clock::Clock& clock, std::chrono::seconds limit) {
  // A refusal needs no waiting for a rollback, so it is reported at once.
  if (reason.find("refused it") != std::string::npos) return {upgrade_failed(name, reason), std::nullopt};
  const auto start = clock.now();
  while (clock.now() - start < limit) {
    try {
      const json hb = c.internal("GET", "/internal/v1/heartbeat", std::nullopt, kBeat);
      const json last = last_result(hb);
      // Both the digest and the state are needed: a rollback left from a different build says
      // nothing about this one.
      if (text_or(last, "sha256", "") == sha256 && text_or(last, "state", "") == "rolled_back") {
        const std::string build = text_or(hb, "build", "?");
        return {upgrade_failed(name, fmt::format("{}; the server restored its previous binary and answers again "
                                                 "(kyv {}, build {})",
                                                 reason, text_or(hb, "kyv", "?"), build.substr(0, 12))),
                hb};
      }
    } catch (const Error&) {
      // Still restarting: look again.
    }
    clock.sleep_for(std::chrono::seconds(3));
  }
  return {upgrade_failed(name, fmt::format("{}; its upgrade helper restores the previous binary {}s after the "
                                           "restart: check `kyv server show {}`",
                                           reason, 120, name)),
          std::nullopt};
}

}  // namespace upgrade

void Servers::observe(const std::string& name, const std::variant<json, std::string>& outcome) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The first observation of a server creates its health entry through operator[].
  std::lock_guard lock(health_mu_);
  health_[name].observe(outcome, s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count()));
}

// The store lock is released before observe takes the health lock, so the two are never held
// together here. A server removed during the upgrade is not added back to the store, though its
// health is still observed.
void Servers::upgraded(const std::string& name, const json& heartbeat) {
  {
    std::lock_guard lock(store_mu_);
    auto it = store_.servers.find(name);
    if (it != store_.servers.end()) {
      it->second.kyv_version = upgrade::text_or(heartbeat, "kyv", "");
      try {
        store_.save();
      } catch (const Error&) {
        // The record in memory is right; the next save writes it.
      }
    }
  }
  observe(name, heartbeat);
}

json Servers::upgrade(const kyv_core::client::Client& incus, const std::string& name, const upgrade::Source& source,
                      kyv_core::clock::Clock& clock) {
  // Taken first and released on every way out, exceptions included, so a failed upgrade does not
  // block the next one.
  UpgradeGuard guard(*this, name);
  const ServerRecord rec = record(name);
  const client::AgentClient c = client(name);
  json hb;
  try {
    hb = c.internal("GET", "/internal/v1/heartbeat", std::nullopt, upgrade::kBeat);
  } catch (const Error& e) {
    throw Error::invalid(
        fmt::format("server {} does not answer ({}): an upgrade needs its agent running", name, e.message()));
  }
  std::string arch = upgrade::text_or(hb, "arch", "");
  // An agent that reports no arch cannot take chunks, so it is refused unless it lives in a VM,
  // where staging goes through incus. The VM is then assumed to share this program's architecture.
  if (arch.empty()) {
    if (!rec.vm) {
      throw Error::invalid(fmt::format(
          "server {} runs kyv {} without the upgrade routes: upgrade it by hand once (docs/operations/upgrades.md)",
          name, upgrade::text_or(hb, "kyv", "?")));
    }
    arch = upgrade::own_arch();
  }
  std::string bytes;
  if (std::holds_alternative<upgrade::Current>(source)) {
    bytes = bootstrap::own_binary(arch);
  } else {
    if (const auto* rel = std::get_if<upgrade::Release>(&source)) {
      bootstrap::check_version(rel->version);
      const fs::path tmp = dir() / fmt::format("tmp-upgrade-{}", provision::system_now());
      std::error_code ec;
      fs::create_directories(tmp, ec);
      if (ec) {
        IoError e = IoError::from_errno(ec.value());
        e.text = fmt::format("{}: {}", tmp.string(), e.text);
        throw Error::io(std::move(e));
      }
      // Held back so the temporary directory is removed whether the download worked or not, and
      // thrown afterwards.
      std::optional<Error> failure;
      try {
        kyv_core::machine::download_release(rel->version, arch, tmp, tmp / "kyv");
        bytes = upgrade::read_whole(tmp / "kyv", false);
      } catch (const Error& e) {
        failure = e;
      }
      fs::remove_all(tmp, ec);
      if (failure) throw *failure;
    } else {
      bytes = upgrade::read_whole(std::get<upgrade::Binary>(source).path, true);
    }
    // Checked before sending, so a wrong file is refused here without a long upload. This covers
    // releases and given files.
    const char* got = upgrade::elf_arch(std::string_view(bytes).substr(0, 20));
    if (!got) throw Error::invalid("the kyv binary is not a Linux executable");
    if (got != arch) throw Error::invalid(fmt::format("the kyv binary is for {}; the server is {}", got, arch));
  }
  const std::string sha = bootstrap::sha256_hex(bytes);
  const json from = upgrade::version_pair(hb);
  // Nothing is staged and the agent is not restarted when it already runs these exact bytes, even
  // if the version text would differ.
  if (upgrade::text_or(hb, "build", "") == sha) {
    return json{{"name", name}, {"upgraded", false}, {"from", from}, {"to", from}, {"note", "already runs this build"}};
  }
  if (rec.vm) {
    upgrade::stage_vm(incus, *rec.vm, bytes, sha);
  } else {
    upgrade::stage_mtls(c, bytes, sha);
  }
  auto back = upgrade::come_back(c, sha, clock, timing.come_back_limit);
  if (auto* reason = std::get_if<std::string>(&back)) {
    auto [err, answered] = upgrade::rollback_error(c, name, sha, *reason, clock, timing.rollback_limit);
    // Records that the server answers again on its previous binary, although the upgrade itself
    // ends in an error.
    if (answered) observe(name, *answered);
    throw err;
  }
  const json now = std::get<json>(back);
  // Confirmed before the record changes: if this call throws, kyv_version keeps its old value and
  // the caller sees the error.
  c.internal("POST", "/internal/v1/upgrade/confirm", json{{"sha256", sha}}, upgrade::kBeat);
  upgraded(name, now);
  return json{{"name", name}, {"upgraded", true}, {"from", from}, {"to", upgrade::version_pair(now)}};
}

}  // namespace kyv_server::servers
