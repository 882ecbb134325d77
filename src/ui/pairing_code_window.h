#pragma once
// The pairing window (Qt): a borderless 480 × 535 window with the code in large green digits
// and a copy button; it comes up on top, takes the focus and is un-pinned 400 ms later.

#include <QImage>
#include <QPoint>
#include <QSize>
#include <QWidget>
#include <optional>
#include <string>

#include "shell/pairing_window_model.h"

class QLabel;
class QPushButton;

namespace zerva::ui {

struct PairingWindowOptions {
    std::optional<QSize> screen_size;  // null: the primary screen's
};

class PairingCodeWindow final : public QWidget {
    Q_OBJECT
  public:
    PairingCodeWindow(const std::string& code, const std::optional<std::string>& icon_path,
                      const PairingWindowOptions& options = {});

    const std::string& code() const { return _code; }
    bool pinned() const { return _pinned; }
    bool has_logo() const { return _logo != nullptr; }
    QLabel* feedback() const { return _feedback; }
    QLabel* code_label() const { return _code_label; }
    QLabel* title_bar_text() const { return _bar_text; }
    QLabel* close_glyph() const { return _close_glyph; }
    QPushButton* copy_button() const { return _copy; }
    QPushButton* close_button() const { return _close; }

    void copy_code();
    // The 150 ms second focus pass and the 400 ms un-pinning, run by timers after showing.
    void second_focus();
    void clear_topmost();

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

  private:
    QWidget* build_title_bar();
    QWidget* build_body(const std::optional<std::string>& icon_path);
    QWidget* build_buttons();
    void place(const PairingWindowOptions& options);
    bool handle_drag(QEvent* event);

    std::string _code;
    bool _pinned = true;
    bool _dragging = false;
    QPoint _drag_offset;
    QLabel* _bar_text = nullptr;
    QLabel* _close_glyph = nullptr;
    QLabel* _logo = nullptr;
    QLabel* _code_label = nullptr;
    QLabel* _feedback = nullptr;
    QPushButton* _copy = nullptr;
    QPushButton* _close = nullptr;
    QWidget* _title_bar = nullptr;
};

// Opens the window for a non-blank code (trimmed) and returns it; it deletes itself when
// closed. A blank code opens nothing (null). Toolkit failures throw.
PairingCodeWindow* show_pairing_window(const std::string& code, const std::optional<std::string>& icon_path,
                                       const std::string& source = "startup",
                                       const PairingWindowOptions& options = {});
PairingCodeWindow* show_pairing_code_window(const std::string& code,
                                            const std::optional<std::string>& icon_path,
                                            const std::string& source = "startup");

// The logo at most max × max, proportions kept, smooth downscale; cached per file and size
// while the file's modification time is unchanged. Absent when there is none or it fails.
std::optional<QImage> _load_logo_rgba_thumbnail(const std::optional<std::string>& path, int max_size);
// How many times a logo file was actually decoded in this process.
int logo_decode_count();

// Binds the hover colours of a flat button (normal ↔ hover on enter and leave).
void _style_hover_flat(QPushButton* button, const char* normal, const char* hover);
// Shows, raises, pins on top and focuses the window (native calls where the platform has them).
void _apply_lift_topmost_win32(QWidget* window);

}  // namespace zerva::ui
