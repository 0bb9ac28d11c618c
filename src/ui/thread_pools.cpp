#include "ui/thread_pools.hpp"

#include <openssl/crypto.h>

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
    // Jobs use OpenSSL, whose exit handler ends it for every thread. Started before the pool is
    // made, OpenSSL ends after the pool's destructor, which waits for the jobs still running.
    static const bool openSslFirst =
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) == 1;
    (void)openSslFirst;
    static QThreadPool pool;
    pool.start([job = std::move(job)] {
        job();
        // The pool's destructor waits for its threads to leave Qt's code, not for their exit
        // handlers: OpenSSL's, which frees the thread's error queue and random generators, may run
        // only after OpenSSL has ended, and then frees nothing. So each job gives its thread's
        // OpenSSL state back before it counts as done; the next job makes it afresh.
        OPENSSL_thread_stop();
    });
}

}  // namespace tavro::ui
