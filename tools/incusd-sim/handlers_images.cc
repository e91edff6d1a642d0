// The local image store: images and their aliases. Images are seeded,
// added through /sim/images, pulled from a remote for an instance or
// published from a stopped instance (images_publish.cc), and are shared by
// every project.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <fstream>

#include <fmt/format.h>

#include "envelope.h"
#include "handlers.h"
#include "images.h"
#include "kyv_core/text.h"

namespace incusd_sim {

namespace fs = std::filesystem;
using kyv_core::text::quote;

namespace {

// The record the public API shows. An alias without an entry in `alias_descriptions` gets an empty
// description; `files` and `oci` are left out and appear only in `image_control_json`.
Json image_json(const Image& img) {
  Json aliases = Json::array();
  for (const auto& a : img.aliases) {
    auto d = img.alias_descriptions.find(a);
    aliases.push_back(Json{{"name", a}, {"description", d == img.alias_descriptions.end() ? "" : d->second}});
  }
  return Json{{"aliases", aliases},
              {"architecture", img.architecture},
              {"auto_update", false},
              {"cached", img.cached},
              {"fingerprint", img.fingerprint},
              {"filename", ""},
              {"profiles", Json::array({"default"})},
              {"properties", img.properties},
              {"public", false},
              {"size", img.size},
              {"type", img.type}};
}

Response images_list(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  Json out = Json::array();
  for (const auto& img : c.state.images) {
    // Without recursion the list holds URLs, with it whole records.
    out.push_back(c.req.recursion() > 0 ? image_json(img) : Json("/1.0/images/" + img.fingerprint));
  }
  return sync_response(out);
}

// A fingerprint or a prefix of exactly one image's fingerprint.
Response image_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  const std::string& key = c.param("fingerprint");
  const Image* found = nullptr;
  for (const auto& img : c.state.images) {
    // An empty key is a prefix of any fingerprint, so it is skipped and ends as a 404.
    if (key.empty() || !img.fingerprint.starts_with(key)) continue;
    // With fingerprints "ab12" and "ab34", "ab" is refused here while "ab1" finds the first. The
    // scan therefore can't stop at its first hit.
    if (found) throw HttpError{400, "More than one image matches"};
    found = &img;
  }
  if (!found) throw HttpError{404, "Image not found"};
  return sync_response(image_json(*found));
}

// Goes through the images in store order and answers with the first that carries the alias.
Response alias_get(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  const std::string& name = c.param("name");
  for (const auto& img : c.state.images) {
    for (const auto& a : img.aliases) {
      if (a == name) {
        auto d = img.alias_descriptions.find(a);
        return sync_response(Json{{"name", a},
                                  {"description", d == img.alias_descriptions.end() ? "" : d->second},
                                  {"target", img.fingerprint},
                                  {"type", img.type}});
      }
    }
  }
  throw HttpError{404, "Image alias not found"};
}

// The guest path as a relative path below the root, or nothing when it
// climbs out.
std::optional<fs::path> inside(const std::string& guest_path) {
  // Drops the leading slash: "/etc/x" becomes "etc/x" and "/" becomes an empty path, which callers
  // test for separately. A ".." is refused wherever it stands, so "/a/../b" gives nothing although
  // it would stay below the root.
  fs::path rel = fs::path(guest_path).relative_path();
  for (const auto& part : rel) {
    if (part == "..") return std::nullopt;
  }
  return rel;
}

// Whether any existing component of root/rel is a symbolic link.
bool through_link(const fs::path& root, const fs::path& rel) {
  // The last component counts as well, so a path that is itself a link gives true.
  fs::path at = root;
  for (const auto& part : rel) {
    at /= part;
    std::error_code ec;
    auto st = fs::symlink_status(at, ec);
    // Nothing can exist below a missing component, so the walk ends here.
    if (ec || st.type() == fs::file_type::not_found) return false;
    if (st.type() == fs::file_type::symlink) return true;
  }
  return false;
}

// A guest's /bin and /sbin link into the host's read-only /usr. An image
// that ships files there (the registry's /bin/registry) gets a directory
// of its own instead, holding a link to each of the host's programs, so
// its files sit beside the usual tools as they do in the image.
void own_top_dir(const fs::path& root, const fs::path& rel) {
  auto first = rel.begin();
  // Only paths below the directory count: an entry for "/bin" itself has one component and leaves
  // the link alone.
  if (first == rel.end() || std::next(first) == rel.end()) return;
  const std::string top = first->string();
  if (top != "bin" && top != "sbin") return;
  const fs::path at = root / top;
  std::error_code ec;
  // Makes the change happen once. After the first file under "/bin" it is a real directory, and
  // later calls return here.
  if (fs::symlink_status(at, ec).type() != fs::file_type::symlink) return;
  const fs::path host = fs::path("/usr") / top;
  // Removes the link itself, not the host directory it points to.
  fs::remove(at, ec);
  fs::create_directory(at, ec);
  // Set explicitly because the umask may have narrowed the new directory's mode.
  fs::permissions(at, fs::perms(0755), ec);
  for (const auto& entry : fs::directory_iterator(host, ec)) {
    // Each link has its own error code, so one that can't be made is passed over and the rest
    // still follow. The result is, for example, "/bin/sh" pointing to "/usr/bin/sh".
    std::error_code lec;
    fs::create_symlink(host / entry.path().filename(), at / entry.path().filename(), lec);
  }
}

// The owner is set before the mode because a change of owner can clear the setuid and setgid bits.
// `permissions` follows links, so callers handle links themselves.
void set_owner_mode(const fs::path& p, std::uint32_t uid, std::uint32_t gid, std::optional<std::uint32_t> mode) {
  // Without privileges the owner stays the simulator's own.
  [[maybe_unused]] int owned = ::lchown(p.c_str(), uid, gid);
  if (mode) fs::permissions(p, static_cast<fs::perms>(*mode), fs::perm_options::replace);
}

// A number, or for the mode also an octal text such as "0755".
std::uint32_t json_u32(const Json& j, const char* key, std::uint32_t fallback) {
  if (!j.contains(key)) return fallback;
  // Negative numbers, fractions and values above 32 bits fall through to the 400. A mode given as
  // a number is taken by value: 493 is 0755, whereas 755 would be 01363.
  if (j[key].is_number_unsigned() && j[key].get<std::uint64_t>() <= 0xffffffffU) return j[key].get<std::uint32_t>();
  if (std::string_view(key) == "mode" && j[key].is_string()) {
    std::string text = j[key];
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n, 8);
    // The whole text must be octal digits: "0755" gives 493, but "0o755" stops at the "o" and is
    // refused.
    if (!text.empty() && ec == std::errc() && p == text.data() + text.size()) return n;
  }
  throw HttpError{400, fmt::format("image file {} must be a number", key)};
}

