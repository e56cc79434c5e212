// The main window: its widget tree, its look, the state display and the
// window's own handlers.

#include "application.h"
#include "power_button.h"
#include "support.h"
#include "recovery.h"
#include "tray.h"
#include "user_text.h"
#include "sign_in.h"
#include "window.h"

#include <QLibraryInfo>
#include <QMessageBox>

#include <QBoxLayout>
#include <QComboBox>
#include <QJsonDocument>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpacerItem>
#include <QSignalSpy>
#include <QAbstractItemView>
#include <QImage>
#include <QTextDocument>
#include <QApplication>
#include <QClipboard>
#include <QGuiApplication>
#include <QScreen>

#include <QLocalServer>

#include <memory>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// One line per layout item, naming only what differs from a default widget,
// so that the whole tree can be compared with one table.
QString describeWidget(QWidget* w, Qt::Alignment itemAlign)
{
    // PowerButton declares no signals or slots, so it has no meta-object of
    // its own and reports its base's class name.
    QStringList d{dynamic_cast<PowerButton*>(w) ? QStringLiteral("PowerButton")
                                                : QString::fromLatin1(w->metaObject()->className())};
    if (auto* l = qobject_cast<QLabel*>(w)) {
        d << QStringLiteral("text=") + l->text();
        if (l->alignment() != (Qt::AlignLeft | Qt::AlignVCenter))
            d << QStringLiteral("labelAlign=0x%1").arg(int(l->alignment()), 0, 16);
        if (l->wordWrap())
            d << QStringLiteral("wrap");
    }
    if (auto* b = qobject_cast<QPushButton*>(w)) {
        d << QStringLiteral("text=") + b->text();
        if (b->isFlat())
            d << QStringLiteral("flat");
    }
    if (auto* e = qobject_cast<QPlainTextEdit*>(w)) {
        d << QStringLiteral("text=") + e->toPlainText();
        if (e->isReadOnly())
            d << QStringLiteral("readOnly");
        d << QStringLiteral("blocks=%1").arg(e->maximumBlockCount());
    }
    if (auto* c = qobject_cast<QComboBox*>(w))
        d << QStringLiteral("policy=%1/%2").arg(int(c->sizePolicy().horizontalPolicy())).arg(int(c->sizePolicy().verticalPolicy()));
    if (!w->objectName().isEmpty())
        d << QStringLiteral("name=") + w->objectName();
    if (itemAlign)
        d << QStringLiteral("itemAlign=0x%1").arg(int(itemAlign), 0, 16);
    if (!w->styleSheet().isEmpty())
        d << QStringLiteral("style=") + w->styleSheet();
    if (!w->accessibleName().isEmpty())
        d << QStringLiteral("acc=") + w->accessibleName();
    if (!w->toolTip().isEmpty())
        d << QStringLiteral("tip=") + w->toolTip();
    if (w->minimumSize() == w->maximumSize())
        d << QStringLiteral("fixed=%1x%2").arg(w->width()).arg(w->height());
    else {
        if (w->minimumHeight() > 0)
            d << QStringLiteral("minH=%1").arg(w->minimumHeight());
        if (w->maximumHeight() != QWIDGETSIZE_MAX)
            d << QStringLiteral("maxH=%1").arg(w->maximumHeight());
    }
    if (w->testAttribute(Qt::WA_SetCursor))
        d << QStringLiteral("cursor=%1").arg(int(w->cursor().shape()));
    if (w->isHidden())
        d << QStringLiteral("hidden");
    return d.join(QLatin1Char('|'));
}

QStringList describeLayout(QBoxLayout* layout)
{
    QStringList out;
    for (int i = 0; i < layout->count(); ++i) {
        QLayoutItem* item = layout->itemAt(i);
        if (QSpacerItem* s = item->spacerItem()) {
            if (layout->stretch(i) > 0)
                out << QStringLiteral("stretch %1").arg(layout->stretch(i));
            else
                out << QStringLiteral("spacing %1").arg(s->sizeHint().height());
        } else if (auto* sub = qobject_cast<QBoxLayout*>(item->layout())) {
            out << QStringLiteral("row[%1]").arg(describeLayout(sub).join(QStringLiteral(" ; ")));
        } else if (QWidget* w = item->widget()) {
            out << describeWidget(w, item->alignment());
        } else {
            out << QStringLiteral("unknown item");
        }
    }
    return out;
}

const char* const StyleSheet =
    "QWidget{background:#0e191d;color:#e7f3f0;font-family:'DejaVu Sans';font-size:13px;}QLabel#muted{color:#7e999e;}"
    "QLabel#brand{font-size:23px;font-weight:700;letter-spacing:1px;}QComboBox,QLineEdit,QSpinBox,QPlainTextEdit{"
    "background:#14272c;border:1px solid #294047;border-radius:9px;padding:10px;selection-background-color:#287d73;}"
    "QPushButton{border:1px solid #294047;border-radius:9px;padding:9px 14px;background:#14272c;}QPushButton:hover{"
    "background:#1c373c;}QPushButton:disabled{color:#567075;}QPushButton:focus{border-color:#46e5cf;}"
    "QDialogButtonBox QPushButton{min-width:76px;}QScrollBar{background:#14272c;width:8px;}";

enum class State { Idle, Connecting, Connected, Disconnecting };

} // namespace

