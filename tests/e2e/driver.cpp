// The end-to-end driver: the client's real Window, driven by commands on
// standard input the way a user drives it with the mouse, reporting what the
// window shows on standard output.
//
// It must be installed in the bin directory of an installed tree, beside
// quorvane, because the window finds its components at
// applicationDirPath()/../libexec.
//
// Commands, one per line:
//   click   press and release the left mouse button on the power button
//   close   close the window (its close handling waits for the helper)
//   show    print the current texts and button state once more
//   log     print the connection log
//   rss     print this process's peak resident memory
//   quit    leave without closing the window first
//   dialog  print the fields of the open add-proxy dialog
//   accept  press "Добавить" in the open add-proxy dialog
//   visible print whether the window is on screen
//   minimize       minimise the window, as its title bar's button does
//   tray-desktop   from now on the desktop has a tray and a notification
//                  service (the offscreen platform has neither): the tray
//                  icon counts as shown, and notifications are printed
//   tray           print the tray icon's tooltip and its menu's first entry
//   tray-toggle    choose the tray menu's first entry ("Подключить" or
//                  "Отключить")
//   question       print the text of the open question box
//   answer-yes     press "Да" in the open question box
//   answer-no      press "Нет" in the open question box
//   tray-menu PATH choose the tray menu's entry at PATH, its texts joined by
//                  "/" ("Настройки/Подключаться при запуске")
//   direct-tick TEXT   tick the check box TEXT of the open "Сайты без VPN"
//                  window
//   direct-add KIND\tTEXT   add an entry of the kind KIND (the kind list's
//                  text) there, as typed into its field
//   direct-look    print the built-in lists' boxes and the sizes beside them
//   programs-app NAME   in the open "Программы без VPN" window, choose the
//                  application NAME from the menus' list and press "Добавить"
//   programs-file PATH  offer the file PATH there, as the file chooser does
//   programs-anyway     press "Добавить всё равно" under a warning there
//   programs-look  print what that window shows
//   menu-look      open the window's context menu and its "Настройки"
//                  submenu and print what they show (client/tests/menu_look.h)
//   log-look [PATH]  open the connection log if it is closed and print how
//                  many of its lines fit in view; with PATH, also save a
//                  picture of the window there
//   check          choose "Проверить подключение…" in the window's menu and
//                  wait (up to 10 s) for the check's last line
//   report PATH    choose "Сохранить отчёт о проблеме…" in the window's menu
//                  and save the report as PATH in its file dialog
//   peers          print the peers' line under the profile line
//
// With QV_E2E_DESKTOP=tray in the environment the desktop has a tray and a
// notification service from the start, as after tray-desktop, so that what
// the window tells at once (a start at login) is printed too.
//
// Output, one line each, fields separated by tabs:
//   READY <ms since the process started>
//   CLICK <ms> (just before a click on the power button)
//   STATE <ms> <status line> <detail line> <power button enabled 0/1>
//   LOG <one line of the connection log>
//   RSS <peak resident set in KiB>
//   CLOSED <ms>
//   DIALOG <name> <address> <port> <peers, one space between> <error line>
//          (DIALOG-NONE when no dialog is open)
//   ACCEPTED <1 when the dialog closed, else 0>
//   VISIBLE <1 when the window is shown, else 0>
//   TRAY <tooltip> <first menu entry> <its enabled state 0/1>
//   NOTIFY <title> <body as the notification service gets it>
//   PROGRAMS <error line> <warning> <count line> <change line> <the list's
//            entries, separated by |>
//            (PROGRAMS-NONE when the window is not open)
//   CHECKLINE <mark: + good, - bad, 0 neither> <title> <text>, one for each
//          line of the check window, then
//   CHECKED <ms from the choice to the last line, -1 when it did not finish>
//   REPORT <1 when the file was written, else 0> <the message shown, if any>
//   PEERS <shown 0/1> <text> <tooltip>
//   QUESTION <text> <its buttons' texts, separated by |>
//            (QUESTION-NONE when no question box is open)
//   ANSWERED <1 when the box closed, else 0>
//   CHOSE <1 when the entry was found> <on/off for a switch, - otherwise>
//   DIRECT <the window's error line> <its count line> <the line that showed
//          what would be stored, just before the entry was added>
//          (DIRECT-NONE when the window is not open)
//   DIRECTLOOK <first box's text> <its size> <second box's text> <its size>
//   MENU <the submenu's look> <the context menu's look> (key=value pairs)
//   LOGLOOK <lines in view> <line height> <log's viewport WxH> <window WxH>
//           <screen's available WxH>
//
// Arguments are those of quorvane itself, and the window starts exactly as
// it does there: a share link given as the one argument opens the add-proxy
// dialog over the window; --minimized and the setting "Подключаться при
// запуске" start it as they do there; it takes the links and second starts
// that later quorvane processes hand over; and it asks the recovery question
// when an interrupted session left traces.
//
// A STATE line is printed whenever the status line, the detail line or the
// power button's enabled state changes, so no intermediate state is missed
// even when the test reads the output later.

