// The "Программы без VPN" window and what it keeps: the shared table of
// programs through the add path, the warnings before a program is added,
// the installed applications from their desktop entries, the list in the
// settings and the profile line; and the change of either window while
// connected, sent to the helper at once as one request with the whole set.
#include "direct_change.h"
#include "direct_sites.h"
#include "program_cases.h"
#include "programs.h"
#include "settings.h"
#include "support.h"
#include "tray.h"
#include "window.h"

#include <QCheckBox>
#include <QDir>
#include <QFrame>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>

#include <sys/stat.h>

namespace {

QString realOf(const QString& command)
{
    return QFileInfo(QStandardPaths::findExecutable(command)).canonicalFilePath();
}

void writeText(const QString& path, const QByteArray& text, QFile::Permissions mode = QFile::ReadOwner | QFile::WriteOwner)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
    f.close();
    QVERIFY(f.setPermissions(mode));
}

const QFile::Permissions Executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
    | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;

// The window with a helper at the other end of its channel, played here:
// what the window sends arrives on `peer`.
struct Connected {
    explicit Connected(Window& w)
        : window(w)
    {
        const QString name = dir.path() + QStringLiteral("/control");
        QVERIFY(server.listen(name));
        auto* client = new QLocalSocket(&w);
        client->connectToServer(name);
        QVERIFY(client->waitForConnected(5000));
        QVERIFY(server.waitForNewConnection(5000));
        peer = server.nextPendingConnection();
        w.socket = client;
        w.helloVerified = true;
        w.connected = true;
        w.controls();
    }
    // The next line the window sent, or empty after a while.
    QJsonObject line()
    {
        while (!peer->canReadLine())
            if (!peer->waitForReadyRead(2000))
                return QJsonObject();
        return QJsonDocument::fromJson(peer->readLine()).object();
    }
    bool quiet() { return !peer->waitForReadyRead(300) && !peer->canReadLine(); }
    void reply(bool ok, const QString& text)
    {
        window.replyHandlers[QStringLiteral("direct_change")](QJsonObject {
            {QStringLiteral("ok"), ok}, {QStringLiteral("request"), QStringLiteral("direct_change")},
            {QStringLiteral("text"), text}, {QStringLiteral("type"), QStringLiteral("reply")}});
    }
    Window& window;
    QTemporaryDir dir;
    QLocalServer server;
    QLocalSocket* peer = nullptr;
};

} // namespace

class ProgramsTest : public QObject {
    Q_OBJECT

private slots:
    // The same table the helper's check runs through; the client resolves
    // links and "." and ".." of a file the user picked first.
    void sharedTableThroughTheAddPath()
    {
        QTemporaryDir tree;
        QVERIFY(qv::rules::cases::makeProgramTree(tree.path().toStdString()));
        const std::string root = tree.path().toStdString();
        for (const auto& c : qv::rules::cases::programTable) {
            const QString path = QString::fromStdString(qv::rules::cases::programPath(c, root));
            const DirectPrograms::Checked got = DirectPrograms().check(path);
            if (!c.client.empty()) {
                QVERIFY2(got.error.isEmpty(), qPrintable(QString::fromUtf8(c.name) + QStringLiteral(": ") + got.error));
                QCOMPARE(got.path, QString::fromStdString(qv::rules::cases::programPath(c.client, root)));
                // Under /tmp, which everybody may write to.
                QVERIFY(!got.warning.isEmpty());
            } else {
                const char* piece = c.clientError ? c.clientError : c.error;
                QVERIFY2(got.error.contains(QString::fromUtf8(piece)),
                         qPrintable(QString::fromUtf8(c.name) + QStringLiteral(": ") + got.error));
            }
        }
    }

