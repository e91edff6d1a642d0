// Real OCI pulls from an image server on a loopback address that the remote
// catalog does not know: the host's own registry, which a host trusts
// through the CA recorded in kyv-system's `user.kyv.registry.ca`. skopeo
// copies the image into an OCI layout and umoci unpacks its root; the
// image configuration gives the entrypoint, working directory, ids and
// environment, as incusd takes them from an OCI image.
#pragma once

#include <filesystem>
#include <string>

#include "state.h"

namespace incusd_sim::oci_pull {

// An https server on a loopback address (127.0.0.0/8, [::1], localhost)
// asked with the oci protocol.
bool applies(const std::string& server, const std::string& protocol);

// Pulls `name` ("PATH:TAG", "PATH@sha256:HEX" or "PATH:TAG@sha256:HEX")
// from `server` into a new image tree under `images_dir`, trusting `ca_pem`
// (none: the system's trust). Runs programs, so callers leave the state
// lock. Throws HttpError with incusd's text when the image is missing and
// with skopeo's or umoci's when the pull fails.
Image pull(const std::filesystem::path& images_dir, const std::string& server, const std::string& name,
           const std::string& ca_pem);

// The digest hex a pinned name asks for; empty without a pin.
std::string pinned_digest(const std::string& name);

}  // namespace incusd_sim::oci_pull