#include "power_button.h"
#include "application.h"
#include "check.h"
#include "peers_line.h"
#include "menu_look.h"
#include "settings.h"
#include "sign_in.h"
#include "direct_sites.h"
#include "command_line.h"
#include "start_up.h"
#include "tray.h"
#include "user_text.h"
#include "window.h"

#include <QAbstractEventDispatcher>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QDialogButtonBox>
#include <QFrame>
#include <QLineEdit>
#include <QListWidget>
#include <QLocalServer>
#include <QMessageBox>
#include <QSpinBox>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QPlainTextEdit>
#include <QScreen>
#include <QSocketNotifier>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

// Milliseconds since this process was started by the kernel, so that READY
// includes loading the libraries and building the window.
qint64 sinceStart()
{
    QFile stat(QStringLiteral("/proc/self/stat"));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The command name may contain spaces and parentheses; the fields after
    // the last closing parenthesis are fixed. Field 22 is the start time.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 20)
        return -1;
    const double startTicks = fields.at(19).toDouble();
    const double hz = double(sysconf(_SC_CLK_TCK));
    timespec boot{};
    clock_gettime(CLOCK_BOOTTIME, &boot);
    const double now = double(boot.tv_sec) + double(boot.tv_nsec) / 1e9;
    return qint64((now - startTicks / hz) * 1000.0);
}

QString peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return QStringLiteral("-1");
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return QString::fromLatin1(line.mid(6).trimmed().split(' ').value(0));
    }
    return QStringLiteral("-1");
}

void emitLine(const QString& line)
{
    const QByteArray bytes = line.toUtf8() + '\n';
    (void)fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    fflush(stdout);
}

