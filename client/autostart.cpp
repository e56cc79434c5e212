/*
 * Keeps the login-start entry on disk and the client's switch in agreement. At start install()
 * lets renew() upgrade the entry, then sets the switch from what state() reads and leaves a hook
 * that hands later flips to apply(). apply() reads the file again before it acts, so its decision
 * rests on the entry as it is at that moment and not on the switch. command() and tryExec() turn
 * the program's path into entry values, entry() puts them into the text, and write() stores it.
 */
#include "autostart.h"

#include "settings.h"
#include "window.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QStandardPaths>

namespace autostart {

namespace {

// Entries are found by file name, so with another name here state() and apply() would no longer
// see an entry already on disk.
const QString FileName = QStringLiteral("org.quorvane.Quorvane.desktop");

// Characters that make an Exec argument need quotes.
const QString Reserved = QStringLiteral(" \t\"'\\><~|&;$*?#()`");

// Whether a desktop entry's boolean value is "true" (the format also knows
// the old "1").
bool isTrue(const QString& value)
{
    return value == QLatin1String("true") || value == QLatin1String("1");
}

// Not the negation of isTrue(): a value such as "maybe" is neither, and state() then lets the
// entry count as enabled.
bool isFalse(const QString& value)
{
    return value == QLatin1String("false") || value == QLatin1String("0");
}

} // namespace

QString entryPath()
{
    // The generic location is the bare configuration directory. The application's own one would
    // add the organisation and application names, where desktops do not look for autostart
    // entries.
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/")
        + FileName;
}

// Stops at the first key that switches the entry off. A file read to its end without one counts as
// enabled, whatever its Exec line starts.
State state(const QString& path)
{
    QFile file(path);
    if (!file.exists())
        return State::Absent;
    if (!file.open(QIODevice::ReadOnly))
        // An entry that cannot be read is not ours to judge or replace.
        return State::Disabled;
    // Only the main group counts; actions and other groups may repeat keys.
    bool inMain = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.startsWith(QLatin1Char('['))) {
            inMain = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMain || line.startsWith(QLatin1Char('#')))
            continue;
        // Splitting at the first "=" keeps later ones in the value, and the trimming below makes
        // "Hidden = true" read like "Hidden=true".
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if ((key == QLatin1String("Hidden") && isTrue(value))
            || (key == QLatin1String("X-GNOME-Autostart-enabled") && isFalse(value)))
            return State::Disabled;
    }
    return State::Enabled;
}

// The order of the escapes matters: percent signs are doubled, then the argument is quoted, and
// last each backslash is doubled, including those the quoting added. The path /opt/a$b/q becomes
// "/opt/a\$b/q" and then "/opt/a\\$b/q", both with the double quotes.
QString command(const QString& program, const QString& onPath)
{
    const QString minimized = QStringLiteral(" --minimized");
    if (!onPath.isEmpty()) {
        // canonicalFilePath() resolves symbolic links and is empty for a file that does not exist;
        // without the test for empty, two missing files would count as the same program.
        const QString a = QFileInfo(program).canonicalFilePath();
        if (!a.isEmpty() && a == QFileInfo(onPath).canonicalFilePath())
            return QStringLiteral("quorvane") + minimized;
    }
    QString path = QFileInfo(program).absoluteFilePath();
    // A line break in the path would end the Exec line and begin a new key.
    for (const QChar c : path)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QString();
    // "%" starts a field code everywhere in Exec.
    path.replace(QLatin1Char('%'), QLatin1String("%%"));
    // A percent sign alone needs no quotes: /opt/50%/q goes on as /opt/50%%/q.
    const bool quote = std::any_of(path.begin(), path.end(), [](QChar c) { return Reserved.contains(c); });
    if (quote) {
        QString quoted;
        for (const QChar c : path) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        path = QLatin1Char('"') + quoted + QLatin1Char('"');
    }
    // The value as a whole is a string, in which a backslash is escaped once
    // more.
    path.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    // The option is added after the quoting, so it stays an argument of its own and does not
    // become part of the program's name.
    return path + minimized;
}

// Chooses between name and path by the same test as command(), so both keys of an entry name one
// program. A percent sign stays single here, as TryExec holds a file name and has no field codes.
QString tryExec(const QString& program, const QString& onPath)
{
    if (!onPath.isEmpty()) {
        const QString a = QFileInfo(program).canonicalFilePath();
        if (!a.isEmpty() && a == QFileInfo(onPath).canonicalFilePath())
            return QStringLiteral("quorvane");
    }
    // A string value, in which only a backslash needs its escape; a path
    // with control characters has no entry at all (command()).
    QString path = QFileInfo(program).absoluteFilePath();
    path.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    return path;
}

