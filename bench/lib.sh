# What the benchmark scripts share; sourced from the repository's top folder.

# Builds the release configuration's given targets, quietly.
bench_build() {
  scripts/install-deps
  cmake --preset release >/dev/null
  cmake --build --preset release -j"${VELMO_BENCH_JOBS:-$(nproc)}" --target "$@" >/dev/null
}

# The benchmark programs append each paired row (bench/paired.h) to the file VELMO_BENCH_SUMMARY
# names. A script run by itself collects its own rows and prints them at its end; under
# bench/run-all, which collects every script's rows, it leaves the printing to run-all.
bench_summary_begin() {
  if [[ -z ${VELMO_BENCH_SUMMARY:-} ]]; then
    VELMO_BENCH_SUMMARY=$(mktemp)
    export VELMO_BENCH_SUMMARY
    bench_summary_own=1
  fi
}

bench_summary_end() {
  if [[ -n ${bench_summary_own:-} ]]; then
    echo
    bench_table "$VELMO_BENCH_SUMMARY"
    rm -f "$VELMO_BENCH_SUMMARY"
  fi
}

# Prints recorded rows as one table: the job, the median per-round figure with its 10th and
# 90th percentiles, both sides' medians, the rounds, and what was compared with what.
bench_table() {
  awk -F'\t' '
    BEGIN { n = 1; split("job|figure (median, p10, p90)|A median|B median|rounds|A against B", h, "|");
            for (i = 1; i <= 6; ++i) { cell[1, i] = h[i]; w[i] = length(h[i]) } }
    NF >= 6 { ++n; order[1] = $1; order[2] = $3; order[3] = $4; order[4] = $5; order[5] = $6;
              order[6] = $2;
              for (i = 1; i <= 6; ++i) { cell[n, i] = order[i]; if (length(order[i]) > w[i]) w[i] = length(order[i]) } }
    END { for (r = 1; r <= n; ++r) {
            line = "";
            for (i = 1; i <= 6; ++i) line = line sprintf(i < 6 ? "%-" w[i] "s  " : "%s", cell[r, i]);
            print line } }' "$1"
}
