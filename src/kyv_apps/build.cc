/*
 * Turns a source directory into an image in the registry. A build checks its request, creates a
 * sandbox on a cache volume, copies the source in, runs the script there, copies the archive out
 * and pushes it. One deadline, fixed at the start, is shared by the waits and commands before the
 * push. Guards undo the work in reverse on success and failure alike: archive, sandbox, then cache
 * lock. Running commands stand in a process-wide list so that a shutdown can cut them, and a
 * separate sweep removes what an earlier process left behind.
 */
#include "kyv_apps/build.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <mutex>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "kyv_apps/app.h"
#include "kyv_apps/build/builder_image.h"
#include "kyv_apps/build/ready.h"
#include "kyv_apps/build/sandbox.h"
#include "kyv_apps/build/tar.h"
#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/flex.h"
#include "kyv_core/org/client.h"
#include "kyv_core/org/info.h"
#include "kyv_core/registry.h"
#include "kyv_core/sandbox/host_facts.h"
#include "kyv_core/stack/names.h"
#include "kyv_core/stack/store.h"
#include "kyv_core/text.h"

namespace kyv_apps::build {

using kyv_core::error::Error;

namespace {

// Unset, empty and non-UTF-8 variables all count as absent, so an empty KYV_BUILD_MEMORY keeps the
// default.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !kyv_core::text::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

std::mutex& root_mu() {
  static std::mutex mu;
  return mu;
}

// Hands out a bare reference; callers hold root_mu for as long as they use it.
std::optional<std::filesystem::path>& set_root() {
  static std::optional<std::filesystem::path> root;
  return root;
}

}  // namespace

// An empty path withdraws an earlier setting, and from_env goes back to the environment.
void BuildOptions::set_state_root(std::filesystem::path root) {
  std::lock_guard lock(root_mu());
  if (root.empty()) set_root().reset();
  else set_root() = std::move(root);
}

// The state root comes from set_state_root first, then KYV_SERVE_STATE_DIR, then the store's
// default. A timeout or CPU count that does not parse is ignored and leaves the default standing.
BuildOptions BuildOptions::from_env() {
  BuildOptions o;
  {
    std::lock_guard lock(root_mu());
    if (set_root()) o.state_root = *set_root();
  }
  if (o.state_root.empty()) {
    if (auto d = env_text("KYV_SERVE_STATE_DIR")) o.state_root = *d;
    else o.state_root = kyv_core::stack::Store::default_dir();
  }
  if (auto t = env_text("KYV_BUILD_TIMEOUT"))
    if (auto d = kyv_core::flex::parse_duration(*t)) o.timeout = d->to_nanos();
  if (auto c = env_text("KYV_BUILD_CPUS")) {
    std::string_view s = *c;
    // from_chars does not accept a plus sign, so one is dropped here: "+4" gives 4. "4x" stops
    // before the end, "-1" is no unsigned number and an overflowing value sets an error, so all
    // three are ignored.
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) o.cpus = n;
  }
  if (auto m = env_text("KYV_BUILD_MEMORY")) o.memory = *m;
  if (auto m = env_text("KYV_BUILD_CACHE_SIZE")) o.cache_size = *m;
  return o;
}

// A deadline equal to now has already passed, so the result is always above zero and can serve as
// a command's limit.
Duration remaining(Deadline deadline, std::string_view what) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) throw Error::invalid(fmt::format("build timed out before {}", what));
  return deadline - now;
}

// The unit is chosen before rounding: 1536 gives "1.5 KiB", and 1048575, one byte short of a MiB,
// gives "1024.0 KiB".
std::string human(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  const double b = static_cast<double>(bytes);
  if (bytes < kMiB) return fmt::format("{:.1f} KiB", b / static_cast<double>(kKiB));
  if (bytes < kGiB) return fmt::format("{:.1f} MiB", b / static_cast<double>(kMiB));
  return fmt::format("{:.1f} GiB", b / static_cast<double>(kGiB));
}

