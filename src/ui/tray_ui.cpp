#include "ui/tray_ui.h"

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImageReader>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPixmap>
#include <QPointer>
#include <QSystemTrayIcon>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/native_ui.h"
#include "platform/thread_name.h"
#include "shell/desktop_texts.h"
#include "shell/generated_icon.h"
#include "shell/resource_path.h"

namespace zerva::ui {

namespace {

QString qtext(const std::string& s) {
    return QString::fromStdString(s);
}

QImage generated_icon() {
    static const std::vector<std::uint8_t> rgba = shell::generated_icon_rgba();
    const QImage view(rgba.data(), shell::GENERATED_ICON_SIZE, shell::GENERATED_ICON_SIZE,
                      qsizetype{shell::GENERATED_ICON_SIZE} * 4, QImage::Format_RGBA8888);
    return view.copy();
}

bool file_exists(const std::optional<std::string>& path) {
    return path && !path->empty() && QFileInfo(qtext(*path)).isFile();
}

// A menu action on a thread of its own; the actions object outlives the tray if need be. The
// count says how many are still running: the thread may hold the last reference to the service,
// so it lets go of it before it counts itself done.
void off_gui(const std::shared_ptr<shell::TrayActions>& actions, void (shell::TrayActions::*action)(),
             const std::shared_ptr<std::atomic<int>>& in_flight) {
    ++*in_flight;
    std::thread([held = actions, action, in_flight]() mutable {
        platform::set_current_thread_name("ZervaTrayAction");
        ((*held).*action)();
        held.reset();
        --*in_flight;
    }).detach();
}

}  // namespace

std::string resource_path(const std::string& relative_path) {
    return shell::get_resource_path(relative_path);
}

void _show_message_box(const std::string& message, const std::string& title) {
    try {
        if (platform::show_native_message_box(title, message, platform::MessageBoxKind::information)) {
            return;
        }
        QMessageBox box(QMessageBox::Information, qtext(title), qtext(message), QMessageBox::Ok);
        box.exec();
    } catch (...) {  // NOLINT(bugprone-empty-catch): message boxes never raise
    }
}

void _copy_to_clipboard(const std::string& text) {
    try {
        if (QClipboard* clipboard = QGuiApplication::clipboard()) {
            clipboard->setText(qtext(text));
            if (clipboard->text() == qtext(text)) {
                return;
            }
        }
        platform::set_native_clipboard_text(text);
    } catch (...) {  // NOLINT(bugprone-empty-catch): clipboard failures are silent
    }
}

QImage _create_icon_image(const std::optional<std::string>& icon_path) {
    if (file_exists(icon_path)) {
        QImage image;
        if (image.load(qtext(*icon_path)) && !image.isNull()) {
            return image.convertToFormat(QImage::Format_RGBA8888);
        }
    }
    return generated_icon();
}

QIcon _create_icon(const std::optional<std::string>& icon_path) {
    QIcon icon;
    if (file_exists(icon_path)) {
        QImageReader reader(qtext(*icon_path));
        do {
            const QImage frame = reader.read();
            if (!frame.isNull()) {
                icon.addPixmap(QPixmap::fromImage(frame));
            }
        } while (reader.jumpToNextImage());
    }
    if (icon.isNull()) {
        icon.addPixmap(QPixmap::fromImage(generated_icon()));
    }
    return icon;
}

// Shared by the tray and its worker thread: the thread may outlive the tray (it can be inside
// get_status when Exit comes), so the tray only cuts the delivery and sets the stop event.
struct TrayUi::Refresher {
    common::StopEvent stop;
    std::mutex mutex;
    std::function<void(const std::string&)> deliver;  // under mutex; empty once the tray is gone
};

TrayUi::TrayUi(shell::TrayService service, TrayUiOptions options, QObject* parent)
    : QObject(parent), _options(std::move(options)) {
    if (!_options.clock) {
        _options.clock = common::system_clock();
    }
    // The menu's actions run on worker threads (they may wait for the backend or the poll
    // thread): everything they do to the screen comes back to the GUI thread as a queued call.
    QPointer<TrayUi> self(this);
    auto on_gui = [self](std::function<void(TrayUi&)> fn) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, fn = std::move(fn)] {
                if (self) {
                    fn(*self);
                }
            },
            Qt::QueuedConnection);
    };
    auto box = _options.message_box ? _options.message_box : [](const std::string& m, const std::string& t) {
        _show_message_box(m, t);
    };
    auto clipboard =
        _options.clipboard ? _options.clipboard : [](const std::string& t) { _copy_to_clipboard(t); };
    shell::TrayPorts ports;
    ports.message_box = [on_gui, box](const std::string& m, const std::string& t) {
        on_gui([box, m, t](TrayUi&) { box(m, t); });
    };
    ports.copy_to_clipboard = [on_gui, clipboard](const std::string& t) {
        on_gui([clipboard, t](TrayUi&) { clipboard(t); });
    };
    ports.hide_icon = [on_gui] { on_gui([](TrayUi& tray) { tray._icon->hide(); }); };
    ports.stop_loop = [on_gui] {
        on_gui([](TrayUi& tray) {
            tray._stopped = true;
            tray.stop_refresher();
            if (tray._options.on_stopped) {
                tray._options.on_stopped();
            }
        });
    };
    _actions = std::make_shared<shell::TrayActions>(std::move(service), std::move(ports));

    _icon = new QSystemTrayIcon(this);
    const std::string file = _options.icon_file ? *_options.icon_file : resource_path(shell::ICON_RESOURCE);
    _icon->setIcon(_create_icon(file));
    _icon->setToolTip(shell::TRAY_TOOLTIP_PLAIN);
    build_menu();
}

