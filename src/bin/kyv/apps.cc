#include "kyv/apps.h"

namespace kyv::apps {

nlohmann::json with_org(const Ctx& ctx, nlohmann::json args) {
  if (ctx.org) args["org"] = *ctx.org;
  return args;
}

}  // namespace kyv::apps
