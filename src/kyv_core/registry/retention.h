// Tag retention: which images must survive (what deployed stacks run or
// would roll back to), which of a repository's manifests go, and preview
// tags. The deleting runs are `Registry::delete_tags` and `Registry::gc`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kyv_core/org.h"
#include "kyv_core/registry.h"

namespace kyv_core::registry {

// One service of a deployed definition: the image text of its compose
// service and the digest its registry image was pinned to at deploy time.
struct ServiceImage {
  std::string image;
  std::optional<std::string> pinned;
};

// What retention reads of one stored stack definition. The caller lists
// every deployed definition and, after each, the definitions its rollback
// chain returns to, in that order.
struct DeployedImages {
  org::OrgId org;
  std::vector<ServiceImage> services;
};

// "ORG/APP@DIGEST" of every registry image the definitions use.
std::set<std::string> protected_by(const std::vector<DeployedImages>& definitions);

// The N of "pr-N-REST"; nothing for any other tag.
std::optional<std::uint64_t> preview_tag_number(std::string_view tag);

// "kyv-keep-" and the 12 hex digits after "sha256:".
std::string keep_tag(std::string_view digest);

// The digests of one repository to delete, each once, in the order met.
std::vector<std::string> select_deletions(const std::vector<TagInfo>& tags, std::size_t keep,
                                          const std::set<std::string>& protected_digests);

}  // namespace kyv_core::registry
