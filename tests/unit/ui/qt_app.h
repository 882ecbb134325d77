#pragma once
// One QApplication for the whole test program, on the offscreen platform unless the caller
// chose another (the Xvfb run).

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <cstdlib>

namespace zerva::testing {

inline QApplication& qt_app() {
    static int argc = 1;
    static char name[] = "test_ui";
    static char* argv[] = {name, nullptr};
    static QApplication* app = [] {
        ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
        auto* a = new QApplication(argc, argv);
        QApplication::setQuitOnLastWindowClosed(false);
        return a;
    }();
    return *app;
}

// Runs the event loop until `pred` holds or `limit_ms` passes; true when it held.
template <typename Pred>
bool process_until(Pred pred, int limit_ms = 5000) {
    QElapsedTimer timer;
    timer.start();
    while (!pred()) {
        if (timer.elapsed() > limit_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

}  // namespace zerva::testing
