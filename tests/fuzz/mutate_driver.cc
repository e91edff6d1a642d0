// A small mutation driver for fuzz targets where libFuzzer cannot build
// them (a clang whose library lacks std::expected): it runs every corpus
// input, then mutations of them (byte flips, inserts, cuts, splices) from a
// fixed seed until the time is up. Sanitizers of the build catch faults.
// Usage: DRIVER CORPUS_DIR SECONDS
#include <csignal>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

const std::string* g_current = nullptr;

// The input that failed, in hex, so that it can become a corpus entry.
void on_abort(int) {
  static const char kHex[] = "0123456789abcdef";
  const char head[] = "failing input (hex): ";
  (void)!::write(2, head, sizeof head - 1);
  if (g_current) {
    for (unsigned char c : *g_current) {
      char pair[2] = {kHex[c >> 4], kHex[c & 15]};
      (void)!::write(2, pair, 2);
    }
  }
  (void)!::write(2, "\n", 1);
  std::signal(SIGABRT, SIG_DFL);
  std::abort();
}

void run(const std::string& s) {
  g_current = &s;
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::string mutate(std::mt19937_64& rng, const std::vector<std::string>& corpus) {
  std::string s = corpus[rng() % corpus.size()];
  int steps = 1 + static_cast<int>(rng() % 8);
  for (int i = 0; i < steps; ++i) {
    std::size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[at % s.size()] = static_cast<char>(rng());
        break;
      case 1:
        s.insert(at, 1, static_cast<char>(rng()));
        break;
      case 2:
        s.insert(at, std::string(1 + rng() % 4, "\r\n:;, \x00"[rng() % 7]));
        break;
      case 3:
        if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 16);
        break;
      case 4: {
        const std::string& other = corpus[rng() % corpus.size()];
        if (!other.empty()) s.insert(at, other.substr(rng() % other.size()));
        break;
      }
      default:
        if (!s.empty()) s.resize(rng() % s.size());
        break;
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR SECONDS\n", argv[0]);
    return 2;
  }
  std::signal(SIGABRT, on_abort);
  std::vector<std::string> corpus;
  for (const auto& e : std::filesystem::directory_iterator(argv[1])) {
    std::ifstream in(e.path(), std::ios::binary);
    corpus.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& s : corpus) run(s);
  std::mt19937_64 rng(20'261'219);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  long runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < 256; ++i, ++runs) run(mutate(rng, corpus));
  }
  std::printf("%s: %zu corpus inputs, %ld mutations\n", argv[0], corpus.size(), runs);
  return 0;
}
