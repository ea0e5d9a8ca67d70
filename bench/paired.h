#pragma once

// Paired comparisons: two ways of doing one job, A (ours) and B (the reference), measured in
// rounds that each run both, back to back. The order turns as A B, B A, B A, A B, ... so that
// over every four rounds each goes first twice and neither always runs on what the other left
// warm; a change in the machine's load meanwhile falls on both alike. Each round yields one
// figure, the ratio A/B or the difference A - B of what the two measured, and a comparison is
// the median of those per-round figures with their 10th and 90th percentiles, never a ratio of
// separate medians or means.
//
// What a measurement is (seconds, MiB/s) is up to the caller; a row says how to read its ratio.
// Benchmark programs run their rounds with run_rounds() and print them with report(); a Google
// Benchmark row runs one round per iteration and hands its rounds to set_counters(). With
// VELMO_BENCH_SUMMARY naming a file, every row is also appended to that file as one line of
// tab-separated fields, which bench/run-all prints as one table.

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace velmo::bench {

// The median of some values with their 10th and 90th percentiles, interpolated between ranks.
struct Spread {
  double median = 0;
  double p10 = 0;
  double p90 = 0;
};

inline double percentile(const std::vector<double>& sorted, double share) {
  if (sorted.empty()) return 0;
  const double at = share * static_cast<double>(sorted.size() - 1);
  const auto low = static_cast<std::size_t>(at);
  const std::size_t high = std::min(low + 1, sorted.size() - 1);
  return sorted[low] + (sorted[high] - sorted[low]) * (at - static_cast<double>(low));
}

inline Spread spread_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {percentile(values, 0.5), percentile(values, 0.1), percentile(values, 0.9)};
}

// Whether round `round` (counted from 0) runs A first: A B, B A, B A, A B, then again.
constexpr bool a_goes_first(std::size_t round) {
  return round % 4 == 0 || round % 4 == 3;
}

// What two measurements of a round were.
class PairedSamples {
 public:
  // Whether the next round runs A first.
  bool a_first() const { return a_goes_first(m_a.size()); }
  void add(double a, double b) {
    m_a.push_back(a);
    m_b.push_back(b);
  }
  std::size_t rounds() const { return m_a.size(); }

  Spread a() const { return spread_of(m_a); }
  Spread b() const { return spread_of(m_b); }
  Spread ratio() const { return per_round([](double a, double b) { return a / b; }); }
  Spread difference() const { return per_round([](double a, double b) { return a - b; }); }

 private:
  template <typename Figure>
  Spread per_round(const Figure& figure) const {
    std::vector<double> out;
    out.reserve(m_a.size());
    for (std::size_t i = 0; i < m_a.size(); ++i)
      out.push_back(figure(m_a[i], m_b[i]));
    return spread_of(std::move(out));
  }

  std::vector<double> m_a;
  std::vector<double> m_b;
};

// Runs `warmups` rounds whose measurements are dropped, then `rounds` counted ones, each
// measurement function answering Result<double>; the first failure ends the run.
template <typename MeasureA, typename MeasureB>
Result<PairedSamples> run_rounds(int rounds, int warmups, MeasureA&& measure_a,
                                 MeasureB&& measure_b) {
  PairedSamples samples;
  for (int round = -warmups; round < rounds; ++round) {
    const bool a_first = round < 0 ? a_goes_first(static_cast<std::size_t>(-round))
                                   : samples.a_first();
    double a = 0;
    double b = 0;
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == a_first) {
        a = VELMO_TRY(measure_a());
      } else {
        b = VELMO_TRY(measure_b());
      }
    }
    if (round >= 0) samples.add(a, b);
  }
  return samples;
}

// How a comparison reads.
enum class Figure {
  Ratio,       // A/B of each round
  Difference,  // A - B of each round
};

struct Row {
  std::string name;    // the job: "download with SHA-256"
  std::string a_name;  // "velmo"
  std::string b_name;  // "curl | tee | sha256sum"
  std::string unit;    // of the measurements as shown: "MiB/s", "ms"
  double scale = 1;    // from a measurement to its unit: 1e3 for seconds shown in ms
  Figure figure = Figure::Ratio;
  std::string reading;  // how to read the figure: "above 1 is faster"
};