namespace {

// Bounds what an output without line feeds can hold in memory, and lets such output appear in
// pieces.
constexpr std::size_t kHeldLine = 65536;

// Hands every complete line of `buffer` to the sink, and the whole buffer
// when it grows past the held-back bound without a line feed.
void drain(std::string& buffer, const LineSink& sink) {
  std::size_t start = 0;
  for (;;) {
    const auto nl = buffer.find('\n', start);
    if (nl == std::string::npos) break;
    // Converting whole lines rather than single events keeps a character split between two events
    // intact. For "a\r\nb" the sink gets "a" and "b" stays in the buffer.
    std::string line = kyv_core::text::lossy_utf8(std::string_view(buffer).substr(start, nl - start));
    while (!line.empty() && line.back() == '\r') line.pop_back();
    sink(line);
    start = nl + 1;
  }
  // Erased once after the loop, so the unfinished tail is moved once however many lines were
  // handed over.
  buffer.erase(0, start);
  // Exactly 65536 bytes are still held; one more sends everything, so a very long line reaches the
  // sink as several.
  if (buffer.size() > kHeldLine) {
    sink(kyv_core::text::lossy_utf8(buffer));
    buffer.clear();
  }
}

// The commands of builds now running, so that a stopping daemon can end
// them and let their guards run.
struct Running {
  // Guards both fields below.
  std::mutex mu;
  // Stays true once set, so a build still under way cannot start its next command.
  bool stopping = false;
  // A list, because each entry's iterator must stay valid while other builds add and remove
  // theirs.
  std::list<kyv_core::exec::ExecController> commands;
};

Running& running() {
  static Running r;
  return r;
}

// Keeps one command in the running list for the length of a scope. The stopping flag is tested and
// the entry added under one lock, so a command is either refused or seen by stop_running, with no
// gap between.
class Registered {
 public:
  explicit Registered(const kyv_core::exec::ExecStream& stream) {
    auto& r = running();
    std::lock_guard lock(r.mu);
    if (r.stopping) throw Error::invalid("kyv serve is stopping; the build was not run");
    r.commands.push_back(stream.controller());
    it_ = std::prev(r.commands.end());
  }
  // Runs on exceptions too, so the list holds no controller for a command whose reader has gone.
  ~Registered() {
    auto& r = running();
    std::lock_guard lock(r.mu);
    r.commands.erase(it_);
  }
  // A copy would erase the same list entry twice.
  Registered(const Registered&) = delete;
  Registered& operator=(const Registered&) = delete;

 private:
  std::list<kyv_core::exec::ExecController>::iterator it_;
};

}  // namespace

// Sends SIGTERM and cancels straight after, with no grace. It does not wait for the builds: their
// read loops end, and their guards clean up on their own threads.
void stop_running() {
  auto& r = running();
  std::lock_guard lock(r.mu);
  r.stopping = true;
  for (auto& c : r.commands) {
    try {
      c.signal(SIGTERM);
    } catch (const Error&) {
      // the cut below ends it all the same
    }
    c.cancel();
  }
}

// Returns the command's exit status, with the shell's 127 and 126 standing for a command that was
// not found or could not be run.
std::int32_t stream_lines(const kyv_core::sandbox::Sandbox& sandbox, const std::vector<std::string>& argv,
                          const kyv_core::exec::ExecOptions& options, const LineSink& sink) {
  auto stream = sandbox.exec_stream(argv, options);
  Registered registered(stream);
  // One buffer for each output, so that half a line from one is never joined to text from the
  // other.
  std::string out, err;
  while (auto event = stream.next_event()) {
    auto& buffer = event->kind == kyv_core::exec::ExecEvent::Kind::Stdout ? out : err;
    buffer += event->bytes;
    drain(buffer, sink);
  }
  // What is left has no line feed, such as a last prompt or error; without this step it would be
  // lost.
  if (!out.empty()) sink(kyv_core::text::lossy_utf8(out));
  if (!err.empty()) sink(kyv_core::text::lossy_utf8(err));
  try {
    return stream.finish();
  } catch (const Error& e) {
    // Recognised by the error's wording, so a change of that text would turn these cases into
    // plain exceptions.
    if (e.message().find("Command not found") != std::string::npos) return 127;
    if (e.message().find("Permission denied") != std::string::npos) return 126;
    throw;
  }
}

namespace {

// Holds the caches in use within this process; another process does not see them.
struct CacheLocks {
  std::mutex mu;
  std::condition_variable freed;
  // Keyed by org and volume, so equal volume names in two orgs do not block each other.
  std::set<std::pair<std::string, std::string>> held;
};

CacheLocks& cache_locks() {
  static CacheLocks locks;
  return locks;
}

}  // namespace

