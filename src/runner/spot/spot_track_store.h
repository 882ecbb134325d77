#pragma once
// The spot track's file in the configuration directory. A spot long has no stops at the exchange,
// only the runner's software track, so the track must outlive a restart of the runner.

#include <filesystem>
#include <optional>
#include <string>

#include "common/json.h"

namespace zerva::runner::trade {

inline constexpr const char* SPOT_TRACK_FILE_NAME = "spot_tpsl_track.json";
inline constexpr const char* SPOT_TRACK_BAD_SUFFIX = ".bad";
inline constexpr int SPOT_TRACK_FORMAT_VERSION = 1;

// Why the track cannot be written or taken back (a value unfit for a log line, an order or an
// event); null when it can. Checked on both sides: the file may have been edited meanwhile.
std::optional<std::string> spot_track_problem(const Json& track);

// The file's text: the format version and the track's lasting fields. The trigger latch stays
// out: it only keeps the trigger line to one per crossing, and a new run announces it afresh.
// The track must have no problem.
std::string spot_track_file_text(const Json& track);

struct StoredSpotTrack {
    enum class State { absent, ok, bad };
    State state = State::absent;
    Json track;         // ok: the track as the service holds it (mode "software", no latch)
    std::string error;  // bad: why the file was refused
};

// Never throws: a file that cannot be read, parsed or checked is `bad` with the reason.
StoredSpotTrack read_spot_track_file(const std::filesystem::path& path);

// Renames the file to `<name>.bad`, replacing an earlier one; returns the new path. Throws
// std::filesystem::filesystem_error when the rename fails.
std::filesystem::path set_spot_track_file_aside(const std::filesystem::path& path);

// The wallet quantity to track instead of `qty` when the wallet holds clearly less (fees, a partial
// fill, a part sold): above `eps` and below 98 % of `qty`. Null: keep `qty`.
std::optional<double> spot_qty_aligned_to_wallet(double qty, double wallet, double eps);

// What a wallet reading makes of a track from the last run: dropped when the wallet is at or
// below the residual threshold (dust that no order can sell), else kept with the quantity
// aligned as at arming.
struct SpotTrackWalletVerdict {
    bool keep = false;
    double qty = 0.0;
    bool aligned = false;
};
SpotTrackWalletVerdict spot_track_wallet_verdict(double qty, double wallet, double threshold, double eps);

}  // namespace zerva::runner::trade
