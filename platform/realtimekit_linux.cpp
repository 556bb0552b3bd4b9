/*
 * Asks RealtimeKit for its limits and for a thread's new scheduling through blocking D-Bus calls.
 * The constructor leaves either a connection ready for calls or a null bus, and with a null bus
 * each later request simply fails. Requests and property reads all go through call(), which waits
 * no longer than what is left of the deadline, so time spent on one request is gone for the next.
 */
#include "realtimekit.h"

#include <pthread.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstdarg>
#include <ctime>
#include <string>

namespace {

// Both the bus name and the name of the daemon's own interface, so it is passed in either role.
constexpr char Service[] = "org.freedesktop.RealtimeKit1";
constexpr char ServicePath[] = "/org/freedesktop/RealtimeKit1";

// The monotonic clock keeps a change of the system's date from moving the deadline. Nanoseconds
// are cut, not rounded: 2 s and 5999 ns give 2000005.
std::uint64_t nowUs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000 +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000;
}

// A path as a D-Bus address value: bytes outside the optionally-escaped set as %XX.
std::string unixAddress(const char *path)
{
    static constexpr char Hex[] = "0123456789abcdef";
    std::string address = "unix:path=";
    for (const char *at = path; *at; ++at) {
        // Unsigned, since a negative char would index Hex out of range below. A space (0x20)
        // becomes %20, and a comma, which would otherwise end the value, %2c.
        const auto c = static_cast<unsigned char>(*at);
        if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
            c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
            address += static_cast<char>(c);
        } else {
            address += '%';
            address += Hex[c >> 4];
            address += Hex[c & 0xf];
        }
    }
    return address;
}

// Owns one reference; a message that was never filled in stays null, which the unref accepts.
struct Message
{
    ~Message() { sd_bus_message_unref(message); }
    sd_bus_message *message = nullptr;
};

struct Error
{
    ~Error() { sd_bus_error_free(&error); }
    sd_bus_error error = SD_BUS_ERROR_NULL;
};

} // namespace

namespace platform {

RealtimeKit::CancelOff::CancelOff()
{
    // The caller's state is kept, so a thread that already had cancellation off still has it off
    // afterwards.
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &callers);
}

// A cancel that came meanwhile acts at the thread's next cancellation point.
RealtimeKit::CancelOff::~CancelOff()
{
    pthread_setcancelstate(callers, nullptr);
}

RealtimeKit::RealtimeKit(const char *socketPath, int budgetMs)
    : deadlineUs(nowUs() + static_cast<std::uint64_t>(budgetMs > 0 ? budgetMs : 0) * 1000)
{
    // No descriptors are passed: nothing to negotiate for them.
    if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, unixAddress(socketPath).c_str()) < 0 ||
        sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_negotiate_fds(bus, 0) < 0 ||
        sd_bus_set_method_call_timeout(bus, leftUs()) < 0 || sd_bus_start(bus) < 0) {
        // Gives null, also when sd_bus_new itself failed, and that null is what call() tests.
        bus = sd_bus_close_unref(bus);
        return;
    }
    // The handshake and Hello, driven here so that none of it waits past the deadline.
    for (;;) {
        int r = sd_bus_is_ready(bus);
        if (r > 0)
            return;
        if (r == 0) {
            // A positive result means something was handled and more may be ready, so the loop
            // waits only on 0. A wait that times out returns 0 too; the next round then finds no
            // time left and ends.
            r = sd_bus_process(bus, nullptr);
            if (r == 0) {
                const std::uint64_t left = leftUs();
                if (left == 0)
                    break;
                r = sd_bus_wait(bus, left);
            }
        }
        if (r < 0 && r != -EINTR)
            break;
    }
    bus = sd_bus_close_unref(bus);
}

RealtimeKit::~RealtimeKit()
{
    // Not sd_bus_flush_close_unref: a flush waits, without a bound, for the bus to read.
    sd_bus_close_unref(bus);
}

std::uint64_t RealtimeKit::leftUs() const
{
    // Read once: a second reading could pass the deadline after the comparison and wrap the
    // unsigned subtraction.
    const std::uint64_t now = nowUs();
    return now < deadlineUs ? deadlineUs - now : 0;
}

bool RealtimeKit::call(const char *interface, const char *member, sd_bus_message **reply,
                       const char *types, ...)
{
    // 0 would be sd-bus's default wait, not none.
    const std::uint64_t left = leftUs();
    if (!bus || left == 0)
        return false;
    Message request;
    if (sd_bus_message_new_method_call(bus, &request.message, Service, ServicePath, interface,
                                       member) < 0)
        return false;
    va_list values;
    va_start(values, types);
    const int appended = sd_bus_message_appendv(request.message, types, values);
    va_end(values);
    Error error;
    // The timeout argument 0 makes sd_bus_call use the connection's timeout, set just before to
    // what is left.
    return appended >= 0 && sd_bus_set_method_call_timeout(bus, left) >= 0 &&
           sd_bus_call(bus, request.message, 0, &error.error, reply) >= 0;
}

// Versions of the daemon differ in a property's width: int32 and int64 are both taken.
std::optional<std::int64_t> RealtimeKit::property(const char *name)
{
    Message reply;
    char type = 0;
    const char *contents = nullptr;
    // Get wraps the value in a variant, which must be entered before reading; contents is its
    // inner signature and points into reply.
    if (!call("org.freedesktop.DBus.Properties", "Get", &reply.message, "ss", Service, name) ||
        sd_bus_message_peek_type(reply.message, &type, &contents) <= 0 ||
        type != SD_BUS_TYPE_VARIANT || !contents ||
        sd_bus_message_enter_container(reply.message, SD_BUS_TYPE_VARIANT, contents) <= 0)
        return std::nullopt;
    if (contents == std::string("i")) {
        std::int32_t value = 0;
        if (sd_bus_message_read_basic(reply.message, SD_BUS_TYPE_INT32, &value) > 0)
            return value;
    } else if (contents == std::string("x")) {
        std::int64_t value = 0;
        if (sd_bus_message_read_basic(reply.message, SD_BUS_TYPE_INT64, &value) > 0)
            return value;
    }
    return std::nullopt;
}

std::optional<RealtimeKitLimits> RealtimeKit::limits()
{
    // Each query is made only if the one before gave a value, even 0, so a present rttime proves
    // the other two present.
    const std::optional<std::int64_t> priority = property("MaxRealtimePriority");
    const std::optional<std::int64_t> nice = priority ? property("MinNiceLevel") : std::nullopt;
    const std::optional<std::int64_t> rttime = nice ? property("RTTimeUSecMax") : std::nullopt;
    if (!rttime)
        return std::nullopt;
    RealtimeKitLimits limits;
    limits.maxRealtimePriority = *priority;
    limits.minNiceLevel = *nice;
    limits.rttimeUsecMax = *rttime;
    return limits;
}

bool RealtimeKit::makeThreadRealtime(pid_t thread, int priority)
{
    // The casts matter: variadic arguments are read at the width the signature names, and t takes
    // 64 bits where pid_t has 32.
    return call(Service, "MakeThreadRealtime", nullptr, "tu", static_cast<std::uint64_t>(thread),
                static_cast<std::uint32_t>(priority));
}

bool RealtimeKit::makeThreadHighPriority(pid_t thread, int nice)
{
    // The nice is sent signed (i), as a raised level is negative, such as -10.
    return call(Service, "MakeThreadHighPriority", nullptr, "ti",
                static_cast<std::uint64_t>(thread), static_cast<std::int32_t>(nice));
}

} // namespace platform
