#pragma once

class QGridLayout;
class QMainWindow;
class QMenuBar;
class QStatusBar;
class QTextEdit;
class QWidget;

// The window's widgets. Written by hand rather than generated: the size rule (464 x 400 raised
// to the minimum size hint once everything is built) is one uic no longer emits.
// The pointers never own; the widgets belong to the window's object tree.
struct PelmoraForm
{
    QWidget *centralWidget;
    QGridLayout *gridLayout;
    QTextEdit *textEdit;
    QMenuBar *menuBar;
    QStatusBar *statusBar;

    void setupUi(QMainWindow *window);
    void retranslateUi(QMainWindow *window);
};
