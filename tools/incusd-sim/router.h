// The route table: method and path pattern to handler. A pattern is a path
// whose segments may be "{name}" placeholders, each matching one segment.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "http.h"

namespace incusd_sim {

class State;

// What a handler gets: the request, the placeholders of its pattern, the
// simulator state, and the connection for protocol upgrades.
struct Ctx {
  const Request& req;
  std::map<std::string, std::string> params;
  State& state;
  int fd = -1;

  const std::string& param(const std::string& name) const { return params.at(name); }
};

using Handler = std::function<Response(Ctx&)>;

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
};

class Router {
 public:
  void add(std::string method, std::string pattern, Handler h);

  struct Match {
    const Route* route = nullptr;
    std::map<std::string, std::string> params;
    bool path_known = false;  // some route has this path under another method
  };
  // Matches the raw (still percent-encoded) path segment by segment, so an
  // encoded "/" inside a name never reaches another resource.
  Match match(const std::string& method, const std::string& raw_path) const;

  const std::vector<Route>& routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace incusd_sim
