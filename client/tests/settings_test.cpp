// The settings file and the settings menu.
#include "settings.h"
#include "menu_look.h"
#include "settings_menu.h"
#include "support.h"
#include "tray.h"
#include "window.h"

#include <QAction>
#include <QApplication>
#include <QJsonDocument>
#include <QMenu>
#include <QPlainTextEdit>

#include <csignal>

#include <sys/resource.h>

class SettingsTest : public QObject {
    Q_OBJECT

    static void writeFile(const QString& path, const QByteArray& content)
    {
        // The directory is made first, because a test may write its settings before any window has
        // created it.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    }

    // The "Настройки" submenu of the window's context menu.
    static QMenu* settingsMenuOf(const Window& w)
    {
        for (QAction* a : w.contextMenu->actions())
            if (a->menu() && a->text() == QStringLiteral("Настройки"))
                return a->menu();
        return nullptr;
    }

    // Finds an action by the setting key stored as its data, so neither its text nor its position
    // matters. Returns null if the menu has no such entry, which callers check before use.
    static QAction* entry(QMenu* menu, const QString& key)
    {
        for (QAction* a : menu->actions())
            if (a->data().toString() == key)
                return a;
        return nullptr;
    }

private slots:
    void missingFileGivesDefaults()
    {
        Sandbox sandbox;
        Settings s;
        // An empty string means success: a missing file is a normal first start and not an error.
        QCOMPARE(s.load(sandbox.settings()), QString());
        // Going through the table of switches compares each one with its own fallback, so a switch
        // added there is covered as well.
        for (const Settings::Switch& sw : Settings::switches())
            QCOMPARE(s.flag(sw.key), sw.fallback);
    }

    // Three kinds of damage: text cut off in the middle, valid JSON whose top level is no object,
    // and bytes that are not text.
    void damagedFileGivesDefaultsAndALogLine_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("not json") << QByteArray("{\"autostart\": tru");
        QTest::newRow("an array") << QByteArray("[true]");
        // The length is given because the content begins with a zero byte, at which a plain C
        // string would end and leave it empty.
        QTest::newRow("binary") << QByteArray("\x00\xff\xfe", 3);
    }

    void damagedFileGivesDefaultsAndALogLine()
    {
        QFETCH(QByteArray, content);
        Sandbox sandbox;
        sandbox.write(threeProfiles());
        writeFile(sandbox.settings(), content);
        Window w;
        QVERIFY(w.logView->toPlainText().contains(QStringLiteral("Файл настроек повреждён")));
        QCOMPARE(w.settings.flag(setting::Autostart), false);
        // The profile store is untouched by a damaged settings file.
        QCOMPARE(w.profiles.size(), 3);
        QCOMPARE(sandbox.read(), threeProfiles());
    }

    // The fallback applies to the single member: the string "yes" counts as the default false,
    // while the valid member beside it is used and load() reports no error.
    void aWrongTypeFallsBackToTheDefault()
    {
        Sandbox sandbox;
        writeFile(sandbox.settings(), R"({"autostart":"yes","connect_at_start":true})");
        Settings s;
        QCOMPARE(s.load(sandbox.settings()), QString());
        QCOMPARE(s.flag(setting::Autostart), false);
        QCOMPARE(s.flag(setting::ConnectAtStart), true);
    }

    void aChangeIsSavedAtOnceAndUnknownMembersSurvive()
    {
        Sandbox sandbox;
        writeFile(sandbox.settings(), R"({"future":{"x":[1,2]}})");
        {
            Window w;
            // The change has to reach the file without a further call to save.
            QVERIFY(w.changeSetting(setting::ConnectAtStart, true));
        }
        QFile f(sandbox.settings());
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject saved = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(saved.value(QStringLiteral("connect_at_start")), QJsonValue(true));
        QCOMPARE(saved.value(QStringLiteral("future")).toObject().value(QStringLiteral("x")).toArray().size(), 2);
        // Only the group and other bits are masked out and compared with none, so the check does
        // not depend on the exact owner bits.
        QCOMPARE(f.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
                 QFile::Permissions());
        // A new window reads what the last one saved.
        Window again;
        QCOMPARE(again.settings.flag(setting::ConnectAtStart), true);
    }