// Waits until no other build holds the same org and volume, or throws at the deadline. A throw
// leaves the set untouched, and as the object was never built its destructor does not free the
// other build's entry.
CacheLock::CacheLock(std::string org, std::string volume, Deadline deadline, const LineSink& sink)
    : key_(std::move(org), std::move(volume)) {
  auto& l = cache_locks();
  std::unique_lock lock(l.mu);
  if (l.held.contains(key_)) {
    // Called with the mutex held, so the sink must not take or release a cache lock itself.
    sink(fmt::format("waiting for another build using {} (one build per cache)", key_.second));
    // The condition is tested again after each wake-up, since several waiters may wake for one
    // freed cache and only the first can take it.
    if (!l.freed.wait_until(lock, deadline, [&] { return !l.held.contains(key_); }))
      throw Error::invalid("build timed out before creating the build sandbox");
  }
  l.held.insert(key_);
}

CacheLock::~CacheLock() {
  auto& l = cache_locks();
  {
    std::lock_guard lock(l.mu);
    l.held.erase(key_);
  }
  // Waiters for different caches share one condition; waking a single one could pick a build whose
  // cache is still held.
  l.freed.notify_all();
}

Remove::Remove(const kyv_core::client::Client& client, std::string name) : client_(client), name_(std::move(name)) {}

// Lets no error out, as a destructor that throws during unwinding ends the process. A sandbox that
// is not found is passed over in silence, because the guard is set up before the creation and may
// have nothing to remove.
Remove::~Remove() {
  try {
    kyv_core::sandbox::Sandbox::remove(client_, name_, true);
  } catch (const Error& e) {
    if (!e.is_not_found()) std::fputs(fmt::format("kyv: build sandbox {}: not deleted: {}\n", name_, e.message()).c_str(), stderr);
  } catch (const std::exception& e) {
    std::fputs(fmt::format("kyv: build sandbox {}: not deleted: {}\n", name_, e.what()).c_str(), stderr);
  }
}

// Also clears a half-written archive; the result is ignored, so a file that was never created does
// no harm.
RemoveFile::~RemoveFile() { ::unlink(path_.c_str()); }


// ---------------------------------------------------------------------------
// The build run

namespace {

constexpr unsigned char kBuildScript[] = {
#include "kyv_apps/build/scripts/build.sh.inc"
};

constexpr const char* kPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// A timeout can arrive as one of three local kinds or as a remote error that carries its reason as
// a code, so both forms are tested.
bool timed_out(const Error& e) {
  using kyv_core::error::Kind;
  if (e.kind() == Kind::RequestTimeout || e.kind() == Kind::OperationTimeout || e.kind() == Kind::ExecTimeout)
    return true;
  if (e.kind() == Kind::Remote) return e.code() == "request_timeout" || e.code() == "operation_timeout";
  return false;
}

// Whole seconds as "1800s"; anything finer as the usual duration text.
std::string compact(Duration d) {
  // 1800 seconds gives "1800s"; 1.5 seconds has a remainder and takes the other form.
  if (d.count() >= 0 && d.count() % 1'000'000'000 == 0) return fmt::format("{}s", d.count() / 1'000'000'000);
  return kyv_core::error::format_duration(d);
}

// Spelled out as ranges because isalnum depends on the locale and is undefined for negative char
// values.
bool ascii_word(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A plain join: an absolute subdir would replace the context altogether, so check_request refuses
// such a value before calling this.
std::filesystem::path build_dir_of(const BuildRequest& r) {
  return r.subdir ? r.context / *r.subdir : r.context;
}

}  // namespace

const char* const kRailpackFrontend =
    "ghcr.io/railwayapp/railpack-frontend:v0.40.1@sha256:"
    "2f8e8e3a8bd9c6e0e8c2c6ab3a7a8f2b5f5d0e7c6b1a4c3d2e1f0a9b8c7d6e5f";

// The view points into a static array and stays valid for the whole program. Its length is the
// array's size, so no terminating zero is needed.
std::string_view build_script() {
  return {reinterpret_cast<const char*>(kBuildScript), sizeof kBuildScript};
}

// Throws at the first bad field. The checks on text alone come before those that touch the file
// system.
void check_request(const BuildRequest& r) {
  using kyv_core::text::quote;
  if (!kyv_core::registry::valid_app(r.app) || r.app.size() > 40)
    throw Error::invalid(
        fmt::format("app {}: up to 40 characters of [a-z0-9._-], starting with a letter or digit", quote(r.app)));
  if (!kyv_core::registry::valid_tag(r.tag))
    throw Error::invalid(fmt::format("tag {}: [A-Za-z0-9_][A-Za-z0-9_.-]*, at most 128 characters", quote(r.tag)));
  if (r.subdir && !app::relative_inside(*r.subdir))
    throw Error::invalid(fmt::format("subdir {}: a relative path inside the context", quote(*r.subdir)));
  r.builder.check();
  for (const auto& [name, value] : r.args) {
    // The empty test must stand first, since name[0] is read next. "_A1" passes and "1A" is
    // refused.
    const bool ok = !name.empty() && !(name[0] >= '0' && name[0] <= '9') &&
                    std::all_of(name.begin(), name.end(), ascii_word);
    if (!ok) throw Error::invalid(fmt::format("build argument {}: [A-Za-z_][A-Za-z0-9_]*", quote(name)));
    // Arguments are later written one per line, so a line break in a value would start another
    // argument. The length 3 is given because the set begins with a zero byte, which would
    // otherwise end it.
    if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos)
      throw Error::invalid(fmt::format("build argument {}: values are one line", name));
  }
  struct stat st {};
  if (::stat(r.context.c_str(), &st) != 0) {
    // Saved before the formatting calls, which may change errno.
    const int err = errno;
    throw Error::invalid(
        fmt::format("context {}: {}", r.context.string(), kyv_core::error::IoError::from_errno(err).text));
  }
  if (!S_ISDIR(st.st_mode) || !r.context.string().starts_with('/'))
    throw Error::invalid(fmt::format("context {}: an absolute directory", r.context.string()));
  const auto dir = build_dir_of(r);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw Error::invalid(fmt::format("{} is not a directory", dir.string()));
  // The build directory is opened one component at a time below the
  // context, never through a link: a link there could hand the host's own
  // files to the build.
  (void)open_build_dir(r.context, r.subdir.value_or(""));
}

