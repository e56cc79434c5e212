/*
 * Supplies the texts that tell the user what is wrong with the programs the client depends on and
 * what to install. Two of them are fixed and leave it to the caller to know that the case applies;
 * yggdrasilVersionWarning() finds out for itself by running the program and giving its output to
 * yggdrasilVersion(). An empty string means there is nothing to say. The answers are kept in a
 * static table without a lock, so the calls must stay on one thread.
 */
#include "component_notes.h"

#include "client_settings.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>

namespace {

// The installed README, which the package ships in its documentation
// directory, so that the hint names a file the user has.
const QString ReadMe = QStringLiteral(" Подробнее — в " QUORVANE_DOC_DIR "/README.md, раздел «Installing Quorvane».");

} // namespace

// Names are compared exactly. An unknown one gets an empty string, without the pointer to the
// README.
QString missingComponentHint(const QString& name)
{
    if (name == QLatin1String("yggdrasil"))
        return QStringLiteral("yggdrasil входит в пакет Debian yggdrasil версии 0.5 или новее "
                              "(в Debian 12 — из bookworm-backports).")
            + ReadMe;
    // The document written for sing-box uses the typed DNS server and the
    // rule actions, which older releases do not read.
    if (name == QLatin1String("sing-box"))
        return QStringLiteral("sing-box нет в Debian 12: установите его из выпусков проекта sing-box "
                              "или из его пакета, версии 1.12 или новее (документ Quorvane использует "
                              "типизированный DNS-сервер и действия правил из 1.12).")
            + ReadMe;
    if (name == QLatin1String("quorvane-helper"))
        return QStringLiteral("quorvane-helper входит в сам Quorvane: переустановите пакет quorvane "
                              "или повторите установку из исходного кода.")
            + ReadMe;
    return {};
}

// "^" matches at the start of a line, so the version need not come first in the output: "Build
// version: 0.5.6" gives 0 and 5. Without a match the two numbers keep the caller's values.
bool yggdrasilVersion(const QByteArray& output, int& major, int& minor)
{
    static const QRegularExpression line(QStringLiteral("^Build version:\\s*v?(\\d+)\\.(\\d+)"),
                                         QRegularExpression::MultilineOption);
    const QRegularExpressionMatch m = line.match(QString::fromUtf8(output));
    if (!m.hasMatch())
        return false;
    major = m.captured(1).toInt();
    minor = m.captured(2).toInt();
    return true;
}

QString yggdrasilVersionWarning(const QString& path)
{
    // The answer for one file does not change, and asking costs a process
    // start on the GUI thread, so each file is asked once.
    static QHash<QString, QString> answers;
    const QFileInfo file(path);
    // Size and modification time are part of the key, so a program upgraded in place is asked
    // again; the canonical path lets several links to one file share an answer.
    const QString key = file.canonicalFilePath() + QLatin1Char('\n') + QString::number(file.size())
        + QLatin1Char('\n') + QString::number(file.lastModified().toMSecsSinceEpoch());
    const auto known = answers.constFind(key);
    // Tested by presence and not by content, since an empty warning is a known answer too.
    if (known != answers.constEnd())
        return *known;

    QProcess program;
    program.setProcessChannelMode(QProcess::SeparateChannels);
    // With no input to wait for, the program cannot hang on a read; stderr is kept apart so that
    // it does not mix with the parsed text.
    program.setStandardInputFile(QProcess::nullDevice());
    program.start(path, {QStringLiteral("-version")}, QIODevice::ReadOnly);
    QString warning;
    // Blocks the caller for up to 2000 ms. False means a timeout or a program that did not start.
    if (program.waitForFinished(2000)) {
        int major = 0;
        int minor = 0;
        // Version 0.4 warns; 0.5 does not, and neither does 1.0, whose minor number is below 5 but
        // whose major is not 0.
        if (yggdrasilVersion(program.readAllStandardOutput(), major, minor) && major == 0 && minor < 5)
            warning = QStringLiteral("Внимание: yggdrasil %1.%2 старше 0.5 и не соединяется с узлами 0.5 — "
                                     "публичной сетью и серверами на Debian 13; работает только частная сеть "
                                     "узлов 0.4. Установите yggdrasil 0.5 или новее (в Debian 12 — из "
                                     "bookworm-backports).")
                          .arg(major)
                          .arg(minor)
                + ReadMe;
    } else {
        program.kill();
        (void)program.waitForFinished(1000);
    }
    // A timeout or an unreadable version is stored as an empty answer as well, so a program that
    // hangs costs the wait once per file and run.
    answers.insert(key, warning);
    return warning;
}

QString copiedInstallationWarning()
{
    return QStringLiteral("Внимание: эта установка Quorvane принадлежит не только root, поэтому её программы "
                          "копируются во временный каталог и запускаются оттуда от имени root. Безопасный "
                          "способ — системная установка (пакет quorvane), программы которой запускаются "
                          "на месте.")
        + ReadMe;
}
