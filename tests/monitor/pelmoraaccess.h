#pragma once

#include "pelmora.h"

#include <QTimer>

// Reaches the window's private parts; the program itself never needs to.
class PelmoraInspector
{
public:
    static const PelmoraForm &form(const Pelmora &w) { return w.ui; }
    static TCrashThread *worker(const Pelmora &w, int i) { return w.threads[i]; }
    static QTimer *displayTimer(const Pelmora &w) { return w.displayTimer; }
};
