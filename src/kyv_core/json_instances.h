// nlohmann::json and nlohmann::ordered_json are compiled once, in
// json_instances.cc, instead of in every file that uses them: sanitized
// builds put this header before every file of the program and its tests
// (src/CMakeLists.txt), and at -O0 those instances were about a third of
// the code each file compiles.
#pragma once

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
extern template class nlohmann::basic_json<nlohmann::ordered_map>;
