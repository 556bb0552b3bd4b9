// The window's form and its shell: names, title, size rule, pane, layout, meta-object.
#include "pelmora.h"
#include "pelmoraaccess.h"
#include "pelmoraform.h"

#include <QGridLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QTest>
#include <QTextEdit>
#include <QTranslator>

#include <map>

namespace {

// Reports a chosen minimum size hint, so the size rule can be tested with exact numbers that do
// not depend on style or fonts.
class HintedWindow : public QMainWindow
{
public:
    explicit HintedWindow(QSize hint) : hint(hint) {}
    QSize minimumSizeHint() const override { return hint; }

private:
    QSize hint;
};

// Translates a single pair of context and source text. The null string returned for anything else
// means "no translation", so Qt falls back to the source text.
class MarkingTranslator : public QTranslator
{
public:
    QString translate(const char *context, const char *source, const char *, int) const override
    {
        if (QByteArray(context) == "PelmoraClass" && QByteArray(source) == "Pelmora")
            return QStringLiteral("Pelmora (translated)");
        return QString();
    }
    // A translator with nothing loaded counts as empty, and installTranslator() returns false for
    // an empty one. This override lets the installation succeed.
    bool isEmpty() const override { return false; }
};

} // namespace

// Qt Test pairs a slot with the one of the same name ending in _data and runs it once for each row
// added there.
class TestPelmoraForm : public QObject
{
    Q_OBJECT

private slots:
    void windowIdentity();
    void childrenByObjectName_data();
    void childrenByObjectName();
    void sizeIsRaisedToMinimumHint_data();
    void sizeIsRaisedToMinimumHint();
    void paneFontAndReadOnly();
    void layoutAndBars();
    void titleIsTranslatedInWindowContext();
    void metacast_data();
    void metacast();
    void formObjectsAreDeletedOnceWithWindow();
};

void TestPelmoraForm::windowIdentity()
{
    Pelmora w;
    QCOMPARE(w.windowTitle(), QString("Pelmora"));
    QCOMPARE(w.objectName(), QString("PelmoraClass"));
    QCOMPARE(QByteArray(w.metaObject()->className()), QByteArray("Pelmora"));
    QCOMPARE(QByteArray(w.metaObject()->superClass()->className()), QByteArray("QMainWindow"));
    // The window must not delete itself on close, because its owner does so. Here it lives on the
    // stack, where a second delete would crash.
    QVERIFY(!w.testAttribute(Qt::WA_DeleteOnClose));
    QVERIFY(w.parentWidget() == nullptr);
    // The expected size takes the larger value in each dimension, so the check holds even where
    // the style needs more than 464 by 400.
    QCOMPARE(w.size(), QSize(464, 400).expandedTo(w.minimumSizeHint()));
}

void TestPelmoraForm::childrenByObjectName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("className");
    QTest::newRow("central widget") << "centralWidget" << QByteArray("QWidget");
    QTest::newRow("grid layout") << "gridLayout" << QByteArray("QGridLayout");
    QTest::newRow("text pane") << "textEdit" << QByteArray("QTextEdit");
    QTest::newRow("menu bar") << "menuBar" << QByteArray("QMenuBar");
    QTest::newRow("status bar") << "statusBar" << QByteArray("QStatusBar");
}

void TestPelmoraForm::childrenByObjectName()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, className);
    // A plain QMainWindow is enough to carry the form, so the display timer and workers of Pelmora
    // are not involved.
    QMainWindow w;
    PelmoraForm ui;
    ui.setupUi(&w);
    // The search is recursive and covers layouts too, as they are also QObjects. A size of 1 rules
    // out both a missing name and a duplicate.
    const QList<QObject *> found = w.findChildren<QObject *>(name);
    QCOMPARE(found.size(), 1);
    QCOMPARE(QByteArray(found.first()->metaObject()->className()), className);

    // Ties each object name to its form field. A new data row needs an entry here as well, since
    // at() throws for an unknown name.
    const std::map<QString, QObject *> fields{{"centralWidget", ui.centralWidget},
                                              {"gridLayout", ui.gridLayout},
                                              {"textEdit", ui.textEdit},
                                              {"menuBar", ui.menuBar},
                                              {"statusBar", ui.statusBar}};
    QCOMPARE(found.first(), fields.at(name));
}

void TestPelmoraForm::sizeIsRaisedToMinimumHint_data()
{
    QTest::addColumn<QSize>("hint");
    QTest::addColumn<QSize>("expected");
    QTest::newRow("hint smaller in both") << QSize(100, 100) << QSize(464, 400);
    // Width and height are raised independently: a hint of 600 by 100 widens 464 to 600 but leaves
    // the height at 400.
    QTest::newRow("hint wider") << QSize(600, 100) << QSize(600, 400);
    QTest::newRow("hint taller") << QSize(100, 500) << QSize(464, 500);
    QTest::newRow("hint larger in both") << QSize(700, 800) << QSize(700, 800);
}

void TestPelmoraForm::sizeIsRaisedToMinimumHint()
{
    QFETCH(QSize, hint);
    QFETCH(QSize, expected);
    HintedWindow w(hint);
    PelmoraForm ui;
    ui.setupUi(&w);
    QCOMPARE(w.size(), expected);
}

