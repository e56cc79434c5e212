#include "application.h"
#include "window.h"

#include <QApplication>
#include <QPixmap>
#include <QTimer>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    prepareApplication();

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
