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

const QString SingBoxSource = QStringLiteral(
    "sing-box входит в пакет quorvane; в сборке из исходного кода его собирает scripts/install-deps "
    "из исходного кода sing-box (нужны Go из Debian и доступ к прокси модулей Go).");

// The answers of one program for one file, which do not change: asking
// costs a process start on the GUI thread, so each file is asked once.
QString fileKey(const QString& path)
{
    const QFileInfo file(path);
    return file.canonicalFilePath() + QLatin1Char('\n') + QString::number(file.size()) + QLatin1Char('\n')
        + QString::number(file.lastModified().toMSecsSinceEpoch());
}

// The program's standard output, or nothing when it did not finish in 2 s.
QByteArray ask(const QString& path, const QStringList& arguments, bool& finished)
{
    QProcess program;
    program.setProcessChannelMode(QProcess::SeparateChannels);
    program.setStandardInputFile(QProcess::nullDevice());
    program.start(path, arguments, QIODevice::ReadOnly);
    finished = program.waitForFinished(2000);
    if (!finished) {
        program.kill();
        (void)program.waitForFinished(1000);
        return {};
    }
    return program.readAllStandardOutput();
}

} // namespace

QString missingComponentHint(const QString& name)
{
    if (name == QLatin1String("yggdrasil"))
        return QStringLiteral("yggdrasil входит в пакет Debian yggdrasil версии 0.5 или новее "
                              "(в Debian 12 — из bookworm-backports).")
            + ReadMe;
    // Debian has no sing-box: the package carries the build that
    // install-deps makes from its Go module.
    if (name == QLatin1String("sing-box"))
        return SingBoxSource + ReadMe;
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
    static QHash<QString, QString> answers;
    const QString key = fileKey(path);
    const auto known = answers.constFind(key);
    if (known != answers.constEnd())
        return *known;

    bool finished = false;
    const QByteArray output = ask(path, {QStringLiteral("-version")}, finished);
    QString warning;
    int major = 0;
    int minor = 0;
    if (finished && yggdrasilVersion(output, major, minor) && major == 0 && minor < 5)
        warning = QStringLiteral("Внимание: yggdrasil %1.%2 старше 0.5 и не соединяется с узлами 0.5 — "
                                 "публичной сетью и серверами на Debian 13; работает только частная сеть "
                                 "узлов 0.4. Установите yggdrasil 0.5 или новее (в Debian 12 — из "
                                 "bookworm-backports).")
                      .arg(major)
                      .arg(minor)
            + ReadMe;
    answers.insert(key, warning);
    return warning;
}

SingBoxBuild singBoxBuild(const QByteArray& output)
{
    static const QRegularExpression version(QStringLiteral("^sing-box version v?(\\d+)\\.(\\d+)"),
                                            QRegularExpression::MultilineOption);
    static const QRegularExpression tags(QStringLiteral("^Tags:\\s*(.*)$"), QRegularExpression::MultilineOption);
    SingBoxBuild build;
    const QString text = QString::fromUtf8(output);
    const QRegularExpressionMatch v = version.match(text);
    if (!v.hasMatch())
        return build;
    build.read = true;
    build.major = v.captured(1).toInt();
    build.minor = v.captured(2).toInt();
    const QRegularExpressionMatch t = tags.match(text);
    if (t.hasMatch()) {
        const QStringList names = t.captured(1).split(QLatin1Char(','), Qt::SkipEmptyParts);
        for (const QString& name : names)
            build.gvisor = build.gvisor || name.trimmed() == QLatin1String("with_gvisor");
    }
    return build;
}

QString singBoxProblem(const QString& path, QString& hint)
{
    static QHash<QString, SingBoxBuild> answers;
    const QString key = fileKey(path);
    auto known = answers.constFind(key);
    if (known == answers.constEnd()) {
        bool finished = false;
        const QByteArray output = ask(path, {QStringLiteral("version")}, finished);
        known = answers.insert(key, finished ? singBoxBuild(output) : SingBoxBuild{});
    }
    const SingBoxBuild& build = *known;
    hint.clear();
    if (!build.read)
        return {};
    // The configuration uses the typed DNS server and the rule actions of
    // 1.12; the TUN inbound's stack is gVisor.
    if (build.major < 1 || (build.major == 1 && build.minor < 12)) {
        hint = SingBoxSource + ReadMe;
        return QStringLiteral("sing-box %1.%2 слишком старый: нужна версия 1.12 или новее")
            .arg(build.major)
            .arg(build.minor);
    }
    if (!build.gvisor) {
        hint = SingBoxSource + QStringLiteral(" Его собирают с тегом with_gvisor.") + ReadMe;
        return QStringLiteral("sing-box собран без стека gVisor, без которого VPN не запускается");
    }
    return {};
}

QString copiedInstallationWarning()
{
    return QStringLiteral("Внимание: эта установка Quorvane принадлежит не только root, поэтому её программы "
                          "копируются во временный каталог и запускаются оттуда от имени root. Безопасный "
                          "способ — системная установка (пакет quorvane), программы которой запускаются "
                          "на месте.")
        + ReadMe;
}
