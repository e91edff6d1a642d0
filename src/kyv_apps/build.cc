#include "kyv_apps/build.h"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "kyv_core/error.h"
#include "kyv_core/flex.h"
#include "kyv_core/text.h"

namespace kyv_apps::build {

using kyv_core::error::Error;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0' || !kyv_core::text::is_utf8(v)) return std::nullopt;
  return std::string(v);
}

}  // namespace

BuildOptions BuildOptions::from_env() {
  BuildOptions o;
  if (auto t = env_text("KYV_BUILD_TIMEOUT"))
    if (auto d = kyv_core::flex::parse_duration(*t)) o.timeout = d->to_nanos();
  if (auto c = env_text("KYV_BUILD_CPUS")) {
    std::string_view s = *c;
    if (s.starts_with('+')) s.remove_prefix(1);
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) o.cpus = n;
  }
  if (auto m = env_text("KYV_BUILD_MEMORY")) o.memory = *m;
  if (auto m = env_text("KYV_BUILD_CACHE_SIZE")) o.cache_size = *m;
  return o;
}

Duration remaining(Deadline deadline, std::string_view what) {
  const auto now = std::chrono::steady_clock::now();
  if (deadline <= now) throw Error::invalid(fmt::format("build timed out before {}", what));
  return deadline - now;
}

std::string human(std::uint64_t bytes) {
  constexpr std::uint64_t kKiB = 1024, kMiB = kKiB * 1024, kGiB = kMiB * 1024;
  if (bytes < kKiB) return fmt::format("{} B", bytes);
  const double b = static_cast<double>(bytes);
  if (bytes < kMiB) return fmt::format("{:.1f} KiB", b / static_cast<double>(kKiB));
  if (bytes < kGiB) return fmt::format("{:.1f} MiB", b / static_cast<double>(kMiB));
  return fmt::format("{:.1f} GiB", b / static_cast<double>(kGiB));
}

namespace {

constexpr std::size_t kHeldLine = 65536;

// Hands every complete line of `buffer` to the sink, and the whole buffer
// when it grows past the held-back bound without a line feed.
void drain(std::string& buffer, const LineSink& sink) {
  std::size_t start = 0;
  for (;;) {
    const auto nl = buffer.find('\n', start);
    if (nl == std::string::npos) break;
    std::string line = kyv_core::text::lossy_utf8(std::string_view(buffer).substr(start, nl - start));
    while (!line.empty() && line.back() == '\r') line.pop_back();
    sink(line);
    start = nl + 1;
  }
  buffer.erase(0, start);
  if (buffer.size() > kHeldLine) {
    sink(kyv_core::text::lossy_utf8(buffer));
    buffer.clear();
  }
}

}  // namespace

std::int32_t stream_lines(const kyv_core::sandbox::Sandbox& sandbox, const std::vector<std::string>& argv,
                          const kyv_core::exec::ExecOptions& options, const LineSink& sink) {
  auto stream = sandbox.exec_stream(argv, options);
  std::string out, err;
  while (auto event = stream.next_event()) {
    auto& buffer = event->kind == kyv_core::exec::ExecEvent::Kind::Stdout ? out : err;
    buffer += event->bytes;
    drain(buffer, sink);
  }
  if (!out.empty()) sink(kyv_core::text::lossy_utf8(out));
  if (!err.empty()) sink(kyv_core::text::lossy_utf8(err));
  try {
    return stream.finish();
  } catch (const Error& e) {
    if (e.message().find("Command not found") != std::string::npos) return 127;
    if (e.message().find("Permission denied") != std::string::npos) return 126;
    throw;
  }
}

namespace {

struct CacheLocks {
  std::mutex mu;
  std::condition_variable freed;
  std::set<std::pair<std::string, std::string>> held;
};

CacheLocks& cache_locks() {
  static CacheLocks locks;
  return locks;
}

}  // namespace

CacheLock::CacheLock(std::string org, std::string volume, Deadline deadline, const LineSink& sink)
    : key_(std::move(org), std::move(volume)) {
  auto& l = cache_locks();
  std::unique_lock lock(l.mu);
  if (l.held.contains(key_)) {
    sink(fmt::format("waiting for another build using {} (one build per cache)", key_.second));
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
  l.freed.notify_all();
}

Remove::Remove(const kyv_core::client::Client& client, std::string name) : client_(client), name_(std::move(name)) {}

Remove::~Remove() {
  try {
    kyv_core::sandbox::Sandbox::remove(client_, name_, true);
  } catch (const Error& e) {
    if (!e.is_not_found()) std::fputs(fmt::format("kyv: build sandbox {}: not deleted: {}\n", name_, e.message()).c_str(), stderr);
  } catch (const std::exception& e) {
    std::fputs(fmt::format("kyv: build sandbox {}: not deleted: {}\n", name_, e.what()).c_str(), stderr);
  }
}

RemoveFile::~RemoveFile() { ::unlink(path_.c_str()); }

}  // namespace kyv_apps::build
