#pragma once

#include "levelchoice.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>

// A client of RealtimeKit (rtkit-daemon, org.freedesktop.RealtimeKit1 on the system bus) for
// one thread's start, over a connection of its own through sd-bus (libsystemd). sd-bus starts
// no thread; the connection is used only by the thread that made it, and closed at the
// client's end. sd-bus's own waits (90 s for the bus's handshake, 25 s for a reply) are never
// left to it: every wait is given what is left of one deadline. A forced end (a deferred
// cancel) during the exchange acts only after it, as cancellation is off from the start of
// the construction to the end of the destruction. Linux only; why RealtimeKit at all:
// docs/priorities.md.
struct sd_bus;
struct sd_bus_message;

namespace platform {

class RealtimeKit
{
public:
    // Where the system bus listens when nothing else is said.
    static constexpr char SystemBus[] = "/var/run/dbus/system_bus_socket";

    // Connects and says hello to the bus; every call below must be done by budgetMs from now.
    // An absent bus, a refusal or silence just leave the client unconnected.
    RealtimeKit(const char *socketPath, int budgetMs);
    ~RealtimeKit();
    RealtimeKit(const RealtimeKit &) = delete;
    RealtimeKit &operator=(const RealtimeKit &) = delete;

    // The daemon's limits; none where it does not answer all three in time.
    std::optional<RealtimeKitLimits> limits();
    // True once the daemon says it has made the thread (a thread id of this process) so.
    bool makeThreadRealtime(pid_t thread, int priority);
    bool makeThreadHighPriority(pid_t thread, int nice);

private:
    // Cancellation off for the client's whole life; first, so that it is undone last.
    struct CancelOff
    {
        CancelOff();
        ~CancelOff();
        int callers = 0;
    };
    // What is left of the deadline, in microseconds (sd-bus's unit); 0 once it has passed.
    std::uint64_t leftUs() const;
    // A method of the daemon's, its reply in reply (when given); false on an error, a refusal
    // or silence until the deadline.
    bool call(const char *interface, const char *member, sd_bus_message **reply, const char *types,
              ...);
    std::optional<std::int64_t> property(const char *name);

    CancelOff cancelOff;
    std::uint64_t deadlineUs = 0;
    sd_bus *bus = nullptr;
};

} // namespace platform
