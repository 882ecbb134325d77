#include "ui/pairing_code_window.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QImageReader>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QStringList>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include "common/logging.h"
#include "platform/native_ui.h"
#include "shell/desktop_texts.h"

namespace zerva::ui {

namespace {

using namespace zerva::shell;  // NOLINT(google-build-using-namespace): the colour constants

QFont font_of(const char* const* families, std::size_t count, int points, bool bold = false) {
    QStringList list;
    for (std::size_t i = 0; i < count; ++i) {
        list << QString::fromUtf8(families[i]);
    }
    QFont font;
    font.setFamilies(list);
    font.setPointSize(points);
    font.setBold(bold);
    return font;
}

QFont ui_font(int points, bool bold = false) {
    return font_of(UI_FONT_FAMILIES, std::size(UI_FONT_FAMILIES), points, bold);
}

QLabel* label(const QString& text, const QFont& font, const char* colour, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    l->setStyleSheet(QString("color: %1; background: transparent;").arg(colour));
    return l;
}

// Adds a widget with space above and below, the way the window's rows are spaced.
void add_row(QVBoxLayout* layout, QWidget* widget, int above, int below,
             Qt::Alignment align = Qt::AlignHCenter) {
    layout->addSpacing(above);
    layout->addWidget(widget, 0, align);
    layout->addSpacing(below);
}

// The button's look from its properties: the current background (normal or hover) and the
// fixed text, border and pressed colours.
void apply_button_style(QPushButton* button) {
    button->setStyleSheet(
        QString("QPushButton { color: %1; background-color: %2; border: 1px solid %3; padding: 10px 12px; }"
                "QPushButton:pressed { color: %4; background-color: %5; }")
            .arg(button->property("zerva_fg").toString(), button->property("zerva_bg").toString(),
                 button->property("zerva_border").toString(), button->property("zerva_pressed_fg").toString(),
                 button->property("zerva_bg_hover").toString()));
}

void set_button_colours(QPushButton* button, const char* fg, const char* border, const char* pressed_fg) {
    button->setProperty("zerva_fg", QString::fromUtf8(fg));
    button->setProperty("zerva_border", QString::fromUtf8(border));
    button->setProperty("zerva_pressed_fg", QString::fromUtf8(pressed_fg));
}

std::optional<QImage> decode_thumbnail(const std::filesystem::path& path, int max_size) {
    // An icon file holds several sizes: the largest gives the sharpest thumbnail.
    QImageReader reader(QString::fromStdString(path.string()));
    QImage image;
    do {
        QImage frame = reader.read();
        if (!frame.isNull() && frame.width() * frame.height() > image.width() * image.height()) {
            image = std::move(frame);
        }
    } while (reader.jumpToNextImage());
    if (image.isNull()) {
        return std::nullopt;
    }
    image = image.convertToFormat(QImage::Format_RGBA8888);
    const auto fit = thumbnail_size({image.width(), image.height()}, max_size);
    if (fit.width != image.width() || fit.height != image.height()) {
        image = image.scaled(fit.width, fit.height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }
    return image;
}

ThumbnailCache<QImage>& _logo_rgba_cache() {
    static ThumbnailCache<QImage> cache(decode_thumbnail);
    return cache;
}

bool is_file(const std::optional<std::string>& path) {
    return path && !path->empty() && QFileInfo(QString::fromStdString(*path)).isFile();
}

// The platform layer takes the native handle (an HWND on Windows) as an opaque pointer.
void* native_handle(QWidget* window) {
    return reinterpret_cast<void*>(window->winId());  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

std::optional<QImage> _load_logo_rgba_thumbnail(const std::optional<std::string>& path, int max_size) {
    if (!path) {
        return std::nullopt;
    }
    return _logo_rgba_cache().get(std::filesystem::u8path(*path), max_size);
}

int logo_decode_count() {
    return _logo_rgba_cache().decode_count();
}

void _style_hover_flat(QPushButton* button, const char* normal, const char* hover) {
    // The current colour sits in a property the style is built from; enter and leave flip it.
    button->setProperty("zerva_bg", QString::fromUtf8(normal));
    button->setProperty("zerva_bg_normal", QString::fromUtf8(normal));
    button->setProperty("zerva_bg_hover", QString::fromUtf8(hover));
    apply_button_style(button);
}

void _apply_lift_topmost_win32(QWidget* window) {
    window->show();
    window->raise();
    window->activateWindow();
    window->setFocus(Qt::ActiveWindowFocusReason);
    // Where the native calls exist a refusal is worth a debug line; Qt's own raise stays in effect.
    if (platform::native_window_calls_exist() && !platform::lift_native_window(native_handle(window))) {
        common::app_logger()->debug("[PAIRING_UI] win32 lift failed");
    }
    common::app_logger()->info("[PAIRING_UI] window lifted/topmost applied");
}

PairingCodeWindow::PairingCodeWindow(const std::string& code, const std::optional<std::string>& icon_path,
                                     const PairingWindowOptions& options)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint), _code(code) {
    setAttribute(Qt::WA_DeleteOnClose);
    setObjectName("pairingShell");
    setWindowTitle(QString::fromUtf8(WINDOW_TITLE));
    setStyleSheet(QString("#pairingShell { background-color: %1; }").arg(COLOUR_SHELL));
    setAutoFillBackground(true);
    QPalette shell_palette = palette();
    shell_palette.setColor(QPalette::Window, QColor(COLOUR_SHELL));
    setPalette(shell_palette);
    if (is_file(icon_path)) {
        setWindowIcon(QIcon(QString::fromStdString(*icon_path)));
    }
    common::app_logger()->info("[PAIRING_UI] window created");
    common::app_logger()->info("[PAIRING_UI] code loaded: {}", _code);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(12, 12, 12, 12);
    auto* panel = new QFrame(this);
    panel->setObjectName("pairingPanel");
    panel->setStyleSheet(QString("#pairingPanel { background-color: %1; }").arg(COLOUR_PANEL));
    outer->addWidget(panel);
    auto* column = new QVBoxLayout(panel);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);
    column->addWidget(build_title_bar());
    auto* separator = new QFrame(panel);
    separator->setFixedHeight(1);
    separator->setStyleSheet(QString("background-color: %1;").arg(COLOUR_CODE_BOX_BORDER));
    column->addWidget(separator);
    column->addWidget(build_body(icon_path));
    column->addStretch(1);

    setFixedSize(WINDOW_WIDTH, WINDOW_HEIGHT);
    place(options);
}

QWidget* PairingCodeWindow::build_title_bar() {
    _title_bar = new QWidget(this);
    _title_bar->setFixedHeight(48);
    auto* row = new QHBoxLayout(_title_bar);
    row->setContentsMargins(0, 0, 0, 0);
    _bar_text = label(QString::fromUtf8(WINDOW_BAR_TEXT), ui_font(10), COLOUR_TEXT, _title_bar);
    _bar_text->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    row->addWidget(_bar_text, 1);
    _close_glyph = label(QString::fromUtf8(WINDOW_CLOSE_GLYPH), ui_font(14), COLOUR_MUTED, _title_bar);
    _close_glyph->setCursor(Qt::PointingHandCursor);
    _close_glyph->setContentsMargins(10, 0, 10, 0);
    _close_glyph->setAttribute(Qt::WA_Hover);
    row->addWidget(_close_glyph, 0);
    for (QObject* o : {static_cast<QObject*>(_title_bar), static_cast<QObject*>(_bar_text),
                       static_cast<QObject*>(_close_glyph)}) {
        o->installEventFilter(this);
    }
    return _title_bar;
}

QWidget* PairingCodeWindow::build_body(const std::optional<std::string>& icon_path) {
    auto* body = new QWidget(this);
    auto* rows = new QVBoxLayout(body);
    rows->setContentsMargins(8, 8, 8, 8);
    rows->setSpacing(0);
    if (is_file(icon_path)) {
        if (const auto thumb = _load_logo_rgba_thumbnail(icon_path, LOGO_MAX_SIZE)) {
            _logo = new QLabel(body);
            _logo->setPixmap(QPixmap::fromImage(*thumb));
            _logo->setStyleSheet("background: transparent; border: none;");
            add_row(rows, _logo, 12, 12);
        }
    }
    add_row(rows, label(QString::fromUtf8(WINDOW_TITLE), ui_font(22, true), COLOUR_TEXT, body), 8, 8);
    add_row(rows, label(QString::fromUtf8(WINDOW_SUBTITLE), ui_font(11), COLOUR_MUTED, body), 18, 18);

    auto* box = new QFrame(body);
    box->setObjectName("codeBox");
    box->setStyleSheet(QString("#codeBox { background-color: %1; }").arg(COLOUR_CODE_BOX_BORDER));
    auto* box_layout = new QVBoxLayout(box);
    box_layout->setContentsMargins(1, 1, 1, 1);
    auto* inner = new QFrame(box);
    inner->setObjectName("codeInner");
    inner->setStyleSheet(QString("#codeInner { background-color: %1; }").arg(COLOUR_CODE_BOX_INNER));
    auto* inner_layout = new QVBoxLayout(inner);
    inner_layout->setContentsMargins(12, 12, 12, 12);
    _code_label = label(QString::fromStdString(_code),
                        font_of(CODE_FONT_FAMILIES, std::size(CODE_FONT_FAMILIES), CODE_FONT_POINTS, true),
                        COLOUR_CODE_GREEN, inner);
    _code_label->setAlignment(Qt::AlignCenter);
    inner_layout->addWidget(_code_label);
    box_layout->addWidget(inner);
    rows->addSpacing(20);
    rows->addWidget(box);
    rows->addSpacing(20);

    rows->addSpacing(10);
    rows->addWidget(build_buttons());
    rows->addSpacing(10);

    _feedback = label(QString(), ui_font(10), COLOUR_CODE_GREEN, body);
    _feedback->setAlignment(Qt::AlignCenter);
    add_row(rows, _feedback, 6, 6);
    auto* footnote = label(QString::fromUtf8(WINDOW_FOOTNOTE), ui_font(9), COLOUR_MUTED, body);
    footnote->setWordWrap(true);
    footnote->setFixedWidth(400);
    footnote->setAlignment(Qt::AlignCenter);
    add_row(rows, footnote, 10, 6);
    return body;
}

QWidget* PairingCodeWindow::build_buttons() {
    auto* row = new QWidget(this);
    auto* grid = new QGridLayout(row);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    auto make = [&](const char* text, const char* fg, const char* border, const char* pressed_fg,
                    const char* normal, const char* hover) {
        auto* button = new QPushButton(QString::fromUtf8(text), row);
        button->setFont(ui_font(11, true));
        button->setFlat(true);
        button->setCursor(Qt::PointingHandCursor);
        button->setFixedHeight(44);
        button->setMinimumWidth(0);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        set_button_colours(button, fg, border, pressed_fg);
        _style_hover_flat(button, normal, hover);
        button->installEventFilter(this);
        return button;
    };
    _copy = make(WINDOW_COPY_BUTTON, COLOUR_PRIMARY_FG, COLOUR_PRIMARY_BORDER, COLOUR_PRIMARY_FG,
                 COLOUR_PRIMARY_BG, COLOUR_PRIMARY_HOVER);
    _close = make(WINDOW_CLOSE_BUTTON, COLOUR_CLOSE_FG, COLOUR_CLOSE_BORDER, COLOUR_TEXT, COLOUR_CLOSE_BG,
                  COLOUR_CLOSE_HOVER);
    auto* left = new QWidget(row);
    auto* left_layout = new QHBoxLayout(left);
    left_layout->setContentsMargins(0, 0, 6, 0);
    left_layout->addWidget(_copy);
    auto* right = new QWidget(row);
    auto* right_layout = new QHBoxLayout(right);
    right_layout->setContentsMargins(6, 0, 0, 0);
    right_layout->addWidget(_close);
    grid->addWidget(left, 0, 0);
    grid->addWidget(right, 0, 1);
    connect(_copy, &QPushButton::clicked, this, &PairingCodeWindow::copy_code);
    connect(_close, &QPushButton::clicked, this, &QWidget::close);
    return row;
}

void PairingCodeWindow::place(const PairingWindowOptions& options) {
    QSize screen(WINDOW_WIDTH, WINDOW_HEIGHT);
    QPoint screen_origin(0, 0);
    if (options.screen_size) {
        screen = *options.screen_size;
    } else if (QScreen* primary = QGuiApplication::primaryScreen()) {
        screen = primary->geometry().size();
        screen_origin = primary->geometry().topLeft();
    }
    const auto origin = pairing_window_origin(screen.width(), screen.height());
    setGeometry(screen_origin.x() + origin.x, screen_origin.y() + origin.y, WINDOW_WIDTH, WINDOW_HEIGHT);
}

void PairingCodeWindow::copy_code() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    bool ok = false;
    if (clipboard != nullptr) {
        clipboard->clear();
        clipboard->setText(QString::fromStdString(_code));
        QCoreApplication::processEvents();
        ok = clipboard->text() == QString::fromStdString(_code);
    }
    _feedback->setText(QString::fromUtf8(ok ? WINDOW_COPIED : WINDOW_COPY_FAILED));
    _feedback->setStyleSheet(
        QString("color: %1; background: transparent;").arg(ok ? COLOUR_CODE_GREEN : COPY_FAILED_COLOUR));
}

void PairingCodeWindow::second_focus() {
    raise();
    activateWindow();
    setFocus(Qt::ActiveWindowFocusReason);
    platform::focus_native_window(native_handle(this));
}

void PairingCodeWindow::clear_topmost() {
    // QWidget::setWindowFlag on a shown window destroys and re-creates it (the focus goes to
    // the root window on X11). The widget's flags are changed without the window system, and
    // the native window told through its QWindow, which only updates its state in place.
    const Qt::WindowFlags flags = windowFlags() & ~Qt::WindowStaysOnTopHint;
    overrideWindowFlags(flags);
    if (QWindow* native = windowHandle()) {
        native->setFlags(flags);
    }
    platform::unpin_native_window(native_handle(this));
    _pinned = false;
}

bool PairingCodeWindow::handle_drag(QEvent* event) {
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease) {
        return false;
    }
    const auto* mouse = static_cast<QMouseEvent*>(event);  // one of the mouse types just checked
    if (type == QEvent::MouseButtonPress) {
        if (mouse->button() != Qt::LeftButton) {
            return false;
        }
        _dragging = true;
        _drag_offset = mouse->globalPosition().toPoint() - pos();
        return true;
    }
    if (type == QEvent::MouseMove) {
        if (!_dragging) {
            return false;
        }
        move(mouse->globalPosition().toPoint() - _drag_offset);
        return true;
    }
    _dragging = false;
    return true;
}

