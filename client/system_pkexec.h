// Finding the programs that a connection hands to root, and judging whether
// a file may be handed over: the system's pkexec and a root-controlled
// installation.
#pragma once

#include <QString>
#include <QStringList>

// The absolute path of pkexec fixed when the client was built
// (QUORVANE_PKEXEC). It is defined apart from the code that uses it, so that
// a test build can link its own double's path in its place.
extern const char pkexecBuildPath[];

// The canonical path of the system's pkexec when it may be run, or an empty
// string when it is missing or cannot be trusted with the user's password.
// Never a look-up on the search path: a program of the user placed first on
// it would otherwise receive the authorisation prompt.
QString systemPkexec();
// What the user is told when systemPkexec() has none to offer.
extern const QString PkexecMissingMessage;

// Whether the file at path is a pkexec that may be run: after the links are
// resolved, a regular file owned by root with the setuid bit, in a directory
// chain that only root can change.
bool trustedPkexec(const QString& path);

// Whether nobody but root can change what the canonical path names: the
// entry itself and every directory above it up to / belong to root and carry
// no group or other write bit.
bool rootControlled(const QString& canonical);

// The canonical path of program in the installation directory libexec when
// the installation may run in place as root, or an empty string when it has
// to be copied first. pkexec runs its program some time after the user has
// answered the authorisation dialog, so nothing may be run in place that
// anyone but root could swap in that time: libexec must be a
// root-controlled directory and each of components (links followed) a
// root-controlled file, and program itself (one of components) must lie in
// libexec, not behind a link to elsewhere, since it finds the other
// components beside itself.
QString installedInPlace(const QString& libexec, const QStringList& components, const QString& program);

// Copies the named programs from libexec (with a trailing slash) into dir,
// each executable by its owner alone: the private copies run when the
// installation cannot run in place. Returns the name of the first program
// that could not be copied, or an empty string.
QString copyPrograms(const QString& libexec, const QStringList& names, const QString& dir);
