// Instance creation from image sources: local aliases and fingerprints,
// pulls from the seeded remote catalog (system and OCI images), the local
// cache, and the test control that seeds and repoints images.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "support/sim.h"

namespace {

using kyv_test::HttpResponse;
using kyv_test::Sim;
using Json = nlohmann::json;

// One message covers four failures below: an alias the catalog lacks, a type it lacks, the wrong
// protocol for the server, and an OCI image asked for as a virtual machine.
constexpr const char* kMissing =
    "Failed getting remote image info: Failed getting image: The requested image couldn't be found";

// POST /1.0/instances and wait for its operation: the final operation, or
// the synchronous refusal as {"sync_status", "error"}.
Json create(const Sim& sim, const std::string& name, const Json& source, const std::string& type = "container",
            const Json& config = Json::object(), const Json& devices = Json::object()) {
  // An accepted request ends in an operation with a status_code. A refusal has none, so a test
  // that compares it with 200 sees null and fails without a crash.
  Json body{{"name", name}, {"type", type}, {"source", source}, {"config", config}, {"devices", devices}};
  HttpResponse r = sim.request("POST", "/1.0/instances", body.dump());
  if (r.status != 202) return Json{{"sync_status", r.status}, {"error", r.json().value("error", "")}};
  return sim.wait(r.json()["operation"]);
}

Json remote(const std::string& server, const std::string& protocol, const std::string& alias) {
  return Json{{"type", "image"}, {"mode", "pull"}, {"server", server}, {"protocol", protocol}, {"alias", alias}};
}

// A file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(SimImageSources, PullsFromTheRemoteCatalogOrFailsAsIncusd) {
  struct Case {
    const char* what;
    Json source;
    std::string type;
    std::string error;    // the operation's err, empty when it succeeds
    std::string os;       // image.os of the new instance
  };
  const std::string lxc = "https://images.linuxcontainers.org";
  // debian/12 is found both as a container and as a virtual machine, while alpine/3.20 is found
  // just as a container. The sources also vary in form: a host without scheme but with a trailing
  // slash, and one with no protocol.
  const std::vector<Case> cases = {
      {"system container", remote(lxc, "simplestreams", "debian/12"), "container", "", "Debian"},
      {"system vm", remote(lxc, "simplestreams", "debian/12"), "virtual-machine", "", "Debian"},
      {"second alias, host without scheme", remote("images.linuxcontainers.org/", "simplestreams", "ubuntu/noble"),
       "container", "", "Ubuntu"},
      {"protocol defaults to simplestreams", Json{{"type", "image"}, {"server", lxc}, {"alias", "alpine/3.20"}},
       "container", "", "Alpine"},
      {"alias the catalog lacks", remote(lxc, "simplestreams", "debian/99"), "container", kMissing, ""},
      {"type the catalog lacks", remote(lxc, "simplestreams", "alpine/3.20"), "virtual-machine", kMissing, ""},
      {"wrong protocol for the server", remote("https://docker.io", "simplestreams", "nginx"), "container", kMissing,
       ""},
      {"oci image as a vm", remote("https://docker.io", "oci", "nginx"), "virtual-machine", kMissing, ""},
  };
  Sim sim;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string name = fmt::format("i{}", n++);
    Json op = create(sim, name, c.source, c.type);
    if (!c.error.empty()) {
      // The 400 here belongs to the operation. The request itself was accepted with 202, since the
      // lookup in the catalog fails later; malformed sources are refused at once instead.
      EXPECT_EQ(op["status_code"], 400) << op.dump();
      EXPECT_EQ(op["err"], c.error);
      // A failed pull must not leave a half-made instance under the name.
      EXPECT_EQ(sim.request("GET", "/1.0/instances/" + name).status, 404);
      continue;
    }
    ASSERT_EQ(op["status_code"], 200) << op.dump();
    Json inst = sim.get("/1.0/instances/" + name);
    EXPECT_EQ(inst["type"], c.type);
    // Creation does not start the instance.
    EXPECT_EQ(inst["status"], "Stopped");
    EXPECT_EQ(inst["config"]["image.os"], c.os);
    // The pulled image is now in the local store, cached and without alias.
    Json img = sim.get("/1.0/images/" + inst["config"]["volatile.base_image"].get<std::string>());
    EXPECT_TRUE(img["cached"]);
    EXPECT_EQ(img["aliases"], Json::array());
    // The two debian/12 cases share an alias, so this shows that the type takes part in choosing
    // the image.
    EXPECT_EQ(img["type"], c.type);
  }
}

