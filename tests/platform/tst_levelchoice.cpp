// The scheduling each level gets for each kind of launch, decided from the rights alone, so
// that launches this process cannot make (root, chrt, a low rtprio limit) are checked too.
#include "levelchoice.h"

#include <QString>
#include <QTest>

using platform::SchedPolicy;
using platform::SchedulingRights;
using platform::ThreadLevel;

// Feeds made-up process rights to chooseLevel and asksRealtimeKit and compares their answers with
// tables of expected results. Small builders assemble a SchedulingRights step by step, from bare
// limits through a real-time launch to a RealtimeKit daemon. The data slots turn these into rows,
// and describe() flattens each choice into one string, so that a row states policy, priority, nice
// and grantor together. Nothing here changes the scheduling of the test process.
Q_DECLARE_METATYPE(ThreadLevel)
Q_DECLARE_METATYPE(SchedulingRights)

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
SchedulingRights withKit(SchedulingRights r, int maxRealtimePriority = 20, int minNiceLevel = -15)
{
    // Works on its own copy, so a shared base such as root can be given a daemon in one row
    // without changing the others.
    r.realtimeKit = platform::RealtimeKitLimits{maxRealtimePriority, minNiceLevel, 200000};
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

} // namespace

// Qt Test pairs each slot with the _data slot of the same name and runs it once per row, so both
// names must change together.
class tst_LevelChoice : public QObject
{
    Q_OBJECT

private slots:
    void levelsForEachLaunch_data();
    void levelsForEachLaunch();
    void whenRealtimeKitIsAsked_data();
    void whenRealtimeKitIsAsked();
};

