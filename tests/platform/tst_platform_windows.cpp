// What only the Windows layer does: it passes each call on to the system with the caller's own
// arguments, and the resolution requests take the process out of power throttling and give it
// back. The layer is linked into this executable, so its calls to the system go through this
// executable's import table; the test puts stand-ins in those slots, which record each call
// and pass it on to the system, or answer it themselves where wine cannot be made to (a
// refusal of SetProcessInformation as Windows 10 before 1709 gives, an abandoned wait).
#include "platform.h"

#include <windows.h>

#include <mmsystem.h>

#include <QString>
#include <QStringList>
#include <QTest>

#include <cstring>
#include <utility>
#include <vector>

namespace {

using SetProcessInformationFunction = BOOL(WINAPI *)(HANDLE, PROCESS_INFORMATION_CLASS, LPVOID,
                                                     DWORD);
using GetProcessInformationFunction = SetProcessInformationFunction;

constexpr ULONG BothThrottlings =
    PROCESS_POWER_THROTTLING_EXECUTION_SPEED | PROCESS_POWER_THROTTLING_IGNORE_TIMER_RESOLUTION;

struct Call
{
    HANDLE process;
    PROCESS_INFORMATION_CLASS infoClass;
    DWORD size;
    PROCESS_POWER_THROTTLING_STATE state;
    BOOL systemResult;
    DWORD systemError;
};

struct Recording
{
    SetProcessInformationFunction system = nullptr;
    bool refuse = false;
    std::vector<Call> calls;
};

Recording recording;

BOOL WINAPI recordSetProcessInformation(HANDLE process, PROCESS_INFORMATION_CLASS infoClass,
                                        LPVOID info, DWORD size)
{
    Call call{process, infoClass, size, {}, FALSE, ERROR_INVALID_PARAMETER};
    if (infoClass == ProcessPowerThrottling && size == sizeof call.state)
        std::memcpy(&call.state, info, sizeof call.state);
    if (!recording.refuse) {
        call.systemResult = recording.system(process, infoClass, info, size);
        call.systemError = call.systemResult ? ERROR_SUCCESS : ::GetLastError();
    }
    recording.calls.push_back(call);
    ::SetLastError(call.systemError);
    return call.systemResult;
}

// The slot of this executable's import table that holds the address of dll's function.
ULONG_PTR *importSlot(const char *dll, const char *function)
{
    auto *base = reinterpret_cast<BYTE *>(::GetModuleHandleW(nullptr));
    const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
    const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY &imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0)
        return nullptr;
    for (auto *d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        // Without the name table the slots are bound already and name nothing.
        if (_stricmp(reinterpret_cast<const char *>(base + d->Name), dll) != 0 ||
            d->OriginalFirstThunk == 0)
            continue;
        const auto *name = reinterpret_cast<const IMAGE_THUNK_DATA *>(base + d->OriginalFirstThunk);
        auto *slot = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk);
        for (; name->u1.AddressOfData != 0; ++name, ++slot) {
            if (IMAGE_SNAP_BY_ORDINAL(name->u1.Ordinal))
                continue;
            const auto *byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME *>(base + name->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char *>(byName->Name), function) == 0)
                return reinterpret_cast<ULONG_PTR *>(&slot->u1.Function);
        }
    }
    return nullptr;
}

bool writeSlot(ULONG_PTR *slot, ULONG_PTR value)
{
    DWORD protection = 0;
    if (!::VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &protection))
        return false;
    *slot = value;
    ::VirtualProtect(slot, sizeof *slot, protection, &protection);
    return true;
}

// A stand-in in the slot of dll's function for as long as this lives; the slot is null when
// the executable does not import it.
class StandIn
{
public:
    StandIn(const char *dll, const char *function, void *standIn)
        : slot(importSlot(dll, function)), original(slot ? *slot : 0)
    {
        if (slot && !writeSlot(slot, reinterpret_cast<ULONG_PTR>(standIn)))
            slot = nullptr;
    }
    ~StandIn()
    {
        if (slot)
            writeSlot(slot, original);
    }
    StandIn(const StandIn &) = delete;
    StandIn &operator=(const StandIn &) = delete;

