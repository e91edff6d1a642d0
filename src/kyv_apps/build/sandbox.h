// The throwaway instance a build runs in, the persistent volume that keeps
// its cache between builds of one app, and the host bridge that builder
// and workspace image preparation use.
#pragma once

#include <string>
#include <string_view>

#include "kyv_apps/build.h"

namespace kyv_apps::build {

inline constexpr const char* kCacheDisk = "kyvcache";

// "build-APP-XXXXXXXX": the app with everything but ASCII letters and
// digits as "-", then 32 fresh random bits.
std::string sandbox_name(std::string_view app);
// "build-cache-KEY" ("-vm" for the block flavour), dots as dashes.
std::string cache_volume(std::string_view key, bool vm);

// Creates the sandbox from the builder image with the cache attached, and
// starts it. The caller's Remove guard deletes a half-made one.
void create_sandbox(const kyv_core::client::Client& client, const std::string& name, const std::string& alias,
                    bool untrusted, const std::string& pool, const std::string& cache, const BuildOptions& options,
                    const std::string& app, Deadline deadline);
// The key's cache volume in the pool, created when missing; gives its name.
std::string ensure_cache(const kyv_core::client::Client& client, const std::string& pool, std::string_view key,
                         bool vm, const std::string& size, const LineSink& sink);
// A managed bridge other than the org bridges, incusbr0 first.
std::string uplink_network(const kyv_core::client::Client& client);

}  // namespace kyv_apps::build
