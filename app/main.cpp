#include "pelmora.h"
#include "platform.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>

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
    return application.exec();
}
