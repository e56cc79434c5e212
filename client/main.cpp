#include "window.h"

#include <QApplication>
#include <QFontDatabase>
#include <QPixmap>
#include <QTimer>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationVersion(QStringLiteral("0.2.0"));
    // A missing font file only changes the face: the style sheet's family
    // then falls back to what the system offers.
    (void)QFontDatabase::addApplicationFont(QApplication::applicationDirPath()
                                            + QStringLiteral("/../share/quorvane/DejaVuSans.ttf"));

    Window window;
    window.show();

    const QStringList args = QApplication::arguments();
    const qsizetype at = args.indexOf(QStringLiteral("--screenshot"));
    if (at >= 0) {
        const QString path = at + 1 < args.size() ? args.at(at + 1) : QStringLiteral("quorvane.png");
        QTimer::singleShot(300, &app, [&window, path] {
            (void)window.grab().save(path);
            QApplication::quit();
        });
    }
    return app.exec();
}
