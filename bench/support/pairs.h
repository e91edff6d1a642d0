// Two sides doing the same work, run in interleaved rounds (the first of
// each round alternating, so drift in the machine's load touches both
// alike), and the spread of their per-round ratio.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kyv_bench {

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return {v.front(), n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2, v.back()};
}

// One figure per round of each side (seconds, unless a caller says).
struct Rounds {
  std::vector<double> kyv, peer;
  // kyv / peer per round, or peer / kyv.
  std::vector<double> ratios(bool peer_over_kyv = false) const {
    std::vector<double> out;
    for (std::size_t i = 0; i < std::min(kyv.size(), peer.size()); ++i) {
      const double num = peer_over_kyv ? peer[i] : kyv[i], den = peer_over_kyv ? kyv[i] : peer[i];
      if (den > 0) out.push_back(num / den);
    }
    return out;
  }
};

// A side's figure for one run, or nothing when it failed.
using Side = std::function<std::optional<double>(int round)>;

// `n` rounds of both sides; `before` (when set) runs untimed ahead of each
// round. False as soon as a side (or `before`) fails: a comparison with a
// side missing is no figure.
inline bool interleave(int n, Rounds& out, const Side& kyv, const Side& peer,
                       const std::function<bool(int round)>& before = {}) {
  for (int i = 0; i < n; ++i) {
    if (before && !before(i)) return false;
    for (int k = 0; k < 2; ++k) {
      const bool kyv_side = (k == 0) == (i % 2 == 0);
      auto f = kyv_side ? kyv(i) : peer(i);
      if (!f) return false;
      (kyv_side ? out.kyv : out.peer).push_back(*f);
    }
  }
  return true;
}

// "what: kyv NAME min/median/max, peer NAME min/median/max; ratio (...)
// min/median/max over N rounds", the figures times `scale` in `unit`.
inline void print_rounds(const std::string& what, const std::string& kyv_name, const std::string& peer_name,
                         const Rounds& r, double scale, const char* unit, bool peer_over_kyv = false,
                         const std::string& target = {}) {
  const Spread k = spread(r.kyv), p = spread(r.peer), q = spread(r.ratios(peer_over_kyv));
  std::printf("%s: %s min %.2f / median %.2f / max %.2f %s; %s min %.2f / median %.2f / max %.2f %s\n", what.c_str(),
              kyv_name.c_str(), k.min * scale, k.median * scale, k.max * scale, unit, peer_name.c_str(),
              p.min * scale, p.median * scale, p.max * scale, unit);
  std::printf("  ratio (%s) per round over %zu rounds: min %.2fx, median %.2fx, max %.2fx%s%s%s\n",
              peer_over_kyv ? "peer / kyv" : "kyv / peer", r.ratios(peer_over_kyv).size(), q.min, q.median, q.max,
              target.empty() ? "" : " (", target.c_str(), target.empty() ? "" : ")");
}

// The same figures as a benchmark's counters (the sides times `scale`).
template <class State>
void set_counters(State& state, const std::string& unit, const Rounds& r, double scale, bool peer_over_kyv = false) {
  const Spread k = spread(r.kyv), p = spread(r.peer), q = spread(r.ratios(peer_over_kyv));
  state.counters["kyv_" + unit + "_median"] = k.median * scale;
  state.counters["peer_" + unit + "_median"] = p.median * scale;
  state.counters["ratio_min"] = q.min;
  state.counters["ratio_median"] = q.median;
  state.counters["ratio_max"] = q.max;
}

}  // namespace kyv_bench
