#include "oci_pull.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "envelope.h"
#include "kyv_core/process.h"
#include "kyv_core/text.h"

namespace incusd_sim::oci_pull {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMissing =
    "Failed getting remote image info: Failed getting image: The requested image couldn't be found";

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Removes its directory on every way out.
struct Scratch {
  fs::path dir;
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

std::string run(const std::vector<std::string>& argv) {
  auto r = kyv_core::process::run_collected(argv);
  if (!r) return fmt::format("cannot start {}: {}", argv.front(), std::strerror(r.error()));
  if (WIFEXITED(r->status) && WEXITSTATUS(r->status) == 0) return {};
  std::string text(kyv_core::text::trim(kyv_core::text::lossy_utf8(r->err)));
  return text.empty() ? fmt::format("{} failed", argv.front()) : text;
}

// A name as a docker:// reference: a pin wins over the tag (skopeo takes
// no reference with both), and no tag at all is "latest".
std::string reference(const std::string& name) {
  const auto at = name.find('@');
  if (at != std::string::npos) {
    std::string repo = name.substr(0, at);
    const auto slash = repo.rfind('/');
    const auto colon = repo.find(':', slash == std::string::npos ? 0 : slash);
    if (colon != std::string::npos) repo.erase(colon);
    return repo + name.substr(at);
  }
  const auto slash = name.rfind('/');
  if (name.find(':', slash == std::string::npos ? 0 : slash) == std::string::npos) return name + ":latest";
  return name;
}

bool plain_name(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.find("..") != std::string::npos) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-' || c == '/' || c == ':' || c == '@';
  });
}

// One word of an entrypoint line as the guest splits it again.
std::string quoted(const std::string& word) {
  std::string out(1, '"');
  for (char c : word) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Json blob(const fs::path& layout, const std::string& digest) {
  if (!digest.starts_with("sha256:") || digest.size() != 71 ||
      digest.find_first_not_of("0123456789abcdef", 7) != std::string::npos) {
    throw HttpError{400, fmt::format("Failed pulling the image: bad digest {}", kyv_core::text::quote(digest))};
  }
  return Json::parse(slurp(layout / "blobs" / "sha256" / digest.substr(7)));
}

// The configuration incusd keeps of an OCI image.
Json oci_config(const Json& config) {
  const Json c = config.value("config", Json::object());
  std::vector<std::string> words;
  for (const char* key : {"Entrypoint", "Cmd"}) {
    const Json list = c.value(key, Json::array());
    if (!list.is_array()) continue;
    for (const auto& w : list)
      if (w.is_string()) words.push_back(w.get<std::string>());
  }
  std::string line;
  for (const auto& w : words) {
    if (!line.empty()) line.push_back(' ');
    line.append(quoted(w));
  }
  Json out = {{"entrypoint", line}, {"cwd", c.value("WorkingDir", std::string()).empty() ? "/" : c.value("WorkingDir", std::string())}};
  Json env = Json::object();
  const Json list = c.value("Env", Json::array());
  if (list.is_array()) {
    for (const auto& e : list) {
      if (!e.is_string()) continue;
      const std::string kv = e.get<std::string>();
      const auto eq = kv.find('=');
      if (eq != std::string::npos && eq > 0) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  out["environment"] = env;
  // Numeric users only: a guest has no image's passwd to look names up in.
  const std::string user = c.value("User", std::string());
  const auto colon = user.find(':');
  const std::string uid = user.substr(0, colon), gid = colon == std::string::npos ? uid : user.substr(colon + 1);
  auto numeric = [](const std::string& s) { return !s.empty() && s.size() <= 10 && s.find_first_not_of("0123456789") == std::string::npos; };
  if (numeric(uid)) out["uid"] = uid;
  if (numeric(gid)) out["gid"] = gid;
  return out;
}

std::uint64_t size_of(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

}  // namespace

bool applies(const std::string& server, const std::string& protocol) {
  if (protocol != "oci" || !server.starts_with("https://")) return false;
  std::string host = server_key(server);
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || host == "::1" || host.starts_with("127.");
}

std::string pinned_digest(const std::string& name) {
  const auto at = name.find("@sha256:");
  return at == std::string::npos ? std::string() : name.substr(at + 8);
}

Image pull(const fs::path& images_dir, const std::string& server, const std::string& name, const std::string& ca_pem) {
  if (!plain_name(name)) throw HttpError{400, kMissing};
  Scratch work{images_dir / fmt::format("pulling-{}", random_uuid())};
  fs::create_directories(work.dir / "certs");
  fs::create_directories(work.dir / "tree");
  std::vector<std::string> copy = {"skopeo", "copy", "--quiet"};
  if (!ca_pem.empty()) {
    std::ofstream(work.dir / "certs" / "ca.crt") << ca_pem;
    copy.insert(copy.end(), {"--src-cert-dir", (work.dir / "certs").string()});
  }
  const fs::path layout = work.dir / "layout";
  copy.push_back(fmt::format("docker://{}/{}", server_key(server), reference(name)));
  copy.push_back(fmt::format("oci:{}:image", layout.string()));
  if (std::string err = run(copy); !err.empty()) {
    if (err.find("manifest unknown") != std::string::npos || err.find("name unknown") != std::string::npos)
      throw HttpError{400, kMissing};
    throw HttpError{400, fmt::format("Failed getting remote image info: {}", err)};
  }
  std::vector<std::string> unpack = {"umoci", "raw", "unpack"};
  if (::geteuid() != 0) unpack.push_back("--rootless");
  unpack.insert(unpack.end(), {"--image", layout.string() + ":image", (work.dir / "tree" / "rootfs").string()});
  if (std::string err = run(unpack); !err.empty()) throw HttpError{400, fmt::format("Failed unpacking the image: {}", err)};

  Image img;
  try {
    const Json index = Json::parse(slurp(layout / "index.json"));
    const std::string manifest_digest = index.at("manifests").at(0).at("digest").get<std::string>();
    const Json manifest = blob(layout, manifest_digest);
    img.oci = oci_config(blob(layout, manifest.at("config").at("digest").get<std::string>()));
    img.fingerprint = manifest_digest.substr(7);
  } catch (const nlohmann::json::exception& e) {
    throw HttpError{400, fmt::format("Failed reading the image: {}", e.what())};
  }
  img.size = size_of(layout / "blobs");
  img.cached = true;
  img.properties = Json{{"type", "oci"}};
  // The guest's /usr/local is its own directory beside the root.
  std::error_code ec;
  const fs::path local = work.dir / "tree" / "rootfs" / "usr" / "local";
  if (fs::is_directory(fs::symlink_status(local, ec))) {
    fs::rename(local, work.dir / "tree" / "usr-local", ec);
  }
  fs::create_directories(work.dir / "tree" / "usr-local", ec);
  // A tree of its own: an image of the same digest may be in use already.
  img.tree = images_dir / fmt::format("oci-{}", random_uuid());
  fs::rename(work.dir / "tree", img.tree, ec);
  if (ec) throw HttpError{500, fmt::format("Failed storing the image: {}", ec.message())};
  return img;
}

}  // namespace incusd_sim::oci_pull
