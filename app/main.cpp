#include "pelmora.h"
#include "platform.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <iostream>

int main(int argc, char *argv[])
{
    // Before the application object exists: it is what loads plugins from the places that the
    // environment and the command line name.
    if (platform::launchIsPrivileged()) {
        std::fputs("pelmora: will not run setuid, setgid or with file capabilities, which any "
                   "Qt plugin could borrow; grant real-time scheduling with an rtprio limit "
                   "(limits.conf, LimitRTPRIO=) or start it under chrt instead\n",
                   stderr);
        return EXIT_FAILURE;
    }
    platform::settleLocalTimeZone();
    QApplication application(argc, argv);
    Pelmora window;
    window.show();
    QObject::connect(&application, SIGNAL(lastWindowClosed()), &application, SLOT(quit()));
    const int status = application.exec();
    if (window.stopWorkers())
        return status;
    // A worker left running may hold for good a lock that exit-time code takes (Qt's
    // environment lock, which a library destructor asks for): running the exit handlers
    // beside it could hang the close for ever. End here, with what the streams still hold.
    std::cout.flush();
    std::clog.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