// Makes the directory and a name, but not the file. Two fresh ids keep builds of one app apart,
// and the .tar ending is what remove_leftovers looks for.
std::filesystem::path scratch_file(const std::filesystem::path& state_root, std::string_view app) {
  const auto dir = state_root / "builds";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    kyv_core::error::IoError e = kyv_core::error::IoError::from_errno(ec.value());
    e.text = fmt::format("{}: {}", dir.string(), e.text);
    throw Error::io(std::move(e));
  }
  // The archives hold the org's code.
  ::chmod(dir.c_str(), 0700);
  return dir / fmt::format("{}-{}{}.tar", app, kyv_core::stack::new_id(), kyv_core::stack::new_id());
}

// Reads the archive through cat in the sandbox and gives the number of bytes written. On failure
// the partial file stays, and the caller's guard removes it.
std::uint64_t copy_out(const kyv_core::sandbox::Sandbox& sandbox, const std::filesystem::path& path,
                       Deadline deadline) {
  // O_NOFOLLOW refuses a link at the final name. The mode given here applies only to a new file
  // and is narrowed by the umask, hence the fchmod below.
  kyv_core::fd::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file) {
    kyv_core::error::IoError e = kyv_core::error::IoError::from_errno(errno);
    e.text = fmt::format("{}: {}", path.string(), e.text);
    throw Error::io(std::move(e));
  }
  ::fchmod(file.get(), 0600);
  kyv_core::exec::ExecOptions opts;
  opts.timeout = remaining(deadline, "copying the image out");
  auto stream = sandbox.exec_stream(std::vector<std::string>{"/bin/cat", "/build/out/image.tar"}, opts);
  Registered registered(stream);
  std::string err;
  std::uint64_t written = 0;
  std::optional<Error> failed;
  while (auto event = stream.next_event()) {
    if (event->kind != kyv_core::exec::ExecEvent::Kind::Stdout) {
      // Collected only for the error message. Past 65536 bytes nothing more is added, but the
      // events are still read so that the command can go on.
      if (err.size() < 65536) err += event->bytes;
      continue;
    }
    // After a failed write the rest is dropped until the cancelled stream ends.
    if (failed) continue;
    std::string_view rest = event->bytes;
    while (!rest.empty()) {
      // A write may take less than offered: if 4 of 10 bytes are accepted, the loop goes round
      // again with the other 6. An interrupted write is simply repeated.
      const ssize_t n = ::write(file.get(), rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // The error is taken before the cancel, which could overwrite errno.
        failed = n < 0 ? Error::last_os_error()
                       : Error::io(kyv_core::error::IoError::custom(kyv_core::error::IoKind::Other, "write accepted nothing"));
        stream.cancel();
        break;
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
      written += static_cast<std::uint64_t>(n);
    }
  }
  if (failed) {
    try {
      stream.finish();
    } catch (const Error&) {
      // the write's failure is the one to report
    }
    throw *failed;
  }
  // Output alone does not prove a whole archive; cat may fail halfway, so its status decides.
  const std::int32_t status = stream.finish();
  if (status != 0)
    throw Error::invalid(fmt::format("copying {} out failed (exit {}): {}", "/build/out/image.tar", status,
                                     kyv_core::text::trim(kyv_core::text::lossy_utf8(err))));
  // Brings out write errors that the kernel reports late, before the push reads the file.
  if (::fsync(file.get()) != 0) throw Error::last_os_error();
  return written;
}

