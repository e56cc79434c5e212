// PowerButton paints itself: discs, ring, power symbol, caption and focus
// ring in the colours of its state, and nothing outside its outer disc.

#include "power_button.h"
#include "support.h"

#include <QImage>
#include <QPainter>
#include <QVBoxLayout>
#include <QtTest>

#include <cmath>

namespace {

enum class Look { Idle, Connecting, Connected };

struct Palette {
    QColor accent, outerFill, innerFill;
};

const Palette Dim{QColor("#2dc6b3"), QColor("#102729"), QColor("#133b38")};
const Palette Bright{QColor("#46e5cf"), QColor("#143c3a"), QColor("#174d47")};
const QColor Caption("#d7f8f1");
const QColor Focus("#b7fff2");

// Renders only what paintEvent draws, on a transparent image, so that any
// stray pixel outside the discs shows up as non-zero alpha.
QImage render(PowerButton& b)
{
    QImage img(b.size(), QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    b.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
    return img.convertToFormat(QImage::Format_ARGB32);
}

// Only fully covered pixels count: edges blend into the transparency
// around the discs.
constexpr int Opaque = 255;

} // namespace

Q_DECLARE_METATYPE(Look)

class PowerButtonTest : public QObject {
    Q_OBJECT

private slots:
    void construction();
    void looks_data();
    void looks();
    void captionDiffersPerState();
    void focusRing();
};

void PowerButtonTest::construction()
{
    PowerButton b;
    QCOMPARE(b.size(), QSize(202, 202));
    QCOMPARE(b.minimumSize(), QSize(202, 202));
    QCOMPARE(b.maximumSize(), QSize(202, 202));
    QCOMPARE(b.cursor().shape(), Qt::PointingHandCursor);
    QCOMPARE(b.accessibleName(), QStringLiteral("Включить или отключить VPN"));
    QCOMPARE(b.text(), QString());
    QVERIFY(!b.connected && !b.connecting);
}

void PowerButtonTest::looks_data()
{
    QTest::addColumn<Look>("look");
    QTest::addColumn<bool>("enabled");
    QTest::newRow("idle") << Look::Idle << true;
    QTest::newRow("disconnecting (idle look, disabled)") << Look::Idle << false;
    QTest::newRow("connecting") << Look::Connecting << true;
    QTest::newRow("connected") << Look::Connected << true;
}

void PowerButtonTest::looks()
{
    QFETCH(Look, look);
    QFETCH(bool, enabled);

    PowerButton b;
    b.connecting = look == Look::Connecting;
    b.connected = look == Look::Connected;
    b.setEnabled(enabled);
    const QImage img = render(b);
    const Palette& pal = look == Look::Connected ? Bright : Dim;

    struct Sample {
        const char* what;
        QPoint at;
        QColor colour;
    };
    const Sample samples[] = {
        {"outer disc, above the focus ring", {101, 4}, pal.outerFill},
        {"outer disc, between focus ring and inner ring", {101, 13}, pal.outerFill},
        {"outer disc, left", {12, 101}, pal.outerFill},
        {"inner ring, top", {101, 20}, pal.accent},
        {"inner ring, left", {20, 101}, pal.accent},
        {"inner ring, right", {181, 101}, pal.accent},
        {"inner disc", {101, 40}, pal.innerFill},
        {"inner disc, left of the symbol", {55, 101}, pal.innerFill},
        {"stem", {101, 75}, pal.accent},
        {"ring of the symbol, bottom", {101, 119}, pal.accent},
        {"ring of the symbol, right", {126, 94}, pal.accent},
        {"gap of the symbol's ring", {110, 70}, pal.innerFill},
        {"inside the symbol's ring", {101, 100}, pal.innerFill},
    };
    for (const Sample& s : samples)
        QVERIFY2(nearColour(img.pixelColor(s.at), s.colour, 1, Opaque),
                 qPrintable(QStringLiteral("%1 at (%2,%3): got %4, want %5")
                                .arg(QLatin1String(s.what))
                                .arg(s.at.x())
                                .arg(s.at.y())
                                .arg(img.pixelColor(s.at).name(QColor::HexArgb), s.colour.name())));

    // The outline runs on the outer disc's edge, one pixel inside the
    // button, on all four sides.
    for (const QPoint p : {QPoint(101, 1), QPoint(1, 101), QPoint(200, 101), QPoint(101, 200)})
        QVERIFY2(img.pixelColor(p).alpha() > 100, qPrintable(QStringLiteral("edge at (%1,%2)").arg(p.x()).arg(p.y())));

    // Nothing outside the outer disc: the corners stay untouched.
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) {
            const double dx = x + 0.5 - 101, dy = y + 0.5 - 101;
            if (std::sqrt(dx * dx + dy * dy) > 102.0)
                QVERIFY2(img.pixelColor(x, y).alpha() == 0, qPrintable(QStringLiteral("stray pixel at (%1,%2)").arg(x).arg(y)));
        }

