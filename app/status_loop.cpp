/*
 * Polls the shared status on a one-shot timer and shows the result in the window and the tray.
 * Each tick takes one snapshot, derives a single light state from it for both displays, and hands
 * the transfer flag to the batcher. Received files go to that same batcher, which reports back
 * through notify_arrival(). start() must come before tick(), which uses the phones and the timer
 * unchecked.
 */
#include "app/status_loop.h"

#include <QLabel>
#include <QTimer>
#include <QWidget>

#include <utility>
#include <vector>

#include "ui/status_indicator.h"
#include "ui/status_tray.h"

namespace plovarin {

StatusLoop::StatusLoop(QWidget* window, QLabel* light, QLabel* text, const SharedState& state, const Clock& clock,
                       Log log, OpenFolder open_folder, TrayCommands tray_commands)
    : window_(window),
      light_(light),
      text_(text),
      state_(state),
      clock_(clock),
      log_(std::move(log)),
      tray_(new StatusTray(window, std::move(open_folder), std::move(tray_commands), this)),
      arrivals_(clock, *this) {}

StatusLoop::~StatusLoop() = default;

void StatusLoop::start(std::shared_ptr<const SeenPhones> phones) {
    phones_ = std::move(phones);
    timer_ = new QTimer(this);
    timer_->setSingleShot(true);
    timer_->setInterval(STATUS_PERIOD_MS);
    connect(timer_, &QTimer::timeout, this, &StatusLoop::tick);
    // Called directly, so the display is right at once; this call also arms the timer for the
    // first time.
    tick();
}

void StatusLoop::tick() {
    // The window is gone: the loop ends here, touching nothing.
    if (window_.isNull()) {
        timer_->stop();
        return;
    }
    const StatusSnapshot status = state_.snapshot();
    const double now = epoch_seconds(clock_.now());
    const StatusState light = status_state(status, now);
    show_status(light_, text_, light);
    tray_->show_status(light);
    arrivals_.tick(status.transfer_in_progress);
    std::vector<std::string> phones;
    for (const SeenPhone& p : phones_->recent(now, SEEN_PHONES_WINDOW_SECONDS))
        phones.push_back(p.address + " (" + p.summary + ")");
    const QString tooltip = seen_phones_tooltip(phones);
    if (light_->toolTip() != tooltip) light_->setToolTip(tooltip);
    // Re-armed only after the work, so a slow tick delays the next one and ticks never pile up.
    timer_->start();
}

bool StatusLoop::scheduled() const { return timer_ && timer_->isActive(); }

void StatusLoop::file_received(const std::string& name, std::uint64_t size, const std::filesystem::path& folder) {
    arrivals_.file_received(name, size, folder);
}

void StatusLoop::end() {
    // Stopped before the tray goes, because tick() uses tray_ without a null check.
    if (timer_) timer_->stop();
    delete tray_;
    tray_ = nullptr;
}

// Where a finished batch of received files is told: a line in the log, which every desktop has,
// then the tray's notification.
void StatusLoop::notify_arrival(const ArrivalNotice& notice) {
    log_("Réception terminée : " + notice.title);
    if (tray_) tray_->notify_arrival(notice);
}

}  // namespace plovarin