    bool installed() const { return slot != nullptr; }
    ULONG_PTR system() const { return original; }

private:
    ULONG_PTR *slot;
    ULONG_PTR original;
};

// The recorder of SetProcessInformation for as long as it lives.
class Recorder
{
public:
    explicit Recorder(bool refuse)
        : standIn("kernel32.dll", "SetProcessInformation",
                  reinterpret_cast<void *>(&recordSetProcessInformation))
    {
        recording = Recording{};
        recording.refuse = refuse;
        recording.system = reinterpret_cast<SetProcessInformationFunction>(standIn.system());
    }

    bool installed() const { return standIn.installed(); }

private:
    StandIn standIn;
};

// The calls the layer passed on to the timer functions, a line each ("Sleep 3"), and what the
// stand-ins answer instead of the system when told to.
struct Forwarding
{
    std::vector<QString> calls;
    HANDLE timer = nullptr; // "timer" in the lines
    ULONG_PTR timeBeginPeriod = 0;
    ULONG_PTR timeEndPeriod = 0;
    ULONG_PTR setWaitableTimer = 0;
    ULONG_PTR waitForSingleObject = 0;
    ULONG_PTR sleep = 0;
    bool answer = false;
    DWORD answerResult = 0;
    DWORD answerError = ERROR_SUCCESS;
};

Forwarding forwarding;

template <typename Function> Function systemFunction(ULONG_PTR address)
{
    return reinterpret_cast<Function>(address);
}

QString handleName(HANDLE handle)
{
    return handle == forwarding.timer ? QString("timer")
                                      : QString::number(reinterpret_cast<quintptr>(handle), 16);
}

UINT WINAPI forwardTimeBeginPeriod(UINT period)
{
    forwarding.calls.push_back(QString("timeBeginPeriod %1").arg(period));
    return systemFunction<decltype(&::timeBeginPeriod)>(forwarding.timeBeginPeriod)(period);
}

UINT WINAPI forwardTimeEndPeriod(UINT period)
{
    forwarding.calls.push_back(QString("timeEndPeriod %1").arg(period));
    return systemFunction<decltype(&::timeEndPeriod)>(forwarding.timeEndPeriod)(period);
}

BOOL WINAPI forwardSetWaitableTimer(HANDLE timer, const LARGE_INTEGER *due, LONG period,
                                    PTIMERAPCROUTINE routine, LPVOID argument, BOOL resume)
{
    forwarding.calls.push_back(QString("SetWaitableTimer %1 due %2 period %3 resume %4")
                                   .arg(handleName(timer))
                                   .arg(due ? due->QuadPart : 0)
                                   .arg(period)
                                   .arg(resume));
    if (forwarding.answer) {
        ::SetLastError(forwarding.answerError);
        return static_cast<BOOL>(forwarding.answerResult);
    }
    return systemFunction<decltype(&::SetWaitableTimer)>(forwarding.setWaitableTimer)(
        timer, due, period, routine, argument, resume);
}

DWORD WINAPI forwardWaitForSingleObject(HANDLE object, DWORD timeoutMs)
{
    forwarding.calls.push_back(
        QString("WaitForSingleObject %1 %2").arg(handleName(object)).arg(timeoutMs));
    if (forwarding.answer)
        return forwarding.answerResult;
    return systemFunction<decltype(&::WaitForSingleObject)>(forwarding.waitForSingleObject)(
        object, timeoutMs);
}

void WINAPI forwardSleep(DWORD ms)
{
    forwarding.calls.push_back(QString("Sleep %1").arg(ms));
    systemFunction<decltype(&::Sleep)>(forwarding.sleep)(ms);
}