class WindowTest : public QObject {
    Q_OBJECT

private slots:
    void fitsTheScreen();
    void followsAShrinkingScreen();
    void copyTheWholeLog();
    void startTraces_data();
    void startTraces();
    void staleControlDirs_data();
    void staleControlDirs();
    void programLinesInTheLog_data();
    void programLinesInTheLog();
    void wordsForTheUser_data();
    void wordsForTheUser();
    void dropAfterConnectedHasItsHeading();
    void idleHintOnlyWithoutProfiles();
    void qtTextsInRussian();
    void widgetTree();
    void windowProperties();
    void controlsFollowState_data();
    void controlsFollowState();
    void routeLine_data();
    void routeLine();
    void logToggle();
    void nothingOverlaps_data();
    void nothingOverlaps();
    void logKeepsLast200Lines();
    void profileListInWindowColours();
    void keyboard();
    void destructionSilencesProcessAndSocket();
    void desktopIdentity();
};

void WindowTest::widgetTree()
{
    Sandbox sandbox;
    Window w;
    // The controls' column, and the log's column beside it.
    auto* columns = qobject_cast<QHBoxLayout*>(w.layout());
    QVERIFY(columns);
    QCOMPARE(columns->contentsMargins(), QMargins(0, 0, 0, 0));
    QCOMPARE(columns->spacing(), 0);
    QCOMPARE(columns->count(), 2);
    QCOMPARE(columns->itemAt(0)->widget(), w.controlsPanel);
    auto* layout = qobject_cast<QVBoxLayout*>(w.controlsPanel->layout());
    QVERIFY(layout);
    QCOMPARE(layout, w.controlsColumn);
    QCOMPARE(columns->itemAt(1)->widget(), w.logPanel);
    QCOMPARE(columns->stretch(0), 0);
    QCOMPARE(columns->stretch(1), 1);
    QCOMPARE(layout->contentsMargins(), QMargins(32, 30, 32, 24));
    QCOMPARE(layout->spacing(), 12);

    const QString center = QStringLiteral("labelAlign=0x84");
    const QStringList expected{
        QStringLiteral("QLabel|text=Quorvane|name=brand"),
        QStringLiteral("QLabel|text=Ваш маршрут через Yggdrasil|name=muted"),
        QStringLiteral("stretch 1"),
        QStringLiteral("QLabel|text=Не подключено|%1|style=font-size:19px;font-weight:600;").arg(center),
        QStringLiteral("QLabel|text=Добавьте прокси и нажмите кнопку подключения.|%1|wrap|name=muted|minH=46").arg(center),
        // Shown while a public network asks the user to sign in.
        QStringLiteral("QPushButton|text=Войти в сеть Wi-Fi|name=signInButton|itemAlign=0x4|"
                       "style=QPushButton{border-color:#46e5cf;color:#52decb;font-weight:600;}|hidden"),
        QStringLiteral("spacing 12"),
        QStringLiteral("PowerButton|text=|itemAlign=0x4|acc=Включить или отключить VPN|fixed=202x202|cursor=13"),
        QStringLiteral("QPushButton|text=+|itemAlign=0x4|style=font-size:26px;color:#52decb;border-radius:23px;"
                       "|acc=Добавить прокси|tip=Добавить прокси|fixed=46x46"),
        QStringLiteral("spacing 12"),
        QStringLiteral("row[QComboBox|policy=7/0|acc=Выбранный прокси ; "
                       "QPushButton|text=×|acc=Удалить выбранный прокси|tip=Удалить выбранный прокси]"),
        QStringLiteral("QLabel|text=Добавьте свой прокси|%1|name=muted").arg(center),
        // The peers' state, shown while connected.
        QStringLiteral("QLabel|text=|%1|name=peersLine|acc=Пиры|hidden").arg(center),
        QStringLiteral("stretch 1"),
        QStringLiteral("QPushButton|text=Журнал подключения|flat"),
        QStringLiteral("QLabel|text=Yggdrasil внутри · VPN для Linux|%1|name=muted").arg(center),
    };
    const QStringList actual = describeLayout(layout);
    for (int i = 0; i < std::min(actual.size(), expected.size()); ++i)
        QCOMPARE(actual.at(i), expected.at(i));
    QCOMPARE(actual.size(), expected.size());

    // The log's column: the log, then the line that copies it.
    QVERIFY(w.logPanel->isHidden());
    auto* logColumn = qobject_cast<QVBoxLayout*>(w.logPanel->layout());
    QVERIFY(logColumn);
    QCOMPARE(logColumn->contentsMargins(), QMargins(0, 30, 24, 24));
    const QStringList logExpected{
        QStringLiteral("QPlainTextEdit|text=|readOnly|blocks=200|acc=Журнал подключения"),
        QStringLiteral("QPushButton|text=Скопировать весь журнал|flat"),
    };
    QCOMPARE(describeLayout(logColumn), logExpected);
    QCOMPARE(logColumn->stretch(0), 1);

    // The members point at the widgets of the tree.
    QCOMPARE(layout->itemAt(3)->widget(), w.statusLabel);
    QCOMPARE(layout->itemAt(4)->widget(), w.detailLabel);
    QCOMPARE(layout->itemAt(5)->widget(), signInOf(w)->button);
    QCOMPARE(layout->itemAt(7)->widget(), w.powerButton);
    QCOMPARE(layout->itemAt(8)->widget(), w.addButton);
    QCOMPARE(layout->itemAt(10)->layout()->itemAt(0)->widget(), w.profileBox);
    QCOMPARE(layout->itemAt(10)->layout()->itemAt(1)->widget(), w.deleteButton);
    QCOMPARE(layout->itemAt(11)->widget(), w.routeLabel);
    QCOMPARE(logColumn->itemAt(0)->widget(), w.logView);
    QCOMPARE(logColumn->itemAt(1)->widget(), w.copyLogButton);

    // Texts that reach the labels from the helper are shown as they are,
    // never interpreted as markup.
    for (QLabel* l : w.findChildren<QLabel*>())
        QCOMPARE(l->textFormat(), Qt::PlainText);
    w.failed(QStringLiteral("<b>nft</b> &amp;"));
    QCOMPARE(w.detailLabel->text(), QStringLiteral("<b>nft</b> &amp;"));
}

