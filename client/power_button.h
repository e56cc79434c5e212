#pragma once

#include <QColor>
#include <QPushButton>

class QPaintEvent;

// The colours of the power button's discs and symbol, brighter while
// connected. The tray icon, the button drawn small, takes the same ones.
struct PowerColours {
    explicit PowerColours(bool connected);

    QColor accent, outline, outerFill, innerFill;
};

// The large round connect button. It behaves like any push button for input
// but paints itself completely; the window copies two state flags into it.
class PowerButton : public QPushButton {
public:
    PowerButton();
    ~PowerButton() override;

    bool connected = false;
    bool connecting = false;
    // The internet is blocked with no connection to stop: a click opens it
    // again, so the caption says what a click while connected says.
    bool blocked = false;

protected:
    void paintEvent(QPaintEvent* event) override;
};
