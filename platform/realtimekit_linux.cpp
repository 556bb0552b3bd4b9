/*
 * Speaks just enough of the D-Bus wire protocol over a non-blocking Unix socket to ask RealtimeKit
 * for its limits and for a thread's promotion. The constructor logs in and says Hello; after that
 * each request is built by Writer and methodCall, goes out through call and send, and is matched
 * to its answer by serial in awaitReply, which decodes with Reader. The deadline set at
 * construction bounds every wait, so a slow step leaves less time for the later ones. Bytes read
 * beyond one message stay in received for the next, and nothing here locks, so one thread at a
 * time may use an object.
 */
#include "realtimekit.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

// Both the bus name that call addresses and the interface of the two MakeThread methods; the
// properties are looked up under it too.
constexpr char Service[] = "org.freedesktop.RealtimeKit1";
constexpr char ServicePath[] = "/org/freedesktop/RealtimeKit1";
constexpr char Properties[] = "org.freedesktop.DBus.Properties";
// Far above anything the bus or the daemon sends us; a longer message is taken as garbage.
constexpr std::size_t MaxMessage = 64 * 1024;

// The second byte of a message. Signals carry another value and so fall through awaitReply's test.
enum MessageType : unsigned char { MethodCall = 1, MethodReturn = 2, Error = 3 };
enum HeaderField : unsigned char {
    Path = 1,
    Interface = 2,
    Member = 3,
    ReplySerial = 5,
    Destination = 6,
    Signature = 8,
};

constexpr bool HostBigEndian = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

// Monotonic, so that setting the wall clock cannot move the deadline; in milliseconds because poll
// takes its timeout so.
std::int64_t nowMs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// D-Bus's marshalling, in the host's byte order (which the message's first byte names).
// Alignment counts from the message's start; a body starts 8-aligned, so from its own too.
class Writer
{
public:
    // The padding must be zero bytes: at size 13, align(8) adds three.
    void align(std::size_t to)
    {
        while (bytes.size() % to)
            bytes.push_back('\0');
    }
    void byte(unsigned char value) { bytes.push_back(static_cast<char>(value)); }
    // A number is aligned to its own size, so T must be exactly the width the signature names: 4
    // bytes for u and i, 8 for t and x.
    template <typename T> void number(T value)
    {
        align(sizeof value);
        char raw[sizeof value];
        std::memcpy(raw, &value, sizeof value);
        bytes.append(raw, sizeof value);
    }
    // The length leaves out the closing zero byte: "Get" is a 32-bit 3, the three letters and a
    // zero.
    void string(const char *text)
    {
        number(static_cast<std::uint32_t>(std::strlen(text)));
        bytes.append(text).push_back('\0');
    }
    void signature(const char *text)
    {
        // Unlike a string's, this length is a single unaligned byte, so a signature can have at
        // most 255 characters.
        byte(static_cast<unsigned char>(std::strlen(text)));
        bytes.append(text).push_back('\0');
    }
    // A header field: a struct of its code and a variant of one string-like value.
    void field(HeaderField code, const char *type, const char *value)
    {
        align(8);
        byte(code);
        signature(type);
        if (*type == 'g')
            signature(value);
        else
            string(value);
    }

    std::string bytes;
};