// Each guard is declared before the step it cleans up after, so their order is part of the
// behaviour. The exceptions thrown here leave no sandbox, archive or held cache behind, save where
// a removal itself fails and is printed.
BuiltImage run_with(const kyv_core::client::Client& client, const BuildRequest& request, const BuildOptions& options,
                    const LineSink& sink) {
  const auto start = std::chrono::steady_clock::now();
  // A very large timeout would overflow when added to the clock, as 64-bit nanoseconds span about
  // 292 years; it is cut to 100 years of 365 days.
  const auto max_timeout = std::chrono::duration_cast<Duration>(std::chrono::hours(24 * 365 * 100));
  const Deadline deadline = start + std::min(options.timeout, max_timeout);
  check_request(request);
  auto registry = kyv_core::registry::Registry::shared(client);
  const auto org_client = kyv_core::org::client(client, request.org);
  (void)kyv_core::org::get(org_client, request.org);
  const std::string org = request.org.str();
  sink(fmt::format("building {}/{}:{} with {} in a {}", org, request.app, request.tag, request.builder.name(),
                   request.untrusted ? "VM" : "container"));
  const std::string alias = ensure_builder_image(client, request.untrusted, deadline, sink);
  const std::string pool = kyv_core::sandbox::host_facts(org_client).pick_pool(std::nullopt);
  // Without a cache key the app's name is used, so builds of one app share a cache and queue on
  // the lock below.
  const std::string cache =
      ensure_cache(org_client, pool, request.cache_key.value_or(request.app), request.untrusted, options.cache_size, sink);
  // Two builds on one cache corrupt it; the lock outlives the sandbox.
  CacheLock cache_lock(org, cache, deadline, sink);
  const std::string name = sandbox_name(request.app);
  // Set up before the creation, so a sandbox that was only half created is removed as well.
  Remove remove(org_client, name);
  std::optional<RemoveFile> scratch;  // declared after the sandbox guard: the archive goes first
  sink(fmt::format("creating build sandbox {}", name));
  create_sandbox(org_client, name, alias, request.untrusted, pool, cache, options, request.app, deadline);
  const auto sandbox = kyv_core::sandbox::Sandbox::get(org_client, name);
  ready::exec(sandbox, deadline);
  // Opened again instead of relying on the earlier check, since the tree may have changed while
  // waiting for the cache. The copy then works from this descriptor.
  const auto dir = open_build_dir(request.context, request.subdir.value_or(""));
  const std::uint64_t bytes = send_context(sandbox, dir.get(), options.max_context, deadline, request.subdir.value_or(""));
  sink(fmt::format("copied the source in ({})", human(bytes)));

  org_client.file_request(name, "/build/build.sh", build_script(), 0, 0, 0755, "file");
  std::string args;
  // Arguments A=1 and B=2 give two lines, "A=1" and "B=2"; check_request has already refused
  // values that would break this form.
  for (const auto& [k, v] : request.args) args += fmt::format("{}={}\n", k, v);
  org_client.file_request(name, "/build/args", args, 0, 0, 0600, "file");

  kyv_core::exec::ExecOptions opts;
  opts.env["KYV_BUILDER"] = std::string(request.builder.name());
  opts.env["KYV_RAILPACK_FRONTEND"] = kRailpackFrontend;
  opts.env["HOME"] = "/root";
  opts.env["PATH"] = kPath;
  // A subdir of "web" gives /build/src/web, so the script works in that part of the source.
  opts.env["KYV_CONTEXT"] = request.subdir ? fmt::format("/build/src/{}", *request.subdir) : "/build/src";
  if (request.builder.kind == Builder::Kind::Dockerfile) {
    opts.env["KYV_DOCKERFILE"] = request.builder.path;
    if (request.builder.target) opts.env["KYV_TARGET"] = *request.builder.target;
  }
  if (request.untrusted) opts.env["KYV_CACHE_DISK"] = kCacheDisk;
  // Time spent on earlier steps counts: with a 30 minute timeout and 4 minutes used, the script
  // gets 26.
  opts.timeout = remaining(deadline, "the build");
  std::int32_t status = 0;
  try {
    status = stream_lines(sandbox, {"/bin/bash", "/build/build.sh"}, opts, sink);
  } catch (const Error& e) {
    // Past the deadline any error is reported as a timeout, because a command that was cut may
    // surface as some other failure.
    if (timed_out(e) || std::chrono::steady_clock::now() >= deadline)
      throw Error::invalid(fmt::format("build of {}/{} timed out after {} (killed)", org, request.app,
                                       compact(options.timeout)));
    throw;
  }
  if (status != 0) {
    // A script killed at its limit may also just return a nonzero status, so the clock is
    // consulted before it is called a failed build.
    if (std::chrono::steady_clock::now() >= deadline)
      throw Error::invalid(fmt::format("build of {}/{} timed out after {}", org, request.app, compact(options.timeout)));
    throw Error::invalid(fmt::format("build of {}/{} failed (exit {}); see the log above", org, request.app, status));
  }

  // The guard takes the path before the file exists, so an archive cut short by a failing copy is
  // removed too.
  scratch.emplace(scratch_file(options.state_root, request.app));
  const std::uint64_t n = copy_out(sandbox, scratch->path(), deadline);
  sink(fmt::format("copied the image out ({})", human(n)));
  const std::string digest = registry->push(request.org, request.app, request.tag, scratch->path(),
                                            [&](const std::string& line) { sink(line); });
  const std::string image = fmt::format(
      "registry:{}", kyv_core::registry::ImageRef{.app = request.app, .tag = request.tag, .digest = digest}.render());
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  sink(fmt::format("built {} in {:.0f}s", image, secs));
  return BuiltImage{.image = image, .digest = digest};
}

