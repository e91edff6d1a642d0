#include <cstdio>

#include "kyv_core/error.h"
#include "kyv_core/process.h"

int main(int argc, char** argv) {
  kyv_core::process::init();
  if (argc > 1 && (std::string_view(argv[1]) == "-V" || std::string_view(argv[1]) == "--version")) {
    std::printf("kyv %s\n", KYV_VERSION);
    return 0;
  }
  std::fprintf(stderr, "kyv: the command line is not built yet\n");
  return 2;
}
