// RealtimeKit's client against buses of the test's own, each on a socket in a folder of its
// own: where nothing answers in time, the client gives up by its deadline and leaves no
// descriptor behind; a forced end during the exchange waits for it.
#include "realtimekit.h"

#include <QByteArray>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

constexpr int BudgetMs = 500;
// What a loaded machine may add to a deadline.
constexpr double MarginMs = 1500;

int openDescriptors()
{
    int count = 0;
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (readdir(fds))
            ++count;
        closedir(fds);
    }
    return count;
}

sockaddr_un addressOf(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    return address;
}

int listening(const std::string &path, int backlog)
{
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = addressOf(path);
    if (fd < 0 || bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0 ||
        listen(fd, backlog) != 0)
        qFatal("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
    return fd;
}

bool connects(const std::string &path, int &fd)
{
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const sockaddr_un address = addressOf(path);
    if (connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
        return true;
    close(fd);
    fd = -1;
    return false;
}

std::string findTool(const char *name)
{
    const char *path = std::getenv("PATH");
    for (const QByteArray &dir : QByteArray(path ? path : "/usr/bin:/bin").split(':')) {
        const std::string candidate = dir.toStdString() + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return {};
}

// A child of the test's, killed with it, whatever ends it.
void endsWithTheTest()
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

// What listens on the socket the client is pointed at.
enum class Server {
    None,          // no socket at all
    NeverAccepted, // listening, never accepting
    FullBacklog,   // listening with its one place taken: connect is refused at once
    Silent,        // accepts, never says a word, not even to the handshake
    StoppedBus,    // a dbus-daemon, stopped
    NoService,     // a dbus-daemon on which nobody owns RealtimeKit's name
    SilentService, // a dbus-daemon on which the name's owner never answers
};

class Bus
{
public:
    explicit Bus(Server kind) : path(QByteArray(dir.path().toLocal8Bit() + "/bus").toStdString())
    {
        switch (kind) {
        case Server::None:
            break;
        case Server::NeverAccepted:
            listener = listening(path, 16);
            break;
        case Server::FullBacklog: {
            listener = listening(path, 0);
            int filler = -1;
            while (connects(path, filler))
                fillers.push_back(filler);
            break;
        }
        case Server::Silent:
            listener = listening(path, 16);
            // In a process of its own, so that what it accepts is not counted as ours.
            child = fork();
            if (child == 0) {
                endsWithTheTest();
                std::vector<int> held;
                for (;;) {
                    const int fd = accept(listener, nullptr, nullptr);
                    if (fd >= 0)
                        held.push_back(fd);
                }
            }
            break;
        case Server::StoppedBus:
        case Server::NoService:
        case Server::SilentService:
            startDaemon();
            if (kind == Server::StoppedBus && child > 0)
                kill(child, SIGSTOP);
            if (kind == Server::SilentService && broken.isEmpty() && child > 0)
                ownName();
            break;
        }
    }
    ~Bus()
    {
        sd_bus_close_unref(owner);
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        for (const int fd : fillers)
            close(fd);
        if (listener >= 0)
            close(listener);
    }
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;

    QTemporaryDir dir{"/tmp/pelmora bus,=XXXXXX"};
    std::string path;
    // Why the row cannot run here, if it cannot; what went wrong with its server.
    QByteArray missing;
    QByteArray broken;

private:
    void startDaemon()
    {
        const std::string daemon = findTool("dbus-daemon");
        if (daemon.empty()) {
            missing = "missing tool: dbus-daemon (package dbus-daemon)";
            return;
        }
        const QByteArray address = "unix:path=" + QUrl::toPercentEncoding(path.c_str(), "/");
        const std::string config = dir.filePath("bus.conf").toStdString();
        FILE *file = std::fopen(config.c_str(), "w");
        if (!file)
            qFatal("cannot write %s", config.c_str());
        std::fprintf(file,
                     "<busconfig><listen>%s</listen><auth>EXTERNAL</auth>"
                     "<policy context=\"default\"><allow send_destination=\"*\" "
                     "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/>"
                     "</policy></busconfig>\n",
                     address.constData());
        std::fclose(file);
        const std::string option = "--config-file=" + config;
        const std::string log = dir.filePath("bus.log").toStdString();
        child = fork();
        if (child == 0) {
            endsWithTheTest();
            const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
            execl(daemon.c_str(), daemon.c_str(), "--nofork", option.c_str(), nullptr);
            _exit(127);
        }
        for (int i = 0; i < 500; ++i) {
            int fd = -1;
            if (connects(path, fd)) {
                close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        broken = "dbus-daemon did not listen within 5 s";
    }
    // Owns RealtimeKit's name and never reads what comes for it.
    void ownName()
    {
        const QByteArray address = "unix:path=" + QUrl::toPercentEncoding(path.c_str(), "/");
        if (sd_bus_new(&owner) < 0 || sd_bus_set_address(owner, address.constData()) < 0 ||
            sd_bus_set_bus_client(owner, 1) < 0 || sd_bus_start(owner) < 0 ||
            sd_bus_request_name(owner, "org.freedesktop.RealtimeKit1", 0) < 0)
            broken = "cannot own RealtimeKit's name on the test's bus";
    }

    int listener = -1;
    std::vector<int> fillers;
    pid_t child = -1;
    sd_bus *owner = nullptr;
};

struct Exchange
{
    bool limits = true;
    bool realtime = true;
    bool highPriority = true;
};

// One thread's whole exchange, as the layer makes it.
Exchange talkToKit(const std::string &path, int budgetMs)
{
    platform::RealtimeKit kit(path.c_str(), budgetMs);
    Exchange seen;
    seen.limits = kit.limits().has_value();
    seen.realtime = kit.makeThreadRealtime(gettid(), 1);
    seen.highPriority = kit.makeThreadHighPriority(gettid(), -1);
    return seen;
}

struct CancelledRun
{
    std::string path;
    std::atomic<bool> pastTheClient{false};
    std::atomic<bool> survived{false};
};

void *cancelledThread(void *argument)
{
    auto *run = static_cast<CancelledRun *>(argument);
    talkToKit(run->path, 1000);
    run->pastTheClient = true;
    // Each sleep is a cancellation point: the pending cancel ends the thread in the first.
    for (int i = 0; i < 50; ++i)
        usleep(100000);
    run->survived = true;
    return nullptr;
}

} // namespace

Q_DECLARE_METATYPE(Server)

class TestRealtimeKitClient : public QObject
{
    Q_OBJECT

private slots:
    void endsByItsDeadline_data();
    void endsByItsDeadline();
    void forcedEndWaitsForTheExchange();
    void keepsTheCallersCancelState();
};

void TestRealtimeKitClient::endsByItsDeadline_data()
{
    QTest::addColumn<Server>("server");
    // Whether the client waits for the server until its deadline, rather than hearing at once
    // that nobody is there: that the row's server is what it says.
    QTest::addColumn<bool>("waits");
    QTest::newRow("no socket") << Server::None << false;
    QTest::newRow("never accepted") << Server::NeverAccepted << true;
    QTest::newRow("full backlog") << Server::FullBacklog << false;
    QTest::newRow("silent in the handshake") << Server::Silent << true;
    QTest::newRow("stopped dbus-daemon") << Server::StoppedBus << true;
    QTest::newRow("dbus-daemon, no service") << Server::NoService << false;
    QTest::newRow("dbus-daemon, silent service") << Server::SilentService << true;
}

void TestRealtimeKitClient::endsByItsDeadline()
{
    QFETCH(Server, server);
    QFETCH(bool, waits);
    Bus bus(server);
    if (!bus.missing.isEmpty())
        QSKIP(bus.missing.constData());
    if (!bus.broken.isEmpty())
        QFAIL(bus.broken.constData());
    const int before = openDescriptors();
    const Clock::time_point start = Clock::now();
    const Exchange seen = talkToKit(bus.path, BudgetMs);
    const double elapsed = Ms(Clock::now() - start).count();
    qInfo("ended after %.0f ms (budget %d ms)", elapsed, BudgetMs);
    QVERIFY(!seen.limits);
    QVERIFY(!seen.realtime);
    QVERIFY(!seen.highPriority);
    QVERIFY2(elapsed < BudgetMs + MarginMs, qPrintable(QString::number(elapsed) + " ms"));
    QVERIFY2(waits ? elapsed > BudgetMs * 0.9 : elapsed < BudgetMs * 0.8,
             qPrintable(QString::number(elapsed) + " ms"));
    QCOMPARE(openDescriptors(), before);
}

// Cancelled 150 ms into a 1 s exchange with a silent server, the thread finishes the exchange,
// closing its socket, and ends at the first cancellation point after it.
void TestRealtimeKitClient::forcedEndWaitsForTheExchange()
{
    Bus bus(Server::Silent);
    CancelledRun run;
    run.path = bus.path;
    const int before = openDescriptors();
    const Clock::time_point start = Clock::now();
    pthread_t thread;
    QCOMPARE(pthread_create(&thread, nullptr, cancelledThread, &run), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    QCOMPARE(pthread_cancel(thread), 0);
    void *result = nullptr;
    QCOMPARE(pthread_join(thread, &result), 0);
    const double elapsed = Ms(Clock::now() - start).count();
    qInfo("ended after %.0f ms", elapsed);
    QVERIFY(run.pastTheClient);
    QVERIFY(!run.survived);
    QCOMPARE(result, PTHREAD_CANCELED);
    QVERIFY2(elapsed > 900 && elapsed < 1000 + MarginMs,
             qPrintable(QString::number(elapsed) + " ms"));
    QCOMPARE(openDescriptors(), before);
}

// A caller that has cancellation off keeps it off.
void TestRealtimeKitClient::keepsTheCallersCancelState()
{
    Bus bus(Server::None);
    int state = -1;
    QCOMPARE(pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state), 0);
    QCOMPARE(state, int(PTHREAD_CANCEL_ENABLE));
    talkToKit(bus.path, BudgetMs);
    QCOMPARE(pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state), 0);
    QCOMPARE(state, int(PTHREAD_CANCEL_DISABLE));
}

QTEST_APPLESS_MAIN(TestRealtimeKitClient)
#include "tst_realtimekitclient.moc"
