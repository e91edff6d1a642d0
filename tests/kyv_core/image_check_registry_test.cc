// The image existence check against a real registry (Debian's
// docker-registry) holding one image pushed with skopeo.
#include <sched.h>
#include <cstring>
#include <cerrno>
#include <sys/mount.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kyv_core/image_check.h"
#include "kyv_core/net.h"
#include "support/image_registry.h"
#include "support/errors.h"
#include "support/local_server.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::image_check {
namespace {

using namespace std::chrono_literals;
using Kind = ImageProbe::Kind;
namespace fs = std::filesystem;

using kyv_test::registry::RealRegistry;

// The first probe expects the digest recorded when the image was pushed. The loop then covers an
// absent tag in a known repository and an absent repository, which must both end as Missing rather
// than Denied or Unchecked.
TEST_F(RealRegistry, PresentMissingTagAndMissingRepository) {
  EXPECT_EQ(probe(image("kyv/hello:present"), 30s, opts), ImageProbe::found(pushed_digest));

  struct Case {
    std::string path;
  };
  for (const Case& c : {Case{"kyv/hello:absent"}, Case{"kyv/nothing-here:latest"}}) {
    std::string img = image(c.path);
    ImageProbe p = probe(img, 30s, opts);
    EXPECT_EQ(p.kind, Kind::Missing) << img << ": " << p.detail;
    // check() knows nothing of limits or options, so the lambda fixes them. It asks the registry
    // again instead of reusing p.
    ProbeFn fn = [&](std::string_view i) { return probe(i, 30s, opts); };
    auto e = kyv_test::error_of([&] { check(img, fn); });
    EXPECT_EQ(e.kind(), error::Kind::Invalid) << img;
    // The expected text is built from the first probe's detail while the error comes from the
    // second, so the registry has to give the same reason twice for one name.
    EXPECT_EQ(e.message(), not_found(img, registry_addr(), p.detail, suggestion(img))) << img;
    EXPECT_NE(e.message().find("image " + img + " not found on " + registry_addr() + " ("),
              std::string::npos)
        << e.message();
  }
  ProbeFn fn = [&](std::string_view i) { return probe(i, 30s, opts); };
  // nullopt means there is nothing to warn about, as opposed to a returned text or a thrown error.
  EXPECT_EQ(check(image("kyv/hello:present"), fn), std::nullopt);
}

}  // namespace
}  // namespace kyv_core::image_check
