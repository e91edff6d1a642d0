// incusd's filter= language for collections: `field eq value`,
// `field ne value`, `not`, `and`, `or` (left-associative, no precedence),
// quoted values, parentheses; fields are record keys, `config.KEY` and
// `devices.NAME.KEY`.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http.h"

namespace incusd_sim {

class Filter {
 public:
  // Throws HttpError(400) when the text does not parse.
  static Filter parse(const std::string& text);
  bool matches(const Json& record) const;
  // The same over a record given member by member: `member` answers a
  // top-level name as the record's key would match it (ASCII case
  // ignored), or null. A collection passes one that reads its own fields
  // without building each record whole.
  using Member = std::function<const Json*(const std::string& name)>;
  bool matches(const Member& member) const;
  // The `config.KEY eq VALUE` comparisons every match must pass (those
  // joined to the whole by `and` alone), as (KEY, VALUE).
  std::vector<std::pair<std::string, std::string>> required_config() const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace incusd_sim
