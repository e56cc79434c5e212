#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <vector>

// The user's settings: one file, settings.json in the per-user configuration
// directory ($XDG_CONFIG_HOME/Quorvane/Quorvane), apart from the profile
// store, which keeps profiles and the node key only. The file is read once at
// start and rewritten whole, atomically, after every change; members that this
// version does not know are kept as they were, so that an older and a newer
// client can share one file.
class Settings {
public:
    // Where the file lives for this user.
    static QString defaultPath();

    // Reads the file at path. A missing file gives the defaults; an
    // unreadable or damaged one gives the defaults too and returns a line
    // for the connection log (the damaged file is left for the next save to
    // replace). Returns an empty string otherwise.
    QString load(const QString& path);
    // Writes the file atomically with owner-only permissions. Returns an
    // empty string, or the reason the file could not be written.
    QString save() const;

    // An on/off setting; the default comes from the table of switches
    // (Settings::switches()) when the file does not hold the member, or holds
    // something other than true or false.
    bool flag(const QString& key) const;
    void setFlag(const QString& key, bool on);
    // Any other member (a list, an object) as stored, or Undefined.
    QJsonValue value(const QString& key) const;
    void setValue(const QString& key, const QJsonValue& value);

    // One on/off setting that the settings menu offers: its member in the
    // file, the menu's text and its default.
    struct Switch {
        QString key;
        QString text;
        bool fallback;
        // What the menu entry's tooltip says of it; empty for none.
        QString tip = {};
    };
    // Every switch, in the order the settings menu shows them.
    static const std::vector<Switch>& switches();

    QString path;
    QJsonObject values;
};

// The members of settings.json. Names are the file's own; every one of them
// is optional.
namespace setting {
// Starting with the desktop.
inline const QString Autostart = QStringLiteral("autostart");
inline const QString ConnectAtStart = QStringLiteral("connect_at_start");
// A connection that holds: the block of traffic outside the tunnel, the
// local network let through it, and the path rebuilt after a drop. They go
// to the helper in the profile line's "options" member.
inline const QString Block = QStringLiteral("block");
inline const QString LocalNetwork = QStringLiteral("local_network");
inline const QString Reconnect = QStringLiteral("reconnect");
} // namespace setting
