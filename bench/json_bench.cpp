// Strict reading against nlohmann's own parser on the same ~1 MB document: the strict reader
// must stay close to plain parsing, since every hub answer and settings file goes through it.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "core/json.h"
#include "paired.h"

namespace {

using velmo::json::ordered_json;

// Key-list-like records with the mix real documents carry: short keys, ASCII and CJK text,
// escapes, integers, floats, nulls and a nested object.
const std::string& document_text() {
  // Built once, on the first call; every benchmark below parses these same bytes.
  static const std::string text = [] {
    ordered_json items = ordered_json::array();
    // Stops at 2600 records, matching the "total" written beside them. The key text varies with i
    // * 7919, and the name carries CJK text, a quote and a newline, so the writer emits escapes.
    for (int i = 0; items.size() < 2600; ++i) {
      // Odd i gives a null expires_at and even i a string, so both paths are read.
      items.push_back(ordered_json{
          {"id", i},
          {"key", "sk-" + std::to_string(i * 7919) + "abcdefghijklmnopqrstuvwxyz0123456789"},
          {"name", "密钥 " + std::to_string(i) + " \"quoted\"\n"},
          {"status", i % 3 == 0 ? "active" : "quota_exhausted"},
          {"quota", 100.0 + i * 0.25},
          {"quota_used", i * 1.5},
          {"expires_at", i % 2 == 0 ? ordered_json("2030-01-01T00:00:00Z") : ordered_json()},
          {"meta", {{"tags", ordered_json::array({"a", "b", i})}, {"enabled", i % 2 == 0}}},
      });
    }
    ordered_json root = {{"data", {{"items", std::move(items)}, {"total", 2600}}},
                         {"message", "ok"}};
    return VELMO_MUST(velmo::json::write_pretty(root, velmo::json::FinalNewline::Yes));
  }();
  return text;
}

void BM_StrictParse(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto parsed = velmo::json::parse_strict(text);
    if (!parsed.has_value()) state.SkipWithError(parsed.error().detail().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  // The byte count lets the library report throughput alongside time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_StrictParse)->Unit(benchmark::kMillisecond);

void BM_DocumentParse(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    auto parsed = velmo::json::parse(text);
    if (!parsed.has_value()) state.SkipWithError(parsed.error().detail().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_DocumentParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  const std::string& text = document_text();
  for (auto _ : state) {
    // Non-throwing form: a discarded value on failure.
    auto parsed = ordered_json::parse(text, nullptr, false);
    if (parsed.is_discarded()) state.SkipWithError("nlohmann refused the document");
    benchmark::DoNotOptimize(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

// The two side by side in paired rounds of turning order, one round per iteration: the figure
// the strict reader is held to.
void BM_StrictParseRatio(benchmark::State& state) {
  const std::string& text = document_text();
  // Returns seconds, or -1 when the parser refused, so a single check after both runs catches a
  // failure on either side.
  const auto time = [](const auto& parse) {
    const auto start = std::chrono::steady_clock::now();
    const bool parsed = parse();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return parsed ? took : -1;
  };
  const auto strict = [&] {
    auto parsed = velmo::json::parse_strict(text);
    benchmark::DoNotOptimize(parsed);
    return parsed.has_value();
  };
  const auto plain = [&] {
    auto parsed = ordered_json::parse(text, nullptr, false);
    benchmark::DoNotOptimize(parsed);
    return !parsed.is_discarded();
  };
  velmo::bench::PairedSamples samples;
  for (auto _ : state) {
    const bool strict_first = samples.a_first();
    const double first = strict_first ? time(strict) : time(plain);
    const double second = strict_first ? time(plain) : time(strict);
    // a is always the strict reader and b nlohmann, whichever ran first, so the pairs stay
    // comparable.
    const double a = strict_first ? first : second;
    const double b = strict_first ? second : first;
    if (a < 0 || b < 0) return state.SkipWithError("a parser refused the document");
    // With UseManualTime, the reported time is the strict parse alone, not the pair.
    state.SetIterationTime(a);
    samples.add(a, b);
  }
  // The scale of 1e3 turns the second-based samples into the milliseconds named by the unit.
  velmo::bench::set_counters(state,
                             {.name = "strict JSON reading of a 1 MB document",
                              .a_name = "velmo strict",
                              .b_name = "nlohmann parse",
                              .unit = "ms",
                              .scale = 1e3,
                              .reading = "time, below 1 is faster"},
                             samples);
}
// A fixed iteration count, so every run compares the same number of paired rounds.
BENCHMARK(BM_StrictParseRatio)->Iterations(101)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
