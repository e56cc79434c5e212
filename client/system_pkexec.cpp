#include "system_pkexec.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>

const QString PkexecMissingMessage =
    QStringLiteral("Установите polkit: для создания VPN нужен системный запрос прав администратора.");

// A directory that others may write to, sticky or not, lets them rename the
// entry below it away and put another in its place, so the whole chain up
// to / is looked at, without following links. The helper makes the same
// check on the programs it runs as root (rootControlled in
// helper/executable.cpp); a change to what counts as root-controlled belongs
// in both.
bool rootControlled(const QString& canonical)
{
    QString path = canonical;
    for (;;) {
        struct stat st {};
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
            return false;
        if (S_ISLNK(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        if (path == QLatin1String("/"))
            return true;
        path = QFileInfo(path).path();
    }
}

bool trustedPkexec(const QString& path)
{
    // Merged-/usr systems reach /usr/bin through links such as /bin; the
    // file that is checked and the file that is run are the same resolved
    // path, so a link can only lead to another file that passes the check.
    const QString real = QFileInfo(path).canonicalFilePath();
    if (real.isEmpty() || !rootControlled(real))
        return false;
    struct stat st {};
    if (::lstat(QFile::encodeName(real).constData(), &st) != 0)
        return false;
    // Without the setuid bit it is not polkit's pkexec: that one cannot work
    // unless it starts as root.
    return S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & S_ISUID) != 0
        && (st.st_mode & S_IXOTH) != 0;
}

QString systemPkexec()
{
    const QString path = QFile::decodeName(pkexecBuildPath);
    if (!path.startsWith(QLatin1Char('/')) || !trustedPkexec(path))
        return {};
    return QFileInfo(path).canonicalFilePath();
}

QString installedInPlace(const QString& libexec, const QStringList& components, const QString& program)
{
    const QString dir = QDir(libexec).canonicalPath();
    if (dir.isEmpty() || !rootControlled(dir))
        return {};
    for (const QString& name : components) {
        const QString real = QFileInfo(dir + QLatin1Char('/') + name).canonicalFilePath();
        if (real.isEmpty() || !QFileInfo(real).isFile() || !rootControlled(real))
            return {};
    }
    const QString real = QFileInfo(dir + QLatin1Char('/') + program).canonicalFilePath();
    if (QFileInfo(real).path() != dir)
        return {};
    return real;
}

QString copyPrograms(const QString& libexec, const QStringList& names, const QString& dir)
{
    for (const QString& name : names) {
        const QString copy = dir + QLatin1Char('/') + name;
        if (!QFile::copy(libexec + name, copy))
            return name;
        (void)QFile::setPermissions(copy, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    return {};
}