void WindowTest::windowProperties()
{
    Sandbox sandbox;
    Window w;
    QCOMPARE(w.windowTitle(), QStringLiteral("Quorvane"));
    // The specified rules stand unchanged at the start of the sheet; what
    // follows them only adds the sub-controls those rules leave to the
    // platform style.
    QVERIFY(w.styleSheet().startsWith(QString::fromLatin1(StyleSheet)));
    QCOMPARE(w.minimumSize(), QSize(410, 660));
    QVERIFY(w.parent() == nullptr);
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QCOMPARE(w.size(), QSize(450, 700));
    w.resize(300, 300);
    QCOMPARE(w.size(), QSize(410, 660));

    // Fresh window: Idle, nothing loaded, nothing selected.
    QVERIFY(!w.connecting && !w.connected && !w.disconnecting);
    QCOMPARE(w.profileBox->count(), 0);
    QVERIFY(w.powerButton->isEnabled());
    QVERIFY(!w.deleteButton->isEnabled());
    QVERIFY(!sandbox.exists());
    QVERIFY(w.parent() == nullptr && w.server.parent() == nullptr && w.process.parent() == nullptr
            && w.timer.parent() == nullptr);
    QVERIFY(w.timer.isSingleShot());
    QCOMPARE(w.process.processChannelMode(), QProcess::MergedChannels);
    QVERIFY(!DefaultPeer.isEmpty());
    QVERIFY(DefaultPeer.startsWith(QStringLiteral("tcp://")) && DefaultPeer.endsWith(QStringLiteral(":8363")));
}

void WindowTest::controlsFollowState_data()
{
    QTest::addColumn<State>("state");
    QTest::addColumn<bool>("withProfile");
    QTest::addColumn<bool>("powerEnabled");
    QTest::addColumn<bool>("listEnabled");
    QTest::addColumn<bool>("deleteEnabled");

    QTest::newRow("idle") << State::Idle << true << true << true << true;
    QTest::newRow("idle, empty list") << State::Idle << false << true << true << false;
    QTest::newRow("connecting") << State::Connecting << true << true << false << false;
    QTest::newRow("connected") << State::Connected << true << true << false << false;
    QTest::newRow("disconnecting") << State::Disconnecting << true << false << false << false;
    QTest::newRow("disconnecting, empty list") << State::Disconnecting << false << false << false << false;
}

void WindowTest::controlsFollowState()
{
    QFETCH(State, state);
    QFETCH(bool, withProfile);
    QFETCH(bool, powerEnabled);
    QFETCH(bool, listEnabled);
    QFETCH(bool, deleteEnabled);

    Sandbox sandbox;
    if (withProfile)
        sandbox.write(threeProfiles(2));
    Window w;
    // Start from the opposite of what is expected, so every widget must be
    // set by controls() rather than left as it was.
    w.connecting = true;
    w.controls();
    w.connecting = false;
    w.disconnecting = true;
    w.controls();

    w.connecting = state == State::Connecting;
    w.connected = state == State::Connected;
    w.disconnecting = state == State::Disconnecting;
    w.controls();

    QCOMPARE(w.powerButton->connecting, state == State::Connecting);
    QCOMPARE(w.powerButton->connected, state == State::Connected);
    QCOMPARE(w.powerButton->isEnabled(), powerEnabled);
    QCOMPARE(w.profileBox->isEnabled(), listEnabled);
    QCOMPARE(w.addButton->isEnabled(), listEnabled);
    QCOMPARE(w.deleteButton->isEnabled(), deleteEnabled);
    // The route line describes the selected profile in every state.
    QCOMPARE(w.routeLabel->text(),
             withProfile ? QStringLiteral("Прямой выход · порт 3128") : QStringLiteral("Добавьте свой прокси"));
    QCOMPARE(w.statusLabel->text(), QStringLiteral("Не подключено"));
}

void WindowTest::routeLine_data()
{
    QTest::addColumn<QByteArray>("profile");
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("deletable");

    QTest::newRow("tor") << QByteArray(R"({"name":"t","port":2080})") << QStringLiteral("Выход через Tor · порт 2080") << true;
    QTest::newRow("direct") << QByteArray(R"({"name":"d","port":1080})") << QStringLiteral("Прямой выход · порт 1080") << true;
    QTest::newRow("no port") << QByteArray(R"({"name":"n"})") << QStringLiteral("Прямой выход · порт 0") << true;
    QTest::newRow("port as text") << QByteArray(R"({"name":"s","port":"2080"})") << QStringLiteral("Прямой выход · порт 0") << true;
    QTest::newRow("not an object") << QByteArray(R"("text")") << QStringLiteral("Добавьте свой прокси") << false;
    QTest::newRow("empty object") << QByteArray(R"({})") << QStringLiteral("Добавьте свой прокси") << false;
}

void WindowTest::routeLine()
{
    QFETCH(QByteArray, profile);
    QFETCH(QString, route);
    QFETCH(bool, deletable);

    Sandbox sandbox;
    sandbox.write(R"({"selected":1,"profiles":[{"name":"first","port":1},)" + profile + "]}");
    Window w;
    QCOMPARE(w.profileBox->currentIndex(), 1);
    QCOMPARE(w.routeLabel->text(), route);
    QCOMPARE(w.deleteButton->isEnabled(), deletable);

    // Switching away and back goes through the selection-changed handler.
    w.profileBox->setCurrentIndex(0);
    QCOMPARE(w.routeLabel->text(), QStringLiteral("Прямой выход · порт 1"));
    QVERIFY(w.deleteButton->isEnabled());
    w.profileBox->setCurrentIndex(1);
    QCOMPARE(w.routeLabel->text(), route);
    QCOMPARE(w.deleteButton->isEnabled(), deletable);
}

