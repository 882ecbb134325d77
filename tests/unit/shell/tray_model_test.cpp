/*
 * Tests the tray's decisions without a real tray: which tooltip a status gives, and what the
 * start, copy and exit actions do. FakeService plays the runner and Recorded notes message boxes,
 * clipboard texts and calls; each hands TrayActions a set of callbacks. These callbacks point back
 * to the two objects, so both must outlive the actions that use them. A test sets the fake's
 * state, triggers one action and compares what was recorded.
 */
#include "shell/tray_model.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "shell/desktop_texts.h"

namespace zerva::shell {
namespace {

// The flags only say whether each setting is present; the tooltip tests need no actual addresses
// or keys.
Json config(bool url, bool anon, bool key, bool secret) {
    return Json{{"supabase_url", url},
                {"supabase_anon_key", anon},
                {"bybit_api_key", key},
                {"bybit_api_secret", secret}};
}

TEST(TrayTooltip, FirstRowThatAppliesWins) {
    struct Case {
        const char* name;
        Json status;
        std::string tooltip;
    };
    // The rows follow the precedence: not running, then store settings, then exchange keys, then
    // ON. With the anon key, API key and secret all missing, the text about Supabase wins. A
    // missing "running" counts as stopped, and a value of the wrong type falls back to the bare
    // program name.
    const std::vector<Case> cases = {
        {"stopped", {{"running", false}, {"config", config(true, true, true, true)}}, "Zerva Runner - OFF"},
        {"running missing", {{"device_id", "d"}}, "Zerva Runner - OFF"},
        {"store url missing beats keys",
         {{"running", true}, {"config", config(false, true, true, true)}},
         "Zerva Runner - Configura Supabase (apri .env)"},
        {"anon key missing",
         {{"running", true}, {"config", config(true, false, false, false)}},
         "Zerva Runner - Configura Supabase (apri .env)"},
        {"no config map at all", {{"running", true}}, "Zerva Runner - Configura Supabase (apri .env)"},
        {"secret missing",
         {{"running", true}, {"config", config(true, true, true, false)}},
         "Zerva Runner - Runner collegato. API Bybit non ancora configurate."},
        {"all set",
         {{"running", true}, {"device_id", "pc-42"}, {"config", config(true, true, true, true)}},
         "Zerva Runner - ON - device_id=pc-42"},
        {"device id missing",
         {{"running", true}, {"config", config(true, true, true, true)}},
         "Zerva Runner - ON - device_id=N/A"},
        {"status not a map", Json::array({1, 2}), "Zerva Runner"},
        {"config not a map", {{"running", true}, {"config", "yes"}}, "Zerva Runner"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The status is passed as a function, not a value, so that an exception raised while
        // fetching it is handled inside tooltip_for_status.
        EXPECT_EQ(tooltip_for_status([&] { return c.status; }), c.tooltip) << c.name;
    }
    // A failing status source gives the same bare name as malformed data, and the exception does
    // not reach the caller.
    EXPECT_EQ(tooltip_for_status([]() -> Json { throw std::runtime_error("store down"); }), "Zerva Runner");
}

// A service stand-in that records calls; the Qt tests drive the real RunnerService.
struct FakeService {
    bool running = false;
    bool start_result = true;
    bool start_throws = false;
    std::optional<std::string> code;
    int stops = 0;
    // The callbacks are matched by position: running state, start, stop, pairing code, and last a
    // status that is always an empty object.
    TrayService ports() {
        return {[this] { return running; },
                [this] {
                    if (start_throws) {
                        throw std::runtime_error("no thread");
                    }
                    // A refused start leaves the service stopped, and a throwing one does not
                    // reach this line.
                    running = start_result;
                    return start_result;
                },
                [this] {
                    ++stops;
                    running = false;
                    return true;
                },
                [this] { return code; }, [] { return Json::object(); }};
    }
};

// Hiding the icon and stopping the loop are noted in one shared list, so a test can check their
// order as well as their presence.
struct Recorded {
    std::vector<std::string> boxes;
    std::vector<std::string> clipboard;
    std::vector<std::string> calls;
    TrayPorts ports(bool hide_throws = false) {
        // The callback receives the text first and the title second; the note turns them round
        // into "title: text".
        return {[this](const std::string& text, const std::string& title) {
                    boxes.push_back(title + ": " + text);
                },
                [this](const std::string& text) { clipboard.push_back(text); },
                [this, hide_throws] {
                    // Noted before the throw, so a failed attempt to hide still shows up in the
                    // list.
                    calls.emplace_back("hide");
                    if (hide_throws) {
                        throw std::runtime_error("no icon");
                    }
                },
                [this] { calls.emplace_back("stop_loop"); }};
    }
};

TEST(TrayActionsTest, StartRunnerBoxes) {
    struct Case {
        const char* name;
        bool running;
        bool start_result;
        bool start_throws;
        const char* box;
    };
    // A start that is refused and one that throws lead to the same message. The first case
    // triggers the action although its menu entry would be disabled, and still gets an answer.
    for (const Case& c :
         {Case{"already running", true, true, false, "Zerva Runner: Runner già in esecuzione"},
          Case{"started", false, true, false, "Zerva Runner: Runner avviato"},
          Case{"refused", false, false, false, "Zerva Runner: Errore nell'avvio del runner"},
          Case{"raised", false, true, true, "Zerva Runner: Errore nell'avvio del runner"}}) {
        // Filled by position: running, start_result, start_throws, code, stops.
        FakeService service{c.running, c.start_result, c.start_throws, std::nullopt, 0};
        Recorded rec;
        TrayActions actions(service.ports(), rec.ports());
        // Must be read before the action, because a successful start sets running and would change
        // the answer.
        EXPECT_EQ(actions.start_enabled(), !c.running) << c.name;
        actions.on_start_runner();
        EXPECT_EQ(rec.boxes, std::vector<std::string>{c.box}) << c.name;
    }
}

TEST(TrayActionsTest, CopyCodeCopiesOnlyARealCode) {
    // An empty code is treated like no code at all: nothing is copied and the box explains what to
    // do.
    for (const std::optional<std::string>& code :
         {std::optional<std::string>("123456"), std::optional<std::string>(),
          std::optional<std::string>("")}) {
        FakeService service;
        service.code = code;
        Recorded rec;
        TrayActions(service.ports(), rec.ports()).on_copy_code();
        if (code && !code->empty()) {
            EXPECT_EQ(rec.clipboard, std::vector<std::string>{"123456"});
            EXPECT_EQ(rec.boxes, std::vector<std::string>{"Zerva Runner: Codice copiato:\n123456"});
        } else {
            EXPECT_TRUE(rec.clipboard.empty());
            EXPECT_EQ(rec.boxes, std::vector<std::string>{
                                     "Zerva Runner: Codice non disponibile.\nAvvia il backend "
                                     "Zerva e riprova,\noppure imposta RUNNER_PAIRING_CODE nel .env."});
        }
    }
}

TEST(TrayActionsTest, ExitStopsARunningServiceAndEndsTheLoopEvenWhenHidingFails) {
    for (const bool running : {true, false}) {
        FakeService service;
        service.running = running;
        Recorded rec;
        TrayActions(service.ports(), rec.ports(/*hide_throws=*/true)).on_exit();
        // Stop is requested only from a service that is running, so the idle case must leave the
        // count at 0.
        EXPECT_EQ(service.stops, running ? 1 : 0);
        // The loop has to end even though hiding threw; otherwise the program would stay alive
        // after the user chose to exit.
        EXPECT_EQ(rec.calls, (std::vector<std::string>{"hide", "stop_loop"}));
        EXPECT_TRUE(rec.boxes.empty());
    }
}

}  // namespace
}  // namespace zerva::shell
