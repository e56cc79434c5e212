#include "power_button.h"

#include <QColor>
#include <QPainter>
#include <QPen>

PowerColours::PowerColours(bool connected)
    : accent(connected ? "#46e5cf" : "#2dc6b3")
    , outline(connected ? "#215b57" : "#223d3e")
    , outerFill(connected ? "#143c3a" : "#102729")
    , innerFill(connected ? "#174d47" : "#133b38")
{
}

PowerButton::PowerButton()
{
    // The drawing uses absolute coordinates centred on (101, 101), so this size and the numbers in
    // paintEvent must change together.
    setFixedSize(202, 202);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(QStringLiteral("Включить или отключить VPN"));
    // Enter works as Space does: outside a dialog a push button answers
    // Enter only as an auto-default button.
    setAutoDefault(true);
}

PowerButton::~PowerButton() = default;

void PowerButton::paintEvent(QPaintEvent*)
{
    const PowerColours colours(connected);
    const QColor& accent = colours.accent;
    const QColor caption("#d7f8f1");
    const QColor focusRing("#b7fff2");

    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);

    p.setPen(QPen(colours.outline, 1));
    p.setBrush(colours.outerFill);
    p.drawEllipse(QRectF(1, 1, 200, 200));

    p.setPen(QPen(accent, 2));
    p.setBrush(colours.innerFill);
    p.drawEllipse(QRectF(20, 20, 162, 162));

    QPen symbol(accent, 5);
    symbol.setCapStyle(Qt::RoundCap);
    p.setPen(symbol);
    p.setBrush(Qt::NoBrush);
    // The 80 degree gap of the ring is centred on the top, where the stem is.
    p.drawArc(QRectF(76, 69, 50, 50), 2080, 4480);
    p.drawLine(QPointF(101, 61), QPointF(101, 89));

    p.setPen(caption);
    QFont f = font();
    f.setPixelSize(13);
    f.setWeight(QFont::DemiBold);
    p.setFont(f);
    const QString text = connecting ? QStringLiteral("Подключение…")
        : connected || blocked      ? QStringLiteral("Отключить")
                                    : QStringLiteral("Подключить");
    p.drawText(QRect(25, 135, 152, 28), Qt::AlignHCenter | Qt::AlignVCenter, text);

    // Where the keyboard is, as an unbroken ring: dashes are the look of a
    // connection coming up, in the tray's icon.
    if (hasFocus()) {
        p.setPen(QPen(QBrush(focusRing), 2, Qt::SolidLine));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(7, 7, 188, 188));
    }
}
