#include <string>
#include <vector>

#include "kyv/cli.h"
#include "kyv_core/process.h"

int main(int argc, char** argv) {
  kyv_core::process::init();
  return kyv::main(std::vector<std::string>(argv, argv + argc));
}
