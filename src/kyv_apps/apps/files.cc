#include "kyv_apps/apps/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kyv_core/error.h"
#include "kyv_core/fd.h"
#include "kyv_core/os.h"

namespace kyv_apps::apps::files {

std::optional<std::string> read(const std::filesystem::path& path) { return kyv_core::os::read_file_if_exists(path); }

}  // namespace kyv_apps::apps::files
