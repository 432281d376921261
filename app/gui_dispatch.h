#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include <QObject>

namespace plovarin {

// The one road from other threads to the GUI thread. post() may be called from any thread, also
// before the event loop runs (tasks wait in the queue); one thread's tasks run in the order it
// posted them. After close() (the window is going away) posts are dropped, so a late request
// or lookup thread never touches a destroyed window.
class GuiDispatch {
public:
    explicit GuiDispatch(QObject* receiver) : receiver_(receiver) {}

    void post(std::function<void()> task);
    void close();

private:
    std::mutex lock_;
    QObject* receiver_;  // null once closed
};

}  // namespace plovarin