// Removes every match without consulting the list of running commands, so it must run before this
// process starts a build. A failing list request throws, while a single failed removal is reported
// and the sweep goes on.
void remove_leftovers(const kyv_core::client::Client& client, const std::filesystem::path& state_root,
                      const std::function<void(const std::string&)>& say) {
  const auto list = client.in_project("default").get("/1.0/instances?recursion=1&all-projects=true");
  if (list.is_array()) {
    for (const auto& inst : list) {
      if (!inst.is_object() || !inst.contains("name") || !inst["name"].is_string()) continue;
      const std::string name = inst["name"];
      const std::string project = inst.value("project", std::string("default"));
      const auto config = inst.value("config", nlohmann::json::object());
      auto has = [&](const char* key) { return config.is_object() && config.contains(key); };
      bool left = false;
      // This project also begins with "kyv-", so it has to be tested first to get its own rule.
      // Instances in projects without that prefix are left alone.
      if (project == "kyv-system")
        left = name.starts_with("builder-prep-") || has("user.kyv.workspace-image-build");
      else if (project.starts_with("kyv-"))
        left = has("user.kyv.build");
      if (!left) continue;
      try {
        kyv_core::sandbox::Sandbox::remove(client.in_project(project), name, true);
        say(fmt::format("kyv serve: removed a build left by an earlier run: {}/{}", project, name));
      } catch (const Error& e) {
        if (!e.is_not_found())
          say(fmt::format("kyv serve: WARNING: a build left by an earlier run was not removed: {}/{}: {}", project, name,
                          e.message()));
      }
    }
  }
  std::error_code ec;
  // With the error code a missing directory gives an empty loop instead of an exception, as on a
  // host that has not built yet.
  for (const auto& entry : std::filesystem::directory_iterator(state_root / "builds", ec)) {
    if (entry.path().extension() != ".tar") continue;
    std::error_code rm;
    // True only if a file was really deleted, so one that is already gone or cannot be removed is
    // not announced.
    if (std::filesystem::remove(entry.path(), rm))
      say(fmt::format("kyv serve: removed a build left by an earlier run: {}", entry.path().string()));
  }
}

}  // namespace kyv_apps::build
