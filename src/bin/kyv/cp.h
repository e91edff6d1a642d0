// `kyv cp`: one small file between this machine and an instance of the
// org, whole and base64-encoded inside one file tool call.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "kyv/apps.h"
#include "kyv/args.h"
#include "kyv/ctx.h"

namespace kyv::kube {

// The most instance_file_write takes in one call.
inline constexpr std::size_t kMaxUpload = std::size_t{2} << 20;

args::Command cp_command();

// Copies SRC to DST, one of them INSTANCE:/PATH; 0, or an Invalid error.
int cp(const Ctx& ctx, const std::string& src, const std::string& dst, const apps::Call& call = kyv::call_named);

// The instance side (name, absolute path) of INSTANCE:/PATH: only when the
// first colon is not the first character, nothing before it is a slash and
// a slash follows it. Anything else is a local path.
std::optional<std::pair<std::string, std::string>> cp_remote(const std::string& text);

// Where an upload lands: a path ending in "/" gets SRC's file name, or
// "file" when SRC has none that is plain UTF-8 (".", "..", "/").
std::string upload_path(const std::string& path, const std::string& src);
// Where a download lands: into DST, or DST/NAME when DST is a directory.
std::string download_target(const std::string& dst, const std::string& path);

}  // namespace kyv::kube
