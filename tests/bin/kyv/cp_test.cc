// kyv cp in process: which side is the instance's, where a file lands, and
// what goes to the file tools (or never does).
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv/cp.h"
#include "kyv_core/error.h"
#include "kyv_core/rpc.h"
#include "support/paths.h"

namespace kyv::kube {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

TEST(Cp, InstanceSideOnlyAtTheFirstColon) {
  using Side = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* text;
    Side side;
  };
  const Case cases[] = {
      {"web-1:/etc/hosts", Side{{"web-1", "/etc/hosts"}}},
      {"web-1:/", Side{{"web-1", "/"}}},
      {"web-1:/a:b", Side{{"web-1", "/a:b"}}},
      {"./web-1:/x", std::nullopt},
      {":/x", std::nullopt},
      {"web-1:x", std::nullopt},
      {"web-1:", std::nullopt},
      {"web-1", std::nullopt},
      {"a:b:/c", std::nullopt},  // only the first colon counts
      {"/abs/path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cp_remote(c.text), c.side) << c.text;
}

TEST(Cp, TargetNames) {
  struct Case {
    const char* path;
    const char* src;
    const char* want;
  };
  const Case uploads[] = {
      {"/etc/app/", "./app.conf", "/etc/app/app.conf"},
      {"/etc/app/", "dir/sub/", "/etc/app/sub"},
      {"/etc/app/", ".", "/etc/app/file"},
      {"/etc/app/", "x/..", "/etc/app/file"},
      {"/etc/app/", "/", "/etc/app/file"},
      {"/etc/app/", "bad\xff", "/etc/app/file"},
      {"/etc/app.conf", "./other", "/etc/app.conf"},
  };
  for (const auto& c : uploads) EXPECT_EQ(upload_path(c.path, c.src), c.want) << c.src;
  kyv_test::TempDir dir;
  std::string d = dir.path().string();
  EXPECT_EQ(download_target(d, "/etc/hosts"), d + "/hosts");
  EXPECT_EQ(download_target(d + "/", "/etc/hosts"), d + "/hosts");
  EXPECT_EQ(download_target(d + "/new", "/etc/hosts"), d + "/new");
}

struct Recorder {
  std::vector<std::pair<std::string, json>> calls;
  json answer;
  apps::Call call() {
    return [this](const std::string& tool, const json& a, Duration) {
      calls.emplace_back(tool, a);
      return answer;
    };
  }
};

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const kyv_core::error::Error& e) {
    return e.message();
  }
  return "";
}

TEST(Cp, UploadsKeepTheModeAndRefuseLargeFilesUnsent) {
  kyv_test::TempDir dir;
  Ctx ctx;
  ctx.org = "acme";
  auto file = dir.path() / "tool";
  std::ofstream(file, std::ios::binary) << "#!/bin/sh\n";
  for (auto [mode, text] : {std::pair{04755, "4755"}, std::pair{0644, "0644"}, std::pair{0600, "0600"}}) {
    ASSERT_EQ(::chmod(file.c_str(), static_cast<mode_t>(mode)), 0);
    Recorder r;
    r.answer = {{"bytes", 10}, {"path", "/usr/local/bin/tool"}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(cp(ctx, file.string(), "web-1:/usr/local/bin/", r.call()), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "10 bytes to web-1:/usr/local/bin/tool\n");
    ASSERT_EQ(r.calls.size(), 1u);
    EXPECT_EQ(r.calls[0].first, "instance_file_write");
    EXPECT_EQ(r.calls[0].second, (json{{"name", "web-1"},
                                       {"path", "/usr/local/bin/tool"},
                                       {"content", kyv_core::rpc::b64_encode("#!/bin/sh\n")},
                                       {"encoding", "base64"},
                                       {"mode", text},
                                       {"parents", true},
                                       {"org", "acme"}}));
  }
  // At the limit it is sent; one byte more never leaves this machine.
  auto big = dir.path() / "big";
  for (std::size_t size : {kMaxUpload, kMaxUpload + 1}) {
    std::ofstream(big, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
    Recorder r;
    testing::internal::CaptureStderr();
    std::string err = error_of([&] { cp(ctx, big.string(), "web-1:/big", r.call()); });
    testing::internal::GetCapturedStderr();
    if (size == kMaxUpload) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(r.calls.size(), 1u);
    } else {
      EXPECT_EQ(err, "cannot read " + big.string() + ": larger than 2 MiB, the most instance_file_write takes");
      EXPECT_TRUE(r.calls.empty());
    }
  }
  Recorder r;
  EXPECT_EQ(error_of([&] { cp(ctx, "/dev/zero", "web-1:/x", r.call()); }),
            "cannot read /dev/zero: larger than 2 MiB, the most instance_file_write takes");
  EXPECT_EQ(error_of([&] { cp(ctx, (dir.path() / "none").string(), "web-1:/x", r.call()); })
                .rfind("cannot read " + (dir.path() / "none").string() + ": No such file", 0),
            0u);
  EXPECT_EQ(error_of([&] { cp(ctx, "a", "b", r.call()); }), "one side is INSTANCE:/path in an instance of the org");
  EXPECT_EQ(error_of([&] { cp(ctx, "web-1:/a", "web-2:/b", r.call()); }),
            "copy between two instances: copy to a local file first");
  EXPECT_TRUE(r.calls.empty());
}

TEST(Cp, Downloads) {
  kyv_test::TempDir dir;
  Ctx ctx;
  Recorder r;
  r.answer = {{"content", kyv_core::rpc::b64_encode("127.0.0.1 localhost\n")}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(cp(ctx, "web-1:/etc/hosts", dir.path().string(), r.call()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "20 bytes to " + dir.path().string() + "/hosts\n");
  EXPECT_EQ(r.calls[0].second, (json{{"name", "web-1"}, {"path", "/etc/hosts"}, {"encoding", "base64"}}));
  std::ifstream in(dir.path() / "hosts");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "127.0.0.1 localhost\n");
  // An empty (or absent) content is an empty file.
  r.answer = {{"content", ""}};
  testing::internal::CaptureStderr();
  EXPECT_EQ(cp(ctx, "web-1:/empty", (dir.path() / "e").string(), r.call()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "0 bytes to " + (dir.path() / "e").string() + "\n");
  EXPECT_EQ(fs::file_size(dir.path() / "e"), 0u);
  r.answer = {{"content", "!!!"}};
  EXPECT_EQ(error_of([&] { cp(ctx, "web-1:/x", (dir.path() / "x").string(), r.call()); }), "invalid base64");
  r.answer = {{"content", ""}};
  std::string missing = (dir.path() / "no" / "such").string();
  EXPECT_EQ(error_of([&] { cp(ctx, "web-1:/x", missing, r.call()); }).rfind("cannot write " + missing + ": ", 0), 0u);
}

}  // namespace
}  // namespace kyv::kube