    // What the kernel would not show as the program itself is refused with
    // the reason; a program in a place the user's programs can change is
    // taken only after a warning; a system program goes in at once.
    void whatCanBeMatchedAndWhatShouldNot()
    {
        QTemporaryDir dir;
        const QString script = dir.path() + QStringLiteral("/run.sh");
        writeText(script, "#!/usr/bin/python3 -u\nprint(1)\n", Executable);
        const QString jar = dir.path() + QStringLiteral("/tool.jar");
        writeText(jar, "PK\x03\x04", Executable);
        const QString own = dir.path() + QStringLiteral("/home/user/bin/tool");
        writeText(own, "\x7f" "ELF", Executable);

        DirectPrograms p;
        const DirectPrograms::Checked s = p.check(script);
        QVERIFY2(s.error.contains(QStringLiteral("«run.sh» — сценарий: его выполняет «/usr/bin/python3»")), qPrintable(s.error));
        QVERIFY(p.check(jar).error.contains(QStringLiteral("файл, который запускает другая программа")));
        const DirectPrograms::Checked o = p.check(own);
        QCOMPARE(o.error, QString());
        QVERIFY2(o.warning.contains(QStringLiteral("может подменить любая ваша программа")), qPrintable(o.warning));

        const QString system = realOf(QStringLiteral("env"));
        QVERIFY(!system.isEmpty());
        const DirectPrograms::Checked e = p.check(system);
        QCOMPARE(e.error, QString());
        QCOMPARE(e.warning, QString());
        QCOMPARE(e.path, system);
    }

    void theListsLimitAndItsPlaceInTheSettings()
    {
        DirectPrograms p;
        QCOMPARE(p.add(QStringLiteral("/usr/bin/a")), QString());
        QVERIFY(p.add(QStringLiteral("/usr/bin/a")).contains(QStringLiteral("уже есть в списке")));
        for (int i = 1; i < 200; ++i)
            QCOMPARE(p.add(QStringLiteral("/usr/bin/a%1").arg(i)), QString());
        QCOMPARE(p.add(QStringLiteral("/usr/bin/one-more")), QStringLiteral("Программ может быть не больше 200"));
        QCOMPARE(p.paths.size(), size_t(200));

        Settings settings;
        p.store(settings);
        QCOMPARE(settings.value(QStringLiteral("direct_programs")).toArray().size(), 200);
        // What the helper would refuse in any case is left out when read,
        // with a line saying so.
        settings.setValue(setting::DirectPrograms,
                          QJsonArray {QStringLiteral("/usr/bin/env"), QStringLiteral("relative"), 7,
                                      QStringLiteral("/usr//bin/x"), QStringLiteral("/usr/bin/env")});
        DirectPrograms again;
        QCOMPARE(again.load(settings), QStringLiteral("В настройках пропущены неверные записи программ без VPN: 4"));
        QCOMPARE(again.paths, std::vector<QString> {QStringLiteral("/usr/bin/env")});
    }

    // The line carries the programs whose files are there; the others stay
    // on the list, and the window's log names them.
    void theProfileLineCarriesThePrograms()
    {
        const QString env = realOf(QStringLiteral("env"));
        DirectPrograms p;
        QCOMPARE(p.add(env), QString());
        QCOMPARE(p.add(QStringLiteral("/usr/bin/quorvane-test-not-there")), QString());
        QStringList missing;
        QCOMPARE(p.member(&missing), QJsonArray {env});
        QCOMPARE(missing, QStringList {QStringLiteral("/usr/bin/quorvane-test-not-there")});
        const QJsonObject profile {{QStringLiteral("host"), QStringLiteral("200::1")}};
        const QByteArray line = profileLine(profile, QString(128, QLatin1Char('a')), DirectSites(), p);
        QCOMPARE(QJsonDocument::fromJson(line).object().value(QStringLiteral("programs")).toArray(), QJsonArray {env});
        QVERIFY(!line.contains("\"direct\""));
        QVERIFY(!profileLine(profile, QString(128, QLatin1Char('a')), DirectSites()).contains("programs"));
    }

    void execLines_data()
    {
        QTest::addColumn<QString>("exec");
        QTest::addColumn<QString>("program"); // "@" the test's bin, or empty
        QTest::addColumn<QString>("problem");
        QTest::newRow("absolute") << "@/prog %U" << "@/prog" << "";
        QTest::newRow("on the search path") << "prog --new-window %f" << "@/prog" << "";
        QTest::newRow("in quotes with a space") << "\"@/my prog\" %F" << "@/my prog" << "";
        QTest::newRow("env and its variables") << "env GDK_BACKEND=x11 -u FOO prog" << "@/prog" << "";
        QTest::newRow("a link to the program") << "@/link-to-prog" << "@/prog" << "";
        QTest::newRow("not there") << "nowhere-to-be-found" << "" << "«nowhere-to-be-found» не найдена";
        QTest::newRow("empty") << "%U" << "" << "нет команды";
        QTest::newRow("flatpak") << "@/flatpak run org.example.App" << "" << "запускается через «flatpak»";
        QTest::newRow("a shell's command line") << "@/sh -c \"prog; true\"" << "" << "запускается через «sh»";
    }

