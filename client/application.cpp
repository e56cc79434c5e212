#include "application.h"

#include "client_settings.h"

#include <QApplication>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

void prepareApplication()
{
    // The client's code lives in a static library; naming the resource here
    // keeps the linker from dropping it.
    Q_INIT_RESOURCE(icons);
    // The organisation and application names choose the per-user data
    // directory of the profile store, so they come before the window.
    QApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral(QUORVANE_VERSION));
    // The desktop entry's name (without ".desktop"): desktops match the
    // window to its menu entry and icon by it (the Wayland app id).
    QGuiApplication::setDesktopFileName(QStringLiteral("org.quorvane.Quorvane"));
    // The same picture as the menu entry's icon, built into the program, so
    // that a build tree or a private installation shows it too.
    QIcon icon;
    icon.addFile(QStringLiteral(":/icons/org.quorvane.Quorvane-48.png"), QSize(48, 48));
    icon.addFile(QStringLiteral(":/icons/org.quorvane.Quorvane-256.png"), QSize(256, 256));
    QApplication::setWindowIcon(icon);
    // The client speaks Russian; Qt's own texts (the buttons of a question,
    // the context menu of a text field) come from Qt's translations, which
    // Debian ships in qt6-translations-l10n. Without them they stay English.
    auto* qtTexts = new QTranslator(qApp);
    if (qtTexts->load(QStringLiteral("qtbase_ru"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(qtTexts);
    else
        delete qtTexts;
    // A missing font file only changes the face: the style sheet's family
    // then falls back to what the system offers.
    (void)QFontDatabase::addApplicationFont(QApplication::applicationDirPath()
                                            + QStringLiteral("/../share/quorvane/DejaVuSans.ttf"));
}
