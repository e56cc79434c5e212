// Starting the client at login: the user's XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/org.quorvane.Quorvane.desktop), which the
// "Запускать при входе в систему" setting writes and removes. The entry on
// disk is the truth: the desktop's own session settings may have removed it,
// or switched it off with Hidden=true, and neither is ever undone here.
#pragma once

#include <QString>

class Window;

namespace autostart {

enum class State {
    // No entry: the client does not start at login.
    Absent,
    // An entry that starts the client at login.
    Enabled,
    // An entry that the user switched off in the desktop's settings
    // (Hidden=true, or GNOME's X-GNOME-Autostart-enabled=false). It is the
    // user's decision and is left exactly as it is.
    Disabled,
};

// Where the entry lives for this user.
QString entryPath();

State state(const QString& path);

// The Exec line's command for the client at program: `quorvane --minimized`
// when the search path's quorvane (onPath, empty when there is none) is
// that very program, as for a package installation, so that an upgrade that
// moves files keeps working; otherwise the program's absolute path, quoted
// as desktop entries require, for a private installation. Empty when the
// path cannot be written into an entry at all (a control character).
QString command(const QString& program, const QString& onPath);

// The TryExec value for the client at program: "quorvane" for the search
// path's program, otherwise the absolute path. Desktops skip an entry whose
// TryExec names no program, so an entry left in the home after the package
// was purged starts nothing.
QString tryExec(const QString& program, const QString& onPath);

// The whole entry for the given command and TryExec value.
QByteArray entry(const QString& command, const QString& tryExec);

// Writes the entry atomically (creating the directory); returns an empty
// string, or why it could not be written.
QString write(const QString& path, const QString& command, const QString& tryExec);

// An entry exactly as an earlier version wrote it for this program, which
// lacked TryExec, gets it: rewritten as this version writes it. Any other
// entry stays as it is. Returns why it could not be rewritten, or empty.
QString renew(const QString& path, const QString& program, const QString& onPath);

// What turning the setting on or off does to the entry at path for the
// client at program: an empty string when done (or nothing needed doing),
// else the reason for the user.
QString apply(const QString& path, bool on, const QString& program, const QString& onPath);

// Hooks the setting to the entry: the switch shows whether the entry starts
// the client, and turning it on or off writes or removes the entry.
void install(Window& window);

} // namespace autostart
