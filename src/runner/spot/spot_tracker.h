#pragma once
// The software take-profit / stop-loss of a spot long (the spot market has no position-level
// stops): its track, the poll against the last price, the sell at a level, the track's file and
// its restore at start. The service owns one and gives it what it needs at construction.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/json.h"

namespace zerva::exchange {
class BybitAdapter;
}

namespace zerva::testing {
struct RunnerServiceProbe;
}

namespace zerva::runner {

struct SpotTpslTrack {
    std::optional<Json> tracked_position;
    // Restored from the last run while the wallet could not be read: the next reading checks it.
    bool wallet_check_pending = false;
};

// What the tracker asks of the service: the exchange, the time, where the file lives, and the few
// answers only the service has.
struct SpotTrackerContext {
    std::shared_ptr<common::Clock> clock;
    exchange::BybitAdapter& exchange;
    std::function<bool()> bridge_available;
    std::function<bool()> exchange_configured;
    std::function<std::filesystem::path()> config_dir;
    // Writes one event without a command id (ORDER_CLOSE at a level).
    std::function<void(const std::string& type, const Json& payload)> write_event;
    // The running bot's symbol (null when none): stands in for a track that names none.
    std::function<Json()> bot_symbol;
    // The track of `symbol` was cleared: the service forgets its position record of that symbol.
    std::function<void(const std::string& symbol)> track_cleared;
};

class SpotTracker {
  public:
    explicit SpotTracker(SpotTrackerContext context);

    // The track, null when none is armed.
    const std::optional<Json>& tracked_position() const { return _track.tracked_position; }

    void start_spot_long_tpsl_tracking(const std::string& symbol, double entry_price, double qty,
                                       double stop_loss, double take_profit, const std::string& opened_at);
    // One look at `last_price`: the wallet, the levels, and at a level the sell and ORDER_CLOSE.
    void handle_spot_long_tpsl_software_poll(double last_price, const std::string& ts_iso);
    // The watch while no bot runs: the tracked symbol's last price, then the poll.
    void do_spot_track_watch();
    // Drops the track when `symbol` is null, empty or the tracked one (case aside).
    void clear_spot_tpsl_tracking(const std::optional<std::string>& symbol, const std::string& reason);

    // The track's file: rewritten at every arming and change, removed with the track; taken back
    // at start, before the first pass, after a look at the wallet.
    std::filesystem::path get_spot_track_path() const;
    void restore_spot_tpsl_track();

  private:
    friend struct zerva::testing::RunnerServiceProbe;

    // The poll's steps: read the track, check the wallet, test the levels, sell, report.
    struct Poll;
    std::optional<Poll> _read_poll() const;
    bool _still_held(Poll& poll);
    bool _triggered(Poll& poll, double last_price);
    bool _sell(const Poll& poll);
    void _report_close(const Poll& poll, const std::string& ts_iso);

    void _save_spot_tpsl_track();
    void _set_aside_bad_spot_track_file(const std::filesystem::path& path, const std::string& error);
    void _adopt_spot_track_from_last_run(Json track);
    // The wallet check a restored track missed at start; the quantity to sell, null when dropped.
    std::optional<double> _check_restored_spot_track(const std::string& symbol, double wallet);

    SpotTrackerContext _ctx;
    SpotTpslTrack _track;
};

}  // namespace zerva::runner
