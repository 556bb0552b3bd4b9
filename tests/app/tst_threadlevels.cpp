// What each worker of the real program runs under, read from /proc, for each way of launching
// it: with the right to real-time scheduling, without any right, with only a limit that allows
// some of it, under chrt, and with the right where the system refuses real time. Also that the
// workers carry names the tools show, and that the program says nothing but one line naming
// the workers that run without real time, and why.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <cstdio>
#include <utility>

#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/capability.h>

namespace {

constexpr int Workers = 11;
constexpr int SettleMs = 10000;
// Voluntary switches a worker must have made: each is a wait for its timer, and the level is
// applied before the first one, so by then it runs its cycles under what it will keep.
constexpr long SettledSwitches = 20;

// What the priority table asks for worker i, in the order time-critical, highest, high, normal.
int levelOf(int index)
{
    return index < 5 ? 0 : index < 8 ? 1 : index < 10 ? 2 : 3;
}

bool hasSysNice()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_TO_INDEX(CAP_SYS_NICE)].effective & CAP_TO_MASK(CAP_SYS_NICE)) != 0;
}

// Whether a child of this process could set both limits, which prlimit does for the program.
bool canSetLimits(rlim_t rtprio, rlim_t nice)
{
    const pid_t child = fork();
    if (child == 0) {
        const rlimit r{rtprio, rtprio};
        const rlimit n{nice, nice};
        _exit(setrlimit(RLIMIT_RTPRIO, &r) == 0 && setrlimit(RLIMIT_NICE, &n) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

QString readProc(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromLatin1(file.readAll()) : QString();
}

// "fifo 49", "rr 10" or "other nice 0", from a thread's stat line.
QString schedulingOf(const QString &stat)
{
    // The name in parentheses may hold anything; the fields after it start with the state.
    const QStringList f = stat.mid(stat.lastIndexOf(QLatin1Char(')')) + 2).split(QLatin1Char(' '));
    if (f.size() < 39)
        return QStringLiteral("unreadable");
    const int nice = f.at(16).toInt();
    const int rtPriority = f.at(37).toInt();
    switch (f.at(38).toInt()) {
    case SCHED_FIFO:
        return QStringLiteral("fifo %1").arg(rtPriority);
    case SCHED_RR:
        return QStringLiteral("rr %1").arg(rtPriority);
    case SCHED_OTHER:
        return QStringLiteral("other nice %1").arg(nice);
    default:
        return QStringLiteral("policy %1").arg(f.at(38));
    }
}

long voluntarySwitches(const QString &status)
{
    const int at = status.indexOf(QLatin1String("\nvoluntary_ctxt_switches:"));
    if (at < 0)
        return -1;
    return status.mid(at + 25).section(QLatin1Char('\n'), 0, 0).trimmed().toLong();
}

// Per worker index, what its thread runs under; empty until all eleven named workers exist
// and have settled into their cycles.
QStringList workersOf(qint64 pid)
{
    const QString base = QStringLiteral("/proc/%1/task").arg(pid);
    QStringList got;
    for (int i = 0; i < Workers; ++i)
        got << QString();
    int found = 0;
    for (const QString &tid : QDir(base).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        const QString task = base + QLatin1Char('/') + tid;
        const QString name = readProc(task + QStringLiteral("/comm")).trimmed();
        if (!name.startsWith(QLatin1String("pelmora-w")))
            continue;
        bool number = false;
        const int index = name.mid(9).toInt(&number);
        if (!number || index < 0 || index >= Workers || !got.at(index).isEmpty())
            return {QStringLiteral("unexpected worker thread %1").arg(name)};
        if (voluntarySwitches(readProc(task + QStringLiteral("/status"))) < SettledSwitches)
            return {};
        got[index] = schedulingOf(readProc(task + QStringLiteral("/stat")));
        ++found;
    }
    return found == Workers ? got : QStringList();
}

// The program's command: under the emulator that the suite names for a build of another machine.
QStringList programCommand()
{
    return qEnvironmentVariable("PELMORA_EMULATOR").split(QLatin1Char(' '), Qt::SkipEmptyParts)
           << QStringLiteral(PELMORA_EXECUTABLE);
}

// Why this test cannot run here, or nothing. qemu-user 7.2 refuses the clone flags that
// QProcess starts a child with; natively a start that fails is a failure of the test itself.
QString whyNoChildCanStart()
{
    if (qEnvironmentVariableIsEmpty("PELMORA_EMULATOR"))
        return {};
    QProcess probe;
    probe.start(QStringLiteral("/bin/true"), QStringList());
    if (probe.waitForStarted() && probe.waitForFinished())
        return {};
    return QStringLiteral("under %1, QProcess cannot start a child: %2")
        .arg(qEnvironmentVariable("PELMORA_EMULATOR"), probe.errorString());
}

// Qt's own notice that a window-less platform cannot pass size hints on, taken out of what the
// process wrote: nothing else may be there.
QByteArray withoutQtNotice(QByteArray output)
{
    return output.replace("This plugin does not support propagateSizeHints()\n", "");
}

// The line the program writes where raised workers (0-4, 5-7, 8-9) run as ordinary threads,
// or nothing: levels at the same nice, for the same reason, share one range.
QString reportOf(const QStringList &levels, const QStringList &why)
{
    if (why.isEmpty())
        return {};
    const int first[] = {0, 5, 8, 10};
    QString line = QStringLiteral("pelmora: ");
    for (int level = 0; level < 3;) {
        const QString nice = levels.at(level).section(QLatin1Char(' '), 2);
        int end = level + 1;
        while (end < 3 && levels.at(end) == levels.at(level) && why.at(end) == why.at(level))
            ++end;
        line += QStringLiteral("workers %1-%2 run as ordinary threads (SCHED_OTHER, nice %3): %4; ")
                    .arg(first[level])
                    .arg(first[end] - 1)
                    .arg(nice, why.at(level));
        level = end;
    }
    return line + QStringLiteral("see man pelmora\n");
}

} // namespace

class TestThreadLevels : public QObject
{
    Q_OBJECT

private slots:
    void workersRunUnderTheirLevels_data();
    void workersRunUnderTheirLevels();
};

void TestThreadLevels::workersRunUnderTheirLevels_data()
{
    QTest::addColumn<QStringList>("launcher");
    QTest::addColumn<bool>("needsRight");
    // Limits the launch must be able to set, 0 when it sets none above what anyone may.
    QTest::addColumn<int>("rtprioLimit");
    QTest::addColumn<int>("niceLimit");
    // Time-critical, highest, high, normal.
    QTest::addColumn<QStringList>("expected");
    // Why each raised level (time-critical, highest, high) runs as ordinary threads, where it
    // does: the program says so. Empty where it runs at real time.
    QTest::addColumn<QStringList>("why");

    const QStringList noRight{QStringLiteral("setpriv"), QStringLiteral("--inh-caps=-all"),
                              QStringLiteral("--bounding-set=-sys_nice")};
    const auto limits = [&noRight](int rtprio, int nice) {
        return QStringList{QStringLiteral("prlimit"), QStringLiteral("--rtprio=%1").arg(rtprio),
                           QStringLiteral("--nice=%1").arg(nice)} +
               noRight;
    };
    // What a thread left alone runs at: the nice this test was started with (0, or 19 under
    // nice -n 19, say), which the program inherits.
    const QString asLaunched = QStringLiteral("other nice %1").arg(getpriority(PRIO_PROCESS, 0));
    // These launches hide the machine's bus, and with it RealtimeKit.
    const QString noKit =
        QStringLiteral("no real-time right, and no answer from RealtimeKit on the system bus");
    const QStringList noKits{noKit, noKit, noKit};
    const QString systemRefused =
        QStringLiteral("the system refused real time (Operation not permitted)");
    const QString keptDown =
        QStringLiteral("kept no higher than a worker of a higher level that got less");
    QTest::newRow("right to real time")
        << QStringList() << true << 0 << 0
        << QStringList{"fifo 49", "fifo 47", "fifo 45", asLaunched} << QStringList();
    // The right is there and the system refuses real time all the same: the nice it allows.
    // ASan would stop a program whose first library is not its own.
    const QStringList refused{QStringLiteral("env"),
                              QStringLiteral("LD_PRELOAD=" PELMORA_REFUSE_REALTIME),
                              QStringLiteral("ASAN_OPTIONS=%1:verify_asan_link_order=0")
                                  .arg(qEnvironmentVariable("ASAN_OPTIONS"))};
    QTest::newRow("right, real time refused")
        << refused << true << 0 << 0
        << QStringList{"other nice -20", "other nice -19", "other nice -18", asLaunched}
        << QStringList{systemRefused, systemRefused, systemRefused};
    // Time-critical refused, the others granted: they are taken down below it.
    QTest::newRow("right, real time refused to time-critical")
        << (refused + QStringList{QStringLiteral("PELMORA_REFUSED_PRIORITY=49")}) << true << 0 << 0
        << QStringList{"other nice -20", asLaunched, asLaunched, asLaunched}
        << QStringList{systemRefused, keptDown, keptDown};
    QTest::newRow("no right at all")
        << limits(0, 0) << false << 0 << 0
        << QStringList{asLaunched, asLaunched, asLaunched, asLaunched} << noKits;
    // A limit of 30 allows nice -10 and no better.
    QTest::newRow("nice limit only")
        << limits(0, 30) << false << 0 << 30
        << QStringList{"other nice -10", "other nice -9", "other nice -8", asLaunched} << noKits;
    // A low ceiling keeps the levels apart as far as it can.
    QTest::newRow("rtprio limit of 10 only")
        << limits(10, 0) << false << 10 << 0
        << QStringList{"fifo 10", "fifo 9", "fifo 8", asLaunched} << QStringList();
    // Qt's start drops the launch policy; normal gets it back, the raised ones stay above it.
    QTest::newRow("chrt -r 10") << QStringList{"chrt", "-r", "10"} << true << 0 << 0
                                << QStringList{"rr 49", "rr 47", "rr 45", "rr 10"} << QStringList();
    QTest::newRow("chrt -f 80") << QStringList{"chrt", "-f", "80"} << true << 0 << 0
                                << QStringList{"fifo 83", "fifo 82", "fifo 81", "fifo 80"}
                                << QStringList();
}

void TestThreadLevels::workersRunUnderTheirLevels()
{
    QFETCH(QStringList, launcher);
    QFETCH(bool, needsRight);
    QFETCH(int, rtprioLimit);
    QFETCH(int, niceLimit);
    QFETCH(QStringList, expected);
    QFETCH(QStringList, why);
    if (needsRight && !hasSysNice())
        QSKIP("needs CAP_SYS_NICE (run as root)");
    if ((rtprioLimit > 0 || niceLimit > 0) && !canSetLimits(rtprioLimit, niceLimit))
        QSKIP("cannot raise RLIMIT_RTPRIO / RLIMIT_NICE here (no CAP_SYS_RESOURCE)");
    // Without a right of its own the program asks RealtimeKit, which a machine's bus may carry:
    // these rows are the launch alone, so that bus is hidden from it (tst_realtimekit_* run
    // the program beside a daemon of their own).
    QStringList hideBus;
    if (!needsRight && QFile::exists(QStringLiteral("/var/run/dbus/system_bus_socket"))) {
        if (geteuid() != 0)
            QSKIP("this machine's system bus may carry RealtimeKit, and only root can hide it");
        hideBus = QStringList{QStringLiteral("unshare"),
                              QStringLiteral("--mount"),
                              QStringLiteral("--propagation"),
                              QStringLiteral("private"),
                              QStringLiteral("sh"),
                              QStringLiteral("-c"),
                              QStringLiteral("mount -t tmpfs none /var/run/dbus && exec \"$@\""),
                              QStringLiteral("sh")};
    }

    // What the launch runs before the program, each a tool a machine may lack (mount is no
    // essential package). Skipped as the scripts skip, naming it (scripts/lib/harness.sh).
    QStringList tools;
    if (!hideBus.isEmpty())
        tools << QStringLiteral("unshare") << QStringLiteral("mount");
    for (const QString &tool :
         {QStringLiteral("prlimit"), QStringLiteral("setpriv"), QStringLiteral("chrt")}) {
        if (launcher.contains(tool))
            tools << tool;
    }
    for (const QString &tool : std::as_const(tools)) {
        if (QStandardPaths::findExecutable(tool).isEmpty())
            QSKIP(qPrintable(QStringLiteral("missing tool: %1").arg(tool)));
    }

    // A runtime directory of its own keeps Qt from remarking on a missing one.
    const QTemporaryDir runtime;
    QVERIFY(runtime.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("minimal"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    QProcess program;
    program.setProcessEnvironment(env);
    const QStringList command = hideBus + launcher + programCommand();
    program.start(command.first(), command.mid(1));
    QVERIFY2(program.waitForStarted(), qPrintable(program.errorString()));

    QStringList want;
    for (int i = 0; i < Workers; ++i)
        want << expected.at(levelOf(i));
    QStringList got;
    QTRY_VERIFY_WITH_TIMEOUT(program.state() != QProcess::Running ||
                                 !(got = workersOf(program.processId())).isEmpty(),
                             SettleMs);
    QCOMPARE(program.state(), QProcess::Running);
    // The line comes with the window's first refresh once every worker has asked, which a
    // loaded machine may bring after the workers have settled.
    QByteArray said;
    if (!why.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT((said += program.readAllStandardError()).contains("pelmora:") &&
                                     said.endsWith('\n'),
                                 SettleMs);
    }
    program.kill();
    QVERIFY(program.waitForFinished(SettleMs));
    QCOMPARE(got, want);
    QCOMPARE(program.readAllStandardOutput(), QByteArray());
    said += program.readAllStandardError();
    QCOMPARE(QString::fromLocal8Bit(withoutQtNotice(said)), reportOf(expected, why));
}

// Skipped as a whole (status 77) where no child can be started at all.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (const QString why = whyNoChildCanStart(); !why.isEmpty()) {
        std::fprintf(stderr, "SKIP: %s\n", qPrintable(why));
        return 77;
    }
    TestThreadLevels test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_threadlevels.moc"