TEST(SimImageSources, RefusesMalformedSourcesAtOnce) {
  struct Case {
    const char* what;
    Json source;
    int status;
  };
  // A source the server cannot act on is a 400, while a well-formed one that names a missing local
  // alias is a 404. The last case has no server, which is what makes it local.
  const std::vector<Case> cases = {
      {"unknown protocol", remote("https://images.linuxcontainers.org", "ftp", "debian/12"), 400},
      {"not a pull", Json{{"type", "image"}, {"server", "https://docker.io"}, {"protocol", "oci"},
                          {"mode", "push"}, {"alias", "nginx"}}, 400},
      {"no alias or fingerprint", Json{{"type", "image"}, {"server", "https://docker.io"}}, 400},
      {"local alias missing", Json{{"type", "image"}, {"alias", "nope/1"}}, 404},
  };
  Sim sim;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // If a request were accepted, the result would be an operation without sync_status and the
    // comparison would fail. The same name serves each case because a refused creation does not
    // take it.
    EXPECT_EQ(create(sim, "x", c.source)["sync_status"], c.status);
  }
  EXPECT_EQ(sim.get("/1.0/instances"), Json::array());
}

TEST(SimImageSources, PullsAreCachedAndReused) {
  Sim sim;
  auto fingerprints = [&] {
    std::vector<std::string> out;
    for (const auto& i : sim.get("/1.0/images?recursion=1")) out.push_back(i["fingerprint"]);
    return out;
  };
  // The count is taken first so that images already in the store do not matter; the check below
  // looks at the difference.
  std::size_t before = fingerprints().size();
  // Docker Hub names are completed as the registry does.
  int n = 0;
  // The three spellings name one image: library/ and :latest are filled in when left out.
  for (const char* alias : {"nginx", "library/nginx:latest", "nginx:latest"}) {
    SCOPED_TRACE(alias);
    ASSERT_EQ(create(sim, "web" + std::to_string(n++), remote("https://docker.io", "oci", alias))["status_code"], 200);
  }
  // Three instances add one image to the store, so the second and third creation used the local
  // copy.
  EXPECT_EQ(fingerprints().size(), before + 1);
  Json catalog = sim.get("/sim/remote-images");
  auto nginx = std::find_if(catalog.begin(), catalog.end(), [](const Json& r) { return r["server"] == "docker.io"; });
  ASSERT_NE(nginx, catalog.end());
  // The catalog counts real pulls, so 1 confirms that the reuse happened before the remote was
  // asked again.
  EXPECT_EQ((*nginx)["pulls"], 1);

  // A remote fingerprint prefix names the same image.
  std::string fp = (*nginx)["fingerprint"];
  // Twelve characters of the fingerprint stand in for the alias. The instance must still record
  // the full fingerprint, not the prefix it was asked for with.
  Json by_fp{{"type", "image"}, {"server", "https://docker.io"}, {"protocol", "oci"}, {"fingerprint", fp.substr(0, 12)}};
  Json op = create(sim, "byfp", by_fp);
  ASSERT_EQ(op["status_code"], 200) << op.dump();
  EXPECT_EQ(sim.get("/1.0/instances/byfp")["config"]["volatile.base_image"], fp);
}

