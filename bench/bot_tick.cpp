// One evaluation of the bot tick on 200 candles: the kline answer's rows read into candles, then
// EMA, RSI and ATR with the signals and the decision. The exchange client (request, body, JSON
// text) is the network side and is left out; BM_BotTickWithTextParse shows it for reference.
//
//   bench_bot_tick [google benchmark flags]
//
// After the Google Benchmark run, a check of its own: 15 runs of 2000 evaluations each, the
// median time per evaluation against the 50 us limit (exit code 1 and FAIL above it).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "common/json.h"
#include "runner/runner_service.h"

namespace {

using zerva::Json;
using zerva::runner::RunnerService;

constexpr int CANDLES = 200;
constexpr double LIMIT_US = 50.0;

// A kline answer as the exchange sends it: newest first, every value as text.
std::string kline_answer_text() {
    Json list = Json::array();
    const long long start = 1767225600000LL;
    for (int i = CANDLES - 1; i >= 0; --i) {
        const double close = 2000.0 + 40.0 * std::sin(i / 9.0) + 0.37 * i;
        const double open = close - 3.0 * std::cos(i / 5.0);
        char buf[6][32];
        std::snprintf(buf[0], sizeof buf[0], "%.2f", open);
        std::snprintf(buf[1], sizeof buf[1], "%.2f", std::max(open, close) + 2.5);
        std::snprintf(buf[2], sizeof buf[2], "%.2f", std::min(open, close) - 2.5);
        std::snprintf(buf[3], sizeof buf[3], "%.2f", close);
        std::snprintf(buf[4], sizeof buf[4], "%.3f", 120.0 + i);
        std::snprintf(buf[5], sizeof buf[5], "%.4f", (120.0 + i) * close);
        list.push_back(Json::array(
            {std::to_string(start + 900000LL * i), buf[0], buf[1], buf[2], buf[3], buf[4], buf[5]}));
    }
    return Json{{"retCode", 0},
                {"retMsg", "OK"},
                {"result", {{"symbol", "ETHUSDT"}, {"category", "linear"}, {"list", list}}}}
        .dump();
}

// EMA, RSI and ATR all configured, as strategy id 3 gives them.
Json strategy_config() {
    return RunnerService::_extract_effective_strategy_config(
        Json{{"symbol", "ETHUSDT"},
             {"time_frame", "15m"},
             {"strategy_id", "3"},
             {"strategy_params", {{"ema_period", 20}, {"rsi_period", 14}, {"atr_period", 14}}}});
}

// The tick's work on a kline answer the exchange client has already parsed.
RunnerService::BotEvaluation evaluate(const Json& answer, const Json& config) {
    return RunnerService::_evaluate_bot_series(config, RunnerService::_bot_series_from_kline_answer(answer));
}

void BM_BotTickEvaluation(benchmark::State& state) {
    const Json answer = Json::parse(kline_answer_text());
    const Json config = strategy_config();
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate(answer, config));
    }
}
BENCHMARK(BM_BotTickEvaluation)->Unit(benchmark::kMicrosecond);

void BM_BotTickWithTextParse(benchmark::State& state) {
    const std::string text = kline_answer_text();
    const Json config = strategy_config();
    for (auto _ : state) {
        benchmark::DoNotOptimize(evaluate(Json::parse(text), config));
    }
}
BENCHMARK(BM_BotTickWithTextParse)->Unit(benchmark::kMicrosecond);

int check_limit() {
    const Json answer = Json::parse(kline_answer_text());
    const Json config = strategy_config();
    const auto sample = evaluate(answer, config);
    if (!sample.rsi || !sample.ema || !sample.prev_ema || !sample.atr) {
        std::printf("bot_tick FAIL: an indicator was not computed\n");
        return 1;
    }
    constexpr int RUNS = 15;
    constexpr int PER_RUN = 2000;
    std::vector<double> per_eval_us;
    for (int r = 0; r < RUNS; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < PER_RUN; ++i) {
            benchmark::DoNotOptimize(evaluate(answer, config));
        }
        const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - t0;
        per_eval_us.push_back(took.count() / PER_RUN);
    }
    std::sort(per_eval_us.begin(), per_eval_us.end());
    const double median = per_eval_us[RUNS / 2];
    const bool ok = median < LIMIT_US;
    std::printf(
        "bot_tick evaluation of %d candles: median %.2f us over %d runs (min %.2f, max %.2f), limit %.0f us: "
        "%s\n",
        CANDLES, median, RUNS, per_eval_us.front(), per_eval_us.back(), LIMIT_US, ok ? "OK" : "FAIL");
    std::printf("decision=%s reason=%s rsi=%.2f ema=%.2f atr=%.4f\n",
                zerva::runner::signal_text(sample.decision), sample.reason.c_str(), *sample.rsi, *sample.ema,
                *sample.atr);
    return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return check_limit();
}