namespace {

// The entry without TryExec, as versions before it wrote it.
QString entryWithout(const QString& command)
{
    // renew() compares files with this text byte for byte, so a change to even one translation
    // would stop it from recognising entries already on disk.
    return QStringLiteral("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Quorvane\n"
                          "GenericName=VPN Client\n"
                          "GenericName[ru]=VPN-клиент\n"
                          "Comment=Start Quorvane in the tray at login\n"
                          "Comment[ru]=Запуск Quorvane в области уведомлений при входе в систему\n"
                          "Exec=%1\n"
                          "Icon=org.quorvane.Quorvane\n"
                          "Terminal=false\n")
        .arg(command);
}

} // namespace

QByteArray entry(const QString& command, const QString& tryExecValue)
{
    QString text = entryWithout(command);
    // The leading line break ties the match to the start of a line, and arg() fills only the
    // inserted piece, so percent signs in the Exec line are left alone.
    text.replace(QStringLiteral("\nIcon="), QStringLiteral("\nTryExec=%1\nIcon=").arg(tryExecValue));
    return text.toUtf8();
}

// An empty result does not tell whether the file was rewritten: a missing, unreadable or different
// entry gives it too. Once rewritten, the entry holds TryExec and no longer matches, so the next
// start leaves it alone.
QString renew(const QString& path, const QString& program, const QString& onPath)
{
    const QString exec = command(program, onPath);
    if (exec.isEmpty())
        return QString();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.readAll() != entryWithout(exec).toUtf8())
        return QString();
    file.close();
    return write(path, exec, tryExec(program, onPath));
}

QString write(const QString& path, const QString& command, const QString& tryExecValue)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isDir())
        return QStringLiteral("не удалось создать каталог %1").arg(dir);
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QStringLiteral("%1: %2").arg(path, file.errorString());
    (void)file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
    const QByteArray data = entry(command, tryExecValue);
    // After cancelWriting() the commit() below discards the temporary file, keeps an existing
    // entry and returns false, so a short write and a failed rename are reported in one place.
    if (file.write(data) != data.size() || !file.flush())
        file.cancelWriting();
    if (!file.commit())
        return QStringLiteral("%1: %2").arg(path, file.errorString());
    return QString();
}

// Only two of the six cases touch the disk: on with no entry writes one, and off with an enabled
// entry removes it. On with a disabled entry is refused with a reason, and the other three succeed
// without doing anything.
QString apply(const QString& path, bool on, const QString& program, const QString& onPath)
{
    const State now = state(path);
    if (on) {
        if (now == State::Enabled)
            return QString();
        if (now == State::Disabled)
            return QStringLiteral("Запуск при входе в систему выключен в настройках рабочего стола (%1). "
                                  "Включите его там или удалите этот файл.")
                .arg(path);
        const QString exec = command(program, onPath);
        if (exec.isEmpty())
            return QStringLiteral("Не удалось включить запуск при входе в систему: путь к программе содержит "
                                  "управляющие символы.");
        if (const QString error = write(path, exec, tryExec(program, onPath)); !error.isEmpty())
            return QStringLiteral("Не удалось включить запуск при входе в систему: ") + error;
        return QString();
    }
    // Off: an entry that the user has already switched off stays as the
    // user left it.
    if (now != State::Enabled)
        return QString();
    QFile file(path);
    if (!file.remove())
        return QStringLiteral("Не удалось выключить запуск при входе в систему: %1: %2").arg(path, file.errorString());
    return QString();
}

void install(Window& window)
{
    const QString program = QCoreApplication::applicationFilePath();
    const QString onPath = QStandardPaths::findExecutable(QStringLiteral("quorvane"));
    if (const QString error = renew(entryPath(), program, onPath); !error.isEmpty())
        window.logView->appendPlainText(QStringLiteral("Не удалось обновить файл автозапуска: ") + error);
    // Set from the file after renew() and before the hook below exists, so this first setting
    // cannot come back as a call to apply().
    window.settings.setFlag(setting::Autostart, state(entryPath()) == State::Enabled);
    window.settingHooks[setting::Autostart] = [&window](bool on) {
        const QString refusal = apply(entryPath(), on, QCoreApplication::applicationFilePath(),
                                      QStandardPaths::findExecutable(QStringLiteral("quorvane")));
        if (!refusal.isEmpty()) {
            // Chosen from a menu, the setting needs an answer in view, not
            // only in the log, which is usually folded away.
            auto* box = new QMessageBox(QMessageBox::Information, QStringLiteral("Quorvane"), refusal,
                                        QMessageBox::Ok, &window);
            box->setObjectName(QStringLiteral("autostartMessage"));
            // show() returns at once, so the box has to outlive this function; it lives on the
            // heap and deletes itself when closed.
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->show();
        }
        return refusal;
    };
}

} // namespace autostart
