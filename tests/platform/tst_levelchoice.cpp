// The scheduling each level gets for each kind of launch, decided from the rights alone, so
// that launches this process cannot make (root, chrt, a low rtprio limit) are checked too.
#include "levelchoice.h"

#include <QString>
#include <QTest>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

using platform::SchedPolicy;
using platform::SchedulingRights;
using platform::ThreadLevel;

Q_DECLARE_METATYPE(ThreadLevel)
Q_DECLARE_METATYPE(SchedulingRights)
Q_DECLARE_METATYPE(platform::Standing)

namespace {

// Sets only the process's own rights. The launch policy, the current nice and RealtimeKit stay as
// a default SchedulingRights has them, and rows that need others change the returned copy.
SchedulingRights rights(int rtprioLimit, int niceLimit, bool sysNice = false)
{
    SchedulingRights r;
    r.rtprioLimit = rtprioLimit;
    r.niceLimit = niceLimit;
    r.sysNice = sysNice;
    return r;
}

// As root, under chrt: the limits are root's defaults (rtprio 0, nice 0).
SchedulingRights chrt(SchedPolicy policy, int priority, bool sysNice = true, int rtprioLimit = 0)
{
    // The nice limit is fixed at 0, so any nice in a chrt row comes from sysNice; with sysNice
    // false those rows expect none.
    SchedulingRights r = rights(rtprioLimit, 0, sysNice);
    r.launchPolicy = policy;
    r.launchPriority = priority;
    return r;
}

// Without a daemon: rights() alone. With one: its limits, as rtkit-daemon's options give them.
SchedulingRights withKit(SchedulingRights r, std::int64_t maxRealtimePriority = 20,
                         std::int64_t minNiceLevel = -15, std::int64_t rttimeUsecMax = 200000)
{
    r.realtimeKit = platform::RealtimeKitLimits{maxRealtimePriority, minNiceLevel, rttimeUsecMax};
    return r;
}

// Only RealtimeKit is spelled out; any other grantor gives an empty string, so an expected text
// without a suffix means the process uses its own right.
QString by(platform::Grantor grantor)
{
    return grantor == platform::Grantor::RealtimeKit ? QStringLiteral(" by RealtimeKit")
                                                     : QString();
}

// Gives texts such as "RR 18 by RealtimeKit, nice -13 by RealtimeKit". Real time and nice carry
// separate grantors because one may come from the process and the other from the daemon.
QString describe(const platform::LevelChoice &choice)
{
    // The dash stands for no request at all, which differs from a nice of 0: that would print as a
    // number.
    QString realtime = QStringLiteral("-");
    if (choice.realtime)
        realtime = QStringLiteral("%1 %2")
                       .arg(choice.realtime->policy == SchedPolicy::RoundRobin ? "RR" : "FIFO")
                       .arg(choice.realtime->priority) +
                   by(choice.realtime->grantor);
    return realtime + QStringLiteral(", nice ") +
           (choice.nice ? QString::number(*choice.nice) + by(choice.niceGrantor)
                        : QStringLiteral("-"));
}

// "rt 20" or "nice -15", as the kernel would report a thread.
platform::Standing standing(const QString &text)
{
    const QStringList f = text.split(QLatin1Char(' '));
    return f.at(0) == QLatin1String("rt") ? platform::Standing{true, f.at(1).toInt(), 0}
                                          : platform::Standing{false, 0, f.at(1).toInt()};
}

QString describe(const platform::Standing &s)
{
    return s.realtime ? QStringLiteral("rt %1").arg(s.priority)
                      : QStringLiteral("nice %1").arg(s.nice);
}

} // namespace

class tst_LevelChoice : public QObject
{
    Q_OBJECT

private slots:
    void levelsForEachLaunch_data();
    void levelsForEachLaunch();
    void whenRealtimeKitIsAsked_data();
    void whenRealtimeKitIsAsked();
    void orderOfStandings_data();
    void orderOfStandings();
    void orderKeptWhateverIsGranted_data();
    void orderKeptWhateverIsGranted();
};

