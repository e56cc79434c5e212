/*
 * Rewrites text for display on a copy, leaving the caller's string unchanged.
 */
#include "user_text.h"

#include <QRegularExpression>

namespace userText {

QString readable(const QString& text)
{
    static const QRegularExpression withSeparator(QStringLiteral("\\s*:\\s*<nil>"));
    QString out = text;
    // Must run before the bare removal, which would turn "a: <nil>" into "a: " with a dangling
    // colon.
    out.replace(withSeparator, QString());
    out.replace(QStringLiteral("<nil>"), QString());
    return out;
}

QString notificationBody(const QString& text)
{
    return text.toHtmlEscaped();
}

} // namespace userText
