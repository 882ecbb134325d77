#include "ui/pairing_code_window.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QWindow>
#include <filesystem>

#include "shell/desktop_texts.h"
#include "shell/resource_path.h"
#include "support/capture_sink.h"
#include "support/temp_dir.h"
#include "unit/ui/qt_app.h"

namespace zerva::ui {
namespace {

namespace fs = std::filesystem;

class PairingWindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Qt needs its application object before the first widget is built, so this comes ahead of
        // everything else.
        testing::qt_app();
        // A logo of this test's own, so the decode count starts from this file alone.
        logo = dir.path() / "logo.ico";
        fs::copy_file(shell::get_resource_path(shell::ICON_RESOURCE), logo);
    }
    void TearDown() override {
        for (auto& w : opened) {
            // The pointer is null if the window has already been deleted, or if a blank code
            // opened none.
            if (w) {
                w->close();
            }
        }
        // Lets Qt handle what closing the windows has queued while the fixture still exists.
        QCoreApplication::processEvents();
    }
    // Returns nullptr for a blank code, so callers check the result before using it.
    PairingCodeWindow* open(const std::string& code, const std::optional<std::string>& icon,
                            PairingWindowOptions options = {}) {
        auto* w = show_pairing_window(code, icon, "startup", options);
        opened.emplace_back(w);
        return w;
    }

    testing::TempDir dir;
    fs::path logo;
    // QPointer turns null when its window is deleted, whereas a plain pointer would dangle after a
    // test closed the window itself.
    std::vector<QPointer<PairingCodeWindow>> opened;
};

TEST_F(PairingWindowTest, ShowsTheTrimmedCodeAndABlankCodeOpensNothing) {
    testing::ScopedCapture capture;
    // Counting the top-level widgets would also reveal a window that was created but not shown.
    const int before = static_cast<int>(QApplication::topLevelWidgets().size());
    EXPECT_EQ(open("   ", logo.string()), nullptr);
    EXPECT_EQ(open("", std::nullopt), nullptr);
    EXPECT_EQ(static_cast<int>(QApplication::topLevelWidgets().size()), before);

    auto* w = open("  123456 \t", logo.string());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->code_label()->text(), "123456");
    EXPECT_TRUE(w->isVisible());
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_EQ(w->size(), QSize(480, 535));
    EXPECT_EQ(w->code_label()->font().pointSize(), 28);
    EXPECT_TRUE(w->code_label()->font().bold());
    EXPECT_TRUE(w->code_label()->styleSheet().contains("#00ff95"));
    for (const char* line : {"[PAIRING_UI] window created", "[PAIRING_UI] code loaded: 123456",
                             "[PAIRING_UI] window lifted/topmost applied", "[PAIRING_UI] window shown"}) {
        EXPECT_TRUE(capture->contains(line)) << line;
    }
    EXPECT_EQ(capture->matching("empty code, abort").size(), 2U);
}

TEST_F(PairingWindowTest, CentredOnANormalScreenAndTopLeftOnASmallOne) {
    struct Case {
        QSize screen;
        QPoint at;
    };
    // On a screen of exactly 480 by 535 there is no room left over and the origin is 0, 0; on a
    // smaller one it is held at 0 instead of going negative.
    for (const Case& c :
         {Case{{1920, 1080}, {720, 272}}, Case{{400, 300}, {0, 0}}, Case{{480, 535}, {0, 0}}}) {
        // The screen size comes in through the options, so the result does not depend on the
        // display of the machine running the test.
        auto* w = open("111111", std::nullopt, {c.screen});
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->geometry(), QRect(c.at, QSize(480, 535))) << c.screen.width();
    }
}

TEST_F(PairingWindowTest, CopyPutsExactlyTheTrimmedCodeOnTheClipboard) {
    // Puts a different text there first, so the code cannot already be on the clipboard from an
    // earlier test.
    QGuiApplication::clipboard()->setText("something else");
    auto* w = open(" 654321 ", std::nullopt);
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->feedback()->text().isEmpty());
    w->copy_button()->click();
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "654321");
    EXPECT_EQ(w->feedback()->text(), "Codice copiato");
    EXPECT_TRUE(w->feedback()->styleSheet().contains("#00ff95"));
}

TEST_F(PairingWindowTest, LogoDecodedOnceForTwoWindowsAndAbsentWithoutIcon) {
    // The counter is shared by all windows of the process, so only its growth is compared.
    const int before = logo_decode_count();
    auto* first = open("222222", logo.string());
    auto* second = open("333333", logo.string());
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->has_logo());
    EXPECT_TRUE(second->has_logo());
    // The second window takes the logo from the cache: two windows, one decode.
    EXPECT_EQ(logo_decode_count(), before + 1);
    const auto thumb = _load_logo_rgba_thumbnail(logo.string(), 56);
    ASSERT_TRUE(thumb.has_value());
    EXPECT_EQ(thumb->size(), QSize(56, 56));  // the 256 px frame, shrunk

    // No icon and a path without a file are treated alike: the window opens without a logo and
    // still shows its code.
    auto* bare = open("444444", std::nullopt);
    auto* missing = open("555555", (dir.path() / "gone.ico").string());
    EXPECT_FALSE(bare->has_logo());
    EXPECT_FALSE(missing->has_logo());
    EXPECT_EQ(missing->code_label()->text(), "555555");
}

