#include "platform/native_ui.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/console.h"

namespace zerva::platform {
namespace {

// On POSIX the native forms report "not done" so the Qt code takes over; a true here would
// make the tray skip its own clipboard and message box.
TEST(NativeUi, PosixLeavesEverythingToQt) {
    EXPECT_FALSE(show_native_message_box("Zerva Runner - Errore", "x", MessageBoxKind::error));
    EXPECT_FALSE(lift_native_window(nullptr));
    EXPECT_FALSE(set_native_clipboard_text("123456"));
    detach_console();  // must not close standard error on POSIX
    EXPECT_NE(::fputs("", stderr), EOF);
}

}  // namespace
}  // namespace zerva::platform
