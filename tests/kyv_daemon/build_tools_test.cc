// The build and registry tools through their handlers on the simulator,
// with the host's docker-registry set up in it and skopeo as the oracle.
// Builds run through a build function that validates the request as the
// real one does, packs the context with umoci and pushes it to the org
// registry; the refusals of the real one are checked with it.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>

#include "kyv_apps/apps.h"
#include "kyv_apps/apps/records.h"
#include "kyv_core/process.h"
#include "kyv_core/registry.h"
#include "kyv_daemon/authorize.h"
#include "kyv_daemon/build_tools.h"
#include "stack_fixture.h"
#include "support/build_images.h"

namespace stack_test {
namespace {

namespace fs = std::filesystem;
namespace build = kyv_apps::build;
using namespace std::chrono_literals;
using kyv_core::org::OrgId;

// Makes the path a single shell word, so a blank in it does not split the argument. The path must
// hold no single quote, because that would end the word early.
std::string shq(const fs::path& p) { return "'" + p.string() + "'"; }

// A failing command is recorded as a test failure but does not stop the caller, which goes on with
// whatever was printed. Trailing newlines are cut because callers compare or join the result:
// manifest_digest puts "sha256:" in front of it and expects an exact match with a digest.
std::string must(const std::string& command) {
  auto r = kyv_test::run_command(command + " 2>&1");
  EXPECT_EQ(r.status, 0) << command << "\n" << r.out;
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.out;
}

// Tests call tool handlers through run and read the outcome back from build_logs through follow.
// What the tool passed on is read from seen and timeouts, which the build function fills before it
// does anything else, so a request that is then refused can be inspected too.
class BuildTools : public StackToolsOn<::testing::Test> {
 protected:
  void SetUp() override {
    // The skip has to stand in SetUp itself: the macro returns from the function it is in, and
    // gtest then leaves out the test body.
    for (const char* tool : {"skopeo", "umoci"})
      if (kyv_test::run_command(fmt::format("command -v {} >/dev/null", tool)).status != 0)
        GTEST_SKIP() << tool << " is not installed (scripts/install-deps)";
    kyv_core::process::init();
    // WithoutARegistryNothingStarts later points this variable at a directory that does not exist
    // to get a host without a registry.
    env.set("KYV_SERVE_STATE_DIR", state.path().string());
    client.op_timeout = 60s;
    port = kyv_test::build_images::setup_host_registry(sim, client, state.path());
    fs::create_directories(certs.path());
    // copy_file throws when its source is missing, so this has to follow setup_host_registry. The
    // directory is what skopeo gets as --cert-dir, and the CA in it lets skopeo accept the
    // registry's TLS certificate.
    fs::copy_file(state.path() / "registry" / "ca.crt", certs.path() / "ca.crt");

    fs::create_directories(root.path() / "src");
    std::ofstream(root.path() / "src" / "hello") << "hello\n";
    apps_service = std::make_shared<const kyv_apps::apps::Apps>(
        kyv_apps::apps::Apps::bare(apps_root.path(), client, *controller, store));
    auto c = std::make_shared<builds::Ctx>();
    c->client = client;
    // The one place a remote caller may build from. state.path() lies outside it, which
    // ContextsAreCheckedBeforeAnyJob relies on.
    c->policy.bind_roots = {root.path().string()};
    c->controller = controller;
    c->apps = apps_service;
    c->build = [this](const kyv_core::client::Client& cl, const build::BuildRequest& req,
                      const build::BuildOptions& options, const build::LineSink& sink) {
      {
        // The lock covers the two appends and is dropped before the build, so last_request does
        // not have to wait for a whole build to finish.
        std::lock_guard lock(mu);
        seen.push_back(req);
        timeouts.push_back(options.timeout);
      }
      if (real) return build::run_with(cl, req, options, sink);
      // The check comes before the probe exit, so a probe build with an invalid request fails with
      // the validation error and not with "probe only".
      build::check_request(req);
      // The tag "probe" ends a build right after its request was recorded, for tests that look at
      // the request or the failure and need no image. Such a job ends as "failed".
      if (req.tag == "probe") throw Error::invalid("probe only");
      return pack_and_push(req, sink);
    };
    // The context is filled through a non-const pointer and becomes const here, so its fields have
    // to be set before this line.
    ctx = c;
    builds::register_tools(reg, ctx, jobs);
  }

