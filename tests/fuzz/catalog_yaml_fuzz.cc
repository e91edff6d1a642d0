// libFuzzer target for catalog files: a template in kyv's own format, read
// as a catalog's loader reads each file (UTF-8 first, then the YAML and the
// template's checks), and the catalogs' settings file. Any text is read or
// refused with the error type, never a crash; a template read is valid.
#include <cstdint>
#include <cstdlib>

#include "kyv_apps/templates.h"
#include "kyv_apps/templates/catalog.h"
#include "kyv_core/error.h"
#include "kyv_core/text.h"
#include "support.h"

namespace templates = kyv_apps::templates;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kyv_fuzz::bytes_of(data, size);
  if (kyv_core::text::is_utf8(text)) {
    try {
      templates::Template t = templates::Template::from_yaml(text);
      t.validate();
    } catch (const kyv_core::error::Error&) {
    }
  }
  try {
    auto configs = templates::catalog::read_configs(text);
    (void)templates::catalog::read_configs(templates::catalog::write_configs(configs));
  } catch (const kyv_core::error::Error&) {
  }
  return 0;
}