void WindowTest::logToggle()
{
    Sandbox sandbox;
    Window w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QPushButton* toggle = nullptr;
    for (auto* b : w.findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Журнал подключения"))
            toggle = b;
    QVERIFY(toggle);
    QVERIFY(!w.logView->isVisible());
    toggle->click();
    QVERIFY(w.logView->isVisible());
    toggle->click();
    QVERIFY(!w.logView->isVisible());
    toggle->click();
    QVERIFY(w.logView->isVisible());
    // The log toggle is not remembered: nothing is saved for it.
    QVERIFY(!sandbox.exists());
}

// The controls the user sees: those of the controls' column, and the log's
// column when it is open.
QList<QWidget*> visibleControls(Window& w)
{
    QList<QWidget*> controls;
    for (auto* c : w.controlsPanel->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (c->isVisible())
            controls << c;
    if (w.logPanel->isVisible())
        controls << w.logPanel;
    return controls;
}

QRect inWindow(Window& w, QWidget* c)
{
    return QRect(c->mapTo(&w, QPoint()), c->size());
}

QLabel* footerOf(Window& w)
{
    for (auto* l : w.findChildren<QLabel*>())
        if (l->text().startsWith(QStringLiteral("Yggdrasil внутри")))
            return l;
    return nullptr;
}

QPushButton* logToggleOf(Window& w)
{
    for (auto* b : w.findChildren<QPushButton*>())
        if (b->text() == QStringLiteral("Журнал подключения"))
            return b;
    return nullptr;
}

void WindowTest::nothingOverlaps_data()
{
    QTest::addColumn<bool>("logShown");
    QTest::addColumn<bool>("minimum");
    QTest::newRow("log hidden, default size") << false << false;
    QTest::newRow("log hidden, minimum size") << false << true;
    QTest::newRow("log shown, default size") << true << false;
    QTest::newRow("log shown, minimum size") << true << true;
}

// Every visible control keeps its own place inside the window, with the
// log open or closed, at the size the window opens with and at the smallest
// size it can be given; the open log shows at least six lines.
void WindowTest::nothingOverlaps()
{
    QFETCH(bool, logShown);
    QFETCH(bool, minimum);

    Sandbox sandbox;
    sandbox.write(threeProfiles(1));
    Window w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QPushButton* toggle = logToggleOf(w);
    QVERIFY(toggle);
    if (minimum)
        w.resize(1, 1);
    QApplication::processEvents();
    const QSize closed = w.size();
    if (logShown)
        toggle->click();
    QApplication::processEvents();
    QVERIFY(w.width() >= 410 && w.height() >= 660);
    if (minimum) {
        w.resize(1, 1);
        QApplication::processEvents();
        QCOMPARE(w.size(), w.minimumSize());
    }
    QCOMPARE(w.logView->isVisible(), logShown);

    const QList<QWidget*> controls = visibleControls(w);
    QCOMPARE(controls.size(), logShown ? 12 : 11);
    for (int i = 0; i < controls.size(); ++i) {
        const QRect a = inWindow(w, controls.at(i));
        QVERIFY2(w.rect().contains(a), qPrintable(controls.at(i)->objectName() + QLatin1Char(' ')
                                                  + controls.at(i)->metaObject()->className()));
        // Nothing is squeezed below the height it needs.
        QVERIFY2(a.height() >= std::min(controls.at(i)->minimumSizeHint().height(), controls.at(i)->maximumHeight()),
                 controls.at(i)->metaObject()->className());
        for (int j = i + 1; j < controls.size(); ++j)
            QVERIFY2(!a.intersects(inWindow(w, controls.at(j))),
                     qPrintable(QStringLiteral("%1 and %2").arg(QString::fromLatin1(controls.at(i)->metaObject()->className()),
                                                                QString::fromLatin1(controls.at(j)->metaObject()->className()))));
    }
    if (logShown) {
        const int line = w.logView->fontMetrics().lineSpacing();
        const int margin = int(w.logView->document()->documentMargin());
        QVERIFY2(w.logView->viewport()->height() - 2 * margin >= 12 * line,
                 qPrintable(QString::number(w.logView->viewport()->height())));
        // The log stands to the right of the controls, as high as they are.
        QVERIFY(w.logPanel->geometry().left() >= inWindow(w, footerOf(w)).right());
        QVERIFY(w.logView->width() >= 260);
    }

    // Closing the log gives the width back and the specified minimum holds again.
    if (logShown) {
        toggle->click();
        QApplication::processEvents();
        QCOMPARE(w.minimumSize(), QSize(410, 660));
        QCOMPARE(w.height(), minimum ? 660 : 700);
        QCOMPARE(w.size(), closed);
    }
}

// The drop-down list of profiles is drawn in the window's colours from edge
// to edge: no band of the platform's white above or below the entries.
void WindowTest::profileListInWindowColours()
{
    Sandbox sandbox;
    sandbox.write(threeProfiles(1));
    Window w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.profileBox->showPopup();
    QWidget* popup = w.profileBox->view()->window();
    QTRY_VERIFY(popup->isVisible());
    QImage img(popup->size(), QImage::Format_ARGB32);
    img.fill(Qt::magenta);
    popup->render(&img);
    w.profileBox->hidePopup();

    const QColor field("#14272c");
    const QColor border("#294047");
    const QColor selection("#287d73");
    QVERIFY(img.height() >= 3 * 20);
    int bandPixels = 0;
    for (int y = 0; y < img.height(); ++y) {
        const bool band = y < 6 || y >= img.height() - 6;
        for (int x = 0; x < img.width(); ++x) {
            const QColor c = img.pixelColor(x, y);
            // Nothing is left unpainted or painted light outside the text.
            QVERIFY2(c != QColor(Qt::magenta), qPrintable(QStringLiteral("%1,%2").arg(x).arg(y)));
            if (band && x >= 2 && x < img.width() - 2) {
                QVERIFY2(c == field || c == border,
                         qPrintable(QStringLiteral("%1,%2 %3").arg(x).arg(y).arg(c.name())));
                ++bandPixels;
            }
        }
    }
    QVERIFY(bandPixels > 0);
    // The selected entry is marked in the window's selection colour.
    int selected = 0;
    for (int y = 0; y < img.height(); ++y) {
        // The platform style shades the mark a little from top to bottom.
        const QColor c = img.pixelColor(img.width() / 2, y);
        selected += std::abs(c.red() - selection.red()) <= 12 && std::abs(c.green() - selection.green()) <= 12
            && std::abs(c.blue() - selection.blue()) <= 12;
    }
    QVERIFY(selected >= 16);
}

// Every control is reached with Tab in the order it is shown, and the
// power button answers Space, Return and Enter like a click.
void WindowTest::keyboard()
{
    Sandbox sandbox;
    sandbox.write(threeProfiles(0));
    Window w;
    w.show();
    w.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&w));
    QPushButton* toggle = logToggleOf(w);
    toggle->click();
    QVERIFY(w.logView->isVisible());

    w.powerButton->setFocus();
    QTRY_VERIFY(w.powerButton->hasFocus());
    const QList<QWidget*> order{w.powerButton, w.addButton, w.profileBox, w.deleteButton, toggle, w.logView, w.copyLogButton};
    for (int round = 0; round < 2; ++round)
        for (QWidget* expected : order) {
            QWidget* now = QApplication::focusWidget();
            QVERIFY2(now == expected, now ? now->metaObject()->className() : "no focus");
            QTest::keyClick(now, Qt::Key_Tab);
        }

    // Accessible names of the controls that have no text of their own.
    QCOMPARE(w.powerButton->accessibleName(), QStringLiteral("Включить или отключить VPN"));
    QCOMPARE(w.addButton->accessibleName(), QStringLiteral("Добавить прокси"));
    QCOMPARE(w.deleteButton->accessibleName(), QStringLiteral("Удалить выбранный прокси"));
    QCOMPARE(w.profileBox->accessibleName(), QStringLiteral("Выбранный прокси"));

    // The keys reach the button's click: Connected without a helper, each
    // one runs the disconnect branch, which ends in Idle at once.
    for (Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        w.connected = true;
        w.controls();
        w.statusLabel->setText(QStringLiteral("Подключено"));
        w.powerButton->setFocus();
        QSignalSpy clicks(w.powerButton, &QPushButton::clicked);
        QTest::keyClick(w.powerButton, key);
        QCOMPARE(clicks.count(), 1);
        QCOMPARE(w.statusLabel->text(), QStringLiteral("Отключение…"));
        QVERIFY(!w.connected);
    }
}

