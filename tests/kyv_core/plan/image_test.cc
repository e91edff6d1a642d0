/*
 * Follows an image reference from its text form to what is sent to the API. Parsing splits a spec
 * into server, protocol and alias or refuses it. Images of the local registry stay without a
 * server until bind supplies the org and the registry address, and to_api then builds the source
 * object. The parts used along the way, loopback detection, registry references and org names, are
 * tested on their own.
 */
#include "kyv_core/plan/image.h"

#include <gtest/gtest.h>

#include "kyv_core/registry.h"
#include "kyv_core/text.h"
#include "support/errors.h"

namespace kyv_core::plan {
namespace {

using kyv_test::error_of;
using nlohmann::json;

// The smallest well-formed digest text: the prefix and 64 lower-case hex digits.
const std::string kDigest = "sha256:" + std::string(64, 'a');

TEST(ImageSourceParse, References) {
  struct Case {
    std::string in;
    std::optional<std::string> server;
    std::optional<std::string> protocol;
    std::string alias;
    bool local_registry = false;
  };
  const Case cases[] = {
      {"alpine/3.20", std::nullopt, std::nullopt, "alpine/3.20"},
      {"images:alpine/3.20", std::string(kLinuxContainersServer), "simplestreams", "alpine/3.20"},
      {"ubuntu:24.04", std::string(kUbuntuReleasesServer), "simplestreams", "24.04"},
      {"ubuntu-daily:24.04", std::string(kUbuntuDailyServer), "simplestreams", "24.04"},
      {"ubuntu-minimal:24.04", std::string(kUbuntuMinimalServer), "simplestreams", "24.04"},
      {"docker:nginx", std::string(kDockerHubServer), "oci", "library/nginx:latest"},
      {"docker:nginx:1.27", std::string(kDockerHubServer), "oci", "library/nginx:1.27"},
      {"docker:bitnami/redis:7", std::string(kDockerHubServer), "oci", "bitnami/redis:7"},
      {"ghcr:org/app", std::string(kGhcrServer), "oci", "org/app:latest"},
      {"ghcr:app", std::string(kGhcrServer), "oci", "app:latest"},
      {"quay:org/app@" + kDigest, std::string(kQuayServer), "oci", "org/app@" + kDigest},
      {"oci:10.1.2.3:5000/app", "https://10.1.2.3:5000", "oci", "app:latest"},
      {"oci:reg.example/a/b:v1", "https://reg.example", "oci", "a/b:v1"},
      {"registry:web:v3", std::nullopt, "oci", "web:v3", true},
      {"registry:web@" + kDigest, std::nullopt, "oci", "web@" + kDigest, true},
  };
  for (const auto& c : cases) {
    ImageSource s = ImageSource::parse(c.in);
    // The spec keeps the text as typed, whatever defaults went into the alias.
    EXPECT_EQ(s.spec, c.in);
    EXPECT_EQ(s.server, c.server) << c.in;
    EXPECT_EQ(s.protocol, c.protocol) << c.in;
    EXPECT_EQ(s.alias, c.alias) << c.in;
    EXPECT_EQ(s.local_registry, c.local_registry) << c.in;
  }
}

TEST(ImageSourceParse, Refusals) {
  // The hint follows only the unknown-remote error. Remote names are case-sensitive, which is why
  // Docker gets it.
  const std::string known =
      " (known: images, ubuntu, ubuntu-daily, ubuntu-minimal, and OCI registries docker, ghcr, quay, "
      "oci:REGISTRY/...; local images need no prefix)";
  struct Case {
    std::string in;
    std::string want;
  };
  // The \xc2\xa0 pair is a UTF-8 no-break space, refused like a plain one. Its literal is split
  // before b, since b is a hex digit and would otherwise extend the escape. The last oci: rows
  // differ by one slash: without it the path is absent, with it the path is empty, and the
  // messages differ.
  const Case cases[] = {
      {"", "image is required"},
      {"Docker:nginx", "unknown image remote \"Docker\" in \"Docker:nginx\"" + known},
      {"docker:", "invalid OCI image reference \"\""},
      {"docker:ngi nx", "invalid OCI image reference \"ngi nx\""},
      {"ghcr:a\xc2\xa0" "b", "invalid OCI image reference \"a\xc2\xa0" "b\""},
      {"oci:localhost:5000/app",
       "\"oci:localhost:5000/app\": a loopback registry is the local one; name its images as registry:APP:TAG"},
      {"oci:[::1]:5000/app",
       "\"oci:[::1]:5000/app\": a loopback registry is the local one; name its images as registry:APP:TAG"},
      {"oci:10.1.2.3:5000", "\"oci:10.1.2.3:5000\": an oci: image is oci:REGISTRY/PATH[:TAG]"},
      {"oci:10.1.2.3:5000/", "invalid OCI image reference \"\""},
      {"registry:acme/web",
       "registry image \"acme/web\": images are named by app alone; the org is implied and other orgs' images "
       "cannot be named (want registry:APP[:TAG][@sha256:DIGEST], the app's image in this org)"},
  };
  for (const auto& c : cases) {
    auto e = error_of([&] { ImageSource::parse(c.in); });
    EXPECT_EQ(e.kind(), error::Kind::Invalid) << c.in;
    EXPECT_EQ(e.message(), c.want);
  }
}

TEST(LoopbackHost, Table) {
  for (const char* yes : {"localhost", "LOCALHOST:5000", "a.localhost", "x.Localhost:1", "127.0.0.1", "127.9.9.9:80",
                          "0.0.0.0", "0.0.0.0:5000", "[::1]:5000", "[::]", "[0:0::1]:1"}) {
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  }
  for (const char* no : {"10.1.2.3:5000", "128.0.0.1", "localhost.example", "[::2]:1", "registry", "[fe80::1]"}) {
    EXPECT_FALSE(is_loopback_host(no)) << no;
  }
}

TEST(ImageSourceBind, OrgRegistryImages) {
  auto acme = org::OrgId::parse("acme");
  ImageSource web = ImageSource::parse("registry:web:v3");
  // bind returns a new source and leaves web unbound, so web can be used again for the refusals
  // below.
  ImageSource bound = web.bind(acme, "10.0.0.5:5000");
  EXPECT_EQ(bound.server, "https://10.0.0.5:5000");
  EXPECT_EQ(bound.protocol, "oci");
  EXPECT_EQ(bound.alias, "acme/web:v3");
  EXPECT_EQ(bound.spec, "registry:web:v3");
  // Once bound, the image is an ordinary OCI source with a server, so the flag is cleared while
  // the spec still shows the registry: form.
  EXPECT_FALSE(bound.local_registry);
  EXPECT_EQ(ImageSource::parse("registry:web").bind(acme, "r:1").alias, "acme/web:latest");
  // A digest wins over the tag: v1 is dropped from the pull alias because the digest alone fixes
  // the content.
  EXPECT_EQ(ImageSource::parse("registry:web:v1@" + kDigest).bind(acme, "r:1").alias, "acme/web@" + kDigest);

  ImageSource docker = ImageSource::parse("docker:nginx");
  // Images from other remotes need neither org nor registry and come back unchanged.
  EXPECT_EQ(docker.bind(std::nullopt, std::nullopt), docker);

  EXPECT_EQ(error_of([&] { web.bind(std::nullopt, "r:1"); }).message(),
            "\"registry:web:v3\": registry: images belong to an org; this project is not one");
  EXPECT_EQ(error_of([&] { web.bind(acme, std::nullopt); }).message(),
            "\"registry:web:v3\": no local registry on this host (kyv registry setup)");
}

TEST(ImageSourceApi, SourceObjectsAndJson) {
  ImageSource docker = ImageSource::parse("docker:nginx");
  EXPECT_EQ(docker.to_api(std::nullopt), (json{{"type", "image"},
                                               {"mode", "pull"},
                                               {"server", std::string(kDockerHubServer)},
                                               {"protocol", "oci"},
                                               {"alias", "library/nginx:latest"}}));
  ImageSource local = ImageSource::parse("alpine/3.20");
  // A known fingerprint replaces the alias; without one, the alias is sent.
  EXPECT_EQ(local.to_api("abc"), (json{{"type", "image"}, {"fingerprint", "abc"}}));
  EXPECT_EQ(local.to_api(std::nullopt), (json{{"type", "image"}, {"alias", "alpine/3.20"}}));

  // Missing fields are written as null, but local_registry appears only when true. The next case
  // also shows that the alias web has no :latest yet; binding adds it.
  EXPECT_EQ(local.serialize().dump(), R"({"spec":"alpine/3.20","server":null,"protocol":null,"alias":"alpine/3.20"})");
  EXPECT_EQ(ImageSource::parse("registry:web").serialize().dump(),
            R"({"spec":"registry:web","server":null,"protocol":"oci","alias":"web","local_registry":true})");
}

TEST(RegistryImageRef, ParseRenderAndPullAlias) {
  using registry::ImageRef;
  auto r = ImageRef::parse("web:v1@" + kDigest);
  EXPECT_EQ(r.app, "web");
  EXPECT_EQ(r.tag, "v1");
  EXPECT_EQ(r.digest, kDigest);
  // render keeps both tag and digest, so it restores the input, while pull_alias drops the tag.
  EXPECT_EQ(r.render(), "web:v1@" + kDigest);
  EXPECT_EQ(r.pull_alias("acme"), "acme/web@" + kDigest);
  EXPECT_EQ(ImageRef::parse("w.e_b-1").pull_alias("o"), "o/w.e_b-1:latest");
  const std::string other = "sha256:" + std::string(64, 'b');
  // Pinning replaces an existing digest and keeps the tag; a reference without a tag does not gain
  // one.
  EXPECT_EQ(r.pinned(other).render(), "web:v1@" + other);
  EXPECT_EQ(ImageRef::parse("web").pinned(other).render(), "web@" + other);
  const std::string want = " (want registry:APP[:TAG][@sha256:DIGEST], the app's image in this org)";
  struct Case {
    std::string in;
    std::string reason;
  };
  // In Bad@sha256:x the app name is invalid as well, yet the digest is reported, so it is checked
  // first. Upper-case hex digits and a second @ are refused too.
  const Case cases[] = {
      {"web:", "bad tag"},
      {"web:-x", "bad tag"},
      {"web:a/b", "bad tag"},
      {"Web", "the app is [a-z0-9][a-z0-9._-]*"},
      {std::string(129, 'a'), "the app is [a-z0-9][a-z0-9._-]*"},
      {"Bad@sha256:x", "the digest must be sha256: and 64 hex digits"},
      {"web@", "the digest must be sha256: and 64 hex digits"},
      {"web@sha256:" + std::string(64, 'A'), "the digest must be sha256: and 64 hex digits"},
      {"web@" + kDigest + "@x", "the digest must be sha256: and 64 hex digits"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of([&] { ImageRef::parse(c.in); }).message(),
              "registry image " + text::quote(c.in) + ": " + c.reason + want);
  }
  // 128 characters is the limit for both app and tag; the table above refuses an app of 129. A tag
  // may start with an underscore, but not with a dash.
  EXPECT_NO_THROW(ImageRef::parse(std::string(128, 'a') + ":" + std::string(128, '_')));
}

TEST(OrgIdParse, NamesAndReservedSystem) {
  EXPECT_EQ(org::OrgId::parse("acme-1").str(), "acme-1");
  EXPECT_NO_THROW(org::OrgId::parse(std::string(31, 'a')));
  // 32 characters is one past the limit; the line above accepts 31.
  for (std::string bad : {std::string(""), std::string("1a"), std::string("Acme"), std::string(32, 'a')}) {
    EXPECT_EQ(error_of([&] { org::OrgId::parse(bad); }).message(),
              "org name " + text::quote(bad) + ": up to 31 characters of [a-z0-9-], starting with a letter");
  }
  // system fits the naming rule, so it needs its own refusal with its own message.
  EXPECT_EQ(error_of([] { org::OrgId::parse("system"); }).message(),
            "org name \"system\" is reserved: incus project kyv-system holds kyv's own services");
}

}  // namespace
}  // namespace kyv_core::plan
