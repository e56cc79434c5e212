#pragma once

// The add-proxy dialog as its tests drive it: opened from the window, found
// as the modal dialog from inside its own loop, and read by its widgets.

#include "window.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QString>
#include <QTimer>
#include <QtTest>

#include <functional>

// The dialog's own error lines, as the user reads them.
const QString AddressMessage = QStringLiteral("Укажите полный IPv6 Yggdrasil из диапазона 200::/7.");
const QString PeerMessage = QStringLiteral("Неверный пир: нужен tcp://, tls:// или quic:// с адресом и портом.");
const QString CountMessage = QStringLiteral("Укажите от 1 до 16 пиров.");

inline QLabel* errorLabel(QDialog* d)
{
    for (auto* l : d->findChildren<QLabel*>())
        if (l->styleSheet() == QLatin1String("color:#f4b8ac"))
            return l;
    return nullptr;
}

// Runs addProfile(link) and calls act with the open dialog from inside its
// modal loop. A watchdog closes a dialog that act left open by mistake, so
// a broken test fails instead of hanging.
inline void withDialog(Window& w, const std::function<void(QDialog*)>& act, const QString& link = QString())
{
    QTimer::singleShot(0, &w, [act] {
        auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        QVERIFY(d);
        act(d);
    });
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [] {
        if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget()))
            d->reject();
    });
    watchdog.start(10000);
    w.addProfile(link);
    QVERIFY2(watchdog.isActive(), "the dialog was left open");
}
