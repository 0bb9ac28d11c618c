#include "ui/thread_pools.hpp"

#include <QThreadPool>
#include <utility>

namespace tavro::ui {

void ReserveDrawingThread() {
    QThreadPool* pool = QThreadPool::globalInstance();
    pool->setMaxThreadCount(1);
    pool->setExpiryTimeout(-1);
    pool->start([] {});
}

void RunInBackground(std::function<void()> job) {
    static QThreadPool pool;
    pool.start(std::move(job));
}

}  // namespace tavro::ui
