/*
 * Runs posted functions later on the thread that created the executor, through the event queue of
 * context_; destroying the executor drops those still queued.
 */
#include "hushcaster/ui/QtMainExecutor.h"

#include <QCoreApplication>
#include <QThread>

namespace hushcaster {

QtMainExecutor::QtMainExecutor() : context_(new QObject) {}

QtMainExecutor::~QtMainExecutor() { delete context_; }

void QtMainExecutor::post(Work fn)
{
    QMetaObject::invokeMethod(context_, [fn = std::move(fn)] { fn(); }, Qt::QueuedConnection);
}

bool QtMainExecutor::isCurrent() const { return QThread::currentThread() == context_->thread(); }

} // namespace hushcaster