// Reads what Writer writes, in either byte order, every read checked against the end.
class Reader
{
public:
    // Keeps a reference, so data must outlive the reader and stay unchanged while it reads.
    // Starting at from still counts alignment from the beginning of data.
    Reader(const std::string &data, bool bigEndian, std::size_t from = 0)
        : data(data), swap(bigEndian != HostBigEndian), pos(from)
    {
    }
    bool align(std::size_t to)
    {
        // This may step past the end, and the position stays there; number therefore tests the
        // result first, as its unsigned subtraction would otherwise wrap around.
        pos = (pos + to - 1) / to * to;
        return pos <= data.size();
    }
    bool byte(unsigned char &value)
    {
        if (pos >= data.size())
            return false;
        value = static_cast<unsigned char>(data[pos++]);
        return true;
    }
    template <typename T> bool number(T &value)
    {
        if (!align(sizeof value) || data.size() - pos < sizeof value)
            return false;
        unsigned char raw[sizeof value];
        std::memcpy(raw, data.data() + pos, sizeof value);
        // On a little-endian host the big-endian bytes 00 00 00 05 become 05 00 00 00, which is 5.
        if (swap)
            for (std::size_t i = 0; i < sizeof value / 2; ++i)
                std::swap(raw[i], raw[sizeof value - 1 - i]);
        std::memcpy(&value, raw, sizeof value);
        pos += sizeof value;
        return true;
    }
    bool text(std::size_t length, std::string &value)
    {
        // The extra byte is the closing zero, which is stepped over but not compared.
        if (data.size() - pos < length + 1)
            return false;
        value.assign(data, pos, length);
        pos += length + 1;
        return true;
    }
    bool string(std::string &value)
    {
        std::uint32_t length = 0;
        return number(length) && text(length, value);
    }
    bool signature(std::string &value)
    {
        unsigned char length = 0;
        return byte(length) && text(length, value);
    }
    std::size_t at() const { return pos; }

private:
    const std::string &data;
    bool swap;
    std::size_t pos;
};

// The fixed part is 16 bytes: four single bytes, then the body's length at 4, the serial at 8 and
// the fields' length at 12. The signature must describe body exactly, since the body itself
// carries no types.
std::string methodCall(std::uint32_t serial, const char *destination, const char *path,
                       const char *interface, const char *member, const char *signature,
                       const std::string &body)
{
    Writer message;
    message.byte(HostBigEndian ? 'B' : 'l');
    message.byte(MethodCall);
    message.byte(0); // flags: a reply is wanted
    message.byte(1); // protocol version
    message.number(static_cast<std::uint32_t>(body.size()));
    message.number(serial);
    message.number(std::uint32_t{0}); // the fields' length, known once they are written
    message.align(8);
    const std::size_t fieldsStart = message.bytes.size();
    message.field(Path, "o", path);
    message.field(Interface, "s", interface);
    message.field(Member, "s", member);
    message.field(Destination, "s", destination);
    if (*signature)
        message.field(Signature, "g", signature);
    // Taken before the final padding, which does not count. For Hello the fields end at byte 125,
    // so 109 is stored and three zero bytes bring the body's start to 128.
    const auto fieldsLength = static_cast<std::uint32_t>(message.bytes.size() - fieldsStart);
    std::memcpy(&message.bytes[12], &fieldsLength, sizeof fieldsLength);
    message.align(8);
    return message.bytes + body;
}

// The one variant a property Get returns, as a 64-bit number: int32 or int64.
bool variantNumber(const std::string &body, bool bigEndian, std::int64_t &value)
{
    // The value follows the type at its own alignment: "x" takes bytes 0 to 2 and its number
    // starts at 8, while that of "i" starts at 4.
    Reader reader(body, bigEndian);
    std::string type;
    if (!reader.signature(type))
        return false;
    if (type == "i") {
        std::int32_t small = 0;
        if (!reader.number(small))
            return false;
        value = small;
        return true;
    }
    return type == "x" && reader.number(value);
}

} // namespace

