#pragma once

#include <QPushButton>

class QPaintEvent;

// The large round connect button. It behaves like any push button for input
// but paints itself completely; the window copies two state flags into it.
class PowerButton : public QPushButton {
public:
    PowerButton();
    ~PowerButton() override;

    bool connected = false;
    bool connecting = false;

protected:
    void paintEvent(QPaintEvent* event) override;
};
