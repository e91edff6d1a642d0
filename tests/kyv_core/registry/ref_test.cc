/*
 * Pins down the text form of image references: what parses, which complaint wins when several
 * apply, and that rendering gives the same text back. A table drives the parsing, while smaller
 * tests cover pinning, pull aliases and the registry's own image. The last test edits a simulated
 * server's project config step by step to show when a registry counts as set up.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kyv_core/error.h"
#include "kyv_core/plan/image.h"
#include "kyv_core/registry.h"
#include "kyv_core/text.h"
#include "support/errors.h"
#include "support/sim.h"

namespace {

using kyv_core::registry::ImageRef;

const std::string D = "sha256:" + std::string(64, 'a');

struct RefCase {
  std::string text;
  // Parsed fields, or the failure reason.
  std::optional<std::string> app;
  // Compared on success even when unset, so an empty value demands that the parsed field is absent
  // too.
  std::optional<std::string> tag;
  std::optional<std::string> digest;
  // Only the start of the message after the quoted text is matched, so the code may add detail
  // behind it.
  std::string reason;
};

TEST(ImageRef, ParsesAndRefusesInTheOrderOfItsChecks) {
  const std::string upper = "sha256:" + std::string(64, 'A');
  const std::string app128(128, 'a');
  // 128 characters in all, the longest tag accepted; a row below adds one more and expects a
  // refusal.
  const std::string tag128 = "_" + std::string(127, 'x');
  // Rows with several faults fix the order of checks. "Bad App@nope" is wrong on both sides of the
  // @ but reports the digest, so that is checked first. "acme/web" reports the slash and not the
  // app pattern, while a slash after the colon is just a bad tag.
  const RefCase cases[] = {
      {"web", "web", {}, {}, ""},
      {"web:stable", "web", "stable", {}, ""},
      {"web@" + D, "web", {}, D, ""},
      {"web:stable@" + D, "web", "stable", D, ""},
      {"0web", "0web", {}, {}, ""},
      {"w.e_b-x", "w.e_b-x", {}, {}, ""},
      {app128, app128, {}, {}, ""},
      {app128 + "a", {}, {}, {}, "the app is [a-z0-9][a-z0-9._-]*"},
      {"web:", {}, {}, {}, "bad tag"},
      {"Web", {}, {}, {}, "the app is [a-z0-9][a-z0-9._-]*"},
      {"acme/web", {}, {}, {}, "images are named by app alone"},
      {"acme/web:stable", {}, {}, {}, "images are named by app alone"},
      {"web@" + upper, {}, {}, {}, "the digest must be sha256: and 64 hex digits"},
      {"web@sha512:" + std::string(64, 'a'), {}, {}, {}, "the digest must be sha256: and 64 hex digits"},
      {"web@", {}, {}, {}, "the digest must be sha256: and 64 hex digits"},
      {"Bad App@nope", {}, {}, {}, "the digest must be sha256: and 64 hex digits"},
      {"web@" + D + "@x", {}, {}, {}, "the digest must be sha256: and 64 hex digits"},
      {"web:_x", "web", "_x", {}, ""},
      {"web:1.2.3", "web", "1.2.3", {}, ""},
      {"web:-x", {}, {}, {}, "bad tag"},
      {"web:.x", {}, {}, {}, "bad tag"},
      {"web:a/b", {}, {}, {}, "bad tag"},
      {"web:" + tag128, "web", tag128, {}, ""},
      {"web:" + tag128 + "x", {}, {}, {}, "bad tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A set `app` marks a row that must parse; without it the row must throw.
    if (c.app) {
      ImageRef r = ImageRef::parse(c.text);
      EXPECT_EQ(r.app, *c.app);
      EXPECT_EQ(r.tag, c.tag);
      EXPECT_EQ(r.digest, c.digest);
      EXPECT_EQ(r.render(), c.text);
      EXPECT_EQ(ImageRef::parse(r.render()), r);
    } else {
      try {
        ImageRef::parse(c.text);
        // Records the failure without throwing, so the catch below cannot swallow it.
        ADD_FAILURE() << "parsed";
      } catch (const kyv_core::error::Error& e) {
        EXPECT_EQ(e.kind(), kyv_core::error::Kind::Invalid);
        std::string want = "registry image " + kyv_core::text::quote(c.text) + ": " + c.reason;
        EXPECT_EQ(e.message().substr(0, want.size()), want) << e.message();
        EXPECT_TRUE(e.message().ends_with(" (want registry:APP[:TAG][@sha256:DIGEST], the app's image in this org)"));
      }
    }
  }
}

TEST(ImageRef, PinnedAndPullAlias) {
  // Without a tag or digest the alias falls back to latest.
  EXPECT_EQ(ImageRef::parse("web").pull_alias("acme"), "acme/web:latest");
  EXPECT_EQ(ImageRef::parse("web:stable").pull_alias("acme"), "acme/web:stable");
  EXPECT_EQ(ImageRef::parse("web@" + D).pull_alias("acme"), "acme/web@" + D);
  // Pinning replaces the old digest and keeps the tag. The alias then uses the digest and leaves
  // the tag out.
  ImageRef pinned = ImageRef::parse("web:stable@" + std::string("sha256:") + std::string(64, 'b')).pinned(D);
  EXPECT_EQ(pinned.render(), "web:stable@" + D);
  EXPECT_EQ(pinned.pull_alias("acme"), "acme/web@" + D);
  EXPECT_TRUE(kyv_core::registry::valid_app("a"));
  EXPECT_FALSE(kyv_core::registry::valid_tag(""));
}

TEST(ImageRef, ThePinnedRegistryImageIsAnOciSource) {
  auto src = kyv_core::plan::ImageSource::parse(kyv_core::registry::kRegistryImage);
  EXPECT_EQ(src.protocol, "oci");
  EXPECT_EQ(src.server, std::string(kyv_core::plan::kDockerHubServer));
  EXPECT_NE(src.alias.find("@sha256:"), std::string::npos) << src.alias;
}

TEST(RegistryInfo, NeedsBothKeysNonEmpty) {
  kyv_test::Sim sim;
  kyv_core::client::Client client;
  client.socket = sim.socket();
  client.project = "kyv-acme";
  // The kyv-system project does not exist yet, which reads as no registry, not as an error.
  EXPECT_FALSE(kyv_core::registry::info(client));
  // An empty CA counts the same as a missing one.
  sim.create_project("kyv-system", {{"user.kyv.registry.addr", "127.0.0.1:5000"}, {"user.kyv.registry.ca", ""}});
  EXPECT_FALSE(kyv_core::registry::info(client));
  EXPECT_FALSE(kyv_core::registry::Registry::open(client, std::nullopt));
  // Where open() returns nothing, shared() throws and tells the user which commands to run.
  EXPECT_EQ(kyv_test::message_of([&] { kyv_core::registry::Registry::shared(client); }),
            "no local registry on this host: run `kyv registry setup`, then `sudo kyv host setup`");
  // The patch names only the CA; the address set earlier has to survive it, as checked below.
  sim.request("PATCH", "/1.0/projects/kyv-system", R"({"config":{"user.kyv.registry.ca":"PEM"}})");
  auto got = kyv_core::registry::info(client);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->addr, "127.0.0.1:5000");
  EXPECT_EQ(got->ca, "PEM");
}

}  // namespace