namespace platform {

RealtimeKit::RealtimeKit(const char *socketPath, int budgetMs) : deadline(nowMs() + budgetMs)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // An equal length is refused too, as the closing zero would not fit.
    if (std::strlen(socketPath) >= sizeof address.sun_path)
        return;
    std::strcpy(address.sun_path, socketPath);
    // Non-blocking, so that waiting happens in poll, where the deadline applies.
    socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (socket < 0)
        return;
    // A local socket connects at once or not at all (EAGAIN: its backlog is full).
    if (connect(socket, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(socket);
        // With -1 here, call refuses at once and the destructor does not close the descriptor a
        // second time.
        socket = -1;
        return;
    }
    // The bus knows us by the socket's credentials; EXTERNAL names the same user, in hex.
    std::string auth(1, '\0');
    auth += "AUTH EXTERNAL ";
    char uid[16];
    const int digits = std::snprintf(uid, sizeof uid, "%u", static_cast<unsigned>(geteuid()));
    for (int i = 0; i < digits; ++i) {
        static constexpr char Hex[] = "0123456789abcdef";
        // Each digit's character code becomes two hex digits: user 1000 is sent as 31303030.
        auth += Hex[static_cast<unsigned char>(uid[i]) >> 4];
        auth += Hex[static_cast<unsigned char>(uid[i]) & 0xf];
    }
    auth += "\r\n";
    std::size_t lineEnd = std::string::npos;
    // The answer may come in pieces, so reading goes on until a whole line is there, the size
    // limit is reached or receive gives up.
    if (send(auth))
        while ((lineEnd = received.find("\r\n")) == std::string::npos &&
               received.size() < MaxMessage && receive()) {
        }
    if (lineEnd == std::string::npos || received.compare(0, 3, "OK ") != 0) {
        close(socket);
        socket = -1;
        return;
    }
    // From here on received must begin at a message: awaitReply would take the O of a leftover OK
    // line for a bad byte order mark and give up.
    received.clear();
    // Hello goes with BEGIN: the bus reads both in order, and answers Hello first.
    const std::uint32_t hello = ++serial;
    if (!send("BEGIN\r\n" + methodCall(hello, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                       "org.freedesktop.DBus", "Hello", "", "")) ||
        !awaitReply(hello)) {
        close(socket);
        socket = -1;
    }
}

RealtimeKit::~RealtimeKit()
{
    if (socket >= 0)
        close(socket);
}

std::optional<RealtimeKitLimits> RealtimeKit::limits()
{
    RealtimeKitLimits limits;
    std::int64_t values[3] = {};
    const char *names[3] = {"MaxRealtimePriority", "MinNiceLevel", "RTTimeUSecMax"};
    // One round trip per property, all within the same budget; a single failure discards the
    // values already read.
    for (int i = 0; i < 3; ++i) {
        Writer body;
        body.string(Service);
        body.string(names[i]);
        const std::optional<Reply> reply = call(Properties, "Get", "ss", body.bytes);
        if (!reply || reply->error || reply->signature != "v" ||
            !variantNumber(reply->body, reply->bigEndian, values[i]))
            return std::nullopt;
    }
    limits.maxRealtimePriority = static_cast<int>(values[0]);
    limits.minNiceLevel = static_cast<int>(values[1]);
    limits.rttimeUsecMax = values[2];
    return limits;
}

bool RealtimeKit::makeThreadRealtime(pid_t thread, int priority)
{
    // The numbers must be written in the order and widths of "tu": the thread at 0 as 64 bits, the
    // priority at 8 as 32. False can also mean that the answer came too late, so the daemon may
    // still have acted.
    Writer body;
    body.number(static_cast<std::uint64_t>(thread));
    body.number(static_cast<std::uint32_t>(priority));
    const std::optional<Reply> reply = call(Service, "MakeThreadRealtime", "tu", body.bytes);
    return reply && !reply->error;
}

bool RealtimeKit::makeThreadHighPriority(pid_t thread, int nice)
{
    Writer body;
    body.number(static_cast<std::uint64_t>(thread));
    // Signed, unlike the priority above, because a raised thread's nice value is negative.
    body.number(static_cast<std::int32_t>(nice));
    const std::optional<Reply> reply = call(Service, "MakeThreadHighPriority", "ti", body.bytes);
    return reply && !reply->error;
}

std::optional<RealtimeKit::Reply> RealtimeKit::call(const char *interface, const char *member,
                                                    const char *signature, const std::string &body)
{
    if (socket < 0)
        return std::nullopt;
    // A fresh serial for each call keeps a late answer to an earlier one from being taken for this
    // one's.
    const std::uint32_t sent = ++serial;
    if (!send(methodCall(sent, Service, ServicePath, interface, member, signature, body)))
        return std::nullopt;
    return awaitReply(sent);
}

bool RealtimeKit::send(const std::string &message)
{
    std::size_t done = 0;
    while (done < message.size()) {
        // The socket may take only part of the message, hence the loop. MSG_NOSIGNAL turns a
        // closed connection into an error return instead of a SIGPIPE, which would by default end
        // the process.
        const ssize_t sent =
            ::send(socket, message.data() + done, message.size() - done, MSG_NOSIGNAL);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR)
            continue;
        pollfd wait{socket, POLLOUT, 0};
        const std::int64_t left = deadline - nowMs();
        if (sent == 0 || errno != EAGAIN || left <= 0 ||
            poll(&wait, 1, static_cast<int>(left)) <= 0)
            return false;
    }
    return true;
}