TEST(SimImageSources, OciImagesBringTheirConfigurationAndFiles) {
  Sim sim;
  ASSERT_EQ(create(sim, "web", remote("https://docker.io", "oci", "nginx"))["status_code"], 200);
  // Keys the request sets win over the image's.
  ASSERT_EQ(create(sim, "web2", remote("https://docker.io", "oci", "nginx"), "container",
                   Json{{"oci.cwd", "/tmp"}, {"environment.NGINX_VERSION", "mine"}})["status_code"],
            200);
  Json cfg = sim.get("/1.0/instances/web")["config"];
  EXPECT_EQ(cfg["oci.entrypoint"], "/docker-entrypoint.sh");
  EXPECT_EQ(cfg["oci.cwd"], "/");
  EXPECT_EQ(cfg["oci.uid"], "0");
  EXPECT_EQ(cfg["oci.gid"], "0");
  EXPECT_EQ(cfg["environment.NGINX_VERSION"], "1.27.3");
  // Checks presence alone, so the image's PATH may change without breaking the test.
  EXPECT_TRUE(cfg.contains("environment.PATH"));
  EXPECT_EQ(cfg["image.type"], "oci");
  Json cfg2 = sim.get("/1.0/instances/web2")["config"];
  EXPECT_EQ(cfg2["oci.cwd"], "/tmp");
  EXPECT_EQ(cfg2["environment.NGINX_VERSION"], "mine");
  // The merge goes key by key: web2 sets its own oci.cwd and one variable, and still takes the
  // entrypoint from the image.
  EXPECT_EQ(cfg2["oci.entrypoint"], "/docker-entrypoint.sh");

  auto root = sim.rootfs("web");
  struct stat st {};
  ASSERT_EQ(::stat((root / "docker-entrypoint.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_NE(read(root / "docker-entrypoint.sh").find("python3 -m http.server 80"), std::string::npos);
  ASSERT_EQ(::stat((root / "var/www/html/index.html").c_str(), &st), 0);
  // The owner comes from the image's file entry. It differs from oci.uid, which is 0, so a file is
  // not simply given to the user the image runs as.
  EXPECT_EQ(st.st_uid, 33u);
  EXPECT_NE(read(root / "var/www/html/index.html").find("Welcome to nginx!"), std::string::npos);
  // System images carry no OCI keys.
  ASSERT_EQ(create(sim, "sys", Json{{"type", "image"}, {"alias", "debian/12"}})["status_code"], 200);
  Json sys = sim.get("/1.0/instances/sys")["config"];
  // The configuration of web must not carry over to an instance made from a system image, which
  // brings image properties such as image.release instead.
  EXPECT_FALSE(sys.contains("oci.entrypoint"));
  EXPECT_EQ(sys["image.release"], "bookworm");
}

TEST(SimImageSources, SeededRemoteImagesAndRepointedAliases) {
  Sim sim;
  // A new remote image; its alias leaves the image that had it.
  Json added = sim.request("POST", "/sim/remote-images",
                           Json{{"server", "https://images.linuxcontainers.org"},
                                {"protocol", "simplestreams"},
                                {"aliases", {"debian/12"}},
                                {"properties", {{"os", "Debian"}, {"release", "trixie-ish"}}},
                                {"files",
                                 {{{"path", "/etc/motd"}, {"content", "hello\n"}},
                                  {{"path", "/srv/run.sh"}, {"content", "#!/bin/sh\n"}, {"mode", "0750"}}}}}
                               .dump())
                   .json()["metadata"];
  ASSERT_TRUE(added.contains("fingerprint")) << added.dump();
  ASSERT_EQ(create(sim, "a", remote("https://images.linuxcontainers.org", "simplestreams", "debian/12"))["status_code"],
            200);
  Json a = sim.get("/1.0/instances/a")["config"];
  // The alias debian/12 now leads to the added image, so the newest owner of an alias wins.
  EXPECT_EQ(a["volatile.base_image"], added["fingerprint"]);
  EXPECT_EQ(a["image.release"], "trixie-ish");
  EXPECT_EQ(read(sim.rootfs("a") / "etc/motd"), "hello\n");
  struct stat st {};
  ASSERT_EQ(::stat((sim.rootfs("a") / "srv/run.sh").c_str(), &st), 0);
  // The mode is sent as the string "0750" and must be read as octal. Read as decimal, 750 would
  // become 01356. The mask 07777 also catches stray setuid, setgid and sticky bits.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // The old image keeps its other alias.
  EXPECT_EQ(create(sim, "b", remote("https://images.linuxcontainers.org", "simplestreams", "debian/bookworm"))
                ["status_code"],
            200);
  // Losing debian/12 does not remove the older image: debian/bookworm still finds it, and its
  // fingerprint differs from the added one.
  EXPECT_NE(sim.get("/1.0/instances/b")["config"]["volatile.base_image"], added["fingerprint"]);
  EXPECT_EQ(sim.request("POST", "/sim/remote-images", R"({"aliases":["x"]})").status, 400);  // no server
  // Bad file entries, in order: a path that climbs out with .., a path that is not absolute, a
  // mode that is not a number, an unknown type, and a symlink with no target.
  for (const char* files : {R"([{"path":"/../etc/passwd"}])", R"([{"path":"relative"}])",
                            R"([{"path":"/x","mode":"rwx"}])", R"([{"path":"/x","type":"fifo"}])",
                            R"([{"path":"/x","type":"symlink"}])"}) {
    SCOPED_TRACE(files);
    // Server and aliases are given here, so the refusal cannot come from a missing server as it
    // does in the request above.
    Json body{{"server", "s"}, {"aliases", {"x"}}, {"files", Json::parse(files)}};
    EXPECT_EQ(sim.request("POST", "/sim/remote-images", body.dump()).status, 400);
  }

  // Repointing a local alias: the old image loses it, creation follows it.
  std::string mine = sim.add_image({"team/base"});
  std::string next = sim.add_image({"team/next"});
  // The slash in the alias is escaped as %2F so that team/base stays one segment of the URL path.
  EXPECT_EQ(sim.get("/1.0/images/aliases/team%2Fbase")["target"], mine);
  // The target may be a prefix, here 16 characters. The lookup below returns the full fingerprint,
  // so the prefix is resolved when the alias is set.
  ASSERT_EQ(sim.request("POST", "/sim/images/aliases/team%2Fbase", Json{{"target", next.substr(0, 16)}}.dump()).status,
            200);
  EXPECT_EQ(sim.get("/1.0/images/aliases/team%2Fbase")["target"], next);
  // The old image stays in the store with an empty alias list, and can still be reached by its
  // fingerprint.
  EXPECT_EQ(sim.get("/1.0/images/" + mine)["aliases"], Json::array());
  ASSERT_EQ(create(sim, "c", Json{{"type", "image"}, {"alias", "team/base"}})["status_code"], 200);
  EXPECT_EQ(sim.get("/1.0/instances/c")["config"]["volatile.base_image"], next);
  // A target that matches no image is a 404, and a body without a target is a 400.
  EXPECT_EQ(sim.request("POST", "/sim/images/aliases/team%2Fbase", R"({"target":"ffffffffffff"})").status, 404);
  EXPECT_EQ(sim.request("POST", "/sim/images/aliases/team%2Fbase", R"({})").status, 400);
}

}  // namespace
