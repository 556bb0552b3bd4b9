// Linked into the program's own main with the fake timing layer, in place of a debugger that
// stops one worker inside the C library's zone conversion while it holds Qt's environment lock.
// With FROZEN_WORKER set, the first worker to draw a number stays, for good, in a wait that no
// forced end can act in (a mutex, not a cancellation point), inside its own lock and holding a
// lock of this file that an exit handler of this file also takes: as Qt's D-Bus library does
// with the environment lock at exit. Either way the exit handler says on stderr that it runs.
#include "fakeplatform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Never destroyed: the exit handler must find them whole, and one of them is locked for good.
std::mutex &held()
{
    static auto *mutex = new std::mutex;
    return *mutex;
}

std::mutex &neverGiven()
{
    static auto *mutex = new std::mutex;
    return *mutex;
}

void exitHandler()
{
    std::fputs("frozenworker: the exit handlers run\n", stderr);
    const std::lock_guard<std::mutex> lock(held());
}

void freezeFirstDraw(const std::string &call)
{
    static std::atomic<bool> taken{false};
    if (call != "rand()" || taken.exchange(true))
        return;
    held().lock();
    std::fputs("frozenworker: a worker is frozen inside its own lock\n", stderr);
    neverGiven().lock();
}

// Before main: the lock that is never given is taken here, on the main thread, before any
// worker exists.
const bool installed = [] {
    std::atexit(exitHandler);
    if (std::getenv("FROZEN_WORKER")) {
        neverGiven().lock();
        fakeplatform::setObserver(freezeFirstDraw);
    }
    return true;
}();

} // namespace
