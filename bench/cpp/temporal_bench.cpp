// Temporal text parsing and formatting, zone lookups and the per-row temporal kernels.
#include <benchmark/benchmark.h>

#include <arrow/api.h>

#include <optional>
#include <string>
#include <vector>

#include "rel/temporal/calendar.h"
#include "rel/temporal/temporal_component_kernels.h"
#include "rel/temporal/temporal_format.h"
#include "rel/temporal/temporal_parse.h"
#include "rel/temporal/temporal_struct_arrays.h"
#include "rel/temporal/temporal_truncate_kernels.h"
#include "rel/temporal/time_zone.h"

namespace {

using namespace kw::rel;

// Nanoseconds in one day: 86,400 seconds times 10^9. Taking a product modulo this keeps it a valid
// time of day.
constexpr int64_t kDay = 86'400'000'000'000;

// Spreads the inputs over days, times and offsets without a random generator. For i = 11 the day
// is 407, the time is 87,109 s wrapped to 709 s, and the offset is (11 - 12) hours, or -3,600 s.
// The time product stays within int64 until i passes about 1.16 million, so larger arguments need
// another step.
std::vector<std::string> datetime_texts(int64_t n) {
  std::vector<std::string> out;
  out.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    out.push_back(format_datetime(i * 37, (i * 7'919'000'000'000) % kDay,
                                  static_cast<int32_t>((i % 24 - 12) * 3'600), std::nullopt));
  }
  return out;
}

// The texts are built before the loop, so only parsing is timed. They carry an offset but no zone
// name, so no named zone is involved.
void BM_ParseDateTimeText(benchmark::State& state) {
  const auto texts = datetime_texts(state.range(0));
  for (auto _ : state) {
    for (const auto& t : texts) benchmark::DoNotOptimize(parse_datetime_text(t));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseDateTimeText)->Arg(10'000);

// The time grows by one millisecond per row, so most rows have a fraction of a second to print,
// and the offset stays at one hour.
void BM_FormatDateTime(benchmark::State& state) {
  for (auto _ : state) {
    for (int64_t i = 0; i < state.range(0); ++i) {
      benchmark::DoNotOptimize(format_datetime(i * 37, i * 1'000'000, 3'600, std::nullopt));
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FormatDateTime)->Arg(10'000);

// Inside the compiled transitions and past them, where the zone's closing rule applies.
void BM_ZoneOffsetAtLocal(benchmark::State& state) {
  // The argument is a year. From its January 1 the loop asks for noon on 1,000 successive days,
  // for 2020 up to 2022-09-26, so both winter and summer time occur. Berlin changes its clocks at
  // night, so noon is never a skipped or repeated local time.
  const int64_t first = *epoch_day_from_ymd(state.range(0), 1, 1);
  for (auto _ : state) {
    for (int64_t d = 0; d < 1'000; ++d) {
      benchmark::DoNotOptimize(zone_offset_at_local(first + d, 12, 0, 0, 0, "Europe/Berlin"));
    }
  }
  state.SetItemsProcessed(state.iterations() * 1'000);
}
BENCHMARK(BM_ZoneOffsetAtLocal)->Arg(2020)->Arg(2100);

// `zoned` adds only the zone name; days, times and the stored offset are the same either way, so
// the two truncate runs differ in nothing else.
std::shared_ptr<arrow::Array> datetime_column(int64_t n, bool zoned) {
  std::vector<std::optional<DateTimeValue>> rows;
  rows.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    rows.push_back(DateTimeValue{i % 20'000, (i * 7'919'000'000'000) % kDay, 3'600,
                                 zoned ? std::optional<std::string>("Europe/Berlin")
                                       : std::nullopt});
  }
  return *build_datetime_struct_array(rows);
}

void BM_DateTimeTruncateKernel(benchmark::State& state) {
  const int64_t n = state.range(0);
  std::vector<arrow::Datum> args = {arrow::Datum(datetime_column(n, state.range(1) != 0)),
                                    arrow::Datum(std::make_shared<arrow::StringScalar>("day"))};
  // The arguments are positional: the column, the unit, fourteen integer slots and one text slot,
  // 17 in all. The nulls leave the optional ones unset, but their number and types must still
  // match what the kernel reads.
  for (int i = 0; i < 14; ++i) args.emplace_back(arrow::MakeNullScalar(arrow::int64()));
  args.emplace_back(arrow::MakeNullScalar(arrow::utf8()));
  for (auto _ : state) benchmark::DoNotOptimize(evaluate_datetime_truncate(args, n));
  state.SetItemsProcessed(state.iterations() * n);
}
// The second argument is the zone flag: 0 for offsets only, 1 for a named zone on each row.
BENCHMARK(BM_DateTimeTruncateKernel)->Args({65'536, 0})->Args({65'536, 1});

void BM_TemporalComponentKernel(benchmark::State& state) {
  const int64_t n = state.range(0);
  const std::vector<arrow::Datum> args = {
      arrow::Datum(datetime_column(n, false)),
      arrow::Datum(std::make_shared<arrow::StringScalar>("weekYear"))};
  // The column is built once, outside the loop, so the time is that of the kernel alone.
  for (auto _ : state) benchmark::DoNotOptimize(evaluate_temporal_component(args, n));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_TemporalComponentKernel)->Arg(65'536);

}  // namespace

BENCHMARK_MAIN();
