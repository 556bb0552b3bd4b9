#pragma once

#include "levelchoice.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// A client of RealtimeKit (rtkit-daemon, org.freedesktop.RealtimeKit1 on the system bus) for
// one thread's start: its own connection, written here over the socket so that every step,
// the bus's handshake included, ends by one deadline, and nothing of a D-Bus library (its
// threads, its 25 s default wait, its locks) is left behind by a thread ended by force.
// Linux only; why RealtimeKit at all: docs/priorities.md.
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
    struct Reply
    {
        bool error = false;
        std::string signature;
        std::string body;
        bool bigEndian = false;
    };
    std::optional<Reply> call(const char *interface, const char *member, const char *signature,
                              const std::string &body);
    bool send(const std::string &message);
    std::optional<Reply> awaitReply(std::uint32_t serial);
    // More bytes into received; false once the deadline has passed or the bus is gone.
    bool receive();

    int socket = -1;
    std::int64_t deadline = 0;
    std::uint32_t serial = 0;
    std::string received;
};

} // namespace platform