bool PairingCodeWindow::eventFilter(QObject* watched, QEvent* event) {
    if (auto* button = qobject_cast<QPushButton*>(watched)) {
        const char* key = event->type() == QEvent::Enter   ? "zerva_bg_hover"
                          : event->type() == QEvent::Leave ? "zerva_bg_normal"
                                                           : nullptr;
        if (key != nullptr) {
            button->setProperty("zerva_bg", button->property(key));
            apply_button_style(button);
        }
        return false;
    }
    if (watched == _close_glyph) {
        if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
            const char* colour = event->type() == QEvent::Enter ? COLOUR_ACCENT : COLOUR_MUTED;
            _close_glyph->setStyleSheet(QString("color: %1; background: transparent;").arg(colour));
            return false;
        }
        if (event->type() == QEvent::MouseButtonPress &&
            static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
            close();
            return true;
        }
        return false;
    }
    if (watched == _title_bar || watched == _bar_text) {
        return handle_drag(event);
    }
    return QWidget::eventFilter(watched, event);
}

void PairingCodeWindow::keyPressEvent(QKeyEvent* event) {
    // Esc closes the window as "Chiudi" does, also from a focused button (keys it leaves come here).
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

PairingCodeWindow* show_pairing_window(const std::string& code, const std::optional<std::string>& icon_path,
                                       const std::string& source, const PairingWindowOptions& options) {
    const auto trimmed = pairing_window_code(code, source);
    if (!trimmed) {
        return nullptr;
    }
    auto* window = new PairingCodeWindow(*trimmed, icon_path, options);
    _apply_lift_topmost_win32(window);
    common::app_logger()->info("[PAIRING_UI] window shown");
    QTimer::singleShot(SECOND_FOCUS_MS, window, [window] { window->second_focus(); });
    QTimer::singleShot(CLEAR_TOPMOST_MS, window, [window] { window->clear_topmost(); });
    return window;
}

PairingCodeWindow* show_pairing_code_window(const std::string& code,
                                            const std::optional<std::string>& icon_path,
                                            const std::string& source) {
    return show_pairing_window(code, icon_path, source);
}

}  // namespace zerva::ui