// Builds new entries in which each key is present, with defaults filled in and unknown keys
// dropped, so what is stored in `Image::files` has one shape.
Json check_files(const Json& files) {
  if (files.is_null()) return Json::array();
  if (!files.is_array()) throw HttpError{400, "image files must be an array"};
  Json out = Json::array();
  for (const auto& f : files) {
    if (!f.is_object()) throw HttpError{400, "an image file must be an object"};
    std::string path = f.value("path", std::string());
    std::string type = f.value("type", std::string("file"));
    // `inside` must have given a value before it is dereferenced. The last test refuses "/", which
    // leaves nothing to create below the root.
    if (path.empty() || path.front() != '/' || !inside(path) || inside(path)->empty()) {
      throw HttpError{400, fmt::format("bad image file path {}", quote(path))};
    }
    if (type != "file" && type != "directory" && type != "symlink") {
      throw HttpError{400, fmt::format("bad image file type {}", quote(type))};
    }
    // The mask keeps only permission bits, so a full `st_mode` such as 0100644 is stored as 0644.
    Json e{{"path", path},
           {"type", type},
           {"content", f.value("content", std::string())},
           {"target", f.value("target", std::string())},
           {"uid", json_u32(f, "uid", 0)},
           {"gid", json_u32(f, "gid", 0)},
           {"mode", json_u32(f, "mode", type == "directory" ? 0755 : 0644) & 07777}};
    if (type == "symlink" && e["target"] == "") throw HttpError{400, "a symlink image file needs a target"};
    out.push_back(std::move(e));
  }
  return out;
}

// Null stays null, and that is what marks an image as not OCI: `take_image_config` tests for an
// object. Ids must be strings here because they become configuration values.
Json check_oci(const Json& oci) {
  if (oci.is_null()) return nullptr;
  if (!oci.is_object()) throw HttpError{400, "oci must be an object"};
  Json out = Json::object();
  for (const char* k : {"entrypoint", "cwd", "uid", "gid"}) {
    if (!oci.contains(k)) continue;
    if (!oci[k].is_string()) throw HttpError{400, fmt::format("oci.{} must be a string", k)};
    out[k] = oci[k];
  }
  Json env = oci.value("environment", Json::object());
  if (!env.is_object()) throw HttpError{400, "oci.environment must be an object"};
  for (auto it = env.begin(); it != env.end(); ++it) {
    if (!it.value().is_string()) throw HttpError{400, "oci.environment values must be strings"};
  }
  out["environment"] = env;
  return out;
}

}  // namespace

// Builds and checks an image from a JSON description without adding it to the store; that is left
// to the caller.
Image image_from_json(const Json& body) {
  if (!body.is_object()) throw HttpError{400, "an image must be an object"};
  Image img;
  try {
    img.type = body.value("type", std::string("container"));
    img.aliases = body.value("aliases", std::vector<std::string>{});
    img.properties = body.value("properties", Json::object());
    img.fingerprint = body.value("fingerprint", std::string());
    img.architecture = body.value("architecture", img.architecture);
  } catch (const Json::exception& e) {
    // `value` throws when a member has the wrong type, which is the request's fault and so a 400.
    throw HttpError{400, std::string("bad image: ") + e.what()};
  }
  if (img.type != "container" && img.type != "virtual-machine") {
    throw HttpError{400, fmt::format("bad image type {}", quote(img.type))};
  }
  // `properties` is read as plain JSON, so a wrong type raises no exception above and needs its
  // own test.
  if (!img.properties.is_object()) throw HttpError{400, "image properties must be an object"};
  img.files = check_files(body.value("files", Json::array()));
  img.oci = check_oci(body.value("oci", Json(nullptr)));
  // The derived fingerprint depends on type and aliases alone: "container" with aliases "a" and
  // "b" hashes "container/a/b". The same description thus gets the same fingerprint each time,
  // whatever its files or properties.
  if (img.fingerprint.empty()) {
    std::string seed = img.type;
    for (const auto& a : img.aliases) seed += "/" + a;
    img.fingerprint = sha256_hex(seed);
  }
  return img;
}

