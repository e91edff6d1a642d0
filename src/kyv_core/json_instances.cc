// The one copy of every member of nlohmann::json and nlohmann::ordered_json
// (json_instances.h).
#include "kyv_core/json_instances.h"

template class nlohmann::basic_json<>;
template class nlohmann::basic_json<nlohmann::ordered_map>;
