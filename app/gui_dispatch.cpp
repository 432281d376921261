#include "app/gui_dispatch.h"

#include <QMetaObject>

namespace plovarin {

void GuiDispatch::post(std::function<void()> task) {
    std::lock_guard lock(lock_);
    if (receiver_ == nullptr) return;
    // A queued call becomes an event in the receiver's (GUI) thread queue, which Qt delivers in
    // posting order.
    QMetaObject::invokeMethod(receiver_, std::move(task), Qt::QueuedConnection);
}

void GuiDispatch::close() {
    std::lock_guard lock(lock_);
    receiver_ = nullptr;
}

}  // namespace plovarin
