// Workspace images: the request rules, the rebuild decision, and builds,
// listing and removal against the simulator's image store.
#include "kyv_apps/build/workspace_image.h"

#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "support/errors.h"
#include "support/scoped_env.h"
#include "support/sim.h"

namespace kyv_apps::build::workspace_image {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A valid request that tests alter one field at a time. Fields not named here, such as force and
// description, keep their defaults.
ImageBuild request(std::string name, std::string recipe) {
  return ImageBuild{.name = std::move(name), .recipe = std::move(recipe), .base = "images:debian/12",
                    .built_by = "alice", .timeout = 240s};
}

TEST(WorkspaceImage, CheckRules) {
  const std::string name_rule =
      ": lower-case letters, digits, '.', '_' and '-', starting with a letter or digit, at most 63";
  struct Case {
    std::string what;
    std::function<void(ImageBuild&)> change;
    std::string want;  // "" passes
  };
  // The limits are tested on both sides: 63 and 64 bytes of name, 262144 (256 * 1024) and 262145
  // bytes of recipe, two hours and half a second more. The last case needs a timeout finer than
  // whole seconds, since rounding 7200.5 down would let it pass.
  const std::vector<Case> cases = {
      {"63-byte name", [](ImageBuild& r) { r.name = std::string(63, 'a'); }, ""},
      {"64-byte name", [](ImageBuild& r) { r.name = std::string(64, 'a'); },
       "image name \"" + std::string(64, 'a') + "\"" + name_rule},
      {"leading dot", [](ImageBuild& r) { r.name = ".a"; }, "image name \".a\"" + name_rule},
      {"leading dash", [](ImageBuild& r) { r.name = "-a"; }, "image name \"-a\"" + name_rule},
      {"upper case", [](ImageBuild& r) { r.name = "Ab"; }, "image name \"Ab\"" + name_rule},
      {"dots and underscores", [](ImageBuild& r) { r.name = "a.b_c-d"; }, ""},
      {"blank recipe", [](ImageBuild& r) { r.recipe = "  \n\t\n"; }, "the recipe is empty"},
      {"262144-byte recipe", [](ImageBuild& r) { r.recipe = std::string(262144, 'x'); }, ""},
      {"262145-byte recipe", [](ImageBuild& r) { r.recipe = std::string(262145, 'x'); },
       "the recipe is 262145 bytes; at most 262144"},
      {"blank base", [](ImageBuild& r) { r.base = "   "; }, "base cannot be empty"},
      {"zero timeout", [](ImageBuild& r) { r.timeout = 0s; }, "timeout: more than 0 and at most 120 minutes"},
      {"two hours", [](ImageBuild& r) { r.timeout = 2h; }, ""},
      {"two hours and a half second", [](ImageBuild& r) { r.timeout = 2h + 500ms; },
       "timeout: more than 0 and at most 120 minutes"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh valid request, so the one change made to it is the only
    // possible cause of a refusal.
    ImageBuild r = request("ok", "echo hi\n");
    c.change(r);
    if (c.want.empty()) {
      EXPECT_NO_THROW(check(r)) << c.what;
    } else {
      EXPECT_EQ(kyv_test::message_of([&] { check(r); }), c.want) << c.what;
    }
  }
  ImageBuild bad = request("ok", "echo hi\n");
  // Having a base isn't enough: the remote before the colon has to be a known one as well.
  bad.base = "nosuchremote:x";
  EXPECT_THROW(check(bad), kyv_core::error::Error);
}

TEST(WorkspaceImage, DefaultsDescriptionsAndRecipeFacts) {
  const ImageBuild d = ImageBuild::default_recipe("bob");
  EXPECT_EQ(d.name, "kyv-workspace");
  EXPECT_EQ(d.base, "images:ubuntu/24.04");
  EXPECT_EQ(d.built_by, "bob");
  EXPECT_EQ(d.timeout, 1800s);
  EXPECT_FALSE(d.force);
  EXPECT_TRUE(d.recipe.starts_with("#!/bin/sh\n"));
  ASSERT_EQ(today().size(), 10u);
  // This wording is chosen because the recipe is the default text, not because of the image's
  // name.
  EXPECT_EQ(d.image_description(),
            "kyv workspace: Ubuntu 24.04, dev (uid 1000), mise (node, bun, uv), Claude Code, omp, herdr (built " +
                today() + ")");
  ImageBuild changed = d;
  // Changing the last byte alone is enough to lose the default wording, so the recipe is compared
  // byte for byte. The general text names the base instead of listing tools.
  changed.recipe.back() = ' ';
  EXPECT_EQ(changed.image_description(), "workspace image from a recipe on images:ubuntu/24.04 (built " + today() + ")");
  // A description of nothing but white space counts as none given, while any other is trimmed and
  // used as it is, without a build date.
  changed.description = "  \n ";
  EXPECT_TRUE(changed.image_description().starts_with("workspace image from a recipe"));
  changed.description = "  mine ";
  EXPECT_EQ(changed.image_description(), "mine");

  // The standard SHA-256 digest of "abc", which pins the hash and its lower-case hex form.
  EXPECT_EQ(recipe_sha256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A recipe with "#!" as its very first bytes is run directly, so its own interpreter applies.
  // The kernel looks nowhere else for that mark, so a newline ahead of it means that the file is
  // handed to /bin/sh.
  EXPECT_EQ(recipe_argv("#!/bin/bash\necho"), std::vector<std::string>{"/root/kyv-recipe.sh"});
  EXPECT_EQ(recipe_argv("\n#!/bin/bash\n"), (std::vector<std::string>{"/bin/sh", "/root/kyv-recipe.sh"}));
  EXPECT_TRUE(std::regex_match(container_name("a.b_c"), std::regex("wsimg-a-b-c-[0-9a-f]{8}")));
  // Untrimmed this would be 6 + 63 + 1 + 8 = 78 bytes, so a long image name has to be cut to leave
  // room for the prefix and the random suffix.
  EXPECT_LE(container_name(std::string(63, 'z')).size(), 55u);

  const json p = properties(request("n", "echo\n"));
  // Image properties are strings in Incus, so the mark is "1" and the build time is decimal text.
  // The later rebuild decision and the listing depend on these marks.
  EXPECT_EQ(p["kyv.workspace-image"], "1");
  EXPECT_EQ(p["kyv.recipe-sha256"], recipe_sha256("echo\n"));
  EXPECT_EQ(p["kyv.base"], "images:debian/12");
  EXPECT_EQ(p["kyv.built-by"], "alice");
  EXPECT_TRUE(std::regex_match(p["kyv.built-at"].get<std::string>(), std::regex("[1-9][0-9]+")));
  const Built up{.name = "n", .fingerprint = "f", .up_to_date = true};
  // A size or a replaced image that isn't known is written as null, so the keys are there in this
  // result too.
  EXPECT_EQ(up.to_json(), (json{{"name", "n"}, {"fingerprint", "f"}, {"size", nullptr}, {"up_to_date", true},
                                {"replaced", nullptr}, {"seconds", 0}}));
}

TEST(WorkspaceImage, ExistingAndPlan) {
  // A value that isn't an object gives an empty record and doesn't throw.
  EXPECT_EQ(Existing::from_image(json("text")), Existing{});
  // The second alias has a number for a name and is skipped, while its neighbours are kept in
  // order.
  const json img = {{"fingerprint", "abc"},
                    {"aliases", {{{"name", "a"}}, {{"name", 7}}, {{"name", "b"}}}},
                    {"properties", {{"kyv.workspace-image", "1"}, {"kyv.recipe-sha256", recipe_sha256("r\n")},
                                    {"kyv.base", "images:debian/12"}}}};
  const Existing e = Existing::from_image(img);
  EXPECT_EQ(e.aliases, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(e.recipe_built);
  const ImageBuild same = request("a", "r\n");
  EXPECT_EQ(plan(std::nullopt, same).kind, BuildPlan::Kind::New);
  // Up to date needs three things together: no force, the same recipe hash and the same base. The
  // plan carries the old fingerprint so that the caller can report it without building.
  EXPECT_EQ(plan(e, same), (BuildPlan{.kind = BuildPlan::Kind::UpToDate, .fingerprint = "abc"}));
  struct Case {
    const char* what;
    std::function<void(ImageBuild&, Existing&)> change;
  };
  // One difference is enough for a rebuild. The base is compared exactly, so a trailing space
  // counts, and a mark that is missing can't match.
  const Case replaced[] = {
      {"forced", [](ImageBuild& r, Existing&) { r.force = true; }},
      {"other recipe", [](ImageBuild& r, Existing&) { r.recipe = "s\n"; }},
      {"base with a space", [](ImageBuild& r, Existing&) { r.base += " "; }},
      {"no recipe mark", [](ImageBuild&, Existing& x) { x.recipe_sha256.reset(); }},
      {"no base mark", [](ImageBuild&, Existing& x) { x.base.reset(); }},
  };
  for (const auto& c : replaced) {
    ImageBuild r = same;
    Existing x = e;
    c.change(r, x);
    EXPECT_EQ(plan(x, r), (BuildPlan{.kind = BuildPlan::Kind::Replace, .fingerprint = "abc"})) << c.what;
  }
  Existing foreign = e;
  // Here the hash and base still agree and force is set, yet the image may not be replaced:
  // without the mark of a recipe build, the plan throws instead of returning a kind.
  foreign.recipe_built = false;
  ImageBuild forced = same;
  forced.force = true;
  const auto err = kyv_test::error_of([&] { plan(foreign, forced); });
  EXPECT_EQ(err.code(), "already_exists");
  EXPECT_TRUE(err.is_conflict());
  EXPECT_EQ(err.message(),
            "image a exists and was not built by kyv from a recipe; pick another name (kyv replaces only the images it "
            "built)");
}

class WorkspaceImageSim : public ::testing::Test {
 protected:
  WorkspaceImageSim() {
    env.set("XDG_RUNTIME_DIR", sim.dir().string());
    client.socket = sim.socket();
  }
  LineSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
  // Lines are matched by their start, since some of them end in a duration that changes from run
  // to run.
  bool has_line(std::string_view prefix) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
  }
  json image(const std::string& fp) const { return sim.get("/1.0/images/" + fp); }
  bool image_exists(const std::string& fp) const { return sim.request("GET", "/1.0/images/" + fp).status == 200; }
  // Build containers live in the kyv-system project, so a query of the default project alone would
  // miss one that was left behind.
  bool build_containers_left() const {
    for (const auto& i : sim.get("/1.0/instances?recursion=1&all-projects=true"))
      if (i["name"].get<std::string>().starts_with("wsimg-")) return true;
    return false;
  }
  std::vector<std::string> lines;
  kyv_test::Sim sim;
  kyv_test::ScopedEnv env;
  kyv_core::client::Client client;
};

TEST_F(WorkspaceImageSim, NewUpToDateReplacedAndForced) {
  const std::string recipe = "set -eu\necho making\necho one >/opt/marker\n";
  const Built first = build(client, request("tools", recipe), sink());
  EXPECT_FALSE(first.up_to_date);
  EXPECT_FALSE(first.replaced);
  EXPECT_TRUE(first.size.has_value());
  // Log lines shorten a hash or fingerprint to its first 12 hex digits, while the image property
  // below holds the full hash.
  EXPECT_TRUE(has_line("running the recipe (" + std::to_string(recipe.size()) + " bytes, sha256 " +
                       recipe_sha256(recipe).substr(0, 12) + ")"));
  // What the recipe prints is passed to the sink line by line among the build's own messages.
  EXPECT_TRUE(has_line("making"));
  EXPECT_TRUE(has_line("published tools (" + first.fingerprint.substr(0, 12) + ") in "));
  EXPECT_FALSE(build_containers_left());
  const json img = image(first.fingerprint);
  EXPECT_EQ(img["aliases"][0]["name"], "tools");
  EXPECT_EQ(img["properties"]["kyv.recipe-sha256"], recipe_sha256(recipe));
  // The project is made on the way, with images shared with default.
  EXPECT_EQ(sim.get("/1.0/projects/kyv-system")["config"]["features.images"], "false");

  // The same recipe and base: nothing touched.
  lines.clear();
  // Clearing the log leaves only the second build's requests in it, so the missing POST shows that
  // not even a container was created.
  sim.clear_log();
  const Built again = build(client, request("tools", recipe), sink());
  EXPECT_TRUE(again.up_to_date);
  EXPECT_EQ(again.fingerprint, first.fingerprint);
  EXPECT_EQ(again.to_json()["seconds"], 0);
  EXPECT_EQ(lines, std::vector<std::string>{"image tools is up to date (same recipe and base); force rebuilds it"});
  EXPECT_TRUE(sim.requests("POST").empty());

  // Another recipe: a new image takes the alias, the old one goes.
  lines.clear();
  // The added line changes the recipe's hash, and with it the plan from up to date to replace.
  const Built second = build(client, request("tools", recipe + "echo two >>/opt/marker\n"), sink());
  EXPECT_NE(second.fingerprint, first.fingerprint);
  EXPECT_EQ(second.replaced, first.fingerprint);
  EXPECT_FALSE(image_exists(first.fingerprint));
  EXPECT_TRUE(has_line("deleted the image it replaced (" + first.fingerprint.substr(0, 12) + ")"));

  // Forced with the same recipe: the same content gives the same image,
  // so nothing counts as replaced.
  ImageBuild forced = request("tools", recipe + "echo two >>/opt/marker\n");
  forced.force = true;
  const Built third = build(client, forced, sink());
  EXPECT_FALSE(third.up_to_date);
  EXPECT_EQ(third.fingerprint, second.fingerprint);
  // The old and new fingerprints are equal here. Treating that as a replacement would delete the
  // very image that was just published, so the two must be compared before any deletion.
  EXPECT_FALSE(third.replaced);
  EXPECT_TRUE(image_exists(second.fingerprint));
}

TEST_F(WorkspaceImageSim, ReplacedImageKeptWhileAnotherAliasHoldsIt) {
  const Built first = build(client, request("tools", "echo a >/opt/a\n"), sink());
  // The second alias is set on the simulator directly, as somebody working outside kyv might do
  // it.
  ASSERT_EQ(sim.request("POST", "/1.0/images/aliases",
                        json{{"name", "pinned"}, {"target", first.fingerprint}}.dump()).status, 200);
  const Built second = build(client, request("tools", "echo b >/opt/b\n"), sink());
  // The field names the image that lost the alias, whether or not it was deleted: here it is
  // filled in although the image stays.
  EXPECT_EQ(second.replaced, first.fingerprint);
  EXPECT_TRUE(image_exists(first.fingerprint));
  EXPECT_EQ(existing(client, "pinned")->fingerprint, first.fingerprint);
}

TEST_F(WorkspaceImageSim, RefusalsTouchNothing) {
  sim.add_image({"foreign"});
  sim.clear_log();
  const auto e = kyv_test::error_of([&] { build(client, request("foreign", "echo\n"), sink()); });
  EXPECT_EQ(e.message(),
            "image foreign exists and was not built by kyv from a recipe; pick another name (kyv replaces only the "
            "images it built)");
  // The refusal comes from the plan, before the project, the container or anything else is
  // created.
  EXPECT_TRUE(sim.requests("POST").empty());

  // This build does start a container, and the recipe ends with exit 3. What must hold is that no
  // image is published and the container is removed on the failure path as well.
  const auto failed = kyv_test::error_of([&] { build(client, request("broken", "echo bad >&2\nexit 3\n"), sink()); });
  EXPECT_EQ(failed.message(), "the recipe failed (exit 3); nothing was published");
  // The recipe wrote this to standard error, so that stream reaches the sink too.
  EXPECT_TRUE(has_line("bad"));
  EXPECT_FALSE(existing(client, "broken"));
  EXPECT_FALSE(build_containers_left());
}

TEST_F(WorkspaceImageSim, OneBuildPerName) {
  // The first build waits in its recipe until the second has been refused.
  const std::string recipe = "echo waiting\nwhile [ ! -e /tmp/go ]; do sleep 0.1; done\n";
  std::string container;
  std::string refused;
  // The sink is called while the first build is still running, so a second build started from
  // inside it is certain to overlap with the first, without relying on timing.
  LineSink watch = [&](std::string_view l) {
    lines.emplace_back(l);
    // "launching " is 10 characters long, and the container's name runs from there to the next
    // space. It has to be picked up before the recipe prints "waiting", as the rootfs path below
    // needs it.
    if (l.starts_with("launching ")) container = std::string(l.substr(10, l.find(' ', 10) - 10));
    if (l == "waiting") {
      // The recipe differs from the first one and is refused all the same: the name alone decides.
      refused = kyv_test::message_of([&] { build(client, request("same", "echo\n"), sink()); });
      // Creating the file lets the recipe's loop end. Without it the first build would wait until
      // its 240-second timeout.
      std::ofstream(sim.rootfs(container, "kyv-system") / "tmp" / "go") << "";
    }
  };
  const Built b = build(client, request("same", recipe), watch);
  EXPECT_EQ(refused, "image same is being built already");
  EXPECT_FALSE(b.up_to_date);
  // Free again once it ended.
  EXPECT_TRUE(build(client, request("same", recipe), sink()).up_to_date);
}

TEST_F(WorkspaceImageSim, ListAndRemove) {
  // With no images the result is an empty array, not null.
  EXPECT_EQ(list(client), json::array());
  // Adds the mark that makes an image count as built from a recipe; without it the listing would
  // leave the image out.
  auto mark = [](json extra) {
    json p = {{"kyv.workspace-image", "1"}};
    p.update(extra);
    return p;
  };
  const std::string def = recipe_sha256(default_recipe_text());
  // The build times cover the odd forms: "+42" reads as 42, and "bad" further down reads as 0 and
  // doesn't fail the whole list.
  sim.add_image({"old"}, "container", mark({{"kyv.built-at", "+42"}, {"kyv.recipe-sha256", def}}));
  sim.add_image({}, "container", mark({{"kyv.built-at", "bad"}}));
  // One character more than the default recipe's hash makes it a different hash, so the comparison
  // must cover the full text and not just a prefix.
  sim.add_image({"new", "second"}, "container",
                mark({{"kyv.built-at", "100"}, {"kyv.recipe-sha256", def + "0"}, {"kyv.base", "images:x"},
                      {"kyv.built-by", "alice"}, {"description", "d"}}));
  sim.add_image({"foreign"});
  const json l = list(client);
  // Four images were added and three are listed, newest first by build time: 100, 42, 0. They were
  // added in another order, so the sort is what decides.
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0]["name"], "new");
  EXPECT_EQ(l[0]["aliases"], (json{"new", "second"}));
  EXPECT_EQ(l[0]["built_at"], 100);
  EXPECT_EQ(l[0]["default_recipe"], false);
  EXPECT_EQ(l[0]["built_by"], "alice");
  EXPECT_EQ(l[0]["base"], "images:x");
  EXPECT_EQ(l[0]["description"], "d");
  EXPECT_EQ(l[1]["name"], "old");
  EXPECT_EQ(l[1]["built_at"], 42);
  EXPECT_EQ(l[1]["default_recipe"], true);
  // An image without an alias is still listed, with null for its name and an empty alias array.
  EXPECT_EQ(l[2]["name"], nullptr);
  EXPECT_EQ(l[2]["aliases"], json::array());
  EXPECT_EQ(l[2]["built_at"], 0);
  EXPECT_EQ(l[2]["built_by"], nullptr);

  struct Case {
    const char* name;
    std::string want;  // "" succeeds
  };
  // The name rule is applied before any look-up, which also keeps a slash out of the request path.
  // After that, a missing image and one that kyv didn't build get different messages.
  const Case refusals[] = {
      {"Upper", "image name \"Upper\": lower-case letters, digits, '.', '_' and '-', starting with a letter or digit, "
                "at most 63"},
      {"a/b", "image name \"a/b\": lower-case letters, digits, '.', '_' and '-', starting with a letter or digit, at "
              "most 63"},
      {"missing", "image missing not found"},
      {"foreign", "forbidden: image foreign was not built by kyv from a recipe; kyv removes only the images it built "
                  "(use incus for others)"},
  };
  for (const auto& c : refusals) {
    sim.clear_log();
    EXPECT_EQ(kyv_test::message_of([&] { remove(client, c.name); }), c.want) << c.name;
    // None of the refusals may get as far as a DELETE, for the alias or for the image.
    EXPECT_TRUE(sim.requests("DELETE").empty()) << c.name;
  }
  EXPECT_TRUE(existing(client, "foreign"));
  // A second alias keeps the image.
  const Existing kept = remove(client, "new");
  // The returned record describes the image as it was before the call, so the alias just removed
  // is still in it.
  EXPECT_EQ(kept.aliases, (std::vector<std::string>{"new", "second"}));
  EXPECT_FALSE(existing(client, "new"));
  EXPECT_TRUE(image_exists(kept.fingerprint));
  // This was the last alias, so the image itself is deleted along with it.
  const Existing gone = remove(client, "second");
  EXPECT_FALSE(image_exists(gone.fingerprint));
}

}  // namespace
}  // namespace kyv_apps::build::workspace_image
