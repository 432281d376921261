#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <QObject>
#include <QPointer>

#include "core/arrival_batcher.h"
#include "core/clock.h"
#include "core/shared_state.h"
#include "server/seen_phones.h"
#include "ui/status_tray.h"

class QLabel;
class QTimer;
class QWidget;

namespace plovarin {

// The window's status light and text, the tray icon that follows them, the tooltip naming the
// phones seen lately, and the received files gathered into batches, each told in the log and by
// the tray. One look at the shared status per tick, every STATUS_PERIOD_MS while the window
// exists. GUI thread only.
class StatusLoop : public QObject, private ArrivalNotifier {
public:
    using Log = std::function<void(const std::string&)>;
    using OpenFolder = std::function<void(const std::filesystem::path&)>;

    // Makes the tray icon at once; the ticks wait for start(). `open_folder` serves the
    // notification's click, `tray_commands` the tray's menu.
    StatusLoop(QWidget* window, QLabel* light, QLabel* text, const SharedState& state, const Clock& clock, Log log,
               OpenFolder open_folder, TrayCommands tray_commands);
    ~StatusLoop() override;

    // The first tick at once, then one every period; `phones` are the server's.
    void start(std::shared_ptr<const SeenPhones> phones);
    // One look at the status fields; schedules the next one while the window exists.
    void tick();
    bool scheduled() const;
    // A received file, for its batch (its final name, its size, its folder).
    void file_received(const std::string& name, std::uint64_t size, const std::filesystem::path& folder);
    // The end of the run: no more ticks, and the tray icon goes (Windows would show a dead one
    // until the mouse passes).
    void end();

    QLabel* light() const { return light_; }
    QLabel* text() const { return text_; }
    StatusTray* tray() const { return tray_; }  // null after end()

private:
    void notify_arrival(const ArrivalNotice& notice) override;

    QPointer<QWidget> window_;  // null once the main window is gone
    QLabel* light_;
    QLabel* text_;
    const SharedState& state_;
    const Clock& clock_;
    Log log_;
    StatusTray* tray_ = nullptr;
    ArrivalBatcher arrivals_;
    std::shared_ptr<const SeenPhones> phones_;
    QTimer* timer_ = nullptr;
};

}  // namespace plovarin
