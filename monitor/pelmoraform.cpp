/*
 * Builds the window's widgets in code, a text area between menu and status bars, and parents them
 * to the window so that Qt's object tree deletes them.
 */
#include "pelmoraform.h"

#include <QCoreApplication>
#include <QFont>
#include <QGridLayout>
#include <QMainWindow>
#include <QMenuBar>
#include <QStatusBar>
#include <QTextEdit>
#include <QWidget>

void PelmoraForm::setupUi(QMainWindow *window)
{
    window->setObjectName(QString::fromUtf8("PelmoraClass"));

    centralWidget = new QWidget(window);
    centralWidget->setObjectName(QString::fromUtf8("centralWidget"));

    gridLayout = new QGridLayout(centralWidget);
    gridLayout->setSpacing(6);
    gridLayout->setContentsMargins(9, 9, 9, 9);
    gridLayout->setObjectName(QString::fromUtf8("gridLayout"));

    textEdit = new QTextEdit(centralWidget);
    textEdit->setObjectName(QString::fromUtf8("textEdit"));
    QFont font;
    // A fixed-width face, because the space-padded columns from writeStatisticsRow line up only
    // when glyphs are equally wide.
    font.setFamily(QString::fromUtf8("Courier New"));
    font.setPointSize(12);
    font.setBold(false);
    font.setItalic(false);
    font.setUnderline(false);
    font.setWeight(QFont::Normal);
    font.setStrikeOut(false);
    textEdit->setFont(font);
    // Blocks the user's edits only; Pelmora::runDisplay still clears and inserts text.
    textEdit->setReadOnly(true);
    gridLayout->addWidget(textEdit, 0, 0, 1, 1);

    window->setCentralWidget(centralWidget);

    menuBar = new QMenuBar(window);
    menuBar->setObjectName(QString::fromUtf8("menuBar"));
    menuBar->setGeometry(QRect(0, 0, 464, 21));
    window->setMenuBar(menuBar);

    statusBar = new QStatusBar(window);
    statusBar->setObjectName(QString::fromUtf8("statusBar"));
    window->setStatusBar(statusBar);

    retranslateUi(window);

    // Runs after the central widget and bars are in place, since the hint depends on them. Each
    // dimension takes the larger value: a hint of 500 x 300 gives 500 x 400.
    window->resize(QSize(464, 400).expandedTo(window->minimumSizeHint()));

    QMetaObject::connectSlotsByName(window);
}

void PelmoraForm::retranslateUi(QMainWindow *window)
{
    window->setWindowTitle(QCoreApplication::translate("PelmoraClass", "Pelmora", nullptr));
}
