#include "user_text.h"

#include <QRegularExpression>

namespace userText {

namespace {

const QString NoAnswer = QStringLiteral("нет ответа через прокси");

} // namespace

QString readable(const QString& text)
{
    static const QRegularExpression withSeparator(QStringLiteral("\\s*:\\s*<nil>"));
    // "X: Y (Y)": the helper names the last error and then the cause that
    // ended the wait, which is often the same one.
    static const QRegularExpression causeTwice(QStringLiteral(":\\s*([^():]+?)\\s*\\(\\1\\)"));
    QString out = text;
    out.replace(withSeparator, QString());
    out.replace(QStringLiteral("<nil>"), QString());
    out.replace(causeTwice, QStringLiteral(": \\1"));
    out.replace(QStringLiteral("context deadline exceeded"), QStringLiteral("время ожидания истекло"));
    out.replace(QStringLiteral("context canceled"), QStringLiteral("подключение остановлено"));
    if (out.contains(NoAnswer))
        return QStringLiteral("Прокси на VPS не ответил вовремя. Проверьте, что VPS работает и его пиры доступны, "
                              "и подключитесь снова. Подробности — в журнале подключения.");
    return out;
}

QString notificationBody(const QString& text)
{
    return text.toHtmlEscaped();
}

QString awayFromWindow(const QString& detail, const QString& menuEntry, bool tray)
{
    const QString press = QStringLiteral("Нажмите кнопку");
    if (!detail.contains(press))
        return detail;
    QString out = detail;
    out.replace(press, tray ? QStringLiteral("Выберите «%1» в меню значка Quorvane").arg(menuEntry)
                            : QStringLiteral("Откройте окно Quorvane и нажмите кнопку"));
    return out;
}

QString logLine(const QString& line)
{
    QString out;
    out.reserve(line.size());
    for (qsizetype i = 0; i < line.size(); ++i) {
        const QChar c = line.at(i);
        if (c == QChar(0x1b)) {
            // A control sequence: ESC [, parameter and intermediate bytes,
            // one final byte from @ to ~. Any other escape loses the ESC and
            // the character after it.
            if (i + 1 < line.size() && line.at(i + 1) == QLatin1Char('[')) {
                qsizetype j = i + 2;
                while (j < line.size() && line.at(j).unicode() >= 0x20 && line.at(j).unicode() <= 0x3f)
                    ++j;
                i = j < line.size() && line.at(j).unicode() >= 0x40 && line.at(j).unicode() <= 0x7e ? j : j - 1;
            } else {
                ++i;
            }
            continue;
        }
        if ((c.unicode() < 0x20 && c != QLatin1Char('\t')) || c.unicode() == 0x7f)
            continue;
        out.append(c);
    }
    return out;
}

} // namespace userText
