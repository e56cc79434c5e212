// The profile store: profiles.json in the per-user application-data
// directory. More than one process writes it (the window, `quorvane
// --address`, a second window started before the first was found), so every
// save merges the window's changes into the file as it is at that moment,
// under a lock on the store's directory, instead of writing the window's
// copy over it.
#include "window.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// The store's directory locked for as long as the object lives. The lock is
// on the directory itself, so that the store needs no file of its own for it;
// it is let go when the process ends, however it ends.
class StoreLock {
public:
    explicit StoreLock(const QString& dir)
        : fd(::open(QFile::encodeName(dir).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (fd >= 0) {
            while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~StoreLock()
    {
        if (fd >= 0)
            ::close(fd);
    }
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;

private:
    int fd;
};

struct Stored {
    bool readable = false; // the file exists and holds a JSON object
    QJsonArray profiles;
    QString key;
    int selected = 0;
};

Stored readStore(const QString& path)
{
    Stored s;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return s;
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll());
    if (!doc.isObject())
        return s;
    const QJsonObject root = doc.object();
    s.readable = true;
    s.profiles = root.value(QStringLiteral("profiles")).toArray();
    s.key = root.value(QStringLiteral("private_key")).toString();
    s.selected = root.value(QStringLiteral("selected")).toInt();
    return s;
}

// Marks, for each element of `from`, whether an equal element of `in` is
// paired with it (each element of `in` pairs at most once).
std::vector<qsizetype> pairUp(const QJsonArray& from, const QJsonArray& in)
{
    std::vector<qsizetype> pair(size_t(from.size()), -1);
    std::vector<bool> used(size_t(in.size()), false);
    for (qsizetype i = 0; i < from.size(); ++i) {
        for (qsizetype j = 0; j < in.size(); ++j) {
            if (!used[size_t(j)] && in.at(j) == from.at(i)) {
                used[size_t(j)] = true;
                pair[size_t(i)] = j;
                break;
            }
        }
    }
    return pair;
}

// The window's changes since `base` (the profiles as the window last read or
// wrote them) applied to `current` (the profiles in the file now): profiles
// the window removed go, profiles it added come at the end, a profile it
// changed in place stays where it is; whatever another writer added or
// removed meanwhile stays so.
QJsonArray merge(const QJsonArray& base, const QJsonArray& mine, const QJsonArray& current)
{
    const std::vector<qsizetype> baseInMine = pairUp(base, mine);
    const std::vector<qsizetype> mineInBase = pairUp(mine, base);
    const std::vector<qsizetype> baseInCurrent = pairUp(base, current);

    QJsonArray result = current;
    std::vector<bool> drop(size_t(current.size()), false);
    std::vector<bool> placed(size_t(mine.size()), false);
    for (qsizetype i = 0; i < base.size(); ++i) {
        if (baseInMine[size_t(i)] >= 0)
            continue;
        const qsizetype at = baseInCurrent[size_t(i)];
        if (at < 0)
            continue; // already gone from the file
        // Changed in place: the window's profile at the same position is new.
        if (i < mine.size() && mineInBase[size_t(i)] < 0) {
            result[at] = mine.at(i);
            placed[size_t(i)] = true;
        } else {
            drop[size_t(at)] = true;
        }
    }
    QJsonArray out;
    for (qsizetype j = 0; j < result.size(); ++j)
        if (!drop[size_t(j)])
            out.append(result.at(j));
    for (qsizetype i = 0; i < mine.size(); ++i)
        if (mineInBase[size_t(i)] < 0 && !placed[size_t(i)])
            out.append(mine.at(i));
    return out;
}

} // namespace

void Window::load()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    (void)QDir().mkpath(dir);
    // The file holds the node's private key, so nobody else may list or
    // open the directory.
    (void)QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    storePath = dir + QStringLiteral("/profiles.json");

    const Stored stored = readStore(storePath);
    profiles = stored.profiles;
    storedProfiles = stored.profiles;
    privateKey = stored.key;
    refresh(stored.readable ? stored.selected : 0);
}

QString Window::storedKey() const
{
    const StoreLock lock(QFileInfo(storePath).path());
    return readStore(storePath).key;
}

void Window::refresh(int index)
{
    const QSignalBlocker blocker(profileBox);
    profileBox->clear();
    for (const QJsonValue& v : std::as_const(profiles))
        profileBox->addItem(v.toObject().value(QStringLiteral("name")).toString());
    if (profiles.isEmpty())
        profileBox->setCurrentIndex(-1);
    else
        profileBox->setCurrentIndex(std::max(std::min(index, int(profiles.size()) - 1), 0));
    showSelection();
}

void Window::save()
{
    const StoreLock lock(QFileInfo(storePath).path());
    const Stored stored = readStore(storePath);

    // A file that is gone or unreadable has nothing another writer put there
    // since the window last looked.
    const QJsonArray current = stored.readable ? stored.profiles : storedProfiles;
    const QJsonArray merged = merge(storedProfiles, profiles, current);
    // The node key is the node's identity: a VPS lets it in by the address
    // that follows from it. Once stored, it is kept, whoever saves.
    const QString key = stored.key.isEmpty() ? privateKey : stored.key;

    int selected = -1;
    const int mine = profileBox->currentIndex();
    if (mine >= 0 && mine < profiles.size()) {
        for (qsizetype j = 0; j < merged.size() && selected < 0; ++j)
            if (merged.at(j) == profiles.at(mine))
                selected = int(j);
        if (selected < 0)
            selected = std::min(mine, int(merged.size()) - 1);
    } else if (!merged.isEmpty()) {
        selected = std::clamp(stored.selected, 0, int(merged.size()) - 1);
    }

    profiles = merged;
    privateKey = key;
    refresh(selected);
    // What the file holds should the write below fail: the next save then
    // merges the same changes again.
    storedProfiles = current;

    QSaveFile file(storePath);
    if (!file.open(QIODevice::WriteOnly)) {
        logView->appendPlainText((QStringLiteral("Не удалось сохранить профили: ") + file.errorString()).trimmed());
        return;
    }
    (void)file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    const QJsonObject root{
        {QStringLiteral("profiles"), profiles},
        {QStringLiteral("selected"), profileBox->currentIndex()},
        {QStringLiteral("private_key"), privateKey},
    };
    // QSaveFile takes a short write (a full disk, a file-size limit) for a
    // success and would commit a truncated store, losing the node key. The
    // write is therefore checked through to the kernel, and a failed one
    // cancels the save so that the commit fails and the old file stays.
    const QByteArray data = QJsonDocument(root).toJson(QJsonDocument::Indented);
    if (file.write(data) != data.size() || !file.flush())
        file.cancelWriting();
    if (!file.commit()) {
        logView->appendPlainText((QStringLiteral("Не удалось сохранить настройки: ") + file.errorString()).trimmed());
        return;
    }
    storedProfiles = profiles;
}