void tst_LevelChoice::levelsForEachLaunch_data()
{
    QTest::addColumn<ThreadLevel>("level");
    QTest::addColumn<SchedulingRights>("rights");
    // Real time first, then the nice taken where that is refused.
    QTest::addColumn<QString>("expected");

    const SchedulingRights root = rights(0, 0, true);
    QTest::newRow("root: high") << ThreadLevel::High << root << "FIFO 45, nice -18";
    QTest::newRow("root: highest") << ThreadLevel::Highest << root << "FIFO 47, nice -19";
    QTest::newRow("root: time-critical")
        << ThreadLevel::TimeCritical << root << "FIFO 49, nice -20";
    QTest::newRow("root: normal stays as launched") << ThreadLevel::Normal << root << "-, nice -";
    QTest::newRow("root: low is Qt's") << ThreadLevel::Low << root << "-, nice -";
    QTest::newRow("root: idle is Qt's") << ThreadLevel::Idle << root << "-, nice -";
    QTest::newRow("root: inherit is Qt's") << ThreadLevel::Inherit << root << "-, nice -";

    QTest::newRow("rtprio unlimited: time-critical")
        << ThreadLevel::TimeCritical << rights(99, 0) << "FIFO 49, nice -";
    QTest::newRow("rtprio 49: high") << ThreadLevel::High << rights(49, 0) << "FIFO 45, nice -";
    QTest::newRow("rtprio 10: high") << ThreadLevel::High << rights(10, 0) << "FIFO 8, nice -";
    QTest::newRow("rtprio 10: highest")
        << ThreadLevel::Highest << rights(10, 0) << "FIFO 9, nice -";
    QTest::newRow("rtprio 10: time-critical")
        << ThreadLevel::TimeCritical << rights(10, 0) << "FIFO 10, nice -";
    QTest::newRow("rtprio 2: high") << ThreadLevel::High << rights(2, 0) << "FIFO 1, nice -";
    QTest::newRow("rtprio 2: highest") << ThreadLevel::Highest << rights(2, 0) << "FIFO 1, nice -";
    QTest::newRow("rtprio 2: time-critical")
        << ThreadLevel::TimeCritical << rights(2, 0) << "FIFO 2, nice -";
    QTest::newRow("rtprio 1: time-critical")
        << ThreadLevel::TimeCritical << rights(1, 0) << "FIFO 1, nice -";
    QTest::newRow("rtprio 10: normal") << ThreadLevel::Normal << rights(10, 0) << "-, nice -";

    QTest::newRow("rtprio 0, nice 30: high") << ThreadLevel::High << rights(0, 30) << "-, nice -8";
    QTest::newRow("rtprio 0, nice 30: time-critical")
        << ThreadLevel::TimeCritical << rights(0, 30) << "-, nice -10";
    QTest::newRow("rtprio 0, nice unlimited: time-critical")
        << ThreadLevel::TimeCritical << rights(0, 40) << "-, nice -20";
    QTest::newRow("rtprio 0, nice 21: high") << ThreadLevel::High << rights(0, 21) << "-, nice -";
    QTest::newRow("rtprio 0, nice 21: time-critical")
        << ThreadLevel::TimeCritical << rights(0, 21) << "-, nice -1";
    SchedulingRights niced = rights(0, 30);
    niced.currentNice = -15;
    QTest::newRow("nice already better: kept") << ThreadLevel::High << niced << "-, nice -";
    QTest::newRow("no right at all") << ThreadLevel::TimeCritical << rights(0, 0) << "-, nice -";

    const SchedulingRights fifo80 = chrt(SchedPolicy::Fifo, 80);
    QTest::newRow("chrt -f 80: normal") << ThreadLevel::Normal << fifo80 << "FIFO 80, nice -";
    QTest::newRow("chrt -f 80: high") << ThreadLevel::High << fifo80 << "FIFO 81, nice -18";
    QTest::newRow("chrt -f 80: highest") << ThreadLevel::Highest << fifo80 << "FIFO 82, nice -19";
    QTest::newRow("chrt -f 80: time-critical")
        << ThreadLevel::TimeCritical << fifo80 << "FIFO 83, nice -20";
    const SchedulingRights rr10 = chrt(SchedPolicy::RoundRobin, 10);
    QTest::newRow("chrt -r 10: normal") << ThreadLevel::Normal << rr10 << "RR 10, nice -";
    QTest::newRow("chrt -r 10: high") << ThreadLevel::High << rr10 << "RR 45, nice -18";
    QTest::newRow("chrt -r 10: time-critical")
        << ThreadLevel::TimeCritical << rr10 << "RR 49, nice -20";
    const SchedulingRights fifo98 = chrt(SchedPolicy::Fifo, 98);
    QTest::newRow("chrt -f 98: normal") << ThreadLevel::Normal << fifo98 << "FIFO 98, nice -";
    QTest::newRow("chrt -f 98: high") << ThreadLevel::High << fifo98 << "FIFO 98, nice -18";
    QTest::newRow("chrt -f 98: time-critical")
        << ThreadLevel::TimeCritical << fifo98 << "FIFO 98, nice -20";
    QTest::newRow("chrt -f 99: high")
        << ThreadLevel::High << chrt(SchedPolicy::Fifo, 99) << "FIFO 99, nice -18";
    const SchedulingRights rr1 = chrt(SchedPolicy::RoundRobin, 1);
    QTest::newRow("chrt -r 1: normal") << ThreadLevel::Normal << rr1 << "RR 1, nice -";
    QTest::newRow("chrt -r 1: high") << ThreadLevel::High << rr1 << "RR 45, nice -18";
    // Launched real-time by somebody who had the right the process lacks now.
    const SchedulingRights rr1Bare = chrt(SchedPolicy::RoundRobin, 1, false);
    QTest::newRow("chrt -r 1, no right: high") << ThreadLevel::High << rr1Bare << "RR 1, nice -";
    QTest::newRow("chrt -r 1, no right: time-critical")
        << ThreadLevel::TimeCritical << rr1Bare << "RR 1, nice -";
    const SchedulingRights aboveLimit = chrt(SchedPolicy::Fifo, 80, false, 10);
    QTest::newRow("chrt -f 80 over rtprio 10: high")
        << ThreadLevel::High << aboveLimit << "FIFO 80, nice -";
    QTest::newRow("chrt -f 80 over rtprio 10: time-critical")
        << ThreadLevel::TimeCritical << aboveLimit << "FIFO 80, nice -";

    // RealtimeKit, asked where the process has no right of its own; the nice is what is taken
    // where the daemon refuses real time.
    const SchedulingRights kit = withKit(rights(0, 0));
    QTest::newRow("RealtimeKit's defaults: high")
        << ThreadLevel::High << kit << "RR 18 by RealtimeKit, nice -13 by RealtimeKit";
    QTest::newRow("RealtimeKit's defaults: highest")
        << ThreadLevel::Highest << kit << "RR 19 by RealtimeKit, nice -14 by RealtimeKit";
    QTest::newRow("RealtimeKit's defaults: time-critical")
        << ThreadLevel::TimeCritical << kit << "RR 20 by RealtimeKit, nice -15 by RealtimeKit";
    QTest::newRow("RealtimeKit's defaults: normal stays as launched")
        << ThreadLevel::Normal << kit << "-, nice -";
    QTest::newRow("RealtimeKit's defaults: low is Qt's") << ThreadLevel::Low << kit << "-, nice -";
    QTest::newRow("RealtimeKit at most 10: high") << ThreadLevel::High << withKit(rights(0, 0), 10)
                                                  << "RR 8 by RealtimeKit, nice -13 by RealtimeKit";
    QTest::newRow("RealtimeKit at most 10: time-critical")
        << ThreadLevel::TimeCritical << withKit(rights(0, 0), 10)
        << "RR 10 by RealtimeKit, nice -15 by RealtimeKit";
    QTest::newRow("RealtimeKit at most 1: highest")
        << ThreadLevel::Highest << withKit(rights(0, 0), 1)
        << "RR 1 by RealtimeKit, nice -14 by RealtimeKit";
    QTest::newRow("RealtimeKit with no real time to grant: time-critical")
        << ThreadLevel::TimeCritical << withKit(rights(0, 0), 0) << "-, nice -15 by RealtimeKit";
    QTest::newRow("RealtimeKit granting no nice: high")
        << ThreadLevel::High << withKit(rights(0, 0), 20, 0) << "RR 18 by RealtimeKit, nice -";
    QTest::newRow("own nice better than RealtimeKit's: time-critical")
        << ThreadLevel::TimeCritical << withKit(rights(0, 40)) << "RR 20 by RealtimeKit, nice -20";
    QTest::newRow("RealtimeKit's nice better than own: time-critical")
        << ThreadLevel::TimeCritical << withKit(rights(0, 30))
        << "RR 20 by RealtimeKit, nice -15 by RealtimeKit";
    SchedulingRights kitNiced = kit;
    kitNiced.currentNice = -15;
    QTest::newRow("RealtimeKit, nice already better: kept")
        << ThreadLevel::High << kitNiced << "RR 18 by RealtimeKit, nice -";
    QTest::newRow("own nice as good as RealtimeKit's: own")
        << ThreadLevel::TimeCritical << withKit(rights(0, 35)) << "RR 20 by RealtimeKit, nice -15";

    // The daemon's limits are data from another process: held to what the kernel takes.
    const std::int64_t huge = std::int64_t{1} << 40;
    QTest::newRow("RealtimeKit's nice beyond the kernel's worst: none")
        << ThreadLevel::High << withKit(rights(0, 0), 20, 2147483647)
        << "RR 18 by RealtimeKit, nice -";
    QTest::newRow("RealtimeKit's nice beyond the kernel's best: -20")
        << ThreadLevel::High << withKit(rights(0, 0), 20, -huge)
        << "RR 18 by RealtimeKit, nice -18 by RealtimeKit";
    QTest::newRow("RealtimeKit's priority beyond 64 bits' int: the top")
        << ThreadLevel::TimeCritical << withKit(rights(0, 0), huge)
        << "RR 49 by RealtimeKit, nice -15 by RealtimeKit";
    QTest::newRow("RealtimeKit's priority below 0: no real time")
        << ThreadLevel::TimeCritical << withKit(rights(0, 0), -huge)
        << "-, nice -15 by RealtimeKit";
    QTest::newRow("RealtimeKit's run limit of 0: no real time")
        << ThreadLevel::TimeCritical << withKit(rights(0, 0), 20, -15, 0)
        << "-, nice -15 by RealtimeKit";
    QTest::newRow("RealtimeKit's run limit below 0: no real time")
        << ThreadLevel::High << withKit(rights(0, 0), 20, -15, -huge)
        << "-, nice -13 by RealtimeKit";
    QTest::newRow("RealtimeKit beside rtprio 10: own right")
        << ThreadLevel::TimeCritical << withKit(rights(10, 0))
        << "FIFO 10, nice -15 by RealtimeKit";
    QTest::newRow("RealtimeKit beside root: own right")
        << ThreadLevel::High << withKit(root) << "FIFO 45, nice -18";
}