    void execLines()
    {
        QFETCH(QString, exec);
        QFETCH(QString, program);
        QFETCH(QString, problem);
        QTemporaryDir bin;
        const QString at = QFileInfo(bin.path()).canonicalFilePath();
        for (const char* name : {"prog", "my prog", "flatpak", "sh"})
            writeText(at + QLatin1Char('/') + QString::fromLatin1(name), "\x7f" "ELF", Executable);
        QVERIFY(QFile::link(at + QStringLiteral("/prog"), at + QStringLiteral("/link-to-prog")));
        const ExecProgram got = execProgram(QString(exec).replace(QLatin1Char('@'), at), QStringLiteral("/nonexistent:") + at);
        QCOMPARE(got.path, QString(program).replace(QLatin1Char('@'), at));
        QVERIFY2(problem.isEmpty() ? got.problem.isEmpty() : got.problem.contains(problem), qPrintable(got.problem));
    }

    // The menus' applications: the user's entries before the system's, one
    // per ID, by their names in the user's language; hidden ones and those
    // whose TryExec is missing are left out.
    void installedApplications()
    {
        QTemporaryDir data;
        const QString user = data.path() + QStringLiteral("/user"), system = data.path() + QStringLiteral("/system");
        const QString env = realOf(QStringLiteral("env"));
        auto entry = [](const QString& dir, const QString& id, const QString& body) {
            writeText(dir + QStringLiteral("/applications/") + id, "[Desktop Entry]\nType=Application\n" + body.toUtf8());
        };
        entry(system, QStringLiteral("a.desktop"), QStringLiteral("Name=Alpha\nName[ru]=Альфа\nExec=env %U\nIcon=alpha\n"));
        entry(user, QStringLiteral("a.desktop"), QStringLiteral("Name=Mine\nExec=env\n"));
        entry(system, QStringLiteral("sub/b.desktop"), QStringLiteral("Name=Beta\nExec=/nowhere/beta\n"));
        entry(system, QStringLiteral("hidden.desktop"), QStringLiteral("Name=Hidden\nExec=env\nNoDisplay=true\n"));
        entry(system, QStringLiteral("gone.desktop"), QStringLiteral("Name=Gone\nExec=env\nTryExec=/nowhere/gone\n"));
        writeText(system + QStringLiteral("/applications/link.desktop"),
                  "[Desktop Entry]\nType=Link\nName=Link\nURL=https://example.org\n");
        writeText(system + QStringLiteral("/applications/c.desktop"),
                  "[Desktop Action x]\nName=Not this\n[Desktop Entry]\nName=Gamma\nType=Application\nExec=env\n"
                  "[Other Group]\nExec=/nowhere\n");

        QLocale::setDefault(QLocale(QStringLiteral("ru_RU")));
        const std::vector<InstalledApp> apps = installedApps({user, system}, QStringLiteral("/usr/bin:/bin"));
        QLocale::setDefault(QLocale::c());
        QStringList seen;
        for (const InstalledApp& a : apps)
            seen << a.id + QLatin1Char('=') + a.name + QLatin1Char(':') + (a.program.isEmpty() ? a.problem : a.program);
        QCOMPARE(seen, (QStringList {QStringLiteral("sub-b.desktop=Beta:программа «/nowhere/beta» не найдена"),
                                     QStringLiteral("c.desktop=Gamma:") + env,
                                     QStringLiteral("a.desktop=Mine:") + env}));
        entry(system, QStringLiteral("d.desktop"), QStringLiteral("Name=Delta\nName[ru]=Дельта\nExec=env\n"));
        QLocale::setDefault(QLocale(QStringLiteral("ru_RU")));
        bool found = false;
        for (const InstalledApp& a : installedApps({system}, QStringLiteral("/usr/bin")))
            found = found || (a.id == QLatin1String("d.desktop") && a.name == QStringLiteral("Дельта"));
        QLocale::setDefault(QLocale::c());
        QVERIFY(found);
    }

