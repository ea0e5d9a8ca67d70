#pragma once

// Two alternatives timed in pairs: each round runs both, back to back, and the order turns
// every round (A then B, B then A, ...), so that a change in the machine's load meets both
// alike and neither always runs on the caches the other warmed. What counts is the ratio B/A
// of each round: its median, with the 10th and 90th percentiles as the spread.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <vector>

namespace velmo::bench {

class PairedRounds {
 public:
  // Whether the round about to run starts with A.
  bool a_first() const { return m_a.size() % 2 == 0; }

  void add(double a_seconds, double b_seconds) {
    m_a.push_back(a_seconds);
    m_b.push_back(b_seconds);
    m_ratio.push_back(b_seconds / a_seconds);
  }

  // Counters "<a>_ms" and "<b>_ms" (medians), "ratio" (median of the rounds' B/A),
  // "ratio_p10" and "ratio_p90".
  void report(benchmark::State& state, const std::string& a_name,
              const std::string& b_name) const {
    if (m_ratio.empty()) return;
    state.counters[a_name + "_ms"] = percentile(m_a, 0.5) * 1e3;
    state.counters[b_name + "_ms"] = percentile(m_b, 0.5) * 1e3;
    state.counters["ratio"] = percentile(m_ratio, 0.5);
    state.counters["ratio_p10"] = percentile(m_ratio, 0.1);
    state.counters["ratio_p90"] = percentile(m_ratio, 0.9);
  }

 private:
  // The value at the nearest rank.
  static double percentile(std::vector<double> values, double fraction) {
    std::sort(values.begin(), values.end());
    const double rank = fraction * static_cast<double>(values.size() - 1);
    return values[static_cast<std::size_t>(std::lround(rank))];
  }

  std::vector<double> m_a;
  std::vector<double> m_b;
  std::vector<double> m_ratio;
};

}  // namespace velmo::bench
