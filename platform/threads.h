// Threads of the platform that are not real-time: the console's writer and
// the watch on the machine's owner.
#pragma once

#include <pthread.h>
#include <sched.h>

namespace rtplatform {

// Starts `body(arg)` on a thread of normal scheduling (never real-time,
// whichever thread starts it) with a 64 KiB stack, which memory locking makes
// resident. Detached threads are never joined. True when the thread runs.
inline bool StartPlainThread(void* (*body)(void*), void* arg, pthread_t* thread, bool detached) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setinheritsched(&attr, PTHREAD_EXPLICIT_SCHED);
    pthread_attr_setschedpolicy(&attr, SCHED_OTHER);
    sched_param param{};
    pthread_attr_setschedparam(&attr, &param);
    pthread_attr_setstacksize(&attr, 64 * 1024);
    if (detached) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return rc == 0;
}

}  // namespace rtplatform
