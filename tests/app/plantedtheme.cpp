#include <QObject>

#include <unistd.h>

// What a local user could plant: a library that Qt takes for a platform-theme plugin. Its code
// runs the moment Qt loads it, before Qt asks it for anything, and says so by the exit status.
class PlantedTheme : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "org.qt-project.Qt.QPA.QPlatformThemeFactoryInterface.5.1" FILE
                          "plantedtheme.json")
};

__attribute__((constructor)) static void runsOnLoad()
{
    static const char said[] = "planted plugin code ran\n";
    (void)!write(STDERR_FILENO, said, sizeof said - 1);
    _exit(97);
}

#include "plantedtheme.moc"