// The stand-ins of the timer functions for as long as this lives, and a timer of the test's.
class Forwarder
{
public:
    Forwarder()
        : begin("winmm.dll", "timeBeginPeriod", reinterpret_cast<void *>(&forwardTimeBeginPeriod)),
          end("winmm.dll", "timeEndPeriod", reinterpret_cast<void *>(&forwardTimeEndPeriod)),
          set("kernel32.dll", "SetWaitableTimer",
              reinterpret_cast<void *>(&forwardSetWaitableTimer)),
          wait("kernel32.dll", "WaitForSingleObject",
               reinterpret_cast<void *>(&forwardWaitForSingleObject)),
          sleep("kernel32.dll", "Sleep", reinterpret_cast<void *>(&forwardSleep)),
          timer(platform::createWaitableTimer())
    {
        forwarding = Forwarding{};
        forwarding.timer = static_cast<HANDLE>(timer);
        forwarding.timeBeginPeriod = begin.system();
        forwarding.timeEndPeriod = end.system();
        forwarding.setWaitableTimer = set.system();
        forwarding.waitForSingleObject = wait.system();
        forwarding.sleep = sleep.system();
    }
    ~Forwarder() { platform::closeHandle(timer); }
    Forwarder(const Forwarder &) = delete;
    Forwarder &operator=(const Forwarder &) = delete;

    // A function the executable does not import is one the layer never calls: its stand-in
    // records nothing.
    QString notImported() const
    {
        QStringList names;
        const std::pair<const StandIn *, const char *> standIns[] = {{&begin, "timeBeginPeriod"},
                                                                     {&end, "timeEndPeriod"},
                                                                     {&set, "SetWaitableTimer"},
                                                                     {&wait, "WaitForSingleObject"},
                                                                     {&sleep, "Sleep"}};
        for (const auto &standIn : standIns) {
            if (!standIn.first->installed())
                names << standIn.second;
        }
        return names.join(", ");
    }
    platform::TimerHandle handle() const { return timer; }

private:
    StandIn begin;
    StandIn end;
    StandIn set;
    StandIn wait;
    StandIn sleep;
    platform::TimerHandle timer;
};

// Releases whatever a failed test left held, so that the next one starts with none.
class Holds
{
public:
    Holds() = default;
    ~Holds()
    {
        for (const unsigned period : held)
            platform::timeEndPeriod(period);
    }
    Holds(const Holds &) = delete;
    Holds &operator=(const Holds &) = delete;

    unsigned begin(unsigned period)
    {
        const unsigned result = platform::timeBeginPeriod(period);
        if (result == TIMERR_NOERROR)
            held.push_back(period);
        return result;
    }
    unsigned end(unsigned period)
    {
        const unsigned result = platform::timeEndPeriod(period);
        for (auto it = held.begin(); result == TIMERR_NOERROR && it != held.end(); ++it) {
            if (*it == period) {
                held.erase(it);
                break;
            }
        }
        return result;
    }

private:
    std::vector<unsigned> held;
};

} // namespace

class TestPlatformWindows : public QObject
{
    Q_OBJECT

private slots:
    void callsReachTheSystemWithTheirArguments_data();
    void callsReachTheSystemWithTheirArguments();
    void systemAnswersAreTheLayers_data();
    void systemAnswersAreTheLayers();
    void throttlingFollowsTheHolds_data();
    void throttlingFollowsTheHolds();
    void systemKeepsTheThrottlingOffWhileHeld();
};

void TestPlatformWindows::callsReachTheSystemWithTheirArguments_data()
{
    // Steps: "begin N" and "end N" request and release N ms, "set DUE PERIOD RESUME" sets the
    // timer, "wait MS" waits for it, "sleep MS" sleeps; then the system's calls, in order.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<QString>("calls");
    QTest::newRow("request and release") << "begin 5; end 5"
                                         << "timeBeginPeriod 5; timeEndPeriod 5";
    QTest::newRow("two periods released crosswise")
        << "begin 5; begin 1; end 5; end 1"
        << "timeBeginPeriod 5; timeBeginPeriod 1; timeEndPeriod 5; timeEndPeriod 1";
    // The system is not asked about a release that no request holds.
    QTest::newRow("release with no request") << "end 5"
                                             << "";
    QTest::newRow("period 0") << "begin 0; end 0"
                              << "timeBeginPeriod 0";
    QTest::newRow("periodic timer due at once, resuming")
        << "set 0 5 1"
        << "SetWaitableTimer timer due 0 period 5 resume 1";
    QTest::newRow("timer due in 10 ms, not resuming")
        << "set -100000 7 0"
        << "SetWaitableTimer timer due -100000 period 7 resume 0";
    QTest::newRow("one-shot timer due in 100 ns")
        << "set -1 0 1"
        << "SetWaitableTimer timer due -1 period 0 resume 1";
    QTest::newRow("wait") << "wait 3"
                          << "WaitForSingleObject timer 3";
    QTest::newRow("wait of no time") << "wait 0"
                                     << "WaitForSingleObject timer 0";
    QTest::newRow("sleep") << "sleep 2"
                           << "Sleep 2";
}

