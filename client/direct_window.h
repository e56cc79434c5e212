#pragma once

#include "side_window.h"

#include <QListWidget>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

class QDialog;
class QLabel;
class QPushButton;
class QVBoxLayout;

// What the two windows of what goes around the VPN ("Сайты без VPN",
// "Программы без VPN") share below their own controls: the user's list,
// its count beside the button that removes the selected rows (the Delete key
// in the list does the same), the line that shows how a change while
// connected went, and the close button. A row's data is the index of its
// entry in the window's own list. Each window is a QDialog with these parts.
class DirectWindowParts {
public:
    // Shows how the last change went while a connection runs.
    void follow();

    QListWidget* list = nullptr;
    QPushButton* removeButton = nullptr;
    QLabel* countLabel = nullptr;
    QLabel* changeLabel = nullptr;

protected:
    explicit DirectWindowParts(Window& window)
        : window(window)
    {
    }

    // Lays the parts out at the end of `layout`, the list taking the room
    // left; `remove` is what the button and the Delete key do.
    void addParts(QDialog& dialog, QVBoxLayout* layout, const QString& listName, std::function<void()> remove);

    // Takes the selected rows' entries out of `entries` and shows the list
    // again (`refill`), the current row staying where it was. False when no
    // row is selected.
    template <class T>
    bool removeRows(std::vector<T>& entries, const std::function<void()>& refill)
    {
        std::vector<size_t> gone;
        for (QListWidgetItem* item : list->selectedItems())
            gone.push_back(size_t(item->data(Qt::UserRole).toULongLong()));
        if (gone.empty())
            return false;
        std::sort(gone.begin(), gone.end());
        for (auto it = gone.rbegin(); it != gone.rend(); ++it)
            entries.erase(entries.begin() + std::ptrdiff_t(*it));
        const int row = list->currentRow();
        refill();
        list->setCurrentRow(std::min(row, list->count() - 1));
        return true;
    }

    // The remove button, enabled while a row is selected.
    void selectionShown();

    // The window's choice has been stored into the settings: the file is
    // saved at once and, while connected, the change applied at once.
    void stored();

    Window& window;
};

// Opens a window with these parts (made on first use) in front of the main
// window.
template <class W>
W* openDirectWindow(Window& window)
{
    auto* w = madeSideWindow<W>(window, W::Name);
    w->follow();
    bringUp(w);
    return w;
}
