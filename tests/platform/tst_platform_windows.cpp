// What only the Windows layer does: the resolution requests take the process out of power
// throttling and give it back. The layer is linked into this executable, so its calls to
// SetProcessInformation go through this executable's import table; the test puts a recorder
// in that slot, which passes each call on to the system, or refuses it as Windows 10 before
// 1709 does.
#include "platform.h"

#include <windows.h>

#include <mmsystem.h>

#include <QString>
#include <QStringList>
#include <QTest>

#include <cstring>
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

// The recorder in the slot for as long as it lives; the slot is null when there is none.
class Recorder
{
public:
    explicit Recorder(bool refuse) : slot(importSlot("kernel32.dll", "SetProcessInformation"))
    {
        recording = Recording{};
        recording.refuse = refuse;
        if (!slot)
            return;
        recording.system = reinterpret_cast<SetProcessInformationFunction>(*slot);
        if (!writeSlot(slot, reinterpret_cast<ULONG_PTR>(&recordSetProcessInformation)))
            slot = nullptr;
    }
    ~Recorder()
    {
        if (slot)
            writeSlot(slot, reinterpret_cast<ULONG_PTR>(recording.system));
    }
    Recorder(const Recorder &) = delete;
    Recorder &operator=(const Recorder &) = delete;

    bool installed() const { return slot != nullptr; }

private:
    ULONG_PTR *slot;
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
    void throttlingFollowsTheHolds_data();
    void throttlingFollowsTheHolds();
    void systemKeepsTheThrottlingOffWhileHeld();
};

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