  // The context as a one-layer image, pushed as ORG/APP:TAG.
  build::BuiltImage pack_and_push(const build::BuildRequest& req, const build::LineSink& sink) {
    // Removed with everything in it when the function returns, so the archive has to be pushed
    // before that.
    kyv_test::TempDir w;
    const fs::path l = w.path() / "l", b = w.path() / "b";
    // Creates an empty image, unpacks it to a bundle, copies the context into its rootfs and
    // repacks, which turns the difference into the layer. The "/." after the context copies its
    // contents, dotfiles included, and not the directory itself. --rootless lets the unpack work
    // without root. The layout is then put in one tar, the form push takes here.
    must(fmt::format("umoci init --layout {0} && umoci new --image {0}:t && umoci unpack --rootless --image {0}:t {1} "
                     "&& cp -a {2}/. {1}/rootfs/ && umoci repack --image {0}:t {1} && tar -C {0} -cf {3} .",
                     shq(l), shq(b), shq(req.context), shq(w.path() / "image.tar")));
    sink("packed " + req.context.string());
    auto r = kyv_core::registry::Registry::shared(client);
    const std::string digest = r->push(req.org, req.app, req.tag, w.path() / "image.tar", {});
    // The reference carries both tag and digest: app web with tag v1 gives
    // "registry:web:v1@sha256:...".
    return {fmt::format("registry:{}:{}@{}", req.app, req.tag, digest), digest};
  }

  // Goes straight to the handler, past the authorization of the call. A test about who may use a
  // tool has to call authorize_call itself, as BuildListAndCollect does for registry_gc.
  json run(const std::string& tool, json args, const Caller& caller = t::local()) {
    const auto* found = reg.find(tool);
    if (!found) throw std::runtime_error("no tool " + tool);
    return (*found->handler)(std::move(args), caller);
  }
  // An unknown tool name also ends up here as a message, "no tool ...", so callers compare the
  // text or its start and do not just check that something was thrown.
  std::string refused(const std::string& tool, json args, const Caller& caller = t::local()) {
    return kyv_test::message_of([&] { run(tool, std::move(args), caller); });
  }
  // build_logs followed to the end: the last answer, with every line.
  json follow(const std::string& id, const std::string& org = "default") {
    json lines = json::array();
    std::uint64_t since = 0;
    // The bound turns a build that never ends into a test failure instead of a hang.
    for (int i = 0; i < 40; ++i) {
      json r = run("build_logs", {{"org", org}, {"id", id}, {"since", since}, {"wait", 30}});
      for (const auto& l : r["lines"]) lines.push_back(l);
      // The next request starts where this answer stopped, so lines are neither repeated nor
      // skipped.
      since = r["next"];
      if (r["state"] != "running") {
        // One more read from the new position picks up lines not yet in the answer that first
        // showed the end. Its own lines are then replaced by the full list gathered over the
        // rounds.
        json last = run("build_logs", {{"org", org}, {"id", id}, {"since", since}});
        for (const auto& l : last["lines"]) lines.push_back(l);
        last["lines"] = lines;
        return last;
      }
    }
    ADD_FAILURE() << "build " << id << " still running";
    return {};
  }
  // Returns a copy, so the caller holds no reference into a vector that another build may grow. At
  // least one build must have reached the build function: call it after follow, since back() on an
  // empty vector is undefined.
  build::BuildRequest last_request() {
    std::lock_guard lock(mu);
    return seen.back();
  }
  std::string remote(const std::string& path) const { return fmt::format("docker://127.0.0.1:{}/{}", port, path); }
  std::string skopeo(const std::string& args) {
    return must(fmt::format("skopeo {} --cert-dir {}", args, shq(certs.path())));
  }
  // A manifest's digest is the SHA-256 of its exact bytes. --raw is needed for that, because
  // without it skopeo prints a summary of its own, which hashes to something else.
  std::string manifest_digest(const std::string& ref) {
    return "sha256:" + must(fmt::format("skopeo inspect --raw --cert-dir {} {} | sha256sum | cut -d' ' -f1",
                                        shq(certs.path()), remote(ref)));
  }
  // A set, so that comparisons do not depend on the order in which the registry lists its tags.
  std::set<std::string> tags(const std::string& repo) {
    std::set<std::string> out;
    const json listed = json::parse(skopeo("list-tags " + remote(repo)));
    for (const auto& t : listed["Tags"]) out.insert(t.get<std::string>());
    return out;
  }