void TestPlatformWindows::callsReachTheSystemWithTheirArguments()
{
    QFETCH(QString, steps);
    QFETCH(QString, calls);
    const Forwarder forwarder;
    QVERIFY(forwarder.handle());
    Holds holds;

    for (const QString &step : steps.split("; ")) {
        const QStringList words = step.split(' ');
        const QString &what = words.front();
        if (what == "begin")
            holds.begin(words[1].toUInt());
        else if (what == "end")
            holds.end(words[1].toUInt());
        else if (what == "set")
            platform::setWaitableTimer(forwarder.handle(), words[1].toLongLong(), words[2].toLong(),
                                       words[3] == "1");
        else if (what == "wait")
            platform::waitForSingleObject(forwarder.handle(), words[1].toULong());
        else if (what == "sleep")
            platform::sleep(words[1].toULong());
        else
            QFAIL(qPrintable("no such step: " + step));
    }
    const QString made = QStringList(forwarding.calls.begin(), forwarding.calls.end()).join("; ");
    QVERIFY2(made == calls,
             qPrintable(QString("the system got \"%1\", not \"%2\" (not imported: %3)")
                            .arg(made, calls, forwarder.notImported())));
}

void TestPlatformWindows::systemAnswersAreTheLayers_data()
{
    // A timer set or a wait that the system answers with RESULT and ERROR left behind, and what
    // the layer says of it.
    QTest::addColumn<QString>("step");
    QTest::addColumn<uint>("result");
    QTest::addColumn<uint>("error");
    QTest::addColumn<QString>("said");
    QTest::newRow("set, resume not supported")
        << "set" << uint(TRUE) << uint(ERROR_NOT_SUPPORTED) << "true";
    QTest::newRow("set refused") << "set" << uint(FALSE) << uint(ERROR_INVALID_HANDLE) << "false";
    QTest::newRow("signaled") << "wait" << uint(WAIT_OBJECT_0) << 0u << "signaled";
    QTest::newRow("timed out") << "wait" << uint(WAIT_TIMEOUT) << 0u << "timed out";
    QTest::newRow("abandoned") << "wait" << uint(WAIT_ABANDONED) << 0u << "failed";
    QTest::newRow("failed") << "wait" << uint(WAIT_FAILED) << 0u << "failed";
}

void TestPlatformWindows::systemAnswersAreTheLayers()
{
    QFETCH(QString, step);
    QFETCH(uint, result);
    QFETCH(uint, error);
    QFETCH(QString, said);
    const Forwarder forwarder;
    QVERIFY(forwarder.handle());
    forwarding.answer = true;
    forwarding.answerResult = result;
    forwarding.answerError = error;

    QString answer;
    if (step == "set") {
        answer = platform::setWaitableTimer(forwarder.handle(), 0, 5, true) ? "true" : "false";
    } else {
        switch (platform::waitForSingleObject(forwarder.handle(), 0)) {
        case platform::WaitResult::Signaled:
            answer = "signaled";
            break;
        case platform::WaitResult::TimedOut:
            answer = "timed out";
            break;
        case platform::WaitResult::Failed:
            answer = "failed";
            break;
        }
    }
    QCOMPARE(forwarding.calls.size(), std::size_t(1));
    QCOMPARE(answer, said);
}