void tst_LevelChoice::whenRealtimeKitIsAsked_data()
{
    QTest::addColumn<ThreadLevel>("level");
    QTest::addColumn<SchedulingRights>("rights");
    QTest::addColumn<bool>("asked");

    // These rows cover the decision to contact the daemon, so their rights carry no RealtimeKit
    // limits yet.
    QTest::newRow("no right: time-critical") << ThreadLevel::TimeCritical << rights(0, 0) << true;
    QTest::newRow("no right: high") << ThreadLevel::High << rights(0, 0) << true;
    // A nice right, however wide, does not replace real time, so the daemon is still asked.
    QTest::newRow("only a nice right: high") << ThreadLevel::High << rights(0, 40) << true;
    QTest::newRow("no right: normal") << ThreadLevel::Normal << rights(0, 0) << false;
    QTest::newRow("no right: idle") << ThreadLevel::Idle << rights(0, 0) << false;
    QTest::newRow("no right: inherit") << ThreadLevel::Inherit << rights(0, 0) << false;
    QTest::newRow("root") << ThreadLevel::TimeCritical << rights(0, 0, true) << false;
    // The smallest own real-time limit is enough to leave the daemon out.
    QTest::newRow("rtprio 1") << ThreadLevel::TimeCritical << rights(1, 0) << false;
    // No right remains here, but the thread is already real-time from its launch, which also
    // settles the question.
    QTest::newRow("chrt -r 1 without right")
        << ThreadLevel::TimeCritical << chrt(SchedPolicy::RoundRobin, 1, false) << false;
}

