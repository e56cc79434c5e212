#pragma once

// What a menu of the window shows, read from its pixels as it is drawn on
// screen: the frame that sets it apart from what it covers, the entry lit
// under the pointer and under the keyboard, and the marks of a ticked and
// an unticked entry. The client's tests and the end-to-end driver read a
// menu the same way.

#include <QAction>
#include <QApplication>
#include <QColor>
#include <QImage>
#include <QMenu>
#include <QPoint>
#include <QRect>
#include <QString>
#include <QtTest>

#include <cstdlib>

namespace menuLook {

struct Look {
    QColor frame;      // the menu's outermost pixel, halfway down its left edge
    QColor background; // the menu's own background, between its frame and the first entry
    QColor plain;      // an entry's background while nothing points at it
    QColor pointer;    // the same place with the pointer on the entry
    QColor keyboard;   // the first entry's place once the arrow keys have chosen it
    // Pixels of one setting's entry that differ between ticked and
    // unticked, and between unticked and not a setting at all (an entry
    // that cannot be ticked): an unticked setting must show a mark of its
    // own too.
    int tickedApart = 0;
    int untickedMark = 0;

    QString toString() const
    {
        return QStringLiteral("frame=%1 background=%2 plain=%3 pointer=%4 keyboard=%5 ticked-apart=%6 unticked-mark=%7")
            .arg(frame.name(), background.name(), plain.name(), pointer.name(), keyboard.name())
            .arg(tickedApart)
            .arg(untickedMark);
    }
};

// How far apart two colours are: the largest difference of a channel.
inline int distance(QColor a, QColor b)
{
    return std::max({std::abs(a.red() - b.red()), std::abs(a.green() - b.green()), std::abs(a.blue() - b.blue())});
}

inline QImage picture(QMenu* menu)
{
    QApplication::processEvents();
    return menu->grab().toImage().convertToFormat(QImage::Format_RGB32);
}

// A place inside the entry's row that no text or mark covers: its right
// end, short of the submenu arrow.
inline QPoint emptyPlace(QMenu* menu, QAction* action)
{
    const QRect r = menu->actionGeometry(action);
    return QPoint(r.right() - 4, r.top() + 3);
}

// How many pixels of the entry's row differ between two pictures.
inline int apart(const QImage& a, const QImage& b, QRect row)
{
    int n = 0;
    for (int y = row.top(); y <= row.bottom(); ++y)
        for (int x = row.left(); x <= row.right(); ++x)
            n += distance(a.pixelColor(x, y), b.pixelColor(x, y)) > 40;
    return n;
}

// The menu must be open (popped up). pointed is the entry the pointer goes
// to; setting, when given, is a checkable entry other than pointed, whose
// marks are read and which is left as it was.
inline Look read(QMenu* menu, QAction* pointed, QAction* setting = nullptr)
{
    Look look;
    menu->setActiveAction(nullptr);
    const QImage img = picture(menu);
    look.frame = img.pixelColor(0, img.height() / 2);
    look.background = img.pixelColor(img.width() / 2, 1);
    look.plain = img.pixelColor(emptyPlace(menu, pointed));

    if (setting) {
        const bool was = setting->isChecked();
        const QRect row = menu->actionGeometry(setting);
        setting->setChecked(true);
        const QImage ticked = picture(menu);
        setting->setChecked(false);
        const QImage unticked = picture(menu);
        setting->setCheckable(false);
        const QImage none = picture(menu);
        setting->setCheckable(true);
        setting->setChecked(was);
        look.tickedApart = apart(ticked, unticked, row);
        look.untickedMark = apart(unticked, none, row);
    }

    // The pointer: a menu takes a move for the user's only once the mouse
    // has travelled a little since the menu opened.
    const QPoint target = menu->actionGeometry(pointed).center();
    for (int step = 8; step >= 0; --step)
        QTest::mouseMove(menu, target + QPoint(step * 3, 0));
    look.pointer = picture(menu).pixelColor(emptyPlace(menu, pointed));

    // The keyboard: with nothing lit, the down arrow lights the first entry.
    menu->setActiveAction(nullptr);
    QApplication::processEvents();
    QTest::keyClick(menu, Qt::Key_Down);
    if (QAction* chosen = menu->activeAction())
        look.keyboard = picture(menu).pixelColor(emptyPlace(menu, chosen));
    return look;
}

} // namespace menuLook