void TestPelmoraForm::paneFontAndReadOnly()
{
    QMainWindow w;
    PelmoraForm ui;
    ui.setupUi(&w);
    const QFont font = ui.textEdit->font();
    QCOMPARE(font.family(), QString("Courier New"));
    QCOMPARE(font.pointSize(), 12);
    QVERIFY(!font.bold());
    QVERIFY(!font.italic());
    QVERIFY(!font.underline());
    QVERIFY(!font.strikeOut());
    QCOMPARE(font.weight(), QFont::Normal);
    QVERIFY(ui.textEdit->isReadOnly());

    // Read-only blocks the user's editing, not the program's, so this text goes in and gives the
    // keys below something to change.
    ui.textEdit->insertPlainText("kept");
    w.show();
    // The window has to be on screen before the pane can take the focus and the keys.
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    ui.textEdit->setFocus();
    QTest::keyClicks(ui.textEdit, "typed");
    // Backspace would shorten the text and Return would add a line, so the comparison catches
    // deletions as well as insertions.
    QTest::keyClick(ui.textEdit, Qt::Key_Backspace);
    QTest::keyClick(ui.textEdit, Qt::Key_Return);
    QCOMPARE(ui.textEdit->toPlainText(), QString("kept"));
}

void TestPelmoraForm::layoutAndBars()
{
    QMainWindow w;
    PelmoraForm ui;
    ui.setupUi(&w);
    QCOMPARE(ui.centralWidget->layout(), ui.gridLayout);
    QCOMPARE(w.centralWidget(), ui.centralWidget);
    QCOMPARE(ui.gridLayout->spacing(), 6);
    QCOMPARE(ui.gridLayout->contentsMargins(), QMargins(9, 9, 9, 9));
    QCOMPARE(ui.gridLayout->count(), 1);
    // The starting values differ from the expected 0, 0, 1, 1, so a call that fills in nothing
    // cannot pass.
    int row = -1, column = -1, rowSpan = 0, columnSpan = 0;
    ui.gridLayout->getItemPosition(0, &row, &column, &rowSpan, &columnSpan);
    QCOMPARE(QList<int>({row, column, rowSpan, columnSpan}), QList<int>({0, 0, 1, 1}));
    QCOMPARE(ui.gridLayout->itemAt(0)->widget(), ui.textEdit);
    // An empty alignment lets the pane fill its whole cell instead of keeping to one side.
    QCOMPARE(ui.gridLayout->itemAt(0)->alignment(), Qt::Alignment());
    QCOMPARE(ui.textEdit->parentWidget(), ui.centralWidget);

    // QMainWindow creates a bar on demand when none is set, so comparing with the form's pointer
    // proves that the form's own bar was installed.
    QCOMPARE(w.menuBar(), ui.menuBar);
    QCOMPARE(w.statusBar(), ui.statusBar);
    // Checked while the window is hidden, since showing it lets the main window's layout resize
    // the bar.
    QCOMPARE(ui.menuBar->geometry(), QRect(0, 0, 464, 21));
    QVERIFY(ui.menuBar->actions().isEmpty());
    QVERIFY(ui.statusBar->currentMessage().isEmpty());
}

void TestPelmoraForm::titleIsTranslatedInWindowContext()
{
    MarkingTranslator translator;
    // Must be installed before setupUi(), which looks the title up as it runs.
    QVERIFY(QCoreApplication::installTranslator(&translator));
    QMainWindow w;
    PelmoraForm ui;
    ui.setupUi(&w);
    // Removed before the comparison, so a failing check cannot leave the translator installed for
    // later tests. The title keeps the text it was given.
    QCoreApplication::removeTranslator(&translator);
    QCOMPARE(w.windowTitle(), QString("Pelmora (translated)"));
}

void TestPelmoraForm::metacast_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<bool>("isNull");
    QTest::addColumn<bool>("yieldsWindow");
    QTest::newRow("own class") << QByteArray("Pelmora") << false << true;
    QTest::newRow("direct base") << QByteArray("QMainWindow") << false << true;
    QTest::newRow("widget base") << QByteArray("QWidget") << false << true;
    QTest::newRow("object base") << QByteArray("QObject") << false << true;
    QTest::newRow("unrelated class") << QByteArray("QTimer") << false << false;
    // An empty QByteArray still hands out a valid pointer to an empty string, so the isNull column
    // is needed to pass a real null pointer.
    QTest::newRow("null name") << QByteArray() << true << false;
}

void TestPelmoraForm::metacast()
{
    QFETCH(QByteArray, name);
    QFETCH(bool, isNull);
    QFETCH(bool, yieldsWindow);
    Pelmora w;
    void *cast = w.qt_metacast(isNull ? nullptr : name.constData());
    QCOMPARE(cast != nullptr, yieldsWindow);
    if (yieldsWindow)
        QVERIFY(cast == static_cast<void *>(&w) || cast == static_cast<QObject *>(&w));
}

void TestPelmoraForm::formObjectsAreDeletedOnceWithWindow()
{
    // Allocated on the heap so the test decides when it is deleted and can look at the counts
    // afterwards.
    auto *w = new Pelmora;
    const PelmoraForm &ui = PelmoraInspector::form(*w);
    QMap<QString, int> deleted;
    // The pointers are copied out while the window lives, because the form reference must not be
    // used after the delete.
    const QList<QObject *> objects{ui.centralWidget, ui.gridLayout, ui.textEdit, ui.menuBar,
                                   ui.statusBar};
    for (QObject *o : objects) {
        const QString name = o->objectName();
        // The name is captured by value, as the lambda runs long after this loop pass has ended.
        connect(o, &QObject::destroyed, this, [&deleted, name] { ++deleted[name]; });
    }
    delete w;
    // Five keys show that all five objects went, and a value of 1 for each shows that none was
    // destroyed twice. This relies on the five names being different.
    QCOMPARE(deleted.size(), 5);
    for (auto it = deleted.cbegin(); it != deleted.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(it.key()));
}

QTEST_MAIN(TestPelmoraForm)
#include "tst_pelmoraform.moc"
