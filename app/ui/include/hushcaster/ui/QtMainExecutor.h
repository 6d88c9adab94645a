#pragma once

#include "platform/dispatch/Executor.h"

#include <QObject>
#include <QPointer>

namespace hushcaster {

// The main actor bound to Qt's event loop: post() queues the work as an
// event for a context object living on the GUI thread, so it runs on that
// thread's next turn of the loop, in post order. post() is callable from
// any thread while the executor lives; work still queued when it goes is
// dropped.
// Create it on the GUI thread after the QApplication.
class QtMainExecutor final : public platform::Executor {
public:
    QtMainExecutor();
    ~QtMainExecutor() override;

    void post(Work fn) override;
    bool isCurrent() const override;

private:
    QObject* context_;
};

} // namespace hushcaster