void WindowTest::logKeepsLast200Lines()
{
    Sandbox sandbox;
    Window w;
    for (int i = 1; i <= 450; ++i)
        w.logView->appendPlainText(QStringLiteral("line %1").arg(i));
    const QStringList lines = w.logView->toPlainText().split(QLatin1Char('\n'));
    QCOMPARE(lines.size(), 200);
    QCOMPARE(lines.first(), QStringLiteral("line 251"));
    QCOMPARE(lines.last(), QStringLiteral("line 450"));
}

void WindowTest::destructionSilencesProcessAndSocket()
{
    // A pkexec process still running when the window goes is killed by the
    // process member's destructor, and the accepted socket is closed by the
    // server's. Neither notification may reach a handler that has the window
    // as its context, because the members those handlers use are gone by
    // then. The probes below are connected exactly like the window's own
    // handlers.
    Sandbox sandbox;
    auto* w = new Window;
    auto finishedSeen = std::make_shared<bool>(false);
    auto disconnectedSeen = std::make_shared<bool>(false);
    QObject::connect(&w->process, &QProcess::finished, w, [finishedSeen] { *finishedSeen = true; });

    QVERIFY(w->server.listen(sandbox.root.path() + QStringLiteral("/control")));
    QLocalSocket peer;
    peer.connectToServer(w->server.fullServerName());
    QVERIFY(peer.waitForConnected(5000));
    // The window's own new-connection handler may take the connection while
    // this waits, in which case the wait reports nothing pending.
    (void)w->server.waitForNewConnection(5000);
    if (!w->socket)
        w->socket = w->server.nextPendingConnection();
    QVERIFY(w->socket);
    QObject::connect(w->socket, &QLocalSocket::disconnected, w, [disconnectedSeen] { *disconnectedSeen = true; });

    w->process.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    QVERIFY(w->process.waitForStarted(5000));
    const qint64 pid = w->process.processId();
    QVERIFY(pid > 0);

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Destroyed while process .* is still running")));
    delete w;
    QVERIFY(!*finishedSeen);
    QVERIFY(!*disconnectedSeen);
    // The process did end with the window.
    QVERIFY(!QFile::exists(QStringLiteral("/proc/%1/cmdline").arg(pid))
            || QFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).size() == 0);
}

// The window carries the application icon and names its desktop entry, so
// that desktops show the menu entry's icon and group the window under it.
void WindowTest::desktopIdentity()
{
    Sandbox sandbox;
    prepareApplication();
    QCOMPARE(QGuiApplication::desktopFileName(), QStringLiteral("org.quorvane.Quorvane"));
    Window w;
    const QIcon icon = w.windowIcon();
    QVERIFY(!icon.isNull());
    const QList<QSize> sizes = icon.availableSizes();
    QVERIFY2(sizes.contains(QSize(48, 48)) && sizes.contains(QSize(256, 256)), qPrintable(QString::number(sizes.size())));
    // The power symbol's teal at the top of its stroke, on the dark ground.
    const QImage big = icon.pixmap(QSize(256, 256)).toImage();
    QCOMPARE(big.size(), QSize(256, 256));
    QCOMPARE(QColor(big.pixel(128, 80)).name(), QStringLiteral("#46e5cf"));
    QCOMPARE(QColor(big.pixel(20, 128)).name(), QStringLiteral("#0e191d"));
}

