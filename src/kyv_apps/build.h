// Image builds: the pieces every build shares. A build runs commands in a
// throwaway instance, reports each line of progress and output to the
// caller's sink, works against one deadline taken at its start, and
// deletes its instance and scratch files on every way out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kyv_apps/build/builder.h"
#include "kyv_core/client.h"
#include "kyv_core/exec.h"
#include "kyv_core/org.h"
#include "kyv_core/sandbox.h"

namespace kyv_apps::build {

// The limits of one build.
struct BuildOptions {
  std::chrono::nanoseconds timeout = std::chrono::seconds(1800);
  std::uint32_t cpus = 2;
  std::string memory = "4GiB";      // judged by incusd
  std::string cache_size = "20GiB"; // judged by incusd
  std::uint64_t max_context = std::uint64_t{2} << 30;
  // Where image archives are staged (under builds/): the daemon's state
  // root, so every caller writes where the daemon keeps its state.
  std::filesystem::path state_root;

  // The defaults with KYV_BUILD_TIMEOUT, _CPUS, _MEMORY and _CACHE_SIZE
  // applied; a value that is unset, empty, not UTF-8 or does not parse
  // leaves its default. The state root is the one set_state_root gave,
  // else $KYV_SERVE_STATE_DIR, else the default state root.
  static BuildOptions from_env();
  // Set once by kyv serve at start-up, before any build can run (an empty
  // path clears it).
  static void set_state_root(std::filesystem::path root);
  bool operator==(const BuildOptions&) const = default;
};

// One build of an app's source into ORG/APP:TAG.
struct BuildRequest {
  kyv_core::org::OrgId org = kyv_core::org::OrgId::default_org();
  std::string app;
  std::filesystem::path context;        // absolute, on this host
  std::optional<std::string> subdir{};  // relative, inside the context
  std::optional<std::string> cache_key{};
  Builder builder = Builder::railpack();
  std::string tag;
  std::vector<std::pair<std::string, std::string>> args{};  // in order
  bool untrusted = false;                                    // a VM, not a container
};

struct BuiltImage {
  std::string image;   // "registry:APP:TAG@DIGEST"
  std::string digest;
  bool operator==(const BuiltImage&) const = default;
};

// One line of text, without its terminator. Called on the build's thread.
using LineSink = std::function<void(std::string_view)>;

using Deadline = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The time left before the deadline; Invalid "build timed out before
// WHAT" when none is left.
Duration remaining(Deadline deadline, std::string_view what);

// "N B" below 1 KiB, else one decimal in the largest unit reached.
std::string human(std::uint64_t bytes);

// Runs argv in the sandbox, handing each line of its output to the sink
// as it arrives; gives the exit status (127 when the command is not
// found, 126 when it may not run).
std::int32_t stream_lines(const kyv_core::sandbox::Sandbox& sandbox, const std::vector<std::string>& argv,
                          const kyv_core::exec::ExecOptions& options, const LineSink& sink);

// One build at a time per (org, cache volume) in this process: two
// BuildKit daemons on one cache root, or two mounts of one block volume,
// corrupt it. Held from before the sandbox is created until it is deleted
// (destroy the Remove guard first). A waiting build says so once, and its
// wait counts against its deadline ("build timed out before creating the
// build sandbox").
class CacheLock {
 public:
  CacheLock(std::string org, std::string volume, Deadline deadline, const LineSink& sink);
  ~CacheLock();
  CacheLock(const CacheLock&) = delete;
  CacheLock& operator=(const CacheLock&) = delete;

 private:
  std::pair<std::string, std::string> key_;
};

// Force-deletes the instance when it goes; a missing instance is fine,
// any other failure is printed and otherwise ignored.
class Remove {
 public:
  Remove(const kyv_core::client::Client& client, std::string name);
  ~Remove();
  Remove(const Remove&) = delete;
  Remove& operator=(const Remove&) = delete;

 private:
  kyv_core::client::Client client_;
  std::string name_;
};

// Unlinks the file when it goes, ignoring every error.
class RemoveFile {
 public:
  explicit RemoveFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~RemoveFile();
  RemoveFile(const RemoveFile&) = delete;
  RemoveFile& operator=(const RemoveFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The build script every build runs as /build/build.sh, byte for byte.
std::string_view build_script();
// The railpack BuildKit frontend, pinned by digest.
extern const char* const kRailpackFrontend;

// The checks made before anything is asked of incusd: the request's names,
// its builder, its arguments, its context and build directory.
void check_request(const BuildRequest& request);

// Builds the request's source in a throwaway sandbox of the org's project
// and pushes the image to the org registry. Every progress and output line
// goes to the sink, on this thread. The sandbox and the image archive are
// gone when this returns, however it ends.
BuiltImage run_with(const kyv_core::client::Client& client, const BuildRequest& request, const BuildOptions& options,
                    const LineSink& sink);

// STATE/builds/APP-XXXXXXXX.tar (not created); the directory is made
// (0700) when missing.
std::filesystem::path scratch_file(const std::filesystem::path& state_root, std::string_view app);
// Streams /build/out/image.tar of the sandbox into the host file (created
// 0600, truncated); gives its size.
std::uint64_t copy_out(const kyv_core::sandbox::Sandbox& sandbox, const std::filesystem::path& path,
                       Deadline deadline);

// Instances and files a daemon killed mid-build left: build sandboxes in
// org projects, builder and workspace-image preparation containers in
// kyv-system, and STATE/builds/*.tar. Each is removed and named to `say`.
void remove_leftovers(const kyv_core::client::Client& client, const std::filesystem::path& state_root,
                      const std::function<void(const std::string&)>& say);

// Signals every running build command of this process (SIGTERM, then a
// cut) so that the builds' guards run; for the daemon's shutdown.
void stop_running();

}  // namespace kyv_apps::build
