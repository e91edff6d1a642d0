#include "router.h"

#include <string_view>

namespace incusd_sim {

namespace {

std::vector<std::string> split(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i <= path.size()) {
    auto j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

bool match_pattern(const std::string& pattern, const std::string& path,
                   std::map<std::string, std::string>& params) {
  auto ps = split(pattern);
  auto xs = split(path);
  if (ps.size() != xs.size()) return false;
  std::map<std::string, std::string> got;
  for (std::size_t i = 0; i < ps.size(); ++i) {
    const auto& p = ps[i];
    if (p.size() > 2 && p.front() == '{' && p.back() == '}') {
      if (xs[i].empty()) return false;
      got[p.substr(1, p.size() - 2)] = percent_decode(xs[i]);
    } else if (p != percent_decode(xs[i])) {
      return false;
    }
  }
  params = std::move(got);
  return true;
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler h) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(h)});
}

Router::Match Router::match(const std::string& method, const std::string& path) const {
  Match m;
  for (const auto& r : routes_) {
    std::map<std::string, std::string> params;
    if (!match_pattern(r.pattern, path, params)) continue;
    if (r.method == method) {
      m.route = &r;
      m.params = std::move(params);
      return m;
    }
    m.path_known = true;
  }
  return m;
}

}  // namespace incusd_sim