// With the log open the window stays inside the screen's available area,
// the controls keep their column and the log shows at least twelve lines;
// closed, the window is as it was. The test runs on the offscreen
// platform's screen of whatever size the test's environment configures
// (ctest runs it for 1366x768 and 1024x600).
void WindowTest::fitsTheScreen()
{
    Sandbox sandbox;
    Window w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QRect area = w.screen()->availableGeometry();
    qInfo("screen area %dx%d, window %dx%d, layout minimum %d", area.width(), area.height(), w.width(), w.height(),
          w.layout()->totalMinimumSize().height());
    w.move(area.left() + 20, area.top() + 40);
    QLabel* footer = footerOf(w);
    QVERIFY(footer);
    for (int round = 0; round < 2; ++round) {
        const QSize closed = w.size();
        logToggleOf(w)->click();
        QTRY_VERIFY(w.logView->isVisible());
        QCoreApplication::processEvents();
        QVERIFY2(area.contains(w.frameGeometry()),
                 qPrintable(QStringLiteral("window %1,%2 %3x%4 outside the area %5x%6")
                                .arg(w.frameGeometry().x()).arg(w.frameGeometry().y())
                                .arg(w.frameGeometry().width()).arg(w.frameGeometry().height())
                                .arg(area.width()).arg(area.height())));
        QVERIFY(w.height() >= w.layout()->totalMinimumSize().height());
        // The footer is whole, the log beside the controls shows twelve lines.
        QVERIFY(inWindow(w, footer).bottom() < w.height());
        QVERIFY(w.logPanel->geometry().left() >= inWindow(w, footer).right());
        const int line = w.logView->fontMetrics().lineSpacing();
        QVERIFY2(w.logView->viewport()->height() >= 12 * line,
                 qPrintable(QStringLiteral("%1 pixels, lines of %2").arg(w.logView->viewport()->height()).arg(line)));
        // Made larger, the window gives the growth to the log.
        const QSize logSize = w.logView->size();
        const QSize controls = w.controlsPanel->geometry().size();
        const int wider = std::min(60, area.width() - w.frameGeometry().width());
        w.resize(w.width() + wider, w.height() - 40);
        QCoreApplication::processEvents();
        QCOMPARE(w.logView->size(), logSize + QSize(wider, -40));
        QCOMPARE(w.controlsPanel->geometry().width(), controls.width());
        w.resize(w.width() - wider, w.height() + 40);
        logToggleOf(w)->click();
        QVERIFY(area.contains(w.frameGeometry()));
        w.resize(closed);
    }
    // Connected, the peers' line under the profile line takes its room from
    // the window's free space, never from below the screen.
    w.connected = true;
    w.controls();
    w.eventHandlers.at(QStringLiteral("peers"))(QJsonDocument::fromJson(
        "{\"known\":true,\"peers\":[{\"up\":true,\"uri\":\"tcp://192.0.2.1:7443\"}],\"text\":\"\",\"type\":\"peers\"}")
                                                    .object());
    QCoreApplication::processEvents();
    QVERIFY(w.findChild<QLabel*>(QStringLiteral("peersLine"))->isVisible());
    QVERIFY(area.contains(w.frameGeometry()));
    QVERIFY(w.height() >= w.layout()->totalMinimumSize().height());
    QVERIFY(inWindow(w, footer).bottom() < w.height());
}

// A screen that shrinks under the open window (a lower resolution, a
// laptop taken off its monitor) leaves the window inside the new area, with
// the tight layout of a low screen, and nothing of it cut off.
void WindowTest::followsAShrinkingScreen()
{
    Sandbox sandbox;
    sandbox.write(threeProfiles(1));
    Window w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.move(300, 200);
    logToggleOf(w)->click();
    QCoreApplication::processEvents();
    const QRect small(0, 0, 1024, 600);
    w.fitScreen(small);
    QCoreApplication::processEvents();
    QVERIFY2(small.contains(w.frameGeometry()),
             qPrintable(QStringLiteral("%1,%2 %3x%4").arg(w.x()).arg(w.y()).arg(w.width()).arg(w.height())));
    QVERIFY(w.height() >= w.layout()->totalMinimumSize().height());
    QVERIFY(inWindow(w, footerOf(w)).bottom() < w.height());
    // Every control keeps a place of its own.
    const QList<QWidget*> controls = visibleControls(w);
    QCOMPARE(controls.size(), 12);
    for (int i = 0; i < controls.size(); ++i) {
        QVERIFY(w.rect().contains(inWindow(w, controls.at(i))));
        for (int j = i + 1; j < controls.size(); ++j)
            QVERIFY(!inWindow(w, controls.at(i)).intersects(inWindow(w, controls.at(j))));
    }
}

// The copy line puts the whole log on the clipboard and says so.
void WindowTest::copyTheWholeLog()
{
    Sandbox sandbox;
    Window w;
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    for (int i = 0; i < 150; ++i)
        w.logView->appendPlainText(QStringLiteral("строка %1").arg(i));
    logToggleOf(w)->click();
    QVERIFY(w.copyLogButton->isVisible());
    QCOMPARE(w.copyLogButton->text(), QStringLiteral("Скопировать весь журнал"));
    QGuiApplication::clipboard()->clear();
    w.copyLogButton->click();
    QCOMPARE(QGuiApplication::clipboard()->text(), w.logView->toPlainText());
    QVERIFY(QGuiApplication::clipboard()->text().startsWith(QStringLiteral("строка 0\n")));
    QVERIFY(QGuiApplication::clipboard()->text().endsWith(QStringLiteral("строка 149")));
    QCOMPARE(w.copyLogButton->text(), QStringLiteral("Журнал скопирован"));
    QTRY_COMPARE_WITH_TIMEOUT(w.copyLogButton->text(), QStringLiteral("Скопировать весь журнал"), 5000);
}

