// The preview names, the `previews` settings and the record of one
// preview, and how a preview's specification is made from its app's.
#include "kyv_apps/app/preview.h"

#include <gtest/gtest.h>

#include "kyv_apps/app/records.h"
#include "support/errors.h"

namespace kyv_apps::app::preview {
namespace {

namespace record = kyv_core::record;
using kyv_test::message_of;
using nlohmann::json;

TEST(PreviewNames, Host) {
  const std::string two = "*.preview.test";
  // A suffix that makes "web-pr-7." plus it exactly `total` characters.
  auto suffix_for = [](std::size_t total) {
    // `web-pr-7.` takes 9 characters, so a total of 253 leaves 244: labels of 63, 63, 63 and 52
    // with three dots between them. The total must be at least 9, since the subtraction is
    // unsigned.
    std::string s;
    std::size_t left = total - std::string("web-pr-7.").size();
    while (left > 0) {
      std::size_t n = std::min<std::size_t>(left, 63);
      // With 64 left, a full label of 63 would leave one character, which the next round would
      // spend on its dot. Taking 62 leaves two: a dot and a one-letter label.
      if (left - n == 1) n -= 1;  // never leave a lone dot
      if (!s.empty()) {
        s += '.';
        left -= 1;
        // The dot has just used up one character, so the label may have to shrink and the check
        // for a single leftover is made again.
        n = std::min(n, left);
        if (left - n == 1) n -= 1;
      }
      s += std::string(n, 'a');
      left -= n;
    }
    return s;
  };
  // 253 characters is the longest name DNS allows. The suffix for 254 is itself only 245 long, so
  // that case can fail only on the joined name.
  const std::string s253 = suffix_for(253);
  const std::string s254 = suffix_for(254);
  ASSERT_EQ(("web-pr-7." + s253).size(), 253u);
  ASSERT_EQ(("web-pr-7." + s254).size(), 254u);
  struct Case {
    std::string domain;
    std::string app;
    std::string want;  // the host, or the message
  };
  // The setting is trimmed and lowercased before use. Its suffix needs a dot of its own and takes
  // no final dot, and the joined host is checked again: 60 letters plus `-pr-7` make a first label
  // of 65, over the limit of 63, though the whole name is short.
  const Case cases[] = {
      {"  AUTO ", "web", "auto"},
      {"*.Preview.Example.COM", "web", "web-pr-7.preview.example.com"},
      {"*.test", "web", "domain \"*.test\": *.<a DNS name with a dot>"},
      {"*.preview.test.", "web", "domain \"*.preview.test.\": *.<a DNS name with a dot>"},
      {"*.-a.test", "web", "domain \"*.-a.test\": *.<a DNS name with a dot>"},
      {"*.a_b.test", "web", "domain \"*.a_b.test\": *.<a DNS name with a dot>"},
      {"preview.test", "web", "domain \"preview.test\": `auto` or a wildcard suffix like *.preview.example.com"},
      {"", "web", "domain \"\": `auto` or a wildcard suffix like *.preview.example.com"},
      {"*", "web", "domain \"*\": `auto` or a wildcard suffix like *.preview.example.com"},
      {"*." + s253, "web", "web-pr-7." + s253},
      {"*." + s254, "web", "domain \"*." + s254 + "\": web-pr-7." + s254 + " is not a valid name"},
      {two, std::string(60, 'a'), "domain \"*.preview.test\": " + std::string(60, 'a') + "-pr-7.preview.test is not a valid name"},
  };
  for (const auto& c : cases) {
    auto got = preview_host(c.domain, c.app, 7);
    // preview_host returns its failure as a value instead of throwing, so one column can hold
    // either the host or the message.
    EXPECT_EQ(got ? *got : got.error(), c.want) << c.domain;
  }
}

TEST(PreviewNames, StackTagAndCache) {
  EXPECT_EQ(preview_stack("shop", "production", "web", 5), "shop-production-pr-5");
  // The first candidate is no stack name (over 30 characters).
  EXPECT_EQ(preview_stack("shop", "a-very-long-environment-name", "web", 5), "shop-pr-5");
  // A project name of 40 characters is over the limit even without the environment, so no shorter
  // candidate is left and the call throws.
  EXPECT_EQ(message_of([] { preview_stack(std::string(40, 's'), "production", "web", 5); }),
            "app web: no preview stack name fits for pull request 5; shorten the project name");
  EXPECT_EQ(preview_tag(4, "abc123"), "pr-4-abc123");
  // Never an app's own name: app names hold no underscore.
  EXPECT_EQ(cache_key("web", 3, false), "web_preview");
  EXPECT_EQ(cache_key("web", 3, true), "web_pr-3");
}

TEST(PreviewNames, ShortenedServiceStillFits) {
  // A long service name: the stack still fits with the service part cut.
  auto s = preview_stack("shop", "production", std::string(50, 'w'), 12);
  // Project, environment and number alone make these 21 characters, the same form as for `web`, so
  // the long name does not push the result to the shorter candidate.
  EXPECT_EQ(s, "shop-production-pr-12");
}

// Reads the settings and writes them back, returning either the written text or the message of the
// error, so that a table needs one expected string per case.
std::string settings_text(const std::string& text) {
  try {
    return record::to_json(record::from_json_value<PreviewSettings>(json::parse(text)));
  } catch (const kyv_core::error::Error& e) {
    return e.message();
  }
}

TEST(PreviewSettingsForms, ReadAndWrite) {
  const std::string keys =
      "one of `enabled`, `branches`, `max`, `env`, `inherit_env`, `domain`, `port`, `replicas`, `resources`, "
      "`ttl`, `forks`, `fork_secrets`, `status`";
  struct Case {
    std::string in;
    std::string want;
  };
  // `enabled`, `max` and `replicas` are written even at their defaults, while the others are left
  // out when unset, empty or false; null counts as unset. An `env` object comes back as .env text,
  // and one that holds just a comment is empty and disappears. An array fills the 13 members by
  // position, so a 14th element is refused. Reading checks types and integer widths; the allowed
  // ranges are left to validate().
  const Case cases[] = {
      {"{}", R"({"enabled":false,"max":3,"replicas":1})"},
      {R"({"enabled":true,"branches":["main"],"max":5,"env":{"A":"1"},"inherit_env":true,"domain":"auto",)"
       R"("port":8080,"replicas":2,"resources":{"memory":"256m"},"ttl":"7d","forks":true,"fork_secrets":["s"],)"
       R"("status":{"token_secret":"tok"}})",
       R"({"enabled":true,"branches":["main"],"max":5,"env":"A=1\n","inherit_env":true,"domain":"auto",)"
       R"("port":8080,"replicas":2,"resources":{"memory":"256m"},"ttl":"7d","forks":true,"fork_secrets":["s"],)"
       R"("status":{"token_secret":"tok"}})"},
      {R"({"domain":null,"port":null,"resources":null,"ttl":null,"status":null})",
       R"({"enabled":false,"max":3,"replicas":1})"},
      {R"({"env":"# only a comment\n","inherit_env":false,"forks":false})", R"({"enabled":false,"max":3,"replicas":1})"},
      {R"({"extra":1})", "unknown field `extra`, expected " + keys},
      {R"({"enabled":"yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"max":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"port":70000})", "invalid value: integer `70000`, expected u16"},
      {R"([true,["dev"],7])", R"({"enabled":true,"branches":["dev"],"max":7,"replicas":1})"},
      {"[false,[],3,{},false,null,null,1,null,null,false,[],null,1]",
       "invalid length 14, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(settings_text(c.in), c.want) << c.in;
}

// The extra members are pasted in after `source`, so the argument must start with a comma, as in
// `,"port":3000`. The ref is given in its full `refs/heads/` form, which the tests of bases() rely
// on.
AppSpec git_app(const std::string& extra = "") {
  return AppSpec::from_value(json::parse(
      R"({"name":"web","project":"shop","source":{"git":{"url":"https://h/o/web.git","ref":"refs/heads/main"}})" +
      extra + "}"));
}

TEST(PreviewSettingsForms, Validate) {
  const AppSpec image = AppSpec::from_value(json::parse(R"({"name":"web","project":"shop","source":{"image":"x"}})"));
  const AppSpec git = git_app();
  const AppSpec git_port = git_app(R"(,"port":3000)");
  // A commit id is 40 or 64 hex digits in either case. The table tries 39 and 41 digits as well,
  // which are still accepted as branch names.
  const std::string hex40(40, 'a');
  struct Case {
    std::string settings;
    const AppSpec* spec;
    std::string want;  // empty: passes
  };
  // The source and port rules apply once previews are enabled, so `{}` passes even for an image
  // app. The ranges, the domain, the ttl and the secret names are checked with previews disabled
  // too. A ttl without a unit is in seconds: `600` equals `10m` and passes, `599.9` falls just
  // short.
  const Case cases[] = {
      {"{}", &image, ""},
      {R"({"enabled":true})", &image, "previews: only an app with a git source has pull requests"},
      {R"({"enabled":true})", &git, "previews: set the app's port (or previews.port): a preview is served on it"},
      {R"({"enabled":true,"port":8080})", &git, ""},
      {R"({"enabled":true})", &git_port, ""},
      {R"({"branches":[")" + hex40 + R"("]})", &git, "previews: branch \"" + hex40 + "\" is a commit, not a branch"},
      {R"({"branches":[")" + std::string(39, 'a') + R"("]})", &git, ""},
      {R"({"branches":[")" + std::string(41, 'a') + R"("]})", &git, ""},
      {R"({"branches":[")" + std::string(64, 'F') + R"("]})", &git,
       "previews: branch \"" + std::string(64, 'F') + "\" is a commit, not a branch"},
      {R"({"max":0})", &git, "previews: max: 1 to 50"},
      {R"({"max":51})", &git, "previews: max: 1 to 50"},
      {R"({"max":1})", &git, ""},
      {R"({"max":50})", &git, ""},
      {R"({"replicas":0})", &git, "previews: replicas: 1 to 10"},
      {R"({"replicas":11})", &git, "previews: replicas: 1 to 10"},
      {R"({"replicas":10})", &git, ""},
      {R"({"domain":"*.test"})", &git, "previews: domain \"*.test\": *.<a DNS name with a dot>"},
      {R"({"domain":"AUTO"})", &git, ""},
      {R"({"ttl":"9m"})", &git, "previews: ttl: at least 10m"},
      {R"({"ttl":"10m"})", &git, ""},
      {R"({"ttl":"600"})", &git, ""},
      {R"({"ttl":"599.9"})", &git, "previews: ttl: at least 10m"},
      {R"({"fork_secrets":[".x"]})", &git,
       "secret name \".x\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {R"({"fork_secrets":[""]})", &git, "secret name \"\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
      {R"({"fork_secrets":[")" + std::string(128, 's') + R"("]})", &git, ""},
      {R"({"fork_secrets":[")" + std::string(129, 's') + R"("]})", &git,
       "secret name \"" + std::string(129, 's') + "\": 1-128 characters of [A-Za-z0-9_.-], not starting with '.'"},
  };
  for (const auto& c : cases) {
    auto s = record::from_json_value<PreviewSettings>(json::parse(c.settings));
    // Stays empty when validate() does not throw, which is how the table marks settings that pass.
    std::string got;
    try {
      s.validate(*c.spec);
    } catch (const kyv_core::error::Error& e) {
      got = e.message();
    }
    EXPECT_EQ(got, c.want) << c.settings;
  }
  // A ttl that cannot be read is reported under `previews.ttl: `, unlike one that is merely too
  // short, which starts with `previews: ttl:`. Only the prefix is compared.
  auto bad_ttl = record::from_json_value<PreviewSettings>(json::parse(R"({"ttl":"3 fortnights"})"));
  EXPECT_TRUE(message_of([&] { bad_ttl.validate(git); }).starts_with("previews.ttl: ")) << message_of([&] {
    bad_ttl.validate(git);
  });
}

TEST(PreviewSettingsForms, SecretNamesAndBases) {
  auto s = record::from_json_value<PreviewSettings>(
      json::parse(R"({"env":{"X":{"secret":"b"},"Y":{"secret":"a"},"Z":{"secret":"b"},"P":"plain"}})"));
  // The names come back sorted and without repeats: `b` is used by both X and Z but listed once,
  // and the plain value P adds nothing.
  EXPECT_EQ(s.secret_names(), (std::vector<std::string>{"a", "b"}));
  // The token secret for status reports counts as a used secret too, although it is not part of
  // `env`.
  s.status = forge::StatusSettings{"tok"};
  EXPECT_EQ(s.secret_names(), (std::vector<std::string>{"a", "b", "tok"}));

  PreviewSettings none;
  // With no branches set, the app's own ref is the base, with `refs/heads/` removed. The plain ref
  // `main` below must give the same result, so both spellings match a pull request's base branch.
  EXPECT_EQ(none.bases(git_app()), (std::vector<std::string>{"main"}));
  auto plain_ref = AppSpec::from_value(
      json::parse(R"({"name":"web","project":"shop","source":{"git":{"url":"https://h/o/web.git","ref":"main"}}})"));
  EXPECT_EQ(none.bases(plain_ref), (std::vector<std::string>{"main"}));
  PreviewSettings dev;
  // Listed branches replace the app's ref; they are not added to it.
  dev.branches = {"dev"};
  EXPECT_EQ(dev.bases(git_app()), (std::vector<std::string>{"dev"}));
  const AppSpec image = AppSpec::from_value(json::parse(R"({"name":"web","project":"shop","source":{"image":"x"}})"));
  // An image source has no ref to fall back on, so the list is empty rather than an error.
  EXPECT_TRUE(none.bases(image).empty());
}

TEST(PreviewRecord, ReadAndWrite) {
  const std::string full =
      R"({"app":"web","number":5,"stack":"shop-production-pr-5","provider":"github","fork":false,"title":"T",)"
      R"("head_ref":"feature","base_ref":"main","created_at":1,"updated_at":2,"next_deployment":1})";
  auto p = record::from_json_value<Preview>(json::parse(full));
  // removing false and no current: neither key is written.
  EXPECT_EQ(record::to_json(p), full);
  auto j = json::parse(full);
  // A missing title reads as empty and an unknown member is skipped, but a record without its
  // stack is refused.
  j.erase("title");
  j["unknown"] = 1;
  EXPECT_EQ(record::from_json_value<Preview>(j).title, "");
  auto k = json::parse(full);
  k.erase("stack");
  EXPECT_EQ(message_of([&] { record::from_json_value<Preview>(k); }), "missing field `stack`");
  // Once set, both members must appear in the written text, the counterpart of the check above
  // that they are absent by default.
  p.removing = true;
  p.current = 3;
  auto back = json::parse(record::to_json(p));
  EXPECT_EQ(back["removing"], true);
  EXPECT_EQ(back["current"], 3);
}

TEST(PreviewSpec, EnvFilesPortsDomains) {
  // One plain value, one secret, one name that a case overrides and two secret files give each
  // rule of inheritance something to act on. The ports and the domain are there to be dropped.
  auto app = git_app(R"(,"port":3000,"ports":["8080:80","9000:90"],"domains":[{"host":"shop.example.com"}],)"
                     R"("env":{"PLAIN":"p","DB":{"secret":"db"},"SHARED":"app"},)"
                     R"("files":[{"path":"/etc/a","secret":"fa"},{"path":"/etc/b","secret":"fb"}])");
  struct Case {
    std::string settings;
    bool fork;
    std::string env;  // the preview's .env text
    std::vector<std::string> files;
    std::vector<std::string> notes;
  };
  const std::string ports = "published ports (8080:80, 9000:90) are production's; previews are served on their domain only";
  // Without inherit_env the preview takes none of the app's variables or files. For a fork,
  // fork_secrets admits secrets used by the preview's own `env` and by the app's files, but not by
  // the app's variables: in the third case DB is withheld although `db` is listed, while DB2 gets
  // it. In the last case the override of SHARED is withheld and the app's plain value does not
  // return, so the variable is missing altogether.
  const Case cases[] = {
      {R"({"env":{"X":"1"}})", false, "X=1\n", {},
       {"/etc/a: the app's file from secret fa is left out (previews take the app's files only with inherit_env)",
        "/etc/b: the app's file from secret fb is left out (previews take the app's files only with inherit_env)",
        ports}},
      {R"({"inherit_env":true})", false, "DB=${{secret.db}}\nPLAIN=p\nSHARED=app\n", {"/etc/a", "/etc/b"}, {ports}},
      {R"({"inherit_env":true,"fork_secrets":["db","fa"],"env":{"DB2":{"secret":"db"}}})", true,
       "PLAIN=p\nSHARED=app\nDB2=${{secret.db}}\n", {"/etc/a"},
       {"DB: the app's secret db is withheld from a fork's pull request",
        "/etc/b: the app's file from secret fb is left out; not in fork_secrets, withheld from a fork's pull request",
        ports}},
      {R"({"inherit_env":true,"env":{"SHARED":{"secret":"other"}}})", true, "PLAIN=p\n", {},
       {"DB: the app's secret db is withheld from a fork's pull request",
        "SHARED: secret other is not in fork_secrets; withheld from a fork's pull request",
        "/etc/a: the app's file from secret fa is left out; not in fork_secrets, withheld from a fork's pull request",
        "/etc/b: the app's file from secret fb is left out; not in fork_secrets, withheld from a fork's pull request",
        ports}},
  };
  for (const auto& c : cases) {
    auto s = record::from_json_value<PreviewSettings>(json::parse(c.settings));
    std::vector<std::string> notes;
    AppSpec out = preview_spec(app, s, 7, c.fork, notes);
    EXPECT_EQ(out.env.render(), c.env) << c.settings;
    std::vector<std::string> files;
    for (const auto& f : out.files) files.push_back(f.path);
    EXPECT_EQ(files, c.files) << c.settings;
    // The order counts as well: notes on variables come first, then files, then ports.
    EXPECT_EQ(notes, c.notes) << c.settings;
    EXPECT_TRUE(out.ports.empty());
    EXPECT_FALSE(out.previews.has_value());
    ASSERT_EQ(out.domains.size(), 1u);
    // The app's host is replaced, not kept alongside. These settings name no domain, so the host
    // is `auto`, with the app's port.
    EXPECT_EQ(out.domains[0], (json{{"host", "auto"}, {"port", 3000}}));
  }
}

TEST(PreviewSpec, DomainNotesPortReplicasResources) {
  auto no_port = git_app(R"(,"domains":[{"host":"shop.example.com"}],"replicas":4)");
  std::vector<std::string> notes;
  PreviewSettings s;
  AppSpec out = preview_spec(no_port, s, 3, false, notes);
  // Without a port there is nothing to route to, so the preview gets no domain and a note says
  // why; no error is thrown.
  EXPECT_TRUE(out.domains.empty());
  EXPECT_EQ(notes, (std::vector<std::string>{"no domain: the app has no port"}));
  // The count comes from the preview settings, whose default is 1, and not from the app's 4.
  EXPECT_EQ(out.replicas, 1u);

  // The same vector is passed to the next call, so it is emptied to let the check see that call's
  // notes alone.
  notes.clear();
  s.domain = "*.test";
  s.port = 8080;
  s.replicas = 2;
  s.resources = Resources{std::string("1"), std::nullopt};
  out = preview_spec(git_app(R"(,"resources":{"memory":"1g"})"), s, 3, false, notes);
  // A domain that validate() would refuse does not stop the specification here: the domain is left
  // out and its message becomes a note.
  EXPECT_EQ(notes, (std::vector<std::string>{"no domain: domain \"*.test\": *.<a DNS name with a dot>"}));
  EXPECT_EQ(out.port, 8080);
  EXPECT_EQ(out.replicas, 2u);
  // The settings' resources take the place of the app's as a whole. The two are not merged, so the
  // app's memory of 1g is gone.
  EXPECT_EQ(out.resources, (Resources{std::string("1"), std::nullopt}));

  notes.clear();
  s.domain = "*.preview.test";
  // This app has no port, but s still holds 8080 from the step above, which is enough for a
  // domain.
  out = preview_spec(git_app(), s, 3, false, notes);
  EXPECT_TRUE(notes.empty());
  ASSERT_EQ(out.domains.size(), 1u);
  EXPECT_EQ(out.domains[0], (json{{"host", "web-pr-3.preview.test"}, {"port", 8080}}));
}

TEST(PreviewSpec, RenderLabelsAndVolumes) {
  auto app = git_app(R"(,"port":3000,"volumes":["data:/var/data"],"previews":{"enabled":true})");
  std::vector<std::string> notes;
  // The preview settings are read from the app itself here; the dereference relies on the
  // `previews` member in the JSON above.
  AppSpec spec = preview_spec(app, *app.previews, 9, false, notes);
  Rendered r = render_preview(spec, "registry:web:pr-9-abc", "shop-production-pr-9", 9, notes);
  EXPECT_EQ(r.service.labels.at("kyv.preview"), "9");
  // Without this check the loop below would pass on an empty map and prove nothing.
  ASSERT_FALSE(r.volumes.empty());
  // Prefixing the key with the preview's stack name keeps its volumes apart from those of other
  // stacks.
  for (const auto& [key, v] : r.volumes) EXPECT_EQ(v.name, "shop-production-pr-9_" + key);
}

}  // namespace
}  // namespace kyv_apps::app::preview