TrayUi::~TrayUi() {
    stop_refresher();
}

void TrayUi::build_menu() {
    _menu = std::make_unique<QMenu>();
    _start = _menu->addAction(shell::MENU_START);
    _copy = _menu->addAction(shell::MENU_COPY);
    _exit = _menu->addAction(shell::MENU_EXIT);
    auto actions = _actions;
    auto in_flight = _actions_in_flight;
    // The enabled state is read at each opening of the menu, as the runner may have stopped.
    connect(_menu.get(), &QMenu::aboutToShow, this,
            [this, actions] { _start->setEnabled(actions->start_enabled()); });
    connect(_start, &QAction::triggered, this,
            [actions, in_flight] { off_gui(actions, &shell::TrayActions::on_start_runner, in_flight); });
    connect(_copy, &QAction::triggered, this,
            [actions, in_flight] { off_gui(actions, &shell::TrayActions::on_copy_code, in_flight); });
    connect(_exit, &QAction::triggered, this,
            [actions, in_flight] { off_gui(actions, &shell::TrayActions::on_exit, in_flight); });
    _start->setEnabled(actions->start_enabled());
    _icon->setContextMenu(_menu.get());
}

void TrayUi::show() {
    _icon->show();
    start_refresher();
}

void TrayUi::start_refresher() {
    if (_refresher) {
        return;
    }
    _refresher = std::make_shared<Refresher>();
    QPointer<QSystemTrayIcon> icon(_icon);
    _refresher->deliver = [icon](const std::string& text) {
        QMetaObject::invokeMethod(
            icon.data(),
            [icon, text] {
                if (icon) {
                    icon->setToolTip(QString::fromStdString(text));
                }
            },
            Qt::QueuedConnection);
    };
    ++*_actions_in_flight;
    std::thread([state = _refresher, actions = _actions, clock = _options.clock,
                 seconds = _options.refresh_seconds, in_flight = _actions_in_flight]() mutable {
        platform::set_current_thread_name("ZervaTooltip");
        while (!state->stop.is_set()) {
            const std::string text = actions->tooltip();
            {
                std::lock_guard lock(state->mutex);
                if (state->deliver) {
                    state->deliver(text);
                }
            }
            clock->wait(state->stop, seconds);
        }
        // As for the menu's actions: let go of the service before counting this thread done.
        actions.reset();
        clock.reset();
        state.reset();
        --*in_flight;
    }).detach();
}

void TrayUi::stop_refresher() {
    if (!_refresher) {
        return;
    }
    {
        std::lock_guard lock(_refresher->mutex);
        _refresher->deliver = nullptr;
    }
    _refresher->stop.set();
    _refresher.reset();
}

}  // namespace zerva::ui