void TestPlatformWindows::throttlingFollowsTheHolds_data()
{
    // Steps in order: +N requests N ms, -N releases it; "!" after it: the layer refuses the
    // step; ">off": the step takes both throttlings off, ">back": it gives them back; neither:
    // the step leaves them alone.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<bool>("systemRefuses");
    QTest::newRow("one hold") << "+5>off -5>back" << false;
    QTest::newRow("nested holds") << "+5>off +5 -5 -5>back" << false;
    QTest::newRow("holds of two periods") << "+5>off +1 -5 -1>back" << false;
    QTest::newRow("held again after the last release") << "+5>off -5>back +5>off -5>back" << false;
    QTest::newRow("period 0") << "+0! -0!" << false;
    QTest::newRow("release with no request") << "-5!" << false;
    QTest::newRow("release of a period not held") << "+5>off -1! -5>back" << false;
    QTest::newRow("refused by the system") << "+5>off +5 -5 -5>back" << true;
}

void TestPlatformWindows::throttlingFollowsTheHolds()
{
    QFETCH(QString, steps);
    QFETCH(bool, systemRefuses);
    const Recorder recorder(systemRefuses);
    QVERIFY2(recorder.installed(), "this executable does not import SetProcessInformation");
    Holds holds;

    for (const QString &step : steps.split(' ')) {
        const QStringList parts = step.split('>');
        QString request = parts.front();
        const bool refused = request.endsWith('!');
        if (refused)
            request.chop(1);
        const unsigned period = request.mid(1).toUInt();
        const std::size_t before = recording.calls.size();
        const unsigned result = request.startsWith('+') ? holds.begin(period) : holds.end(period);
        const QString where = QString("step %1").arg(step);
        QVERIFY2((result != TIMERR_NOERROR) == refused,
                 qPrintable(where + QString(": returned %1").arg(result)));

        const std::size_t made = recording.calls.size() - before;
        if (parts.size() == 1) {
            QVERIFY2(made == 0, qPrintable(where + ": the throttling was changed"));
            continue;
        }
        QVERIFY2(made == 1, qPrintable(where + QString(": %1 calls, not one").arg(made)));
        const Call &call = recording.calls.back();
        QCOMPARE(call.process, ::GetCurrentProcess());
        QCOMPARE(call.infoClass, ProcessPowerThrottling);
        QCOMPARE(call.size, DWORD(sizeof(PROCESS_POWER_THROTTLING_STATE)));
        QCOMPARE(call.state.Version, ULONG(PROCESS_POWER_THROTTLING_CURRENT_VERSION));
        QCOMPARE(call.state.ControlMask, parts.back() == "off" ? BothThrottlings : ULONG(0));
        QCOMPARE(call.state.StateMask, ULONG(0));
    }
    // Whether the system took it is not the layer's to decide; wine 8 refuses the class.
    if (!recording.calls.empty() && !systemRefuses)
        qInfo("the system took the throttling state: %s (error %lu)",
              recording.calls.front().systemResult ? "yes" : "no",
              static_cast<unsigned long>(recording.calls.front().systemError));
}

void TestPlatformWindows::systemKeepsTheThrottlingOffWhileHeld()
{
    // Not imported: wine 8 has none, and the executable would not start there.
    const auto get = reinterpret_cast<GetProcessInformationFunction>(reinterpret_cast<void *>(
        ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetProcessInformation")));
    if (!get)
        QSKIP("the system has no GetProcessInformation to read the throttling state back with");
    PROCESS_POWER_THROTTLING_STATE state{};
    const auto read = [&] {
        state = {};
        state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
        return get(::GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state) != 0;
    };
    if (!read())
        QSKIP(qPrintable(
            QString("the system keeps no throttling state (error %1)").arg(::GetLastError())));

    Holds holds;
    QCOMPARE(holds.begin(5), 0u);
    QVERIFY(read());
    QCOMPARE(state.ControlMask & BothThrottlings, BothThrottlings);
    QCOMPARE(state.StateMask & BothThrottlings, ULONG(0));
    QCOMPARE(holds.end(5), 0u);
    QVERIFY(read());
    QCOMPARE(state.ControlMask & BothThrottlings, ULONG(0));
}

QTEST_APPLESS_MAIN(TestPlatformWindows)
#include "tst_platform_windows.moc"