void tst_LevelChoice::whenRealtimeKitIsAsked()
{
    QFETCH(ThreadLevel, level);
    // This local variable hides the rights() helper for the rest of the function, so the helper
    // cannot be called below.
    QFETCH(SchedulingRights, rights);
    QFETCH(bool, asked);
    QCOMPARE(platform::asksRealtimeKit(level, rights), asked);
}

void tst_LevelChoice::orderOfStandings_data()
{
    using platform::Standing;
    QTest::addColumn<Standing>("a");
    QTest::addColumn<Standing>("b");
    QTest::addColumn<bool>("aAbove");

    const Standing rr1{true, 1, 0};
    const Standing rr20{true, 20, 0};
    const Standing nice19{false, 0, 19};
    const Standing nice0{false, 0, 0};
    const Standing best{false, 0, -20};
    QTest::newRow("real time above any nice") << rr1 << best << true;
    QTest::newRow("any nice below real time") << best << rr1 << false;
    QTest::newRow("higher priority above") << rr20 << rr1 << true;
    QTest::newRow("lower priority below") << rr1 << rr20 << false;
    QTest::newRow("better nice above") << nice0 << nice19 << true;
    QTest::newRow("worse nice below") << nice19 << nice0 << false;
    QTest::newRow("same real time: not above") << rr20 << rr20 << false;
    QTest::newRow("same nice: not above") << nice0 << nice0 << false;
    // A real-time thread's nice counts for nothing while it runs at real time.
    QTest::newRow("real time: nice not compared") << Standing{true, 20, 19} << rr20 << false;
}

