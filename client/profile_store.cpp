// The profile store: profiles.json in the per-user application-data
// directory, read once at start and rewritten after every change.
#include "window.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QSignalBlocker>
#include <QStandardPaths>

#include <algorithm>

void Window::load()
{
    const QString dir = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    (void)QDir().mkpath(dir);
    // The file holds the node's private key, so nobody else may list or
    // open the directory.
    (void)QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    storePath = dir + QStringLiteral("/profiles.json");

    QFile file(storePath);
    if (!file.open(QIODevice::ReadOnly)) {
        refresh(0);
        return;
    }
    const QJsonObject root = QJsonDocument::fromJson(file.readAll()).object();
    profiles = root.value(QStringLiteral("profiles")).toArray();
    privateKey = root.value(QStringLiteral("private_key")).toString();
    refresh(root.value(QStringLiteral("selected")).toInt());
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
    if (!file.commit())
        logView->appendPlainText((QStringLiteral("Не удалось сохранить настройки: ") + file.errorString()).trimmed());
}