// "0.906x (p10 0.870, p90 0.950)" or "+2.91 ms (p10 +2.10, p90 +4.00)".
inline std::string figure_text(const Row& row, const PairedSamples& samples) {
  char text[160];
  if (row.figure == Figure::Ratio) {
    const Spread r = samples.ratio();
    std::snprintf(text, sizeof text, "%.3fx (p10 %.3f, p90 %.3f)", r.median, r.p10, r.p90);
  } else {
    const Spread d = samples.difference();
    std::snprintf(text, sizeof text, "%+.2f %s (p10 %+.2f, p90 %+.2f)", d.median * row.scale,
                  row.unit.c_str(), d.p10 * row.scale, d.p90 * row.scale);
  }
  return text;
}

inline std::string median_text(double value, const Row& row) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %s", value * row.scale, row.unit.c_str());
  return text;
}

// Appends the row to the file VELMO_BENCH_SUMMARY names, if any: the job, what is compared
// with what and how to read it, the figure with its spread, both medians and the rounds.
inline void record(const Row& row, const PairedSamples& samples) {
  const char* summary = std::getenv("VELMO_BENCH_SUMMARY");
  if (summary == nullptr || *summary == '\0' || samples.rounds() == 0) return;
  std::FILE* out = std::fopen(summary, "a");
  if (out == nullptr) return;
  const std::string compared = row.a_name + (row.figure == Figure::Ratio ? " / " : " - ") +
                               row.b_name + (row.reading.empty() ? "" : ", " + row.reading);
  std::fprintf(out, "%s\t%s\t%s\t%s\t%s\t%zu\n", row.name.c_str(), compared.c_str(),
               figure_text(row, samples).c_str(), median_text(samples.a().median, row).c_str(),
               median_text(samples.b().median, row).c_str(), samples.rounds());
  std::fclose(out);
}

// Prints the row to standard output, and records it.
inline void report(const Row& row, const PairedSamples& samples) {
  const std::size_t width = std::max(row.a_name.size(), row.b_name.size());
  std::printf("%s, %zu round%s in turning order\n", row.name.c_str(), samples.rounds(),
              samples.rounds() == 1 ? "" : "s");
  const auto line = [&](const std::string& name, const Spread& s) {
    std::printf("  %-*s  median %s (p10 %.2f, p90 %.2f)\n", static_cast<int>(width), name.c_str(),
                median_text(s.median, row).c_str(), s.p10 * row.scale, s.p90 * row.scale);
  };
  line(row.a_name, samples.a());
  line(row.b_name, samples.b());
  std::printf("  %s %s %s: %s%s%s\n", row.a_name.c_str(), row.figure == Figure::Ratio ? "/" : "-",
              row.b_name.c_str(), figure_text(row, samples).c_str(),
              row.reading.empty() ? "" : ", ", row.reading.c_str());
  std::fflush(stdout);
  record(row, samples);
}

// For a Google Benchmark row that ran one round per iteration: counters "ratio" (or
// "difference"), its "_p10" and "_p90", and the two medians as "<a>" and "<b>" in the row's
// unit; the row is recorded too.
template <typename State>
void set_counters(State& state, const Row& row, const PairedSamples& samples) {
  if (samples.rounds() == 0) return;
  const bool ratio = row.figure == Figure::Ratio;
  const Spread s = ratio ? samples.ratio() : samples.difference();
  const double scale = ratio ? 1 : row.scale;
  const std::string figure = ratio ? "ratio" : "difference";
  state.counters[figure] = s.median * scale;
  state.counters[figure + "_p10"] = s.p10 * scale;
  state.counters[figure + "_p90"] = s.p90 * scale;
  state.counters[row.a_name] = samples.a().median * row.scale;
  state.counters[row.b_name] = samples.b().median * row.scale;
  record(row, samples);
}

}  // namespace velmo::bench
