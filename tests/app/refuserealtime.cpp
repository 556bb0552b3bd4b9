// Preloaded into the real program: the system refuses every real-time policy, as one that
// grants CAP_SYS_NICE but not real time does (a container without real-time runtime, a cgroup
// with none to give). No machine can be put in that state from a test, and this is what the
// program would see: the call fails with EPERM. Every other policy goes to the C library.
// With PELMORA_REFUSED_PRIORITY set, only that real-time priority is refused: some threads get
// real time and others not, as a system that grants some requests and not others.
#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <cstdlib>

#include <dlfcn.h>

namespace {

bool refused(int policy, const sched_param *param)
{
    const int plain = policy & ~SCHED_RESET_ON_FORK;
    if (plain != SCHED_FIFO && plain != SCHED_RR)
        return false;
    const char *only = std::getenv("PELMORA_REFUSED_PRIORITY");
    return !only || !param || std::atoi(only) == param->sched_priority;
}

template <typename Call> Call next(const char *name)
{
    return reinterpret_cast<Call>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int pthread_setschedparam(pthread_t thread, int policy,
                                     const sched_param *param) noexcept
{
    using Call = int (*)(pthread_t, int, const sched_param *);
    static const auto call = next<Call>("pthread_setschedparam");
    return refused(policy, param) ? EPERM : call(thread, policy, param);
}

extern "C" int sched_setscheduler(pid_t pid, int policy, const sched_param *param) noexcept
{
    using Call = int (*)(pid_t, int, const sched_param *);
    static const auto call = next<Call>("sched_setscheduler");
    if (refused(policy, param)) {
        errno = EPERM;
        return -1;
    }
    return call(pid, policy, param);
}