  std::uint16_t port = 0;
  kyv_test::TempDir certs, root, apps_root;
  std::shared_ptr<const kyv_apps::apps::Apps> apps_service;
  std::shared_ptr<const builds::Ctx> ctx;
  // Tests read its size to prove that a refused call left no job behind.
  std::shared_ptr<builds::Jobs> jobs = std::make_shared<builds::Jobs>();
  kyv_server::server::mcp::Registry reg;
  // Guards seen and timeouts, which the build function writes while the test body reads them.
  std::mutex mu;
  std::vector<build::BuildRequest> seen;
  std::vector<std::chrono::nanoseconds> timeouts;
  std::atomic<bool> real{false};
};

// Each row gives the two optional arguments and either the builder expected in the request or the
// exact refusal.
TEST_F(BuildTools, TheBuilderFollowsBuilderAndDockerfile) {
  using B = build::Builder;
  const std::string bad =
      "builder {}: railpack, nixpacks or dockerfile (a dockerfile path needs the dockerfile builder)";
  struct Case {
    std::optional<std::string> builder, dockerfile;
    std::optional<B> want;
    std::string refusal;
  };
  // A dockerfile path alone selects the dockerfile builder, and that builder without a path falls
  // back to "Dockerfile". The target "prod" is sent in every row but shows up just in the
  // dockerfile builder. buildpacks passes as a name here, although
  // RefusalsOfTheBuildFunctionEndTheJob shows the build itself failing on it.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, B::railpack(), ""},
      {std::nullopt, "ops/Dockerfile", B::dockerfile("ops/Dockerfile", "prod"), ""},
      {"dockerfile", std::nullopt, B::dockerfile("Dockerfile", "prod"), ""},
      {"dockerfile", "ops/Dockerfile", B::dockerfile("ops/Dockerfile", "prod"), ""},
      {"railpack", std::nullopt, B::railpack(), ""},
      {"nixpacks", std::nullopt, B::nixpacks(), ""},
      {"buildpacks", std::nullopt, B::buildpacks(), ""},
      {"nixpacks", "Dockerfile", std::nullopt, fmt::format(fmt::runtime(bad), "\"nixpacks\"")},
      {"buildpacks", "Dockerfile", std::nullopt, fmt::format(fmt::runtime(bad), "\"buildpacks\"")},
      {"kaniko", std::nullopt, std::nullopt, fmt::format(fmt::runtime(bad), "\"kaniko\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.builder.value_or("-"), c.dockerfile.value_or("-")));
    json args = {{"app", "web"}, {"context", (root.path() / "src").string()}, {"tag", "probe"}, {"target", "prod"}};
    if (c.builder) args["builder"] = *c.builder;
    if (c.dockerfile) args["dockerfile"] = *c.dockerfile;
    const std::size_t before = jobs->size();
    if (!c.want) {
      EXPECT_EQ(refused("build_run", args), c.refusal);
      // The refusal must come from the call itself, before a job is made.
      EXPECT_EQ(jobs->size(), before);
      continue;
    }
    json started = run("build_run", args);
    // The call returns an id without waiting for the outcome, so the job is followed to its end
    // before the recorded request is read.
    follow(started["id"]);
    EXPECT_EQ(last_request().builder, *c.want);
  }
}

TEST_F(BuildTools, TheRequestCarriesTheArguments) {
  // The timeout is about 8.6e15 seconds, or 8.6e24 nanoseconds, far past the roughly 9.2e18 that a
  // signed 64-bit nanosecond count can hold.
  json started = run("build_run", {{"app", "web"},
                                   {"context", (root.path() / "src").string()},
                                   {"subdir", "."},
                                   {"args", {{"ZED", "1"}, {"ALPHA", "2"}}},
                                   {"untrusted", true},
                                   {"tag", "probe"},
                                   {"timeout", "99999999999d"}});
  // The id differs from run to run, so it is taken from the answer. The rest is compared whole,
  // which also catches an unexpected extra key.
  EXPECT_EQ(started, (json{{"id", started["id"]}, {"org", "default"}, {"app", "web"}, {"tag", "probe"}}));
  follow(started["id"]);
  auto req = last_request();
  // ZED was given first but arrives second, because the JSON object keeps its keys sorted.
  EXPECT_EQ(req.args, (std::vector<std::pair<std::string, std::string>>{{"ALPHA", "2"}, {"ZED", "1"}}));
  EXPECT_EQ(req.subdir, ".");
  EXPECT_TRUE(req.untrusted);
  EXPECT_EQ(req.org, OrgId::default_org());
  {
    std::lock_guard lock(mu);
    // A limit past what the clock holds is the longest one, never a wrap.
    EXPECT_EQ(timeouts.back(), std::chrono::nanoseconds::max());
  }
  // Without a tag this is not a probe, so the context really is packed and pushed, as web:latest.
  json defaulted = run("build_run", {{"app", "web"}, {"context", (root.path() / "src").string()}, {"timeout", "90s"}});
  EXPECT_EQ(defaulted["tag"], "latest");
  follow(defaulted["id"]);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(timeouts.back(), 90s);
  }
  // Two kinds of bad input: a known argument whose value does not parse as a duration, and an
  // argument the tool does not know.
  EXPECT_FALSE(refused("build_run", {{"app", "web"}, {"context", "/"}, {"timeout", "soon"}}).empty());
  EXPECT_TRUE(refused("build_run", {{"app", "web"}, {"context", "/"}, {"colour", "red"}}).starts_with("bad arguments: "));
}

TEST_F(BuildTools, ContextsAreCheckedBeforeAnyJob) {
  const fs::path outside = state.path();
  // The link and its target both lie inside the bind root, so following it is allowed.
  fs::create_symlink(root.path() / "src", root.path() / "link");
  struct Case {
    std::string what;
    std::string context;
    Caller caller;
    std::string prefix;
  };
  // The absolute path rule holds for local and remote callers alike. The roots apply to the remote
  // ones, after links are resolved: /proc/self/cwd is a link to the test's working directory,
  // which lies outside them.
  const std::vector<Case> cases = {
      {"relative", "src", t::local(), "context must be an absolute path"},
      {"empty", "", member(), "context must be an absolute path"},
      {"remote outside the roots", outside.string(), member(), "refused for a remote caller: bind mount "},
      {"remote and missing", (root.path() / "gone").string(), member(), "bind source "},
      {"remote through a link out", "/proc/self/cwd", member(), "refused for a remote caller: bind mount "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string m = refused("build_run", {{"app", "web"}, {"context", c.context}}, c.caller);
    EXPECT_TRUE(m.starts_with(c.prefix)) << m;
  }
  EXPECT_EQ(jobs->size(), 0u);

  // A superadmin acts as the host's own user: no bind roots apply.
  json admin = run("build_run", {{"app", "web"}, {"context", outside.string()}, {"tag", "probe"}}, t::superadmin());
  follow(admin["id"]);
  EXPECT_EQ(last_request().context, outside);
  for (const Caller& remote : {t::access("ann@example.com"), t::unauthenticated()}) {
    EXPECT_TRUE(refused("build_run", {{"app", "web"}, {"context", outside.string()}}, remote)
                    .starts_with("refused for a remote caller: bind mount "));
  }

  // A remote caller's context is built from the canonical path checked.
  json started = run("build_run", {{"app", "web"}, {"context", (root.path() / "link").string()}, {"tag", "probe"}},
                     member());
  follow(started["id"]);
  // With the resolved path in the request, changing the link after the check does not change what
  // gets built.
  EXPECT_EQ(last_request().context, fs::canonical(root.path() / "src"));
  // The local user's missing context fails the build, not the call.
  real = true;
  json local = run("build_run", {{"app", "web"}, {"context", (root.path() / "gone").string()}});
  json done = follow(local["id"]);
  EXPECT_EQ(done["state"], "failed");
  EXPECT_NE(done["error"].get<std::string>().find("No such file or directory"), std::string::npos) << done;
}

TEST_F(BuildTools, RefusalsOfTheBuildFunctionEndTheJob) {
  real = true;
  for (const auto& [args, part] : std::vector<std::pair<json, std::string>>{
           {{{"app", "web"}, {"builder", "buildpacks"}}, "buildpacks"},
           {{{"app", "Bad App"}}, "app \"Bad App\""},
       }) {
    // The loop variable is const, so the context is added to a copy.
    json a = args;
    a["context"] = (root.path() / "src").string();
    json started = run("build_run", a);
    // These refusals do not come out of the call: it still answers with an id, and the error is
    // found in the job's state and as the last line of its log.
    ASSERT_TRUE(started.contains("id")) << started;
    json done = follow(started["id"]);
    EXPECT_EQ(done["state"], "failed") << done;
    const std::string error = done["error"];
    EXPECT_NE(error.find(part), std::string::npos) << error;
    EXPECT_EQ(done["lines"].back(), "error: " + error);
  }
}

TEST_F(BuildTools, NotesGoUnderTheBuildStackOfTheOrg) {
  for (const auto& [org, stack] : std::vector<std::pair<std::string, std::string>>{{"default", "build:web"},
                                                                                 {"acme", "acme/build:web"}}) {
    SCOPED_TRACE(org);
    // Taken before the build starts, so the events read from this mark on leave out what earlier
    // steps and the previous org's build produced.
    const auto mark = controller->events(0, 0).first;
    json started =
        run("build_run", {{"org", org}, {"app", "web"}, {"context", (root.path() / "src").string()}, {"tag", "probe"}});
    const std::string id = started["id"];
    json done = follow(id, org);
    EXPECT_EQ(done["state"], "failed");
    std::vector<std::string> seen_notes;
    for (const auto& e : controller->events(mark, 100).second) {
      if (e.stack == stack) seen_notes.push_back(e.level + " " + e.message);
    }
    // The whole list is compared, so a missing, extra or swapped note fails. The default org's
    // stack has no prefix, while acme's notes stand under "acme/build:web".
    EXPECT_EQ(seen_notes, (std::vector<std::string>{fmt::format("info build {} of web:probe started by local(uid 1000)", id),
                                                    "error build of web:probe failed: probe only"}));
  }
}

// A build pushed for real: followed to "succeeded", listed as skopeo
// lists it, and kept by gc while a stack runs it or an app's kept
// deployment names it.
TEST_F(BuildTools, BuildListAndCollect) {
  // The file's content changes with the tag so that the images differ. With equal content two tags
  // could share a digest, and the checks below could no longer tell which one was kept.
  auto build_tag = [&](const std::string& tag) {
    std::ofstream(root.path() / "src" / "hello") << "hello " << tag << "\n";
    json started = run("build_run", {{"app", "web"}, {"context", (root.path() / "src").string()}, {"tag", tag}});
    json done = follow(started["id"]);
    EXPECT_EQ(done["state"], "succeeded") << done;
    EXPECT_EQ(done["image"], fmt::format("registry:web:{}@{}", tag, done["digest"].get<std::string>()));
    return done["digest"].get<std::string>();
  };
  std::map<std::string, std::string> digest;
  for (const char* tag : {"v0", "v1", "v2", "v3"}) digest[tag] = build_tag(tag);
  // Push times one second apart, oldest first.
  auto r = kyv_core::registry::Registry::shared(client);
  auto idx = r->load_index();
  std::uint64_t at = 1;
  // v0 gets time 1 and v3 time 4. Without this, quick builds could carry equal times and "keep 1"
  // would have no clear newest tag.
  for (const char* tag : {"v0", "v1", "v2", "v3"}) idx.repos["default/web"][tag].second = at++;
  r->save_index(idx);

  json builds = run("build_list", json::object())["builds"];
  ASSERT_EQ(builds.size(), 4u);
  // Newest first; builds of one second by the random part of their ids.
  for (std::size_t i = 1; i < builds.size(); ++i) {
    EXPECT_GT(builds[i - 1]["id"].get<std::string>(), builds[i]["id"].get<std::string>());
    EXPECT_EQ(builds[i]["state"], "succeeded");
  }

  json listed = run("registry_list", json::object());
  EXPECT_EQ(listed["registry"]["url"], "https://" + listed["registry"]["addr"].get<std::string>());
  ASSERT_EQ(listed["repositories"].size(), 1u);
  const json& repo = listed["repositories"][0];
  EXPECT_EQ(repo["repo"], "default/web");
  std::set<std::string> listed_tags;
  for (const auto& t : repo["tags"]) {
    listed_tags.insert(t["tag"].get<std::string>());
    // The digest the tool reports is checked against a hash of the manifest the registry serves,
    // not against what the build returned.
    EXPECT_EQ(t["digest"], manifest_digest("default/web:" + t["tag"].get<std::string>())) << t;
  }
  EXPECT_EQ(listed_tags, tags("default/web"));
  EXPECT_EQ(run("registry_list", {{"org", "acme"}})["repositories"], json::array());

  // Stacks pin registry images at deploy, as kyv serve has them; v2 is
  // what an app's done deployment ran.
  struct Resolver : kyv_core::stack::controller::ImageResolver {
    std::shared_ptr<kyv_core::registry::Registry> registry;
    std::string resolve(const OrgId& org, const kyv_core::registry::ImageRef& ref) override {
      return registry->resolve(org, ref);
    }
  };
  auto resolver = std::make_shared<Resolver>();
  resolver->registry = r;
  // Must be in place before the deploys below, which need it to turn a tag such as registry:web:v1
  // into a digest.
  controller->inner()->registry = resolver;
  // The stack ran v1 and now runs v3: v1 is kept as what it would roll
  // back to.
  for (const char* tag : {"v1", "v3"}) {
    call("stack_deploy",
         {{"name", "shop"},
          {"compose", fmt::format("services:\n  web:\n    image: registry:web:{}\n    command: [\"sleep\", "
                                  "\"infinity\"]\n",
                                  tag)}});
    // Fatal, because the collection checks mean nothing if the stack is not pinned to this build.
    ASSERT_EQ(controller->definition("shop").images.at("web"), digest[tag]);
  }
  ASSERT_TRUE(controller->definition("shop").previous);
  kyv_apps::apps::Apps::save(apps_root.path(), OrgId::default_org(), [] {
    kyv_apps::app::App a;
    a.spec = kyv_apps::app::AppSpec::from_value({{"name", "site"}, {"project", "shop"}, {"source", {{"image", "registry:web:v2"}}}});
    return a;
  }());
  kyv_apps::apps::Deployment dep;
  dep.id = 4;
  dep.app = "site";
  dep.status = kyv_apps::apps::Status::Done;
  // The record names v2 by digest as well as by tag. v2 is neither the newest tag nor run by the
  // stack, so this deployment is what has to hold it.
  dep.image = "registry:web:v2@" + digest["v2"];
  dep.digest = digest["v2"];
  apps_service->save_dep(OrgId::default_org(), dep);

  // A member may not collect.
  const auto* gc = reg.find("registry_gc");
  ASSERT_NE(gc, nullptr);
  // Only authorization is tested here; the handler does not run.
  EXPECT_EQ(kyv_test::error_of([&] { authorize_call(member(), *gc, json::object(), std::nullopt, false); }).code(),
            "forbidden");

  // With keep 1, v3 stays as the newest and running image, v1 as the stack's previous one and v2
  // through the deployment. That leaves v0 as the one to go.
  const std::string gone = fmt::format("default/web@{} (v0)", digest["v0"]);
  // The org argument does not narrow the collection: acme is named, yet the candidate is in
  // default/web.
  json dry = run("registry_gc", {{"keep", 1}, {"dry_run", true}, {"org", "acme"}}, t::superadmin());
  EXPECT_EQ(dry["deleted"], json({gone})) << dry;
  EXPECT_EQ(dry["dry_run"], true);
  EXPECT_EQ(dry["log"], json({"would delete " + gone}));
  // A dry run reports the same deletion as the real one but leaves the tags as they were.
  EXPECT_EQ(tags("default/web"), (std::set<std::string>{"v0", "v1", "v2", "v3"}));

  json ran = run("registry_gc", {{"keep", 1}}, t::superadmin());
  EXPECT_EQ(ran["deleted"], json({gone})) << ran;
  ASSERT_FALSE(ran["log"].empty());
  EXPECT_EQ(ran["log"][0], "deleting " + gone);
  EXPECT_FALSE(ran["collect"].get<std::string>().empty());
  std::set<std::string> left = tags("default/web");
  EXPECT_FALSE(left.contains("v0"));
  for (const char* tag : {"v1", "v2", "v3"}) {
    EXPECT_TRUE(left.contains(tag)) << tag;
    // The kept images are fetched again after the collection, to show that their manifests
    // survived unchanged and not just their tag names.
    EXPECT_EQ(manifest_digest("default/web:" + std::string(tag)), digest[tag]);
  }
}

TEST_F(BuildTools, WithoutARegistryNothingStarts) {
  // Both steps take away what SetUp arranged: the state directory now names a path that was never
  // created, and the request replaces the kyv-system project's config with an empty one.
  env.set("KYV_SERVE_STATE_DIR", (apps_root.path() / "elsewhere").string());
  sim.request("PUT", "/1.0/projects/kyv-system", json{{"config", json::object()}}.dump());
  const std::string want = "no local registry on this host: run `kyv registry setup`, then `sudo kyv host setup`";
  EXPECT_EQ(refused("build_run", {{"app", "web"}, {"context", (root.path() / "src").string()}}), want);
  // The missing registry is noticed in the call, so no job is left to fail later.
  EXPECT_EQ(jobs->size(), 0u);
  EXPECT_EQ(refused("registry_list", json::object()), want);
  EXPECT_EQ(refused("registry_gc", json::object(), t::superadmin()), want);
}

}  // namespace
}  // namespace stack_test
