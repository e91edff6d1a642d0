// incusd's filter= language for collections: `field eq value`,
// `field ne value`, `not`, `and`, `or` (left-associative, no precedence),
// quoted values, parentheses; fields are record keys, `config.KEY` and
// `devices.NAME.KEY`.
#pragma once

#include <memory>
#include <string>

#include "http.h"

namespace incusd_sim {

class Filter {
 public:
  // Throws HttpError(400) when the text does not parse.
  static Filter parse(const std::string& text);
  bool matches(const Json& record) const;

  struct Node;

 private:
  std::shared_ptr<const Node> root_;
};

}  // namespace incusd_sim
