/*
 * Holds the settings in memory as one JSON object and moves it between there and the file. load()
 * sets the path that save() later writes to, so it has to run first. The setters change the object
 * alone, and a change reaches the disk with the next save(). Reads of on/off members fall back to
 * the table of switches.
 */
#include "settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QStandardPaths>

QString Settings::defaultPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/settings.json");
}

const std::vector<Settings::Switch>& Settings::switches()
{
    // Built on the first call and kept until exit, so references into it stay valid.
    static const std::vector<Switch> table {
        {setting::Autostart, QStringLiteral("Запускать при входе в систему"), false},
        {setting::ConnectAtStart, QStringLiteral("Подключаться при запуске"), false},
        {setting::Block, QStringLiteral("Блокировать интернет без VPN"), true,
         QStringLiteral("Пока вы хотите быть подключены, трафик программ\n"
                        "и гостей машины не уходит мимо туннеля.\n"
                        "Гости — контейнеры и виртуальные машины за NAT\n"
                        "машины или в её мосте (tap, veth).\n"
                        "Гостей на macvlan, macvtap и ipvlan она не закрывает.")},
        {setting::LocalNetwork, QStringLiteral("Разрешить локальную сеть"), true,
         QStringLiteral("При блокировке остаются доступны частные сети,\n"
                        "link-local и unique-local адреса и групповая рассылка\n"
                        "в пределах канала (mDNS, LLMNR, SSDP).\n"
                        "DNS-серверы локальной сети закрыты и тогда.")},
        {setting::Reconnect, QStringLiteral("Переподключаться автоматически"), true},
    };
    return table;
}

QString Settings::load(const QString& file)
{
    // Set before any return: after a failed load the object is empty, which means defaults, and
    // save() still knows its file.
    path = file;
    values = QJsonObject();
    QFile in(path);
    if (!in.exists())
        return QString();
    if (!in.open(QIODevice::ReadOnly))
        return QStringLiteral("Не удалось прочитать настройки (%1): %2; действуют настройки по умолчанию")
            .arg(path, in.errorString());
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(in.readAll(), &error);
    // Valid JSON is not enough: a file holding [1] parses without error but has no members to
    // read.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return QStringLiteral("Файл настроек повреждён (%1); действуют настройки по умолчанию").arg(path);
    values = document.object();
    return QString();
}

QString Settings::save() const
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir))
        return QStringLiteral("не удалось создать каталог ") + dir;
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return file.errorString();
    (void)file.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
    // A short write (a full disk) must not replace a good file with a cut one.
    const QByteArray data = QJsonDocument(values).toJson(QJsonDocument::Indented);
    // flush() brings out a write error still hidden by buffering. After cancelWriting(), commit()
    // returns false, so the old file stays and the error is returned below.
    if (file.write(data) != data.size() || !file.flush())
        file.cancelWriting();
    if (!file.commit())
        return file.errorString();
    return QString();
}

bool Settings::flag(const QString& key) const
{
    // The type is checked strictly: "block": 0 or "block": "false" counts as absent and gives the
    // table's true.
    const QJsonValue v = values.value(key);
    if (v.isBool())
        return v.toBool();
    for (const Switch& s : switches())
        if (s.key == key)
            return s.fallback;
    return false;
}

void Settings::setFlag(const QString& key, bool on)
{
    values.insert(key, on);
}

QJsonValue Settings::value(const QString& key) const
{
    return values.value(key);
}

void Settings::setValue(const QString& key, const QJsonValue& value)
{
    values.insert(key, value);
}