// What the window looks at when it starts: the traces an interrupted session
// leaves where a user can see them. Each row lays out a fake system.
void WindowTest::startTraces_data()
{
    QTest::addColumn<QStringList>("files"); // relative to the fake root; "dir/" makes a directory
    QTest::addColumn<QStringList>("want");  // relative names of the traces found
    QTest::newRow("clean") << QStringList{"net/eth0/", "tmp/other/", "proc/1/"} << QStringList{};
    QTest::newRow("resolver backup") << QStringList{"etc/.quorvane-resolv.conf.original"}
                                     << QStringList{"etc/.quorvane-resolv.conf.original"};
    QTest::newRow("overlay link") << QStringList{"net/quorvane0/"} << QStringList{"интерфейс quorvane0"};
    QTest::newRow("sing-box link") << QStringList{"net/quorvane-vpn/"} << QStringList{"интерфейс quorvane-vpn"};
    QTest::newRow("session without a helper") << QStringList{"tmp/quorvane-session-a1b2c3/", "proc/7/comm=bash"}
                                              << QStringList{"tmp/quorvane-session-a1b2c3"};
    QTest::newRow("session of a running helper")
        << QStringList{"tmp/quorvane-session-a1b2c3/", "proc/7/comm=quorvane-helper"} << QStringList{};
    QTest::newRow("a file named like a session") << QStringList{"tmp/quorvane-session-x"} << QStringList{};
}

void WindowTest::startTraces()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, want);
    QTemporaryDir root;
    for (const QString& f : files) {
        const QString name = f.section(QLatin1Char('='), 0, 0);
        const QString path = root.path() + QLatin1Char('/') + name;
        if (name.endsWith(QLatin1Char('/'))) {
            QVERIFY(QDir().mkpath(path));
            continue;
        }
        QVERIFY(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(f.section(QLatin1Char('='), 1).toUtf8() + '\n');
    }
    TracePaths paths;
    paths.resolverBackup = root.path() + QStringLiteral("/etc/.quorvane-resolv.conf.original");
    paths.links = root.path() + QStringLiteral("/net");
    paths.sessionParent = root.path() + QStringLiteral("/tmp");
    paths.proc = root.path() + QStringLiteral("/proc");
    paths.clientTemp = root.path() + QStringLiteral("/tmp");
    QStringList found = Recovery::traces(paths);
    found.replaceInStrings(root.path() + QLatin1Char('/'), QString());
    QCOMPARE(found, want);

    // The window names them in its log at once.
    Sandbox sandbox;
    Window w;
    w.recovery.paths = paths;
    w.recovery.lookAtStart();
    QCOMPARE(w.logView->toPlainText().contains(QStringLiteral("Следы прерванного подключения")), !want.isEmpty());
}

// The directory of a window's control socket that a killed window left:
// removed at the next start only when nothing but its socket is in it, nobody
// answers there and it is not brand new.
void WindowTest::staleControlDirs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("removed");
    QTest::newRow("socket of a killed window") << "dead" << true;
    QTest::newRow("socket of a running window") << "listening" << false;
    QTest::newRow("made a moment ago") << "new" << false;
    QTest::newRow("another file beside the socket") << "extra" << false;
    QTest::newRow("no socket yet") << "empty" << false;
    QTest::newRow("a link named like one") << "link" << false;
}

void WindowTest::staleControlDirs()
{
    QFETCH(QString, kind);
    QFETCH(bool, removed);
    QTemporaryDir temp;
    const QString dir = temp.path() + QStringLiteral("/quorvane-ipc-a1b2c3");
    QLocalServer server;
    QTemporaryDir target;
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(target.path(), dir));
    } else {
        QVERIFY(QDir().mkdir(dir));
    }
    const QString socket = dir + QStringLiteral("/control");
    if (kind == QLatin1String("listening")) {
        QVERIFY(server.listen(socket));
    } else if (kind != QLatin1String("empty") && kind != QLatin1String("link")) {
        // A socket bound and never closed by its owner, as a killed process
        // leaves it: the file stays and connections are refused.
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, QFile::encodeName(socket).constData(), sizeof address.sun_path);
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    if (kind == QLatin1String("extra")) {
        QFile other(dir + QStringLiteral("/other"));
        QVERIFY(other.open(QIODevice::WriteOnly));
    }
    if (kind != QLatin1String("new") && kind != QLatin1String("link")) {
        const timespec old[2] = {{::time(nullptr) - 60, 0}, {::time(nullptr) - 60, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(dir).constData(), old, 0), 0);
    }

    const QStringList gone = Recovery::removeStaleControlDirs(temp.path());
    QCOMPARE(gone, removed ? QStringList{dir} : QStringList{});
    QCOMPARE(QFileInfo::exists(dir) || QFileInfo(dir).isSymLink(), !removed);
    if (kind == QLatin1String("listening"))
        QVERIFY(QFileInfo::exists(socket));
}