TEST_F(PairingWindowTest, HoverColoursFollowThePointer) {
    auto* w = open("777777", std::nullopt);
    struct Case {
        QPushButton* button;
        const char* normal;
        const char* hover;
    };
    for (const Case& c :
         {Case{w->copy_button(), "#1e523c", "#256a4f"}, Case{w->close_button(), "#1c2a35", "#243442"}}) {
        // The button keeps its current background in the zerva_bg property, which gives the test
        // an exact value; the style sheet is then searched to confirm that it uses the same
        // colour.
        EXPECT_EQ(c.button->property("zerva_bg").toString(), c.normal);
        // Enter and leave are sent by hand, so the real pointer position plays no part.
        QEvent enter(QEvent::Enter);
        QCoreApplication::sendEvent(c.button, &enter);
        EXPECT_EQ(c.button->property("zerva_bg").toString(), c.hover);
        EXPECT_TRUE(c.button->styleSheet().contains(QString("background-color: %1;").arg(c.hover)));
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(c.button, &leave);
        EXPECT_EQ(c.button->property("zerva_bg").toString(), c.normal);
    }
    QEvent enter(QEvent::Enter);
    QCoreApplication::sendEvent(w->close_glyph(), &enter);
    EXPECT_TRUE(w->close_glyph()->styleSheet().contains("#63b3ff"));
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(w->close_glyph(), &leave);
    EXPECT_TRUE(w->close_glyph()->styleSheet().contains("#7fa6c9"));
}

TEST_F(PairingWindowTest, DraggingTheTitleBarMovesTheWindowOnlyWhileHeld) {
    auto* w = open("888888", std::nullopt, {QSize(1920, 1080)});
    const QPoint start = w->pos();
    // The position inside the widget stays at (5, 5) and only the global one changes, so the
    // window can follow the pointer only by its global position.
    auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons held) {
        QMouseEvent e(type, QPointF(5, 5), QPointF(global), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(w->title_bar_text(), &e);
    };
    send(QEvent::MouseMove, {900, 400}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(w->pos(), start);  // no drag yet
    send(QEvent::MouseButtonPress, {800, 300}, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, {850, 330}, Qt::NoButton, Qt::LeftButton);
    // The pointer went from (800, 300) to (850, 330), and the window must move by the same 50 and
    // 30.
    EXPECT_EQ(w->pos(), start + QPoint(50, 30));
    send(QEvent::MouseButtonRelease, {850, 330}, Qt::LeftButton, Qt::NoButton);
    // A far-off move after the release must leave the window where the drag ended.
    send(QEvent::MouseMove, {10, 10}, Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(w->pos(), start + QPoint(50, 30));
}

// Counts the events of one type that reach a widget.
struct EventCount final : QObject {
    EventCount(QWidget* target, QEvent::Type counted) : type(counted) { target->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type) {
            ++count;
        }
        return false;
    }
    QEvent::Type type;
    int count = 0;
};

TEST_F(PairingWindowTest, PinnedOnTopUntilUnpinnedAndClosedByTheGlyphOrButton) {
    QPointer<PairingCodeWindow> w = open("999999", std::nullopt);
    EXPECT_TRUE(w->pinned());
    EXPECT_TRUE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    const WId native = w->winId();
    QWindow* handle = w->windowHandle();
    ASSERT_NE(handle, nullptr);
    EventCount hides(w, QEvent::Hide);
    ASSERT_TRUE(testing::process_until([&] { return !w->pinned(); }));
    EXPECT_EQ(hides.count, 0);  // never unmapped, so the focus stays where it is
    EXPECT_FALSE(w->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(w->windowHandle()->flags().testFlag(Qt::WindowStaysOnTopHint));
    // Un-pinned in place: the same native window, still shown (not re-created under the user).
    EXPECT_EQ(w->winId(), native);
    EXPECT_EQ(w->windowHandle(), handle);
    EXPECT_TRUE(w->isVisible());

    QMouseEvent click(QEvent::MouseButtonPress, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton, Qt::LeftButton,
                      Qt::NoModifier);
    QCoreApplication::sendEvent(w->close_glyph(), &click);
    EXPECT_TRUE(testing::process_until([&] { return w.isNull(); }));

    QPointer<PairingCodeWindow> other = open("121212", std::nullopt);
    other->close_button()->click();
    EXPECT_TRUE(testing::process_until([&] { return other.isNull(); }));
}

TEST_F(PairingWindowTest, EscClosesTheWindowFromItselfOrAFocusedButtonAndOtherKeysDoNot) {
    for (const bool from_button : {false, true}) {
        QPointer<PairingCodeWindow> w = open("343434", std::nullopt);
        QWidget* target = from_button ? static_cast<QWidget*>(w->copy_button()) : w.data();
        for (const int key : {int{Qt::Key_Return}, int{Qt::Key_A}}) {
            QKeyEvent other(QEvent::KeyPress, key, Qt::NoModifier);
            QCoreApplication::sendEvent(target, &other);
        }
        QCoreApplication::processEvents();
        ASSERT_FALSE(w.isNull()) << from_button;
        EXPECT_TRUE(w->isVisible()) << from_button;
        QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QCoreApplication::sendEvent(target, &esc);
        EXPECT_TRUE(testing::process_until([&] { return w.isNull(); })) << from_button;
    }
}

}  // namespace
}  // namespace zerva::ui
