/*
 * Moves a new thread off the caller's processor by narrowing its affinity from outside, then has
 * the thread take back the caller's full set before the body runs.
 */
#include "platform/thread_beside.h"

#include <pthread.h>
#include <sched.h>

#include <memory>
#include <semaphore>

namespace kestro::platform {

std::thread startBeside(std::function<void()> body) {
    cpu_set_t allowed;
    const int here = ::sched_getcpu();
    if (here < 0 || here >= CPU_SETSIZE || ::sched_getaffinity(0, sizeof allowed, &allowed) != 0 ||
        !CPU_ISSET(here, &allowed) || CPU_COUNT(&allowed) < 2) {
        return std::thread(std::move(body));
    }
    // The thread may only take its caller's processors back once it has been moved away.
    auto moved = std::make_shared<std::binary_semaphore>(0);
    std::thread thread([moved, allowed, body = std::move(body)] {
        // Without this wait the starter's narrower mask could land after the full one set next and
        // stay in force.
        moved->acquire();
        ::pthread_setaffinity_np(::pthread_self(), sizeof allowed, &allowed);
        body();
    });
    cpu_set_t elsewhere = allowed;
    CPU_CLR(here, &elsewhere);
    ::pthread_setaffinity_np(thread.native_handle(), sizeof elsewhere, &elsewhere);
    // Released even when the move failed, since the body would otherwise never start.
    moved->release();
    return thread;
}

}  // namespace kestro::platform
