#pragma once

// Shared set-up of the client's tests: every test points XDG_DATA_HOME,
// XDG_CONFIG_HOME and HOME at a fresh temporary directory, so the user's real
// profile store and settings are never read or written. Also the pixel comparisons of the tests that look
// at what the client painted.

#include <QColor>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QRect>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdlib>

class Sandbox {
public:
    Sandbox()
    {
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
        QCoreApplication::setApplicationName(QStringLiteral("Quorvane"));
        qputenv("XDG_DATA_HOME", QFile::encodeName(root.path() + QStringLiteral("/data")));
        qputenv("HOME", QFile::encodeName(root.path() + QStringLiteral("/home")));
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(root.path() + QStringLiteral("/config")));
    }

    QString dir() const { return root.path() + QStringLiteral("/data/Quorvane/Quorvane"); }
    QString store() const { return dir() + QStringLiteral("/profiles.json"); }
    QString settings() const { return root.path() + QStringLiteral("/config/Quorvane/Quorvane/settings.json"); }

    void write(const QByteArray& content) const
    {
        QDir().mkpath(dir());
        QFile f(store());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    QByteArray read() const
    {
        QFile f(store());
        if (!f.open(QIODevice::ReadOnly))
            return QByteArray();
        return f.readAll();
    }

    bool exists() const { return QFile::exists(store()); }

    QTemporaryDir root;
};

// A store with three profiles; the second carries a member the client does
// not know, which must survive a save.
inline QByteArray threeProfiles(int selected = 1)
{
    return QStringLiteral(R"({"private_key":"%1","selected":%2,"profiles":[
        {"name":"Alpha","host":"200::1","port":1080,"peers":["tcp://a.example:8363"]},
        {"name":"Beta","host":"200::2","port":2080,"peers":["tls://b.example:443"],"note":{"x":[1,2]}},
        {"name":"Gamma","host":"300::3","port":3128,"peers":["quic://[200::9]:7000"]}]})")
        .arg(QString(128, QLatin1Char('a')))
        .arg(selected)
        .toUtf8();
}

// Whether pixel a shows colour b: every channel within tolerance, and the
// pixel at least minAlpha opaque, so that a test can leave out the
// half-covered pixels of an anti-aliased edge.
inline bool nearColour(QColor a, QColor b, int tolerance, int minAlpha = 0)
{
    return a.alpha() >= minAlpha && std::abs(a.red() - b.red()) <= tolerance
        && std::abs(a.green() - b.green()) <= tolerance && std::abs(a.blue() - b.blue()) <= tolerance;
}

// How many pixels of area show colour c, in the sense of nearColour().
inline int countNear(const QImage& img, QRect area, QColor c, int tolerance, int minAlpha = 0)
{
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            n += nearColour(img.pixelColor(x, y), c, tolerance, minAlpha);
    return n;
}
