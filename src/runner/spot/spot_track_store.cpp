// The spot track's file: written at every arming, change and clearing, taken back at start after
// a look at the wallet.

#include "runner/spot/spot_track_store.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <system_error>

#include "common/json_read.h"
#include "common/logging.h"
#include "common/text_forms.h"
#include "exchange/bybit_bridge.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "runner/spot/spot_tracker.h"
#include "runner/trade/trade_helpers.h"

namespace zerva::runner {

namespace fs = std::filesystem;

namespace trade {

namespace {

// Far above any real track (about 300 bytes); a bigger file is not ours.
constexpr std::uintmax_t MAX_FILE_BYTES = 65536;
constexpr std::size_t MAX_SYMBOL_CHARS = 32;
constexpr std::size_t MAX_OPENED_AT_CHARS = 64;
// A wallet below 98 % of the bought quantity means fees or a partial fill: track what is there.
constexpr double WALLET_ALIGN_FACTOR = 0.98;
constexpr double WALLET_ALIGN_MARGIN = 1e-18;

constexpr const char* NUMBER_KEYS[] = {"entry_price", "qty", "take_profit_price", "stop_loss_price"};

bool is_symbol_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::optional<std::string> symbol_problem(const Json& v) {
    if (!v.is_string()) {
        return "symbol is not text";
    }
    const auto& s = v.get_ref<const std::string&>();
    if (s.empty() || s.size() > MAX_SYMBOL_CHARS) {
        return "symbol length out of range";
    }
    for (const char c : s) {
        if (!is_symbol_char(c)) {
            return "symbol holds a character outside A-Z, a-z, 0-9";
        }
    }
    return std::nullopt;
}

std::optional<std::string> opened_at_problem(const Json& v) {
    if (!v.is_string()) {
        return "opened_at is not text";
    }
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() > MAX_OPENED_AT_CHARS) {
        return "opened_at too long";
    }
    for (const char c : s) {
        if (c < 0x20 || c > 0x7e) {
            return "opened_at holds a control or non-ASCII character";
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> spot_track_problem(const Json& track) {
    if (!track.is_object()) {
        return "track is not an object";
    }
    if (auto p = symbol_problem(field(track, "symbol"))) {
        return p;
    }
    for (const char* key : NUMBER_KEYS) {
        const Json& v = field(track, key);
        // Booleans are no numbers here, although the JSON library lets them convert.
        if (!v.is_number() || !std::isfinite(v.get<double>()) || !(v.get<double>() > 0.0)) {
            return std::string(key) + " is not a finite number above 0";
        }
    }
    if (auto p = opened_at_problem(field(track, "opened_at"))) {
        return p;
    }
    if (field(track, "mode") != "software") {
        return "mode is not software";
    }
    return std::nullopt;
}

std::string spot_track_file_text(const Json& track) {
    Json out = Json::object();
    out["format_version"] = SPOT_TRACK_FORMAT_VERSION;
    out["symbol"] = track["symbol"];
    for (const char* key : NUMBER_KEYS) {
        out[key] = track[key].get<double>();
    }
    out["opened_at"] = track["opened_at"];
    out["mode"] = track["mode"];
    return out.dump(2) + "\n";
}

StoredSpotTrack read_spot_track_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(path, ec))) {
        return {};
    }
    StoredSpotTrack bad{StoredSpotTrack::State::bad, Json(), ""};
    try {
        if (!fs::is_regular_file(path)) {
            bad.error = "not a regular file";
            return bad;
        }
        if (fs::file_size(path) > MAX_FILE_BYTES) {
            bad.error = "file too large";
            return bad;
        }
        const std::string text = platform::read_file_or_throw(path);
        if (!common::is_valid_utf8(text)) {
            bad.error = "not UTF-8 text";
            return bad;
        }
        const Json doc = common::parse_json(text);
        if (!doc.is_object()) {
            bad.error = "not a JSON object";
            return bad;
        }
        const Json& version = field(doc, "format_version");
        if (!version.is_number_integer() || version.get<long long>() != SPOT_TRACK_FORMAT_VERSION) {
            bad.error = "unknown format_version";
            return bad;
        }
        Json track = Json::object();
        for (const char* key :
             {"symbol", "entry_price", "qty", "take_profit_price", "stop_loss_price", "opened_at", "mode"}) {
            track[key] = field(doc, key);
        }
        if (auto problem = spot_track_problem(track)) {
            bad.error = *problem;
            return bad;
        }
        return {StoredSpotTrack::State::ok, std::move(track), ""};
    } catch (const std::exception& e) {
        bad.error = e.what();
        return bad;
    }
}

fs::path set_spot_track_file_aside(const fs::path& path) {
    fs::path aside = path;
    aside += SPOT_TRACK_BAD_SUFFIX;
    std::error_code ec;
    fs::remove(aside, ec);  // rename does not replace a file everywhere
    fs::rename(path, aside);
    return aside;
}

std::optional<double> spot_qty_aligned_to_wallet(double qty, double wallet, double eps) {
    if (wallet > eps && wallet + WALLET_ALIGN_MARGIN < WALLET_ALIGN_FACTOR * qty) {
        return wallet;
    }
    return std::nullopt;
}

SpotTrackWalletVerdict spot_track_wallet_verdict(double qty, double wallet, double threshold, double eps) {
    if (!(wallet > threshold) || !(wallet > eps)) {
        return {};
    }
    const auto aligned = spot_qty_aligned_to_wallet(qty, wallet, eps);
    return {true, aligned.value_or(qty), aligned.has_value()};
}

}  // namespace trade

namespace {

void log_aligned(double tracked, double wallet) {
    common::service_logger()->info("[SPOT MODE] TP/SL software qty aligned to wallet tracked={} wallet={}",
                                   common::text_float(tracked), common::text_float(wallet));
}

}  // namespace

fs::path SpotTracker::get_spot_track_path() const {
    return _ctx.config_dir() / trade::SPOT_TRACK_FILE_NAME;
}

void SpotTracker::_save_spot_tpsl_track() {
    const fs::path path = get_spot_track_path();
    const auto& track = _track.tracked_position;
    try {
        std::optional<std::string> problem;
        if (track && !(problem = trade::spot_track_problem(*track))) {
            platform::create_private_dir(path.parent_path());
            platform::write_file_atomic(path, trade::spot_track_file_text(*track));
            return;
        }
        if (problem) {
            // The value itself stays out of the line: it is what failed the check.
            common::service_logger()->warn(
                "[SPOT TPSL] track not saved, it would not survive a restart err={}", *problem);
        }
        // No track, or one that cannot be saved: an older file must not come back at the next start.
        std::error_code ec;
        fs::remove(path, ec);
        if (ec) {
            common::service_logger()->warn("[SPOT TPSL] track file not removed path={} err={}",
                                           platform::path_text(path), ec.message());
        }
    } catch (const std::exception& e) {
        common::service_logger()->warn("[SPOT TPSL] track file not written path={} err={}",
                                       platform::path_text(path), e.what());
    }
}

void SpotTracker::restore_spot_tpsl_track() {
    // A service started again keeps its track in memory, and the file was written from it.
    if (_track.tracked_position) {
        return;
    }
    const fs::path path = get_spot_track_path();
    try {
        trade::StoredSpotTrack stored = trade::read_spot_track_file(path);
        if (stored.state == trade::StoredSpotTrack::State::absent) {
            return;
        }
        if (stored.state == trade::StoredSpotTrack::State::bad) {
            _set_aside_bad_spot_track_file(path, stored.error);
            return;
        }
        _adopt_spot_track_from_last_run(std::move(stored.track));
    } catch (const std::exception& e) {
        // Start goes on; the file stays for the next start.
        common::service_logger()->error("[SPOT TPSL] track from the last run not restored path={} err={}",
                                        platform::path_text(path), e.what());
    }
}

void SpotTracker::_set_aside_bad_spot_track_file(const fs::path& path, const std::string& error) {
    try {
        const fs::path aside = trade::set_spot_track_file_aside(path);
        common::service_logger()->warn(
            "[SPOT TPSL] track file from the last run unreadable, renamed aside to {} err={}",
            platform::path_text(aside), error);
    } catch (const std::exception& e) {
        common::service_logger()->error(
            "[SPOT TPSL] track file from the last run unreadable and not renamed aside path={} err={} "
            "rename_err={}",
            platform::path_text(path), error, e.what());
    }
}

void SpotTracker::_adopt_spot_track_from_last_run(Json track) {
    auto log = common::service_logger();
    const std::string symbol = track["symbol"].get<std::string>();
    const double qty = track["qty"].get<double>();
    std::optional<double> wallet;
    std::string wallet_error = "bybit_bridge_unavailable";
    if (_ctx.bridge_available()) {
        try {
            wallet = _ctx.exchange.get_spot_base_qty_strict(symbol);
        } catch (const std::exception& e) {
            wallet_error = e.what();
        }
    }
    bool aligned = false;
    if (wallet) {
        const double threshold = _ctx.exchange._spot_substantial_residual_threshold(symbol);
        const auto verdict =
            trade::spot_track_wallet_verdict(qty, *wallet, threshold, trade::spot_min_base_qty_eps());
        if (!verdict.keep) {
            log->info(
                "[SPOT TPSL] track from the last run dropped symbol={} reason=no_holding wallet={} "
                "threshold={}",
                symbol, common::text_float(*wallet), common::text_float(threshold));
            _save_spot_tpsl_track();  // no track in memory: removes the file
            return;
        }
        if (verdict.aligned) {
            log_aligned(verdict.qty, *wallet);
            track["qty"] = verdict.qty;
            aligned = true;
        }
    }
    log->info(
        "[SPOT TPSL] tracking restored from the last run symbol={} qty={} entry={} tp={} sl={} opened_at={}",
        symbol, common::text_str(track["qty"]), common::text_str(track["entry_price"]),
        common::text_str(track["take_profit_price"]), common::text_str(track["stop_loss_price"]),
        common::text_str(track["opened_at"]));
    _track.tracked_position = std::move(track);
    _track.wallet_check_pending = !wallet;
    if (!wallet) {
        // A failed read is no empty wallet: the track stands until a reading says otherwise.
        log->warn(
            "[SPOT TPSL] wallet not read for the restored track symbol={} err={}; checked again at the next "
            "reading",
            symbol, wallet_error);
    }
    if (aligned) {
        _save_spot_tpsl_track();
    }
}

std::optional<double> SpotTracker::_check_restored_spot_track(const std::string& symbol, double wallet) {
    _track.wallet_check_pending = false;
    Json& track = *_track.tracked_position;
    const double qty = trade::read_number(trade::field(track, "qty")).value_or(0.0);
    const double threshold = _ctx.exchange._spot_substantial_residual_threshold(symbol);
    const auto verdict =
        trade::spot_track_wallet_verdict(qty, wallet, threshold, trade::spot_min_base_qty_eps());
    if (!verdict.keep) {
        clear_spot_tpsl_tracking(symbol, "no_holding");
        return std::nullopt;
    }
    if (verdict.aligned) {
        log_aligned(verdict.qty, wallet);
        track["qty"] = verdict.qty;
        _save_spot_tpsl_track();
    }
    return verdict.qty;
}

}  // namespace zerva::runner