// The fetched type must match the column type, hence the QString column: its rows are written as
// plain literals and converted when streamed in.
void tst_LevelChoice::levelsForEachLaunch_data()
{
    QTest::addColumn<ThreadLevel>("level");
    QTest::addColumn<SchedulingRights>("rights");
    // Real time first, then the nice taken where that is refused.
    QTest::addColumn<QString>("expected");

    // Both limits are 0 here, so everything these rows expect rests on sysNice. High, Highest and
    // TimeCritical are spaced by two in priority and by one in nice.
    const SchedulingRights root = rights(0, 0, true);
    QTest::newRow("root: high") << ThreadLevel::High << root << "FIFO 45, nice -18";
    QTest::newRow("root: highest") << ThreadLevel::Highest << root << "FIFO 47, nice -19";
    QTest::newRow("root: time-critical")
        << ThreadLevel::TimeCritical << root << "FIFO 49, nice -20";
    QTest::newRow("root: normal stays as launched") << ThreadLevel::Normal << root << "-, nice -";
    QTest::newRow("root: low is Qt's") << ThreadLevel::Low << root << "-, nice -";
    QTest::newRow("root: idle is Qt's") << ThreadLevel::Idle << root << "-, nice -";
    QTest::newRow("root: inherit is Qt's") << ThreadLevel::Inherit << root << "-, nice -";

    // Even the highest limit does not lift TimeCritical above 49.
    QTest::newRow("rtprio unlimited: time-critical")
        << ThreadLevel::TimeCritical << rights(99, 0) << "FIFO 49, nice -";
    QTest::newRow("rtprio 49: high") << ThreadLevel::High << rights(49, 0) << "FIFO 45, nice -";
    // Below the usual priorities the levels count down from the limit: TimeCritical takes 10,
    // Highest 10 - 1 = 9 and High 10 - 2 = 8. With a limit of 49, High still gets 45, not 47.
    QTest::newRow("rtprio 10: high") << ThreadLevel::High << rights(10, 0) << "FIFO 8, nice -";
    QTest::newRow("rtprio 10: highest")
        << ThreadLevel::Highest << rights(10, 0) << "FIFO 9, nice -";
    QTest::newRow("rtprio 10: time-critical")
        << ThreadLevel::TimeCritical << rights(10, 0) << "FIFO 10, nice -";
    // High would be 2 - 2 = 0, which is no valid real-time priority, so 1 is the floor and High
    // and Highest meet there.
    QTest::newRow("rtprio 2: high") << ThreadLevel::High << rights(2, 0) << "FIFO 1, nice -";
    QTest::newRow("rtprio 2: highest") << ThreadLevel::Highest << rights(2, 0) << "FIFO 1, nice -";
    QTest::newRow("rtprio 2: time-critical")
        << ThreadLevel::TimeCritical << rights(2, 0) << "FIFO 2, nice -";
    QTest::newRow("rtprio 1: time-critical")
        << ThreadLevel::TimeCritical << rights(1, 0) << "FIFO 1, nice -";
    // A right that could be used is still left alone when the level is Normal.
    QTest::newRow("rtprio 10: normal") << ThreadLevel::Normal << rights(10, 0) << "-, nice -";

    // Linux counts the nice limit downwards from 20, so a limit of 30 allows 20 - 30 = -10.
    // TimeCritical takes that and High stays two steps short of it, at -8.
    QTest::newRow("rtprio 0, nice 30: high") << ThreadLevel::High << rights(0, 30) << "-, nice -8";
    QTest::newRow("rtprio 0, nice 30: time-critical")
        << ThreadLevel::TimeCritical << rights(0, 30) << "-, nice -10";
    QTest::newRow("rtprio 0, nice unlimited: time-critical")
        << ThreadLevel::TimeCritical << rights(0, 40) << "-, nice -20";
    // The best nice allowed is 20 - 21 = -1. Two steps short of it is 1, worse than the current 0,
    // so High asks for nothing while TimeCritical still gains -1.
    QTest::newRow("rtprio 0, nice 21: high") << ThreadLevel::High << rights(0, 21) << "-, nice -";
    QTest::newRow("rtprio 0, nice 21: time-critical")
        << ThreadLevel::TimeCritical << rights(0, 21) << "-, nice -1";
    // High could have -8 under this limit, but the thread already runs at -15, and raising a level
    // must not make its nice worse.
    SchedulingRights niced = rights(0, 30);
    niced.currentNice = -15;
    QTest::newRow("nice already better: kept") << ThreadLevel::High << niced << "-, nice -";
    QTest::newRow("no right at all") << ThreadLevel::TimeCritical << rights(0, 0) << "-, nice -";

    // A real-time launch is the base to build on: Normal keeps 80, and the higher levels add 1, 2
    // and 3 to it. Falling back to the usual 45 to 49 would lower the thread.
    const SchedulingRights fifo80 = chrt(SchedPolicy::Fifo, 80);
    QTest::newRow("chrt -f 80: normal") << ThreadLevel::Normal << fifo80 << "FIFO 80, nice -";
    QTest::newRow("chrt -f 80: high") << ThreadLevel::High << fifo80 << "FIFO 81, nice -18";
    QTest::newRow("chrt -f 80: highest") << ThreadLevel::Highest << fifo80 << "FIFO 82, nice -19";
    QTest::newRow("chrt -f 80: time-critical")
        << ThreadLevel::TimeCritical << fifo80 << "FIFO 83, nice -20";
    // The launch policy is kept, here round robin, but 10 plus a step is below the usual priority,
    // so the higher of the two, 45 for High, is taken.
    const SchedulingRights rr10 = chrt(SchedPolicy::RoundRobin, 10);
    QTest::newRow("chrt -r 10: normal") << ThreadLevel::Normal << rr10 << "RR 10, nice -";
    QTest::newRow("chrt -r 10: high") << ThreadLevel::High << rr10 << "RR 45, nice -18";
    QTest::newRow("chrt -r 10: time-critical")
        << ThreadLevel::TimeCritical << rr10 << "RR 49, nice -20";
    // One step up would be 99, yet 98 is expected for every level: raising stops at 98, and the
    // launch priority is never undercut.
    const SchedulingRights fifo98 = chrt(SchedPolicy::Fifo, 98);
    QTest::newRow("chrt -f 98: normal") << ThreadLevel::Normal << fifo98 << "FIFO 98, nice -";
    QTest::newRow("chrt -f 98: high") << ThreadLevel::High << fifo98 << "FIFO 98, nice -18";
    QTest::newRow("chrt -f 98: time-critical")
        << ThreadLevel::TimeCritical << fifo98 << "FIFO 98, nice -20";
    // A launch already above that ceiling keeps its 99 and is not pulled down to 98.
    QTest::newRow("chrt -f 99: high")
        << ThreadLevel::High << chrt(SchedPolicy::Fifo, 99) << "FIFO 99, nice -18";
    const SchedulingRights rr1 = chrt(SchedPolicy::RoundRobin, 1);
    QTest::newRow("chrt -r 1: normal") << ThreadLevel::Normal << rr1 << "RR 1, nice -";
    QTest::newRow("chrt -r 1: high") << ThreadLevel::High << rr1 << "RR 45, nice -18";
    // Launched real-time by somebody who had the right the process lacks now.
    const SchedulingRights rr1Bare = chrt(SchedPolicy::RoundRobin, 1, false);
    // Without a right to raise it, the thread keeps the priority it was launched with and does not
    // lose real time.
    QTest::newRow("chrt -r 1, no right: high") << ThreadLevel::High << rr1Bare << "RR 1, nice -";
    QTest::newRow("chrt -r 1, no right: time-critical")
        << ThreadLevel::TimeCritical << rr1Bare << "RR 1, nice -";
    // The limit of 10 restricts what may be asked for, not what the launch already gave, so 80
    // must not shrink to 10.
    const SchedulingRights aboveLimit = chrt(SchedPolicy::Fifo, 80, false, 10);
    QTest::newRow("chrt -f 80 over rtprio 10: high")
        << ThreadLevel::High << aboveLimit << "FIFO 80, nice -";
    QTest::newRow("chrt -f 80 over rtprio 10: time-critical")
        << ThreadLevel::TimeCritical << aboveLimit << "FIFO 80, nice -";

    // RealtimeKit, asked where the process has no right of its own; the nice is what is taken
    // where the daemon refuses real time.
    const SchedulingRights kit = withKit(rights(0, 0));
    // The same spacing as for own limits, now from the daemon's: 20 - 2 = 18 for the priority and
    // -15 + 2 = -13 for the nice. The daemon's real time is round robin.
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
    // The floor of 1 holds for the daemon too, where 1 - 1 would give 0.
    QTest::newRow("RealtimeKit at most 1: highest")
        << ThreadLevel::Highest << withKit(rights(0, 0), 1)
        << "RR 1 by RealtimeKit, nice -14 by RealtimeKit";
    // A maximum of 0 means no real-time request at all, so the floor of 1 must not apply here; the
    // nice is still asked for.
    QTest::newRow("RealtimeKit with no real time to grant: time-critical")
        << ThreadLevel::TimeCritical << withKit(rights(0, 0), 0) << "-, nice -15 by RealtimeKit";
    // With a limit of 0, High would come out at nice 2, which is no gain over 0, so only real time
    // is requested.
    QTest::newRow("RealtimeKit granting no nice: high")
        << ThreadLevel::High << withKit(rights(0, 0), 20, 0) << "RR 18 by RealtimeKit, nice -";
    // The two nice rights are compared and the better one wins: 20 - 40 = -20 beats the daemon's
    // -15 here, while in the next row -15 beats 20 - 30 = -10.
    QTest::newRow("own nice better than RealtimeKit's: time-critical")
        << ThreadLevel::TimeCritical << withKit(rights(0, 40)) << "RR 20 by RealtimeKit, nice -20";
    QTest::newRow("RealtimeKit's nice better than own: time-critical")
        << ThreadLevel::TimeCritical << withKit(rights(0, 30))
        << "RR 20 by RealtimeKit, nice -15 by RealtimeKit";
    // The daemon's -13 would be worse than the current -15, so the nice is dropped while the
    // real-time request stays.
    SchedulingRights kitNiced = kit;
    kitNiced.currentNice = -15;
    QTest::newRow("RealtimeKit, nice already better: kept")
        << ThreadLevel::High << kitNiced << "RR 18 by RealtimeKit, nice -";
    // Grantors are chosen separately: an own real-time right goes before the daemon even if the
    // daemon would allow 20, and the nice may still come from the daemon.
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