    // The caption is drawn in its own colour inside its rectangle and
    // nowhere else; without focus there is no focus ring.
    QVERIFY(countNear(img, QRect(25, 135, 152, 28), Caption, 10, Opaque) > 20);
    QCOMPARE(countNear(img, QRect(0, 0, 202, 130), Caption, 10, Opaque), 0);
    QCOMPARE(countNear(img, img.rect(), Focus, 10, Opaque), 0);
}

void PowerButtonTest::captionDiffersPerState()
{
    // Wider text leaves caption pixels further out; centred text stays
    // centred. "Подключение…" is the widest, "Отключить" the narrowest.
    auto span = [](Look look) {
        PowerButton b;
        b.connecting = look == Look::Connecting;
        b.connected = look == Look::Connected;
        const QImage img = render(b);
        int left = 202, right = -1;
        for (int y = 135; y < 163; ++y)
            for (int x = 25; x < 177; ++x)
                if (nearColour(img.pixelColor(x, y), Caption, 60, Opaque)) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                }
        return std::pair{left, right};
    };
    const auto idle = span(Look::Idle), connecting = span(Look::Connecting), connected = span(Look::Connected);
    for (const auto& [l, r] : {idle, connecting, connected}) {
        QVERIFY(r > l);
        QVERIFY2(std::abs((l + r) / 2 - 101) <= 3, qPrintable(QStringLiteral("caption centre %1").arg((l + r) / 2)));
    }
    const int wIdle = idle.second - idle.first, wConnecting = connecting.second - connecting.first,
              wConnected = connected.second - connected.first;
    QVERIFY2(wConnecting > wIdle && wIdle > wConnected,
             qPrintable(QStringLiteral("%1 %2 %3").arg(wConnecting).arg(wIdle).arg(wConnected)));
}

void PowerButtonTest::focusRing()
{
    for (const Look look : {Look::Idle, Look::Connecting, Look::Connected}) {
        QWidget host;
        auto* layout = new QVBoxLayout(&host);
        auto* b = new PowerButton;
        b->connecting = look == Look::Connecting;
        b->connected = look == Look::Connected;
        layout->addWidget(b);
        host.show();
        QVERIFY(QTest::qWaitForWindowActive(&host));
        b->setFocus();
        QTRY_VERIFY(b->hasFocus());

        const QImage focused = render(*b);
        // The ring lies on the circle of radius 94, unbroken: it must not
        // look like the dashes of a connection coming up.
        int on = 0, total = 0;
        for (int deg = 0; deg < 360; ++deg) {
            const double a = deg * M_PI / 180;
            const QPoint p(int(std::floor(101 + 94 * std::cos(a))), int(std::floor(101 + 94 * std::sin(a))));
            ++total;
            on += nearColour(focused.pixelColor(p), Focus, 40, Opaque);
        }
        QVERIFY2(on > total * 97 / 100, qPrintable(QStringLiteral("%1 of %2").arg(on).arg(total)));
        QVERIFY(countNear(focused, QRect(0, 0, 202, 202), Focus, 10, Opaque) > 50);

        b->clearFocus();
        QTRY_VERIFY(!b->hasFocus());
        QCOMPARE(countNear(render(*b), QRect(0, 0, 202, 202), Focus, 10, Opaque), 0);
    }
}

QTEST_MAIN(PowerButtonTest)
#include "power_button_test.moc"