    // The file is replaced whole or not at all: a write that fails halfway
    // (a full disk, here a limit on the size of this process's files)
    // leaves the old file as it was and nothing beside it.
    void aFailedWriteLeavesTheOldFileWhole()
    {
        Sandbox sandbox;
        const QByteArray before = R"({"connect_at_start":true,"future":"kept"})";
        writeFile(sandbox.settings(), before);
        Settings s;
        QCOMPARE(s.load(sandbox.settings()), QString());
        s.setFlag(setting::Autostart, true);
        s.setValue(QStringLiteral("future"), QString(256 * 1024, QLatin1Char('x')));

        rlimit saved {};
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &saved), 0);
        const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = saved;
        small.rlim_cur = 16 * 1024;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &small), 0);
        const QString error = s.save();
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &saved), 0);
        std::signal(SIGXFSZ, oldHandler);

        QVERIFY(!error.isEmpty());
        QFile f(sandbox.settings());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
        QCOMPARE(QDir(QFileInfo(sandbox.settings()).path()).entryList(QDir::Files | QDir::Hidden),
                 QStringList {QStringLiteral("settings.json")});
        // Once it can be written again, it is.
        QCOMPARE(s.save(), QString());
        Settings again;
        QCOMPARE(again.load(sandbox.settings()), QString());
        QCOMPARE(again.flag(setting::Autostart), true);
    }

    void aRefusingHookKeepsTheSettingAsItWas()
    {
        Sandbox sandbox;
        Window w;
        // A hook answers with the reason for a refusal. Here the non-empty text must make
        // changeSetting() return false, leave the flag alone and appear in the log.
        w.settingHooks[setting::Autostart] = [](bool) { return QStringLiteral("нельзя"); };
        QVERIFY(!w.changeSetting(setting::Autostart, true));
        QCOMPARE(w.settings.flag(setting::Autostart), false);
        QVERIFY(w.logView->toPlainText().contains(QStringLiteral("нельзя")));
        // The refusal comes before any save, so no settings file is created.
        QVERIFY(!QFile::exists(sandbox.settings()));
    }

    // The settings of a connection that holds: in both menus, checked
    // with no settings file, and stored under their own members.
    void connectionSettings_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("block") << QStringLiteral("block") << QStringLiteral("Блокировать интернет без VPN");
        QTest::newRow("local network") << QStringLiteral("local_network") << QStringLiteral("Разрешить локальную сеть");
        QTest::newRow("reconnect") << QStringLiteral("reconnect") << QStringLiteral("Переподключаться автоматически");
    }

    // What the block covers, said where the setting is chosen: the guests
    // that it closes and those that it cannot, in both menus.
    void theBlocksTooltipSaysWhichGuestsItCovers()
    {
        Sandbox sandbox;
        Window w;
        for (QMenu* menu : {settingsMenuOf(w), static_cast<QMenu*>(w.tray->settingsMenu)}) {
            QVERIFY(menu);
            QVERIFY(menu->toolTipsVisible());
            QAction* a = entry(menu, QStringLiteral("block"));
            QVERIFY(a);
            const QString tip = a->toolTip();
            for (const char* part : {"контейнеры и виртуальные машины за NAT", "в её мосте (tap, veth)",
                                     "Гостей на macvlan, macvtap и ipvlan она не закрывает"})
                QVERIFY2(tip.contains(QString::fromUtf8(part)), qPrintable(tip));
            QVERIFY(entry(menu, QStringLiteral("local_network"))->toolTip().contains(QStringLiteral("(mDNS, LLMNR, SSDP)")));
        }
    }

    void connectionSettings()
    {
        QFETCH(QString, key);
        QFETCH(QString, text);
        Sandbox sandbox;
        Window w;
        QMenu* windowMenu = settingsMenuOf(w);
        QVERIFY(windowMenu);
        // The cast gives both list elements the same type, which the braced list needs to deduce
        // one.
        for (QMenu* menu : {windowMenu, static_cast<QMenu*>(w.tray->settingsMenu)}) {
            QAction* a = entry(menu, key);
            QVERIFY(a);
            QCOMPARE(a->text(), text);
            QVERIFY(a->isCheckable());
            // There is no settings file yet, so a checked entry shows that the default is on.
            QVERIFY(a->isChecked());
        }
        QVERIFY(w.settings.flag(key));
        // Triggering a checkable action flips it, here from checked to unchecked, and the new
        // state must reach the flag and the file at once.
        entry(windowMenu, key)->trigger();
        QVERIFY(!w.settings.flag(key));
        QFile f(sandbox.settings());
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(f.readAll()).object().value(key), QJsonValue(false));
    }

    void theWindowAndTrayMenusShowTheSameSettings()
    {
        Sandbox sandbox;
        Window w;
        QMenu* windowMenu = settingsMenuOf(w);
        QVERIFY(windowMenu);
        QAction* inWindow = entry(windowMenu, setting::ConnectAtStart);
        QAction* inTray = entry(w.tray->settingsMenu, setting::ConnectAtStart);
        QVERIFY(inWindow && inTray);
        QVERIFY(!inWindow->isChecked());
        inWindow->trigger();
        QVERIFY(w.settings.flag(setting::ConnectAtStart));
        // Brings the tray's entry in line with the changed flag before it is read. The next
        // trigger depends on it too: it flips the entry's own state, so only a checked entry turns
        // the setting off.
        w.tray->settingsMenu->sync();
        QVERIFY(inTray->isChecked());
        inTray->trigger();
        QVERIFY(!w.settings.flag(setting::ConnectAtStart));
    }

    // The window's menus as they are drawn: a frame apart from the
    // window's background, the entry under the pointer and the one chosen
    // with the keyboard lit, and a ticked and an unticked setting each with
    // a mark of its own. The context menu and its "Настройки" submenu alike.
    void theWindowsMenusShowWhereYouAre()
    {
        Sandbox sandbox;
        Window w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QColor window("#0e191d");
        QMenu* settings = settingsMenuOf(w);
        QVERIFY(settings);
        w.contextMenu->popup(w.mapToGlobal(QPoint(40, 40)));
        QVERIFY(QTest::qWaitForWindowExposed(w.contextMenu));
        settings->popup(w.mapToGlobal(QPoint(220, 40)));
        QVERIFY(QTest::qWaitForWindowExposed(settings));
        QAction* off = entry(settings, setting::ConnectAtStart);
        QAction* on = entry(settings, setting::Reconnect);
        QAction* pointed = entry(settings, setting::Block);
        QVERIFY(off && on && pointed && !off->isChecked() && on->isChecked());

        const menuLook::Look look = menuLook::read(settings, pointed, off);
        const QString seen = look.toString();
        QVERIFY2(menuLook::distance(look.frame, look.background) > 30, qPrintable(seen));
        QVERIFY2(menuLook::distance(look.background, window) > 5, qPrintable(seen));
        QVERIFY2(menuLook::distance(look.pointer, look.plain) > 40, qPrintable(seen));
        QVERIFY2(menuLook::distance(look.keyboard, look.plain) > 40, qPrintable(seen));
        QVERIFY2(look.tickedApart > 20, qPrintable(seen));
        QVERIFY2(look.untickedMark > 20, qPrintable(seen));
        QVERIFY(!off->isChecked() && on->isChecked());
        settings->hide();

        // The context menu itself: its entries are lit the same way.
        QAction* first = w.contextMenu->actions().value(0);
        QAction* second = w.contextMenu->actions().value(1);
        QVERIFY(first && second);
        const menuLook::Look top = menuLook::read(w.contextMenu, second);
        QVERIFY2(menuLook::distance(top.frame, top.background) > 30, qPrintable(top.toString()));
        QVERIFY2(menuLook::distance(top.pointer, top.plain) > 40, qPrintable(top.toString()));
        QVERIFY2(menuLook::distance(top.keyboard, top.plain) > 40, qPrintable(top.toString()));
        w.contextMenu->hide();
    }
};

QTEST_MAIN(SettingsTest)
#include "settings_test.moc"