// The reply to one call; what comes before it (the bus's signals, replies to earlier calls
// that timed out) is passed over.
std::optional<RealtimeKit::Reply> RealtimeKit::awaitReply(std::uint32_t awaited)
{
    for (;;) {
        // Sixteen bytes are enough to learn the message's full length, and with them present the
        // three reads below cannot fail.
        if (received.size() >= 16) {
            const bool bigEndian = received[0] == 'B';
            if (!bigEndian && received[0] != 'l')
                return std::nullopt;
            Reader header(received, bigEndian, 4);
            std::uint32_t bodyLength = 0, ownSerial = 0, fieldsLength = 0;
            header.number(bodyLength);
            header.number(ownSerial);
            header.number(fieldsLength);
            const std::size_t fieldsEnd = 16 + std::size_t{fieldsLength};
            // Rounds up to the next multiple of 8: fields ending at 125 put the body at 128, and
            // those ending at 128 leave it there.
            const std::size_t bodyStart = (fieldsEnd + 7) / 8 * 8;
            // Checked before waiting for the rest, so that a huge announced length is not buffered
            // until the deadline.
            if (fieldsLength > MaxMessage || bodyLength > MaxMessage)
                return std::nullopt;
            if (received.size() >= bodyStart + bodyLength) {
                Reply reply;
                reply.bigEndian = bigEndian;
                // The message's type; inside the loop below a string of the same name, the field's
                // type, hides it.
                const auto type = static_cast<unsigned char>(received[1]);
                std::uint32_t replyTo = 0;
                while (header.at() < fieldsEnd) {
                    unsigned char code = 0;
                    std::string type, text;
                    if (!header.align(8) || header.at() >= fieldsEnd || !header.byte(code) ||
                        !header.signature(type))
                        return std::nullopt;
                    std::uint32_t number = 0;
                    bool read = false;
                    if (type == "u")
                        read = header.number(number);
                    else if (type == "s" || type == "o")
                        read = header.string(text);
                    else if (type == "g")
                        read = header.signature(text);
                    // A field of a type not handled above ends the wait, since its length, and so
                    // the next field's place, is unknown.
                    if (!read)
                        return std::nullopt;
                    if (code == ReplySerial)
                        replyTo = number;
                    else if (code == Signature)
                        reply.signature = text;
                }
                reply.body = received.substr(bodyStart, bodyLength);
                // Removed whether or not it is the awaited reply, and only once the fields and
                // body have been copied out, because header reads from received itself.
                received.erase(0, bodyStart + bodyLength);
                if ((type == MethodReturn || type == Error) && replyTo == awaited) {
                    reply.error = type == Error;
                    return reply;
                }
                // Looks at what is already buffered before polling again; the reply may have
                // arrived in the same chunk, and poll would then wait for bytes that do not come.
                continue;
            }
        }
        if (!receive())
            return std::nullopt;
    }
}

bool RealtimeKit::receive()
{
    for (;;) {
        const std::int64_t left = deadline - nowMs();
        pollfd wait{socket, POLLIN, 0};
        // Poll takes a negative timeout as no limit, so a passed deadline must not reach it; it
        // counts as a timeout instead. The time left is worked out anew each round, so
        // interruptions do not extend the wait.
        const int ready = left > 0 ? poll(&wait, 1, static_cast<int>(left)) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        char chunk[4096];
        const ssize_t got = recv(socket, chunk, sizeof chunk, 0);
        if (got > 0) {
            received.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        // Zero bytes mean that the bus closed the connection. EAGAIN after a successful poll is a
        // false wake-up, and goes back to waiting.
        if (got == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
    }
}

} // namespace platform
