#include "settings_menu.h"

#include "settings.h"
#include "window.h"

#include <QAction>
#include <QPlainTextEdit>

SettingsMenu::SettingsMenu(Window& window, QWidget* parent)
    : QMenu(QStringLiteral("Настройки"), parent)
    , window(window)
{
    // What the block covers is only in the tooltips: the entries stay short.
    setToolTipsVisible(true);
    for (const Settings::Switch& s : Settings::switches()) {
        QAction* action = addAction(s.text);
        if (!s.tip.isEmpty())
            action->setToolTip(s.tip);
        action->setCheckable(true);
        action->setData(s.key);
        connect(action, &QAction::triggered, this, [this, key = s.key](bool on) {
            this->window.changeSetting(key, on);
            sync();
        });
    }
    connect(this, &QMenu::aboutToShow, this, [this] { sync(); });
    sync();
}

void SettingsMenu::sync()
{
    for (QAction* action : actions())
        if (action->isCheckable())
            action->setChecked(window.settings.flag(action->data().toString()));
}

bool Window::changeSetting(const QString& key, bool on)
{
    // An unchanged value neither runs the hook nor rewrites the file.
    if (settings.flag(key) == on)
        return true;
    // A setting that acts on the system (an autostart entry, say) is taken
    // only when that action worked; the hook says why it did not.
    if (const auto hook = settingHooks.find(key); hook != settingHooks.end()) {
        const QString refusal = hook->second(on);
        if (!refusal.isEmpty()) {
            logView->appendPlainText(refusal);
            return false;
        }
    }
    settings.setFlag(key, on);
    if (const QString error = settings.save(); !error.isEmpty()) {
        logView->appendPlainText(QStringLiteral("Не удалось сохранить настройки: ") + error);
        return false;
    }
    return true;
}
