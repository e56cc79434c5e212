/*
 * Builds and runs the lower part shared by the windows that edit what bypasses the VPN. addParts()
 * creates the widgets and must run before the other methods, which use the pointers it sets. The
 * button and the Delete key lead to the same `remove` callback, and stored() is the step after a
 * window has written its choice into the settings.
 */
#include "direct_window.h"

#include "direct_change.h"
#include "window.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// The Delete key in the list removes what is selected there.
class DeleteKey : public QObject {
public:
    // The list is both the watched object and the parent, so the filter is deleted together with
    // it and needs no other owner.
    DeleteKey(QListWidget* list, std::function<void()> remove)
        : QObject(list)
        , list(list)
        , remove(std::move(remove))
    {
        list->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The key is consumed after the callback, so the list does not act on it too.
        if (watched == list && event->type() == QEvent::KeyPress
            && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Delete)) {
            remove();
            return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QListWidget* list;
    std::function<void()> remove;
};

} // namespace

void DirectWindowParts::addParts(QDialog& dialog, QVBoxLayout* layout, const QString& listName,
                                 std::function<void()> remove)
{
    list = new QListWidget;
    list->setUniformItemSizes(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setAccessibleName(listName);
    layout->addWidget(list, 1);

    auto* bottom = new QHBoxLayout;
    countLabel = new QLabel;
    countLabel->setObjectName(QStringLiteral("muted"));
    removeButton = new QPushButton(QStringLiteral("Удалить"));
    bottom->addWidget(countLabel, 1);
    bottom->addWidget(removeButton);
    layout->addLayout(bottom);

    changeLabel = new QLabel;
    changeLabel->setTextFormat(Qt::PlainText);
    changeLabel->setWordWrap(true);
    changeLabel->hide();
    layout->addWidget(changeLabel);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    layout->addWidget(buttons);

    // The dialog is the context object, so these connections end with it.
    QObject::connect(list, &QListWidget::itemSelectionChanged, &dialog, [this] { selectionShown(); });
    QObject::connect(removeButton, &QPushButton::clicked, &dialog, remove);
    new DeleteKey(list, remove);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::close);
    // Enter in a window's own fields must not close it.
    for (QAbstractButton* b : buttons->buttons())
        if (auto* p = qobject_cast<QPushButton*>(b))
            p->setAutoDefault(false);
}

// Also needed after the rows are rebuilt, when the selection may be gone.
void DirectWindowParts::selectionShown()
{
    removeButton->setEnabled(!list->selectedItems().isEmpty());
}

void DirectWindowParts::follow()
{
    showChange(DirectChange::of(window), changeLabel);
}

// The caller must have put its choice into the settings first. A failed save is logged and does
// not stop the change from being applied.
void DirectWindowParts::stored()
{
    if (const QString error = window.settings.save(); !error.isEmpty())
        window.logView->appendPlainText(QStringLiteral("Не удалось сохранить настройки: ") + error);
    DirectChange::of(window).changed();
    follow();
}
