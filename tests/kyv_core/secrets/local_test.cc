/*
 * Checks that write_atomic either replaces a file completely, with mode 0600, or throws and leaves
 * the old content in place. The temporary file it goes through is the target's name plus ".tmp",
 * which the tests rely on both to see that it is gone after success and to block it with a link.
 */
#include "kyv_core/secrets/local.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "kyv_core/error.h"
#include "support/paths.h"

namespace kyv_core::secrets::local {
namespace {

std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st{};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(LocalWriteAtomic, ReplacesTheFileAt0600AndLeavesNoTemporary) {
  kyv_test::TempDir dir;
  auto p = dir.path() / "ca.pem";
  {
    std::ofstream(p) << "old";
  }
  ::chmod(p.c_str(), 0644);
  write_atomic(p, "new");
  EXPECT_EQ(read(p), "new");
  EXPECT_EQ(mode_of(p), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ca.pem.tmp"));
  // Here the target does not exist beforehand, and empty content is accepted.
  write_atomic(dir.path() / "empty", "");
  EXPECT_EQ(read(dir.path() / "empty"), "");
}

TEST(LocalWriteAtomic, AFailureLeavesTheTargetAsItWas) {
  kyv_test::TempDir dir;
  auto p = dir.path() / "key";
  {
    std::ofstream(p) << "kept";
  }
  // A link at the temporary name is refused, not followed.
  std::filesystem::create_symlink(dir.path() / "elsewhere", dir.path() / "key.tmp");
  EXPECT_THROW(write_atomic(p, "lost"), error::Error);
  EXPECT_EQ(read(p), "kept");
  // The link dangles, so writing through it would have created this file.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere"));
  // A missing parent directory is an error; it is not created on the way.
  EXPECT_THROW(write_atomic(dir.path() / "missing" / "x", "y"), error::Error);
}

}  // namespace
}  // namespace kyv_core::secrets::local