QString oneLine(QString text)
{
    text.replace(QLatin1Char('\t'), QLatin1Char(' '));
    text.replace(QLatin1Char('\n'), QStringLiteral("\\n"));
    return text;
}

} // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    prepareApplication();
    QElapsedTimer clock;

    const CommandLine commandLine = readCommandLine(QApplication::arguments());
    if (commandLine.action != CommandLine::Action::OpenWindow)
        return 2;
    auto* window = new Window;
    window->setAttribute(Qt::WA_DeleteOnClose, false);
    const auto trayDesktop = [window] {
        window->tray->available = [] { return true; };
        window->tray->deliver = [](const QString& title, const QString& text) {
            emitLine(QStringLiteral("NOTIFY\t%1\t%2").arg(oneLine(title), oneLine(userText::notificationBody(text))));
        };
    };
    if (qgetenv("QV_E2E_DESKTOP") == "tray")
        trayDesktop();
    QLocalServer links;
    startUp::open(*window, commandLine, links);
    emitLine(QStringLiteral("READY\t%1").arg(sinceStart()));
    clock.start();

    QString lastState;
    const auto report = [&](bool force) {
        const QString state = QStringLiteral("%1\t%2\t%3")
                                  .arg(oneLine(window->statusLabel->text()),
                                       oneLine(window->detailLabel->text()),
                                       window->powerButton->isEnabled() ? QStringLiteral("1")
                                                                        : QStringLiteral("0"));
        if (force || state != lastState) {
            lastState = state;
            emitLine(QStringLiteral("STATE\t%1\t%2").arg(clock.elapsed()).arg(state));
        }
    };
    report(true);

    // Labels have no change signal. The window changes them only in handlers
    // of the event loop, so a look each time the loop is about to wait sees
    // every text that was up between two waits; the helper's stages arrive
    // in separate reads, with real work in between.
    QObject::connect(QAbstractEventDispatcher::instance(), &QAbstractEventDispatcher::aboutToBlock,
                     window, [&] { report(false); });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, window, [&] { report(false); });
    poll.start(50);

    bool closing = false;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QByteArray pending;
    QObject::connect(&input, &QSocketNotifier::activated, window, [&] {
        char chunk[4096];
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n <= 0) {
            // The test went away: behave like a user closing the window.
            input.setEnabled(false);
            if (!closing) {
                closing = true;
                window->close();
                emitLine(QStringLiteral("CLOSED\t%1").arg(clock.elapsed()));
                QApplication::quit();
            }
            return;
        }
        pending.append(chunk, n);
        qsizetype at;
        while ((at = pending.indexOf('\n')) >= 0) {
            const QString command = QString::fromUtf8(pending.left(at)).trimmed();
            pending.remove(0, at + 1);
            if (command == QLatin1String("click")) {
                emitLine(QStringLiteral("CLICK\t%1").arg(clock.elapsed()));
                QTest::mouseClick(window->powerButton, Qt::LeftButton, Qt::NoModifier,
                                  window->powerButton->rect().center());
                report(false);
            } else if (command == QLatin1String("close")) {
                closing = true;
                window->close();
                report(false);
                emitLine(QStringLiteral("CLOSED\t%1").arg(clock.elapsed()));
                QApplication::quit();
            } else if (command == QLatin1String("show")) {
                report(true);
            } else if (command == QLatin1String("log")) {
                const QStringList lines = window->logView->toPlainText().split(QLatin1Char('\n'));
                for (const QString& line : lines)
                    emitLine(QStringLiteral("LOG\t") + oneLine(line));
                emitLine(QStringLiteral("LOG-END"));
            } else if (command == QLatin1String("rss")) {
                emitLine(QStringLiteral("RSS\t") + peakRssKiB());
            } else if (command == QLatin1String("dialog")) {
                auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                if (!d || !d->findChild<QLineEdit*>(QStringLiteral("proxyName"))) {
                    emitLine(QStringLiteral("DIALOG-NONE"));
                    continue;
                }
                QString error;
                for (auto* l : d->findChildren<QLabel*>())
                    if (l->styleSheet() == QLatin1String("color:#f4b8ac"))
                        error = l->text();
                emitLine(QStringLiteral("DIALOG\t%1\t%2\t%3\t%4\t%5")
                             .arg(oneLine(d->findChild<QLineEdit*>(QStringLiteral("proxyName"))->text()),
                                  oneLine(d->findChild<QLineEdit*>(QStringLiteral("proxyHost"))->text()),
                                  QString::number(d->findChild<QSpinBox*>(QStringLiteral("proxyPort"))->value()),
                                  d->findChild<QPlainTextEdit*>()->toPlainText().split(QLatin1Char('\n')).join(QLatin1Char(' ')),
                                  oneLine(error)));
            } else if (command == QLatin1String("accept")) {
                auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                if (d)
                    d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Save)->click();
                emitLine(QStringLiteral("ACCEPTED\t%1").arg(d && !d->isVisible() ? 1 : 0));
            } else if (command == QLatin1String("visible")) {
                emitLine(QStringLiteral("VISIBLE\t%1").arg(window->isVisible() ? 1 : 0));
            } else if (command == QLatin1String("minimize")) {
                window->showMinimized();
            } else if (command == QLatin1String("tray-desktop")) {
                trayDesktop();
            } else if (command == QLatin1String("check")) {
                QAction* entry = nullptr;
                for (QAction* a : window->contextMenu->actions())
                    if (a->text() == QStringLiteral("Проверить подключение…"))
                        entry = a;
                QElapsedTimer took;
                took.start();
                if (entry)
                    entry->trigger();
                auto* checked = window->findChild<CheckWindow*>(CheckWindow::Name);
                while (checked && !checked->finished && took.elapsed() < 10000)
                    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
                const qint64 ms = checked && checked->finished ? took.elapsed() : -1;
                for (const check::Line& l : checked ? checked->shown : QList<check::Line>())
                    emitLine(QStringLiteral("CHECKLINE\t%1\t%2\t%3")
                                 .arg(l.mark == check::Line::Mark::Good  ? QStringLiteral("+")
                                      : l.mark == check::Line::Mark::Bad ? QStringLiteral("-")
                                                                         : QStringLiteral("0"),
                                      oneLine(l.title), oneLine(l.text + (l.details.isEmpty() ? QString()
                                                                                              : QStringLiteral(" | ")
                                                                                  + l.details.join(QStringLiteral(" | "))))));
                emitLine(QStringLiteral("CHECKED\t%1").arg(ms));
            } else if (command.startsWith(QLatin1String("report "))) {
                const QString path = command.mid(7);
                QAction* entry = nullptr;
                for (QAction* a : window->contextMenu->actions())
                    if (a->text() == QStringLiteral("Сохранить отчёт о проблеме…"))
                        entry = a;
                if (entry)
                    entry->trigger();
                QElapsedTimer waited;
                waited.start();
                QFileDialog* files = nullptr;
                while (entry && !(files = window->findChild<QFileDialog*>(QStringLiteral("reportFile")))
                       && waited.elapsed() < 10000)
                    QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
                QString message;
                if (files) {
                    files->selectFile(path);
                    static_cast<QDialog*>(files)->accept();
                    while (!QFile::exists(path) && waited.elapsed() < 10000) {
                        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                            message = box->text();
                            break;
                        }
                        QApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
                    }
                }
                emitLine(QStringLiteral("REPORT\t%1\t%2").arg(QFile::exists(path) ? 1 : 0).arg(oneLine(message)));
            } else if (command == QLatin1String("peers")) {
                auto* line = window->findChild<QLabel*>(PeersLine::Name);
                emitLine(QStringLiteral("PEERS\t%1\t%2\t%3")
                             .arg(line && line->isVisible() ? 1 : 0)
                             .arg(oneLine(line ? line->text() : QString()), oneLine(line ? line->toolTip() : QString())));
            } else if (command == QLatin1String("menu-look")) {
                QMenu* settings = nullptr;
                for (QAction* a : window->contextMenu->actions())
                    if (a->menu() && a->text() == QStringLiteral("Настройки"))
                        settings = a->menu();
                QAction* pointed = nullptr;
                QAction* setting = nullptr;
                for (QAction* a : settings ? settings->actions() : QList<QAction*>()) {
                    if (a->data().toString() == setting::Block)
                        pointed = a;
                    if (a->data().toString() == setting::ConnectAtStart)
                        setting = a;
                }
                QAction* second = window->contextMenu->actions().value(1);
                if (!pointed || !setting || !second) {
                    emitLine(QStringLiteral("MENU-NONE"));
                    continue;
                }
                const QPoint at = window->mapToGlobal(QPoint(40, 40));
                window->contextMenu->popup(at);
                settings->popup(at + QPoint(window->contextMenu->width(), 0));
                (void)QTest::qWaitForWindowExposed(settings);
                const menuLook::Look sub = menuLook::read(settings, pointed, setting);
                settings->hide();
                const menuLook::Look top = menuLook::read(window->contextMenu, second);
                window->contextMenu->hide();
                emitLine(QStringLiteral("MENU\t%1\t%2").arg(sub.toString(), top.toString()));
            } else if (command == QLatin1String("log-look") || command.startsWith(QLatin1String("log-look "))) {
                QPushButton* toggle = nullptr;
                for (auto* b : window->findChildren<QPushButton*>())
                    if (b->text() == QStringLiteral("Журнал подключения"))
                        toggle = b;
                if (toggle && !window->logView->isVisible())
                    toggle->click();
                QApplication::processEvents();
                const int line = window->logView->fontMetrics().lineSpacing();
                // A log out of view shows nothing, whatever its size.
                const QSize view = window->logView->isVisible() ? window->logView->viewport()->size() : QSize();
                const QRect area = window->screen()->availableGeometry();
                if (command.size() > 9)
                    (void)window->grab().save(command.mid(9));
                emitLine(QStringLiteral("LOGLOOK\t%1\t%2\t%3x%4\t%5x%6\t%7x%8")
                             .arg(view.height() / std::max(line, 1))
                             .arg(line)
                             .arg(view.width())
                             .arg(view.height())
                             .arg(window->width())
                             .arg(window->height())
                             .arg(area.width())
                             .arg(area.height()));
            } else if (command == QLatin1String("tray")) {
                const QAction* toggle = window->tray->toggleAction;
                emitLine(QStringLiteral("TRAY\t%1\t%2\t%3")
                             .arg(oneLine(window->tray->trayIcon.toolTip()), oneLine(toggle->text()),
                                  toggle->isEnabled() ? QStringLiteral("1") : QStringLiteral("0")));
            } else if (command == QLatin1String("signin-look")) {
                // The sign-in page's button in the window and its entry in
                // the tray menu: shown or not, and what they read.
                const SignIn* s = signInOf(*window);
                const bool shown = s && s->button->isVisibleTo(window);
                const bool inTray = s && s->trayAction && s->trayAction->isVisible();
                emitLine(QStringLiteral("SIGNIN\t%1\t%2\t%3\t%4")
                             .arg(shown ? QStringLiteral("1") : QStringLiteral("0"), s ? s->button->text() : QString(),
                                  inTray ? QStringLiteral("1") : QStringLiteral("0"),
                                  inTray ? s->trayAction->text() : QString()));
            } else if (command == QLatin1String("tray-toggle")) {
                window->tray->toggleAction->trigger();
                report(false);
            } else if (command == QLatin1String("question")) {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (!box) {
                    emitLine(QStringLiteral("QUESTION-NONE"));
                    continue;
                }
                QStringList buttons;
                for (const QAbstractButton* button : box->buttons())
                    buttons << button->text().remove(QLatin1Char('&'));
                emitLine(QStringLiteral("QUESTION\t%1\t%2").arg(oneLine(box->text()), buttons.join(QLatin1Char('|'))));
            } else if (command == QLatin1String("answer-yes") || command == QLatin1String("answer-no")) {
                auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
                if (box)
                    box->button(command.endsWith(QLatin1String("yes")) ? QMessageBox::Yes : QMessageBox::No)->click();
                emitLine(QStringLiteral("ANSWERED\t%1").arg(box && !box->isVisible() ? 1 : 0));
            } else if (command.startsWith(QLatin1String("tray-menu "))) {
                // The entries are looked up by the texts the user reads.
                const QStringList path = command.mid(10).split(QLatin1Char('/'));
                QMenu* menu = &window->tray->menu;
                QAction* found = nullptr;
                for (const QString& text : path) {
                    found = nullptr;
                    for (QAction* a : (menu ? menu->actions() : QList<QAction*>()))
                        if (a->text() == text)
                            found = a;
                    if (!found)
                        break;
                    menu = found->menu();
                }
                if (found && !found->menu())
                    found->trigger();
                emitLine(QStringLiteral("CHOSE\t%1\t%2")
                             .arg(found ? 1 : 0)
                             .arg(found && found->isCheckable() ? (found->isChecked() ? QStringLiteral("on")
                                                                                      : QStringLiteral("off"))
                                                                : QStringLiteral("-")));
            } else if (command.startsWith(QLatin1String("direct-"))) {
                auto* sites = window->findChild<DirectSitesWindow*>(QStringLiteral("directSites"));
                if (!sites || !sites->isVisible()) {
                    emitLine(QStringLiteral("DIRECT-NONE"));
                    continue;
                }
                if (command.startsWith(QLatin1String("direct-tick "))) {
                    for (QCheckBox* box : {sites->stateBox, sites->banksBox})
                        if (box->text() == command.mid(12) && !box->isChecked())
                            box->click();
                }
                QString preview;
                if (command.startsWith(QLatin1String("direct-add "))) {
                    const QStringList parts = command.mid(11).split(QLatin1Char('\t'));
                    sites->kindBox->setCurrentIndex(sites->kindBox->findText(parts.value(0)));
                    sites->entryEdit->setText(parts.value(1));
                    if (sites->previewLabel->isVisible())
                        preview = sites->previewLabel->text();
                    sites->addButton->click();
                }
                if (command == QLatin1String("direct-look")) {
                    emitLine(QStringLiteral("DIRECTLOOK\t%1\t%2\t%3\t%4")
                                 .arg(sites->stateBox->text(), sites->stateCount->text(), sites->banksBox->text(),
                                      sites->banksCount->text()));
                    continue;
                }
                emitLine(QStringLiteral("DIRECT\t%1\t%2\t%3").arg(oneLine(sites->errorLabel->text()),
                                                                   oneLine(sites->countLabel->text()), oneLine(preview)));
            } else if (command.startsWith(QLatin1String("programs-"))) {
                auto* programs = window->findChild<ProgramsWindow*>(QStringLiteral("programs"));
                if (!programs || !programs->isVisible()) {
                    emitLine(QStringLiteral("PROGRAMS-NONE"));
                    continue;
                }
                if (command.startsWith(QLatin1String("programs-app "))) {
                    QDialog* picker = programs->chooseApplication();
                    auto* choices = picker->findChild<QListWidget*>(QStringLiteral("choices"));
                    for (int i = 0; choices && i < choices->count(); ++i)
                        if (choices->item(i)->text() == command.mid(13))
                            choices->setCurrentRow(i);
                    for (QPushButton* b : picker->findChildren<QPushButton*>())
                        if (b->text() == QStringLiteral("Добавить"))
                            b->click();
                } else if (command.startsWith(QLatin1String("programs-file "))) {
                    programs->offer(command.mid(14));
                } else if (command == QLatin1String("programs-anyway")) {
                    programs->addAnywayButton->click();
                }
                QStringList items;
                for (int i = 0; i < programs->list->count(); ++i)
                    items << programs->list->item(i)->text();
                const auto shown = [](QLabel* l) { return l->isVisible() ? oneLine(l->text()) : QString(); };
                emitLine(QStringLiteral("PROGRAMS\t%1\t%2\t%3\t%4\t%5")
                             .arg(shown(programs->errorLabel),
                                  programs->warningBox->isVisible() ? oneLine(programs->warningLabel->text()) : QString(),
                                  oneLine(programs->countLabel->text()), shown(programs->changeLabel),
                                  items.join(QLatin1Char('|'))));
            } else if (command == QLatin1String("quit")) {
                QApplication::quit();
            } else if (!command.isEmpty()) {
                emitLine(QStringLiteral("UNKNOWN\t") + command);
            }
        }
    });

    const int status = app.exec();
    delete window;
    return status;
}