void tst_LevelChoice::orderOfStandings()
{
    QFETCH(platform::Standing, a);
    QFETCH(platform::Standing, b);
    QFETCH(bool, aAbove);
    QCOMPARE(platform::runsAbove(a, b), aAbove);
}

void tst_LevelChoice::orderKeptWhateverIsGranted_data()
{
    // Each thread as "RANK STANDING", rank 3 time-critical down to 0 normal, in the order they
    // asked; what each is to run at then.
    QTest::addColumn<QStringList>("threads");
    QTest::addColumn<QStringList>("kept");

    QTest::newRow("all granted: kept")
        << QStringList{"3 rt 20", "3 rt 20", "2 rt 19", "1 rt 18", "0 nice 0"}
        << QStringList{"rt 20", "rt 20", "rt 19", "rt 18", "nice 0"};
    QTest::newRow("all refused: kept")
        << QStringList{"3 nice 0", "2 nice 0", "1 nice 0", "0 nice 0"}
        << QStringList{"nice 0", "nice 0", "nice 0", "nice 0"};
    // RealtimeKit's burst limit falls on whoever asks last, a time-critical worker among them.
    QTest::newRow("burst: high granted, a time-critical refused")
        << QStringList{"1 rt 18", "1 rt 18", "3 rt 20", "3 nice 0", "2 rt 19", "0 nice 0"}
        << QStringList{"nice 0", "nice 0", "rt 20", "nice 0", "nice 0", "nice 0"};
    QTest::newRow("burst: the lower levels refused, the top granted")
        << QStringList{"3 rt 20", "3 rt 20", "2 nice 0", "1 rt 18"}
        << QStringList{"rt 20", "rt 20", "nice 0", "nice 0"};
    QTest::newRow("a nice granted above, real time below")
        << QStringList{"3 nice -15", "2 rt 19", "1 nice -13"}
        << QStringList{"nice -15", "nice 0", "nice 0"};
    QTest::newRow("better nices below a worse one")
        << QStringList{"3 nice -5", "2 nice -14", "1 nice -13", "1 nice 3"}
        << QStringList{"nice -5", "nice -5", "nice -5", "nice 3"};
    QTest::newRow("a lower real-time priority above: taken to it")
        << QStringList{"3 rt 10", "2 rt 47", "1 rt 45"} << QStringList{"rt 10", "rt 10", "rt 10"};
    // Normal under chrt -f 80 gets its launch back, the raised ones refused real time.
    QTest::newRow("normal at the launch's real time, raised refused")
        << QStringList{"3 nice -20", "2 nice -19", "1 nice -18", "0 rt 80"}
        << QStringList{"nice -20", "nice -19", "nice -18", "nice 0"};
    QTest::newRow("one rank missing: the next keeps to the one above")
        << QStringList{"3 nice 0", "1 rt 18"} << QStringList{"nice 0", "nice 0"};
    QTest::newRow("within a level: no order")
        << QStringList{"3 rt 20", "3 nice 0", "3 rt 19"} << QStringList{"rt 20", "nice 0", "rt 19"};
    QTest::newRow("nobody") << QStringList() << QStringList();
}

void tst_LevelChoice::orderKeptWhateverIsGranted()
{
    QFETCH(QStringList, threads);
    QFETCH(QStringList, kept);
    std::vector<platform::RankedStanding> ranked;
    for (const QString &t : std::as_const(threads))
        ranked.push_back(
            {t.section(QLatin1Char(' '), 0, 0).toInt(), standing(t.section(QLatin1Char(' '), 1))});
    QStringList got;
    for (const platform::Standing &s : platform::keptInOrder(ranked))
        got << describe(s);
    QCOMPARE(got, kept);
    // Whatever came in, what goes out keeps the order.
    std::vector<platform::RankedStanding> out = ranked;
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i].standing = standing(got.at(static_cast<int>(i)));
    for (const auto &higher : out) {
        for (const auto &lower : out) {
            if (higher.rank > lower.rank)
                QVERIFY(!platform::runsAbove(lower.standing, higher.standing));
        }
    }
}

void tst_LevelChoice::levelsForEachLaunch()
{
    QFETCH(ThreadLevel, level);
    QFETCH(SchedulingRights, rights);
    QFETCH(QString, expected);
    // Comparing strings makes a failing row print the whole expected and actual choice, not just
    // one differing field.
    QCOMPARE(describe(platform::chooseLevel(level, rights)), expected);
}

// Runs without a QCoreApplication, which these tests of pure decisions do not need.
QTEST_APPLESS_MAIN(tst_LevelChoice)
#include "tst_levelchoice.moc"
