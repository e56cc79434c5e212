#include "application.h"

#include "client_settings.h"

#include <QApplication>
#include <QFontDatabase>

void prepareApplication()
{
    // The organisation and application names choose the per-user data
    // directory of the profile store, so they come before the window.
    QApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral(QUORVANE_VERSION));
    // A missing font file only changes the face: the style sheet's family
    // then falls back to what the system offers.
    (void)QFontDatabase::addApplicationFont(QApplication::applicationDirPath()
                                            + QStringLiteral("/../share/quorvane/DejaVuSans.ttf"));
}