// sing-box colours its levels for a terminal; the log is no terminal.
void WindowTest::programLinesInTheLog_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("shown");
    const QChar esc(0x1b);
    QTest::newRow("sing-box's warning") << QString(esc) + QStringLiteral("[33mWARN") + esc + QStringLiteral("[0m[0000] dns: exchange failed")
                                        << QStringLiteral("WARN[0000] dns: exchange failed");
    QTest::newRow("bold and colour") << QString(esc) + QStringLiteral("[1;31mFATAL") + esc + QStringLiteral("[0m x")
                                     << QStringLiteral("FATAL x");
    QTest::newRow("a lone escape") << QStringLiteral("a") + esc + QStringLiteral("(Bb") << QStringLiteral("aBb");
    QTest::newRow("an unfinished sequence") << QStringLiteral("a") + esc + QStringLiteral("[12") << QStringLiteral("a");
    QTest::newRow("other controls, the tab kept") << QStringLiteral("a\u0007b\tc\u007fd") << QStringLiteral("ab\tcd");
    QTest::newRow("plain text untouched") << QStringLiteral("[0000] обычная строка [x]") << QStringLiteral("[0000] обычная строка [x]");
}

void WindowTest::programLinesInTheLog()
{
    QFETCH(QString, line);
    QFETCH(QString, shown);
    QCOMPARE(userText::logLine(line), shown);
}

// Texts from the helper as the window, the tray and notifications show them.
void WindowTest::wordsForTheUser_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("readable");
    QTest::newRow("nil after a colon") << QStringLiteral("sing-box остановлен: <nil>") << QStringLiteral("sing-box остановлен");
    QTest::newRow("nil inside") << QStringLiteral("порт 2080 закрыт: <nil> (context deadline exceeded)")
                                << QStringLiteral("порт 2080 закрыт (время ожидания истекло)");
    QTest::newRow("cause said twice") << QStringLiteral("интерфейс quorvane0 не появился: context deadline exceeded (context deadline exceeded)")
                                      << QStringLiteral("интерфейс quorvane0 не появился: время ожидания истекло");
    QTest::newRow("stopped") << QStringLiteral("нет интерфейса: context canceled")
                             << QStringLiteral("нет интерфейса: подключение остановлено");
    const QString noAnswer = QStringLiteral("Прокси на VPS не ответил вовремя. Проверьте, что VPS работает и его "
                                            "пиры доступны, и подключитесь снова. Подробности — в журнале подключения.");
    QTest::newRow("the proxy never answered") << QStringLiteral("нет ответа через прокси: <nil> (context deadline exceeded)")
                                              << noAnswer;
    QTest::newRow("the proxy never answered, same cause")
        << QStringLiteral("нет ответа через прокси: context deadline exceeded (context deadline exceeded)") << noAnswer;
    QTest::newRow("no nil") << QStringLiteral("порт 2080 отвечает без Tor; проверьте VPS")
                            << QStringLiteral("порт 2080 отвечает без Tor; проверьте VPS");
}

void WindowTest::wordsForTheUser()
{
    QFETCH(QString, text);
    QFETCH(QString, readable);
    QCOMPARE(userText::readable(text), readable);

    Sandbox sandbox;
    Window w;
    QStringList delivered;
    w.tray->deliver = [&](const QString& title, const QString& body) { delivered << title + QLatin1Char('|') + body; };
    w.connecting = true;
    w.failed(text);
    QCOMPARE(w.detailLabel->text(), readable);
    QVERIFY(!w.statusLabel->text().contains(QStringLiteral("<nil>")));
    QTRY_VERIFY(!w.tray->trayIcon.toolTip().isEmpty());
    QVERIFY(!w.tray->trayIcon.toolTip().contains(QStringLiteral("<nil>")));
    for (const QString& d : std::as_const(delivered))
        QVERIFY(!d.contains(QStringLiteral("<nil>")));
    // The log keeps the exact text.
    QVERIFY(w.logView->toPlainText().contains(text));
    // A notification service that reads markup shows the text as it is.
    QCOMPARE(userText::notificationBody(QStringLiteral("a <b> & c")), QStringLiteral("a &lt;b&gt; &amp; c"));
}

void WindowTest::dropAfterConnectedHasItsHeading()
{
    Sandbox sandbox;
    Window w;
    w.connecting = true;
    w.failed(QStringLiteral("x"));
    QCOMPARE(w.statusLabel->text(), QStringLiteral("Не удалось подключиться"));
    w.connected = true;
    w.failed(QStringLiteral("sing-box остановлен: <nil>"));
    QCOMPARE(w.statusLabel->text(), QStringLiteral("Соединение прервано"));
    QCOMPARE(w.detailLabel->text(), QStringLiteral("sing-box остановлен"));
}

void WindowTest::idleHintOnlyWithoutProfiles()
{
    Sandbox sandbox;
    const QString hint = QStringLiteral("Добавьте прокси и нажмите кнопку подключения.");
    {
        Window w;
        QCOMPARE(w.detailLabel->text(), hint);
    }
    sandbox.write(threeProfiles());
    Window w;
    QCOMPARE(w.detailLabel->text(), QStringLiteral("Нажмите кнопку, чтобы подключиться."));
    while (w.profileBox->count() > 0)
        w.deleteButton->click();
    QCOMPARE(w.detailLabel->text(), hint);
}

void WindowTest::qtTextsInRussian()
{
    if (!QFileInfo::exists(QLibraryInfo::path(QLibraryInfo::TranslationsPath) + QStringLiteral("/qtbase_ru.qm")))
        QSKIP("Qt's translations (qt6-translations-l10n) are not installed");
    prepareApplication();
    QMessageBox box(QMessageBox::Question, QStringLiteral("Quorvane"), QStringLiteral("?"),
                    QMessageBox::Yes | QMessageBox::No);
    QCOMPARE(box.button(QMessageBox::Yes)->text().remove(QLatin1Char('&')), QStringLiteral("Да"));
    QCOMPARE(box.button(QMessageBox::No)->text().remove(QLatin1Char('&')), QStringLiteral("Нет"));
}

QTEST_MAIN(WindowTest)
#include "window_test.moc"