    // The window: the intro says what it means, an application is added from
    // the menus' list, a file after its warning, a script not at all; the
    // list shows name and path, counts, and removes with Delete; all of it
    // saved and read again by a new window.
    void theWindow()
    {
        Sandbox sandbox;
        QTemporaryDir data;
        const QString env = realOf(QStringLiteral("env"));
        writeText(data.path() + QStringLiteral("/applications/tool.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Инструмент\nExec=env\n");
        qputenv("XDG_DATA_DIRS", QFile::encodeName(data.path()));
        Window w;
        ProgramsWindow* d = openPrograms(w);
        QVERIFY(d->isVisible());
        QCOMPARE(d->windowTitle(), QStringLiteral("Программы без VPN"));
        bool says = false;
        for (QLabel* l : d->findChildren<QLabel*>())
            says = says || l->text().contains(QStringLiteral("Трафик этих программ идёт мимо VPN, напрямую"));
        QVERIFY(says);
        QCOMPARE(d->countLabel->text(), QStringLiteral("Программ: 0 из 200"));
        QVERIFY(!d->emptyLabel->isHidden());

        QDialog* picker = d->chooseApplication();
        auto* choices = picker->findChild<QListWidget*>(QStringLiteral("choices"));
        QVERIFY(choices);
        QCOMPARE(choices->count(), 1);
        QCOMPARE(choices->item(0)->text(), QStringLiteral("Инструмент"));
        QCOMPARE(choices->item(0)->toolTip(), env);
        for (QPushButton* b : picker->findChildren<QPushButton*>())
            if (b->text() == QStringLiteral("Добавить"))
                b->click();
        QCOMPARE(d->list->count(), 1);
        QCOMPARE(d->list->item(0)->text(), QStringLiteral("Инструмент — ") + env);
        QVERIFY(d->emptyLabel->isHidden());
        QVERIFY(d->warningBox->isHidden());
        QVERIFY(d->errorLabel->isHidden());

        QTemporaryDir dir;
        const QString script = dir.path() + QStringLiteral("/run.sh");
        writeText(script, "#!/bin/sh\nexit 0\n", Executable);
        d->offer(script);
        QVERIFY(!d->errorLabel->isHidden());
        QVERIFY(d->errorLabel->text().contains(QStringLiteral("сценарий")));
        QCOMPARE(d->list->count(), 1);

        const QString own = QFileInfo(dir.path()).canonicalFilePath() + QStringLiteral("/tool");
        writeText(own, "\x7f" "ELF", Executable);
        d->offer(own);
        QVERIFY(d->errorLabel->isHidden());
        QVERIFY(!d->warningBox->isHidden());
        QVERIFY(d->warningLabel->text().contains(QStringLiteral("может подменить")));
        d->cancelButton->click();
        QVERIFY(d->warningBox->isHidden());
        QCOMPARE(d->list->count(), 1);
        d->offer(own);
        d->addAnywayButton->click();
        QCOMPARE(d->list->count(), 2);
        QCOMPARE(d->list->item(1)->text(), QStringLiteral("tool — ") + own);
        QCOMPARE(d->countLabel->text(), QStringLiteral("Программ: 2 из 200"));
        d->offer(env);
        QVERIFY(d->errorLabel->text().contains(QStringLiteral("уже есть в списке")));

        const QJsonObject saved = QJsonDocument::fromJson([&] {
                                      QFile f(sandbox.settings());
                                      return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
                                  }())
                                      .object();
        QCOMPARE(saved.value(QStringLiteral("direct_programs")).toArray(), (QJsonArray {env, own}));

        d->list->setFocus();
        d->list->setCurrentRow(0);
        QTest::keyClick(d->list, Qt::Key_Delete);
        QCOMPARE(d->list->count(), 1);
        Window again;
        QCOMPARE(openPrograms(again)->list->count(), 1);
        QCOMPARE(openPrograms(again)->programs.paths, std::vector<QString> {own});
        qunsetenv("XDG_DATA_DIRS");
    }

    // Opened from the context menu, the tray menu and the shortcut, never
    // twice.
    void openedFromBothMenusAndTheKeyboard()
    {
        Sandbox sandbox;
        Window w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        auto find = [&] { return w.findChildren<QDialog*>(QStringLiteral("programs")); };
        auto action = [](QMenu* menu) -> QAction* {
            for (QAction* a : menu->actions())
                if (a->text() == QStringLiteral("Программы без VPN…"))
                    return a;
            return nullptr;
        };
        QVERIFY(find().isEmpty());
        QVERIFY(action(w.contextMenu));
        action(w.contextMenu)->trigger();
        QCOMPARE(find().size(), 1);
        find().first()->close();
        QVERIFY(action(&w.tray->menu));
        action(&w.tray->menu)->trigger();
        QCOMPARE(find().size(), 1);
        QVERIFY(find().first()->isVisible());
        find().first()->close();
        w.activateWindow();
        QTest::keyClick(&w, Qt::Key_P, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(find().size(), 1);
        QVERIFY(find().first()->isVisible());
    }

    // While connected a change of either window goes to the helper at once,
    // as one request with the whole set of both; the windows say how it went.
    void aChangeWhileConnectedIsSentAtOnce()
    {
        Sandbox sandbox;
        const QString env = realOf(QStringLiteral("env"));
        Window w;
        ProgramsWindow* programs = openPrograms(w);
        DirectSitesWindow* sites = openDirectSites(w);
        // Not connected: nothing goes anywhere, nothing is shown.
        programs->offer(env);
        QCOMPARE(programs->list->count(), 1);
        QVERIFY(programs->changeLabel->isHidden());

        Connected helper(w);
        sites->banksBox->click();
        const QJsonObject first = helper.line();
        QCOMPARE(first.value(QStringLiteral("request")).toString(), QStringLiteral("direct_change"));
        QCOMPARE(first.value(QStringLiteral("programs")).toArray(), QJsonArray {env});
        QCOMPARE(first.value(QStringLiteral("direct")).toObject().value(QStringLiteral("domain_suffix")).toArray().size(),
                 301);
        for (QLabel* l : {programs->changeLabel, sites->changeLabel}) {
            QVERIFY(!l->isHidden());
            QCOMPARE(l->text(), QStringLiteral("Применяю изменения…"));
        }

        // Changes made while one is on its way go together after its reply.
        sites->banksBox->click();
        programs->list->setCurrentRow(0);
        programs->removeButton->click();
        QVERIFY(helper.quiet());
        helper.reply(true, QStringLiteral("изменения применены"));
        const QJsonObject second = helper.line();
        QCOMPARE(second.value(QStringLiteral("programs")).toArray(), QJsonArray());
        QCOMPARE(second.value(QStringLiteral("direct")).toObject(), QJsonObject());
        QVERIFY(helper.quiet());
        helper.reply(true, QStringLiteral("изменения применены"));
        QCOMPARE(programs->changeLabel->text(), QStringLiteral("Изменения применены."));

        // A refusal is shown in both windows and in the log.
        programs->offer(env);
        QVERIFY(!helper.line().isEmpty());
        helper.reply(false, QStringLiteral("sing-box не принял новые настройки: x"));
        for (QLabel* l : {programs->changeLabel, sites->changeLabel})
            QCOMPARE(l->text(), QStringLiteral("Изменения не применены, действуют прежние: sing-box не принял новые настройки: x"));
        QVERIFY(w.logView->toPlainText().contains(QStringLiteral("не применены: sing-box не принял новые настройки: x")));

        // The connection's end forgets the change.
        w.connected = false;
        w.controls();
        QVERIFY(programs->changeLabel->isHidden());
        QVERIFY(sites->changeLabel->isHidden());
    }

    // Before the helper has shown its token no request goes: the profile
    // line, made from the settings then, carries the change.
    void beforeTheHelloNothingIsSent()
    {
        Sandbox sandbox;
        Window w;
        Connected helper(w);
        w.helloVerified = false;
        w.connected = false;
        w.connecting = true;
        openDirectSites(w)->banksBox->click();
        QVERIFY(helper.quiet());
        QVERIFY(openPrograms(w)->changeLabel->isHidden());
    }
};

QTEST_MAIN(ProgramsTest)
#include "programs_window_test.moc"
