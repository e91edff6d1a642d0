// Images shared by the store's API, the test control and instance creation.
#pragma once

#include <filesystem>

#include "state.h"

namespace incusd_sim {

// An image as the test control describes it: {"aliases", "type",
// "properties", "fingerprint" (optional: derived from type and aliases),
// "files", "oci"}. Throws HttpError(400) for a malformed description.
Image image_from_json(const Json& body);
// The test control's view of an image (with its files and OCI config).
Json image_control_json(const Image& img);

// Writes an image's files into an instance root. Paths are absolute guest
// paths; none may climb out with "..", and nothing is written through a
// symbolic link. Owners are set when the simulator may set them.
void write_image_files(const std::filesystem::path& root, const Json& files);

// Copies a published image's tree (its root and /usr/local) into an
// instance root; nothing for other images.
void write_image_tree(const Image& img, const std::filesystem::path& root);

// Copies the guest directory `guest_path` of `root` into the empty
// directory `dest` (a fresh volume): content, owners and modes, the
// directory's own owner and mode on `dest`. Nothing happens when the path
// is missing, not a directory, or reached through a symbolic link.
void copy_guest_dir(const std::filesystem::path& root, const std::string& guest_path,
                    const std::filesystem::path& dest);

}  // namespace incusd_sim
