// Lines the connection log adds about the installation's components: where
// a missing one comes from, a yggdrasil too old for today's overlay, and the
// copies a user-owned installation needs.
#pragma once

#include <QString>

// One line on where the named component comes from and which README
// section to read; empty for a name it does not know.
QString missingComponentHint(const QString& name);

// One warning line when the yggdrasil program at path reports a version
// older than 0.5 (whose nodes cannot peer with 0.5 nodes), else an empty
// string, also when the version cannot be read. The program is asked once
// per file (path, size and modification time) for the life of the client,
// and for at most 2 s.
QString yggdrasilVersionWarning(const QString& path);

// Parses the output of "yggdrasil -version"; false when no version is in it.
bool yggdrasilVersion(const QByteArray& output, int& major, int& minor);

// What "sing-box version" says of a build: its version and whether the
// gVisor stack is in (the tag with_gvisor), which the TUN inbound needs at
// run time while the configuration check passes without it.
struct SingBoxBuild {
    bool read = false;
    int major = 0;
    int minor = 0;
    bool gvisor = false;
};
SingBoxBuild singBoxBuild(const QByteArray& output);

// Why the sing-box program at path cannot carry a connection, as the
// failure's text, with where a good one comes from in `hint`; an empty
// string when it can or when it cannot be asked (the helper's check of the
// configuration then speaks). Asked once per file, for at most 2 s.
QString singBoxProblem(const QString& path, QString& hint);

// The warning written when the installation has to be copied before each
// connection.
QString copiedInstallationWarning();
