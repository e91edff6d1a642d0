// libFuzzer target for dotenv files and the interpolation of compose
// files: the input up to its first NUL is an env file, the rest a compose
// document whose references are resolved from it, as text and as a YAML
// tree. Any input is read or refused (Invalid, Interpolation, Parse), never
// a crash; a text without "$" interpolates to itself.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "kyv_core/error.h"
#include "kyv_core/interp.h"
#include "kyv_core/record/yaml.h"
#include "support.h"

namespace interp = kyv_core::interp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kyv_fuzz::bytes_of(data, size);
  const auto cut = input.find('\0');
  const std::string_view env = input.substr(0, cut);
  // Never a null view: the product's texts are strings.
  const std::string text(cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1));
  std::map<std::string, std::string, std::less<>> vars;
  try {
    for (auto& [k, v] : interp::parse_env_file(env)) vars[k] = v;
  } catch (const kyv_core::error::Error& e) {
    if (e.kind() != kyv_core::error::Kind::Invalid) std::abort();
  }
  const interp::Lookup lookup = [&](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  std::vector<std::string> names;
  interp::refs_in(text, names);
  try {
    std::string out = interp::interpolate(text, lookup);
    if (text.find('$') == std::string_view::npos && out != text) std::abort();
  } catch (const kyv_core::error::Error& e) {
    if (e.kind() != kyv_core::error::Kind::Interpolation) std::abort();
  }
  try {
    auto tree = kyv_core::record::yaml::parse_tree(text);
    interp::interpolate_yaml(tree, lookup);
  } catch (const kyv_core::error::Error&) {
    // a document that is not YAML, or a reference that cannot resolve
  }
  return 0;
}
