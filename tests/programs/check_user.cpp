// The client's own side of the connection check, alone: run as an
// unprivileged user of a machine whose helper was asked the request
// "check", it looks the exit-check host up through the system's resolver,
// asks the service as that user (through the tunnel), and prints the
// check's lines as the window would show them.
//
//   check_user REPLY PORT BLOCK
//
// REPLY is a file with the helper's reply event, PORT the profile's port,
// BLOCK "1" when the user's setting of the block is on. Output, one line
// each, fields separated by tabs:
//   LOOKUP <addresses, one space between> <error>
//   EXIT <ip> <0/1 Tor> <error>
//   LINE <+ good, - bad, 0 neither, … pending> <title> <text>
//   TOOK <ms>
#include "check.h"
#include "client_settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>

#include <cstdio>

namespace {

void print(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    (void)fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    if (argc != 4)
        return 2;
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly))
        return 2;
    check::Input in;
    in.helper = QJsonDocument::fromJson(file.readAll()).object();
    in.helperAnswered = in.helper.value(QStringLiteral("ok")).toBool();
    in.port = QString::fromLatin1(argv[2]).toInt();
    in.blockSetting = QByteArray(argv[3]) == "1";
    in.lookupName = QStringLiteral(QUORVANE_EXIT_CHECK_HOST);

    QNetworkAccessManager network;
    network.setProxy(QNetworkProxy::NoProxy);
    QElapsedTimer took;
    took.start();
    check::lookUpAsUser(app, in.lookupName, [&](check::UserLookup l) {
        in.lookup = l;
        print(QStringLiteral("LOOKUP\t%1\t%2").arg(l.addresses.join(QLatin1Char(' ')), l.error));
        check::askExitAsUser(network, in.lookupName, l.addresses.value(0), [&](check::UserExit e) {
            in.exit = e;
            print(QStringLiteral("EXIT\t%1\t%2\t%3").arg(e.ip).arg(e.isTor ? 1 : 0).arg(e.error));
            in.final = true;
            for (const check::Line& line : check::lines(in)) {
                const char* mark = line.mark == check::Line::Mark::Good  ? "+"
                                   : line.mark == check::Line::Mark::Bad ? "-"
                                   : line.mark == check::Line::Mark::Neutral ? "0"
                                                                             : "…";
                print(QStringLiteral("LINE\t%1\t%2\t%3").arg(QString::fromUtf8(mark), line.title, line.text));
            }
            print(QStringLiteral("TOOK\t%1").arg(took.elapsed()));
            QCoreApplication::quit();
        });
    });
    return app.exec();
}