Json image_control_json(const Image& img) {
  return Json{{"fingerprint", img.fingerprint}, {"type", img.type}, {"aliases", img.aliases},
              {"properties", img.properties},   {"cached", img.cached}, {"files", img.files},
              {"oci", img.oci}};
}

// Entries are written in array order, so a link made by one entry makes later entries below it be
// skipped.
void write_image_files(const fs::path& root_dir, const Json& files) {
  for (const auto& f : files) {
    auto rel = inside(f.value("path", std::string()));
    if (!rel || rel->empty()) continue;
    // The guest's /usr is the host's, read-only; what an image has under
    // /usr/local goes to the guest's own /usr/local beside its root.
    fs::path root = root_dir;
    // "/usr/local/bin/x" becomes "bin/x" below "usr-local". "/usr/local" itself lacks the trailing
    // slash and stays under the root.
    if (rel->string().starts_with("usr/local/")) {
      root = root_dir.parent_path() / "usr-local";
      rel = rel->lexically_relative("usr/local");
    }
    // Only for the guest's own root: after the rebasing above, "bin/x" means /usr/local/bin, not
    // /bin. It must run before the link test, which would otherwise skip files under a linked
    // "/bin".
    if (root == root_dir) own_top_dir(root, *rel);
    // Writing through a link could land outside the guest. This also means that a file named like
    // one of the host programs linked by `own_top_dir` is skipped and the link stays.
    if (through_link(root, *rel)) continue;
    fs::path p = root / *rel;
    fs::create_directories(p.parent_path());
    std::string type = f.value("type", std::string("file"));
    std::error_code ec;
    if (type == "directory") {
      fs::create_directories(p);
    } else if (type == "symlink") {
      fs::remove(p, ec);
      fs::create_symlink(f.value("target", std::string()), p);
      [[maybe_unused]] int owned = ::lchown(p.c_str(), f.value("uid", 0u), f.value("gid", 0u));
      // A link has no mode of its own, and setting one would reach its target, so the step after
      // the branches is skipped.
      continue;
    } else {
      // The temporary stream is closed at the end of this statement, so the content is written
      // before owner and mode are set.
      std::ofstream(p, std::ios::binary | std::ios::trunc) << f.value("content", std::string());
    }
    set_owner_mode(p, f.value("uid", 0u), f.value("gid", 0u), f.value("mode", 0644u));
  }
}

// `dest` must exist and should be empty, since copying onto an existing file throws. A guest path
// that is missing, is reached through a link or is no directory copies nothing.
void copy_guest_dir(const fs::path& root, const std::string& guest_path, const fs::path& dest) {
  auto rel = inside(guest_path);
  if (!rel || rel->empty() || through_link(root, *rel)) return;
  fs::path src = root / *rel;
  std::error_code ec;
  if (fs::symlink_status(src, ec).type() != fs::file_type::directory) return;
  auto stat_of = [](const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; };
  // The iterator gives a directory before its entries, so a parent exists in `dest` by the time
  // its children are copied.
  for (auto it = fs::recursive_directory_iterator(src); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& from = it->path();
    fs::path to = dest / fs::relative(from, src);
    struct stat st {};
    if (!stat_of(from, st)) continue;
    if (S_ISLNK(st.st_mode)) {
      fs::create_symlink(fs::read_symlink(from), to);
      [[maybe_unused]] int owned = ::lchown(to.c_str(), st.st_uid, st.st_gid);
    } else if (S_ISDIR(st.st_mode)) {
      fs::create_directory(to);
      set_owner_mode(to, st.st_uid, st.st_gid, st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
      // Sockets, pipes and device nodes match no branch and are left out.
      fs::copy_file(from, to);
      set_owner_mode(to, st.st_uid, st.st_gid, st.st_mode & 07777);
    }
  }
  struct stat st {};
  // The top directory comes last, so a mode without write permission can't block the copying into
  // it.
  if (stat_of(src, st)) set_owner_mode(dest, st.st_uid, st.st_gid, st.st_mode & 07777);
}

void register_image_changes(Router& r);

// Adds the read routes itself; the routes that change images come from `register_image_changes`.
void register_images(Router& r) {
  register_image_changes(r);
  r.add("GET", "/1.0/images", images_list);
  r.add("GET", "/1.0/images/aliases/{name}", alias_get);
  r.add("GET", "/1.0/images/{fingerprint}", image_get);
}

}  // namespace incusd_sim
