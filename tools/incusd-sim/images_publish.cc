// Changes to the image store through the API: publishing a stopped
// instance as an image, aliases added, moved and removed, images deleted.
// A published image holds the instance's root and its /usr/local; its
// fingerprint is the SHA-256 of that tree (sorted paths, kinds, modes,
// contents), so equal content gives an equal fingerprint.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "envelope.h"
#include "handlers.h"
#include "images.h"
#include "kyv_core/text.h"
#include "operations.h"

namespace incusd_sim {

namespace fs = std::filesystem;
using kyv_core::text::quote;

namespace {

// Per-instance files the guest setup writes afresh, and the contents of
// the directories a running system mounts over (a tmpfs /run, /dev, /proc
// and /sys): none of them belongs in an image.
bool left_out(const std::string& rel) { return rel == "etc/hostname" || rel == "etc/hosts"; }
// The comparison is with the whole relative path, so only these top-level directories match, not
// "var/run". The directory itself is still copied and hashed; only its contents are skipped.
bool kept_empty(const std::string& rel) { return rel == "run" || rel == "dev" || rel == "proc" || rel == "sys"; }

// Running SHA-256 over everything passed to add(), in call order. hex() finishes the digest, so it
// is called once, after the last add(). The object owns its context and is handed on by pointer; a
// copy would free the same context twice.
struct Hasher {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  Hasher() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
  ~Hasher() { EVP_MD_CTX_free(ctx); }
  void add(std::string_view s) { EVP_DigestUpdate(ctx, s.data(), s.size()); }
  std::string hex() {
    std::array<unsigned char, 32> out{};
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx, out.data(), &n);
    std::string h;
    // Two digits per byte, with a leading zero where needed (10 gives "0a"), so the 32 bytes
    // always make 64 characters.
    for (unsigned i = 0; i < n; ++i) h += fmt::format("{:02x}", out[i]);
    return h;
  }
};

// Directory iteration has no fixed order. Sorting makes the hash depend on the content rather than
// on how the file system lists it. A directory that cannot be opened gives an empty list.
std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Copies `from` into `to` (made when missing): regular files, directories
// and links with their modes and owners; links are never followed and
// other kinds are left out. Existing files in `to` are replaced. Adds each
// entry to the hash (when given) under `prefix`, and its size to `bytes`.
void copy_tree(const fs::path& from, const fs::path& to, const std::string& prefix, Hasher* hash,
               std::uint64_t& bytes, bool filter) {
  for (const auto& name : sorted_names(from)) {
    // `rel` is the name as the image sees it, used for both the filter and the hash: with the
    // prefix "usr/local/", the entry "bin" becomes "usr/local/bin", wherever the source directory
    // lies on the host.
    const std::string rel = prefix + name;
    const fs::path src = from / name, dst = to / name;
    struct stat st {};
    if (::lstat(src.c_str(), &st) != 0) continue;
    const bool dir = S_ISDIR(st.st_mode);
    if (filter && left_out(rel)) continue;
    const std::string mode = fmt::format("{:o}", st.st_mode & 07777);
    std::error_code ec;
    if (dir) {
      // Each record starts with its kind and the length of the path, so a path with spaces or line
      // breaks cannot be mistaken for other fields. "etc" owned by root with mode 0755 gives "d 3
      // etc 755 0:0". The owner is part of the record, so a changed owner changes the fingerprint.
      // Changing this format changes the fingerprint of every tree published afterwards.
      if (hash) hash->add(fmt::format("d {} {} {} {}:{}\n", rel.size(), rel, mode, st.st_uid, st.st_gid));
      struct stat dst_st {};
      // An existing directory is kept and merged into. Anything else in its place is removed
      // first; lstat reports a link to a directory as a link, so the copy does not descend through
      // it.
      if (::lstat(dst.c_str(), &dst_st) == 0 && !S_ISDIR(dst_st.st_mode)) fs::remove(dst, ec);
      fs::create_directory(dst, ec);
      // Children are copied before the directory gets its final owner and mode, since a mode such
      // as 0555 would stop an unprivileged process from creating them.
      if (!(filter && kept_empty(rel))) copy_tree(src, dst, rel + "/", hash, bytes, filter);
      // The result is ignored on purpose: without the privilege to change owners the copy still
      // goes on, with the files owned by the simulator's user.
      [[maybe_unused]] int owned = ::lchown(dst.c_str(), st.st_uid, st.st_gid);
      ::chmod(dst.c_str(), st.st_mode & 07777);
    } else if (S_ISLNK(st.st_mode)) {
      // The link's text is copied as it stands, so dangling and absolute links survive. Its length
      // is hashed with it; the link's owner is not.
      const std::string target = fs::read_symlink(src, ec).string();
      if (hash) hash->add(fmt::format("l {} {} {} {}\n", rel.size(), rel, target.size(), target));
      fs::remove_all(dst, ec);
      fs::create_symlink(target, dst, ec);
      [[maybe_unused]] int owned = ::lchown(dst.c_str(), st.st_uid, st.st_gid);
    } else if (S_ISREG(st.st_mode)) {
      // The source is opened before the old destination is removed, so a file that cannot be
      // opened is skipped without losing what was there and without entering the hash. O_NOFOLLOW
      // refuses a link put in its place since the lstat.
      int in = ::open(src.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (in < 0) continue;
      fs::remove_all(dst, ec);
      int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
      // The header goes in before the content, and its size marks where the content ends: a
      // five-byte etc/passwd starts with "f 10 etc/passwd 644 0:0 5".
      if (hash) hash->add(fmt::format("f {} {} {} {}:{} {}\n", rel.size(), rel, mode, st.st_uid, st.st_gid, st.st_size));
      std::array<char, 65536> buf{};
      for (;;) {
        const ssize_t n = ::read(in, buf.data(), buf.size());
        if (n <= 0) break;
        if (hash) hash->add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        if (out >= 0) {
          [[maybe_unused]] ssize_t w = ::write(out, buf.data(), static_cast<std::size_t>(n));
        }
        // Only file contents count towards the size; directories and links add nothing.
        bytes += static_cast<std::uint64_t>(n);
      }
      ::close(in);
      if (out >= 0) {
        // The owner is set before the mode, because changing the owner can clear the set-user-ID
        // and set-group-ID bits.
        [[maybe_unused]] int owned = ::fchown(out, st.st_uid, st.st_gid);
        ::fchmod(out, st.st_mode & 07777);
        ::close(out);
      }
    }
  }
}

// Accepts any unambiguous prefix of a fingerprint. With images "abc1" and "abd2", "abc" finds the
// first, "ab" is refused with 400, and an empty key matches nothing and ends in 404. The pointer
// refers into `st.images`, so use it under the state's lock and look it up again after the list
// changes.
Image* image_by_fingerprint(State& st, const std::string& key) {
  Image* found = nullptr;
  for (auto& img : st.images) {
    if (key.empty() || !img.fingerprint.starts_with(key)) continue;
    if (found) throw HttpError{400, "More than one image matches"};
    found = &img;
  }
  if (!found) throw HttpError{404, "Image not found"};
  return found;
}

// Matches the full alias name and returns null when no image has it, leaving the choice of error
// to the caller.
Image* image_with_alias(State& st, const std::string& name) {
  for (auto& img : st.images) {
    if (std::find(img.aliases.begin(), img.aliases.end(), name) != img.aliases.end()) return &img;
  }
  return nullptr;
}

// Does not look for the name on other images; callers do that first. The name list and the
// descriptions are changed together here and in drop_alias, so that they stay in step.
void take_alias(Image& img, const std::string& name, const std::string& description) {
  img.aliases.push_back(name);
  img.alias_descriptions[name] = description;
}

void drop_alias(Image& img, const std::string& name) {
  std::erase(img.aliases, name);
  img.alias_descriptions.erase(name);
}

// The request's form is checked first, without the lock. The copying is left to the operation's
// callback, which holds copies of the names and JSON and looks the instance up again through the
// State it is given, so it keeps no reference into the request.
Response images_post(Ctx& c) {
  const Json body = c.req.json_body();
  if (!body.is_object()) throw HttpError{400, "Invalid request body"};
  const Json source = body.value("source", Json::object());
  if (!source.is_object() || source.value("type", std::string()) != "instance") {
    throw HttpError{400, "Invalid images JSON"};
  }
  const std::string name = source.value("name", std::string());
  const std::string project = c.req.project();
  Json properties = body.value("properties", Json::object());
  if (!properties.is_object()) throw HttpError{400, "Invalid images JSON"};
  Json aliases = body.value("aliases", Json::array());
  if (!aliases.is_array()) throw HttpError{400, "Invalid images JSON"};
  std::lock_guard lk(c.state.mu);
  Instance& inst = c.state.instance(project, name);
  (void)inst;
  return start_operation(c, OpSpec{
      "Creating image", Json{{"instances", Json::array({State::url("/1.0/instances/" + name, project)})}},
      [project, name, properties, aliases](State& st) {
        Instance& i = st.instance(project, name);
        if (i.status != "Stopped") throw HttpError{400, "Instance is running"};
        // All aliases are checked before anything is copied, so a conflict leaves neither files
        // nor a changed image behind. An alias already on the image with the same content is a
        // conflict too. Entries without a name are passed over here and when the aliases are
        // added.
        for (const auto& a : aliases) {
          const std::string alias = a.is_object() ? a.value("name", std::string()) : std::string();
          if (!alias.empty() && image_with_alias(st, alias)) throw HttpError{409, "Alias already exists"};
        }
        // The fingerprint is known only after the copy, so the tree is built under a random name
        // first. Staging beside the final place lets a plain rename finish the job.
        const fs::path staging = st.dir / "images" / fmt::format("publishing-{}", random_uuid());
        std::error_code ec;
        fs::create_directories(staging / "rootfs");
        fs::create_directories(staging / "usr-local");
        Hasher hash;
        std::uint64_t bytes = 0;
        const fs::path root = st.rootfs(project, name);
        // Both copies feed one hash and one byte count, so their order is part of the fingerprint.
        // The filter applies to the root alone.
        copy_tree(root, staging / "rootfs", "", &hash, bytes, true);
        copy_tree(root.parent_path() / "usr-local", staging / "usr-local", "usr/local/", &hash, bytes, false);
        const std::string fingerprint = hash.hex();
        Image* img = nullptr;
        for (auto& existing : st.images) {
          if (existing.fingerprint == fingerprint) img = &existing;
        }
        // Equal content is already stored, so the new copy is thrown away and the existing entry
        // reused. It still receives this request's properties, which replace the old ones, and the
        // new aliases on top of those it has.
        if (img) {
          fs::remove_all(staging, ec);
        } else {
          const fs::path tree = st.dir / "images" / fingerprint;
          // Clears a directory of that name which no listed image accounts for; a rename onto a
          // directory that is not empty would fail.
          fs::remove_all(tree, ec);
          fs::rename(staging, tree);
          Image fresh;
          fresh.fingerprint = fingerprint;
          fresh.type = i.type;
          fresh.architecture = i.architecture;
          fresh.tree = tree;
          fresh.size = bytes;
          st.images.push_back(std::move(fresh));
          img = &st.images.back();
        }
        img->properties = properties;
        for (const auto& a : aliases) {
          if (!a.is_object()) continue;
          const std::string alias = a.value("name", std::string());
          if (!alias.empty()) take_alias(*img, alias, a.value("description", std::string()));
        }
        st.lifecycle("image-created", "/1.0/images/" + fingerprint, project);
        return Json{{"fingerprint", fingerprint}, {"size", img->size}};
      }});
}

Response alias_add(Ctx& c) {
  const Json body = c.req.json_body();
  if (!body.is_object()) throw HttpError{400, "Invalid request body"};
  const std::string name = body.value("name", std::string());
  const std::string target = body.value("target", std::string());
  if (name.empty()) throw HttpError{400, "Alias name missing"};
  std::lock_guard lk(c.state.mu);
  // The name is tested before the target, so a taken alias answers 409 even when the target does
  // not exist.
  if (image_with_alias(c.state, name)) throw HttpError{409, "Alias already exists"};
  Image* img = image_by_fingerprint(c.state, target);
  take_alias(*img, name, body.value("description", std::string()));
  c.state.lifecycle("image-alias-created", "/1.0/images/aliases/" + name, c.req.project());
  return sync_response(Json::object());
}

Response alias_put(Ctx& c) {
  const Json body = c.req.json_body();
  if (!body.is_object()) throw HttpError{400, "Invalid request body"};
  const std::string& name = c.param("name");
  const std::string target = body.value("target", std::string());
  std::lock_guard lk(c.state.mu);
  Image* old = image_with_alias(c.state, name);
  if (!old) throw HttpError{404, "Image alias not found"};
  // The target is resolved before the alias is dropped, so an unknown or ambiguous one leaves the
  // alias where it was. `old` and `img` may be the same image; then only the description changes,
  // becoming empty when none is sent.
  Image* img = image_by_fingerprint(c.state, target);
  drop_alias(*old, name);
  take_alias(*img, name, body.value("description", std::string()));
  c.state.lifecycle("image-alias-updated", "/1.0/images/aliases/" + name, c.req.project());
  return sync_response(Json::object());
}

Response alias_delete(Ctx& c) {
  const std::string& name = c.param("name");
  std::lock_guard lk(c.state.mu);
  Image* img = image_with_alias(c.state, name);
  if (!img) throw HttpError{404, "Image alias not found"};
  drop_alias(*img, name);
  c.state.lifecycle("image-alias-deleted", "/1.0/images/aliases/" + name, c.req.project());
  return sync_response(Json::object());
}

Response image_delete(Ctx& c) {
  std::lock_guard lk(c.state.mu);
  // A prefix is resolved to the full fingerprint at once. The callback compares the full value, so
  // an image added later with the same prefix cannot be deleted instead.
  const std::string fingerprint = image_by_fingerprint(c.state, c.param("fingerprint"))->fingerprint;
  return start_operation(c, OpSpec{"Deleting image", Json{{"images", Json::array({"/1.0/images/" + fingerprint})}},
                                   [fingerprint, project = c.req.project()](State& st) {
                                     auto it = std::find_if(st.images.begin(), st.images.end(), [&](const Image& i) {
                                       return i.fingerprint == fingerprint;
                                     });
                                     if (it == st.images.end()) throw HttpError{404, "Image not found"};
                                     std::error_code ec;
                                     // The tree's path is read from the entry, so the files go
                                     // before the entry is erased. Images without a tree have
                                     // nothing on disk to remove here.
                                     if (!it->tree.empty()) fs::remove_all(it->tree, ec);
                                     st.images.erase(it);
                                     st.lifecycle("image-deleted", "/1.0/images/" + fingerprint, project);
                                     return Json(nullptr);
                                   }});
}

}  // namespace

// The filter is off because the tree was filtered when published, and no hash is needed.
// /usr/local goes to "usr-local" beside the root, not below it. copy_tree does not create its top
// directory, so that one is made here, while `root` must already exist.
void write_image_tree(const Image& img, const fs::path& root) {
  if (img.tree.empty()) return;
  std::uint64_t bytes = 0;
  copy_tree(img.tree / "rootfs", root, "", nullptr, bytes, false);
  std::error_code ec;
  fs::create_directories(root.parent_path() / "usr-local", ec);
  copy_tree(img.tree / "usr-local", root.parent_path() / "usr-local", "", nullptr, bytes, false);
}

// The names in braces are the ones the handlers pass to c.param, so both have to change together.
void register_image_changes(Router& r) {
  r.add("POST", "/1.0/images", images_post);
  r.add("POST", "/1.0/images/aliases", alias_add);
  r.add("PUT", "/1.0/images/aliases/{name}", alias_put);
  r.add("DELETE", "/1.0/images/aliases/{name}", alias_delete);
  r.add("DELETE", "/1.0/images/{fingerprint}", image_delete);
}

}  // namespace incusd_sim
