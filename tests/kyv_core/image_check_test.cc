/*
 * Exercises the image existence check from parsing an image name to the message a user sees. Pure
 * helpers come first: remote() turns a name into a skopeo reference and a registry label,
 * classify() sorts skopeo's error text into a kind and a detail, and suggestion() offers a
 * corrected name. check() is then fed canned answers through a ProbeFn, and it throws for a
 * missing image but returns a warning for one that is denied or unchecked. The last group runs
 * probe() against a shell script placed first on PATH, whose recorded arguments show whether it
 * was started at all.
 */
#include "kyv_core/image_check.h"

#include <sys/stat.h>

#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "kyv_core/clock.h"
#include "support/errors.h"
#include "support/paths.h"
#include "support/scoped_env.h"

namespace kyv_core::image_check {
namespace {

using namespace std::chrono_literals;
using Kind = ImageProbe::Kind;

// A bare docker name is filled in on three counts: docker:nginx gains the registry docker.io, the
// library/ owner and the latest tag. For oci: names the host with its port serves as the label,
// and the port's colon must not be mistaken for a tag.
TEST(ImageCheckRemote, OnlyHttpsOciImages) {
  EXPECT_EQ(remote("docker:nginx"), (std::pair<std::string, std::string>{"docker://docker.io/library/nginx:latest",
                                                                         "Docker Hub"}));
  EXPECT_EQ(remote("ghcr:org/app")->second, "GitHub Container Registry");
  EXPECT_EQ(remote("oci:reg.example:5000/a/b")->first, "docker://reg.example:5000/a/b:latest");
  EXPECT_EQ(remote("oci:reg.example:5000/a/b")->second, "reg.example:5000");
  // nullopt means the image is not checked at all. The scheme is matched with case, so
  // Docker:nginx falls in this group along with the empty name.
  for (const char* none : {"images:debian/12", "debian/12", "Docker:nginx", "", "registry:web"}) {
    EXPECT_EQ(remote(none), std::nullopt) << none;
  }
}

TEST(ImageCheckClassify, Table) {
  struct Case {
    std::string text;
    Kind kind;
    std::string detail;
  };
  // The detail is the tail after the last colon and space: "manifest unknown: manifest unknown"
  // shrinks to one "manifest unknown". The kind may come from elsewhere in the text, as in the row
  // where "no image found" on the first line gives Missing while the detail is "something else"
  // from the second. When nothing is left after the cut, the detail is "no reason given".
  const Case cases[] = {
      {"time=\"x\" level=fatal msg=\"Error reading manifest latest in docker.io/library/nope: manifest unknown: "
       "manifest unknown\"\n",
       Kind::Missing, "manifest unknown"},
      {"level=fatal msg=\"say \\\"hi\\\": name unknown\"", Kind::Missing, "name unknown"},
      {"FATA[0000] Error: UNAUTHORIZED: authentication required\r\n\r\n", Kind::Denied, "authentication required"},
      {"requested access to the resource is denied", Kind::Denied, "requested access to the resource is denied"},
      {"first: no image found in manifest list\nother: something else", Kind::Missing, "something else"},
      {"received 403 Forbidden", Kind::Denied, "received 403 Forbidden"},
      {"dial tcp: lookup x: no such host", Kind::Unchecked, "no such host"},
      {"  \n\t\n", Kind::Unchecked, "no reason given"},
      {"", Kind::Unchecked, "no reason given"},
      {"msg=\"a: \" trailing", Kind::Unchecked, "no reason given"},
  };
  for (const auto& c : cases) {
    ImageProbe p = classify(c.text);
    EXPECT_EQ(p.kind, c.kind) << c.text;
    EXPECT_EQ(p.detail, c.detail) << c.text;
  }
}

TEST(ImageCheckSuggestion, OnlyDockerNameColonTag) {
  EXPECT_EQ(suggestion("docker:traefik:whoami"), "docker:traefik/whoami");
  // A suggestion needs exactly one name and one tag, both non-empty, with no slash or digest.
  // docker:a:b:c has a colon too many, and docker::x and docker:x: each lack a part.
  for (const char* none : {"docker:library/nginx:nope", "docker:nginx", "docker:a:b:c", "docker::x", "docker:x:",
                           "ghcr:a:b", "docker:a@sha256:x"}) {
    EXPECT_EQ(suggestion(none), std::nullopt) << none;
  }
}

TEST(ImageCheckCheck, OutcomesAndSuggestions) {
  std::map<std::string, ImageProbe> answers;
  std::vector<std::string> probed;
  // Names without an entry count as found, so a suggested name is good unless a case below lists
  // it as missing. The order of calls is kept in probed.
  ProbeFn fn = [&](std::string_view image) {
    probed.emplace_back(image);
    auto it = answers.find(std::string(image));
    return it == answers.end() ? ImageProbe::found() : it->second;
  };

  answers = {{"docker:traefik:whoami", ImageProbe::missing("manifest unknown")}};
  auto e = kyv_test::error_of([&] { check("docker:traefik:whoami", fn); });
  EXPECT_EQ(e.kind(), error::Kind::Invalid);
  EXPECT_EQ(e.message(),
            "image docker:traefik:whoami not found on Docker Hub (manifest unknown): did you mean docker:traefik/whoami?");
  // The suggestion is itself probed before it is offered, which is why a second name shows up
  // here.
  EXPECT_EQ(probed, (std::vector<std::string>{"docker:traefik:whoami", "docker:traefik/whoami"}));

  answers = {{"docker:library/nginx:nope", ImageProbe::missing("manifest unknown")}};
  EXPECT_EQ(kyv_test::error_of([&] { check("docker:library/nginx:nope", fn); }).message(),
            "image docker:library/nginx:nope not found on Docker Hub (manifest unknown): check the name and tag "
            "(Docker Hub images are docker:NAME[:TAG] or docker:OWNER/NAME[:TAG], e.g. docker:nginx:1.27 or "
            "docker:traefik/whoami)");

  // Here the suggested docker:a/b is missing too, so the message falls back to the general hint
  // about name forms.
  answers = {{"docker:a:b", ImageProbe::missing("x")}, {"docker:a/b", ImageProbe::missing("x")}};
  EXPECT_TRUE(kyv_test::error_of([&] { check("docker:a:b", fn); }).message().ends_with("docker:traefik/whoami)"));

  // A denied image gives a returned warning, not an error, since it may exist and be private.
  // docker:a/b has no entry, counts as found, and so is offered.
  answers = {{"docker:a:b", ImageProbe::denied("unauthorized")}};
  EXPECT_EQ(check("docker:a:b", fn),
            "Docker Hub refused to show image docker:a:b without credentials (unauthorized): it is private or does not "
            "exist. Did you mean docker:a/b?");
  answers = {{"ghcr:o/p", ImageProbe::denied("denied")}};
  EXPECT_EQ(check("ghcr:o/p", fn),
            "GitHub Container Registry refused to show image ghcr:o/p without credentials (denied): if it is private, "
            "the host needs credentials to pull it; if it does not exist, the deploy will fail");

  answers = {{"docker:nginx", ImageProbe::unchecked("no answer within 15s")}};
  EXPECT_EQ(check("docker:nginx", fn),
            "could not check image docker:nginx on Docker Hub (no answer within 15s); saved unchecked");

  answers.clear();
  probed.clear();
  EXPECT_EQ(check("docker:nginx", fn), std::nullopt);
  EXPECT_EQ(check("images:debian/12", fn), std::nullopt);
  EXPECT_EQ(check("not an image:", fn), std::nullopt);
  // Only docker:nginx reached the probe; the other two names have no remote form and return before
  // it.
  EXPECT_EQ(probed, std::vector<std::string>{"docker:nginx"});
}

// A stand-in skopeo on PATH: records its arguments and plays one scenario.
class StandInSkopeo : public ::testing::Test {
 protected:
  // The script's directory comes first on PATH so that it shadows an installed skopeo. The
  // resolver reads address at call time, so a test can change the answer after SetUp.
  void SetUp() override {
    env.set("PATH", dir.path().string() + ":/usr/bin:/bin");
    opts.dialer.resolver = [this](const std::string& host, std::uint16_t) {
      resolved.push_back(host);
      return std::expected<std::vector<net::IpAddr>, std::string>(
          std::vector<net::IpAddr>{*net::parse_ip(address)});
    };
  }
  void script(const std::string& body) {
    auto path = dir.path() / "skopeo";
    // The script writes one argument per line and truncates the file on each run, so args() shows
    // the latest call only. A later script() call replaces the body.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << (dir.path() / "args").string() << "\n" << body;
    ::chmod(path.c_str(), 0755);
  }
  std::string args() {
    // A file that was never written reads as an empty string, so an empty result means the script
    // did not run.
    std::ifstream in(dir.path() / "args");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  kyv_test::TempDir dir;
  kyv_test::ScopedEnv env;
  ProbeOptions opts;
  // A public address, so that the check on resolved addresses lets the probe go ahead unless a
  // test says otherwise.
  std::string address = "93.184.216.34";
  std::vector<std::string> resolved;
};

TEST_F(StandInSkopeo, DigestWithoutCredentials) {
  const std::string digest = "sha256:" + std::string(64, 'e');
  // The spaces around the digest must be trimmed before it is compared.
  script("echo '  " + digest + "  '\n");
  EXPECT_EQ(probe("docker:nginx", 5s, opts), ImageProbe::found(digest));
  EXPECT_EQ(args(), "inspect\n--no-creds\n--no-tags\n--format\n{{.Digest}}\ndocker://docker.io/library/nginx:latest\n");
  EXPECT_EQ(resolved, std::vector<std::string>{"docker.io"});
  script("echo not-a-digest\n");
  // Output that is no digest still counts as found, since skopeo exited with 0; only the digest is
  // left out.
  EXPECT_EQ(probe("docker:nginx", 5s, opts), ImageProbe::found());
}

TEST_F(StandInSkopeo, RegistryAnswers) {
  script("echo 'level=fatal msg=\"reading manifest: manifest unknown: manifest unknown\"' >&2\nexit 1\n");
  EXPECT_EQ(probe("docker:nope", 5s, opts), ImageProbe::missing("manifest unknown"));
  script("echo 'Error: UNAUTHORIZED: authentication required' >&2\nexit 1\n");
  EXPECT_EQ(probe("ghcr:o/p", 5s, opts), ImageProbe::denied("authentication required"));
  // A network failure's own words (which hosts and ports answer) are not passed on.
  script("echo 'pinging container registry: dial tcp 93.184.216.34:443: connect: connection refused' >&2\nexit 1\n");
  ImageProbe p = probe("docker:nginx", 5s, opts);
  EXPECT_EQ(p.kind, Kind::Unchecked);
  EXPECT_EQ(p.detail.find("refused"), std::string::npos) << p.detail;
  EXPECT_EQ(p.detail.find("443"), std::string::npos) << p.detail;
}

TEST_F(StandInSkopeo, TimeLimitKillsTheProbe) {
  // exec replaces the shell with sleep, so the process that gets killed is the sleeper itself and
  // no child outlives it.
  script("exec sleep 30\n");
  clock::FakeClock fake;
  opts.clock = &fake;
  EXPECT_EQ(probe("docker:nginx", 15s, opts), ImageProbe::unchecked("no answer within 15s"));
}

TEST_F(StandInSkopeo, MissingProgramAndUnprobedImages) {
  opts.program = "kyv-no-such-skopeo";
  EXPECT_EQ(probe("docker:nginx", 5s, opts), ImageProbe::unchecked("cannot run skopeo: No such file or directory"));
  opts.program = "skopeo";
  // Were this script run for either name below, its exit status would not give found(), and args()
  // would not be empty.
  script("exit 1\n");
  EXPECT_EQ(probe("images:debian/12", 5s, opts), ImageProbe::found());
  EXPECT_EQ(probe("nonsense:x", 5s, opts), ImageProbe::found());
  EXPECT_EQ(args(), "");
}

TEST_F(StandInSkopeo, PrivateRegistryAddressesAreNotProbed) {
  script("exit 0\n");
  // A private IPv4 address, a link-local one and a unique local IPv6 one, each written straight
  // into the image name.
  for (const char* image : {"oci:10.0.0.5:5000/app", "oci:169.254.169.254/x", "oci:[fd00::1]:5000/app"}) {
    ImageProbe p = probe(image, 5s, opts);
    EXPECT_EQ(p.kind, Kind::Unchecked) << image;
  }
  address = "192.168.1.10";  // a public-looking name that resolves inside
  EXPECT_EQ(probe("oci:registry.example/app", 5s, opts).kind, Kind::Unchecked);
  // Unchecked alone could also come from a failed run; the empty argument record shows that skopeo
  // was not started.
  EXPECT_EQ(args(), "");
}

}  // namespace
}  // namespace kyv_core::image_check
