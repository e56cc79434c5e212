#pragma once

#include <QDialog>
#include <QIcon>
#include <QJsonArray>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QFrame;
class Settings;
class Window;

namespace setting {
// The programs whose traffic goes around the VPN: [PATH, ...], each the
// absolute path of an executable.
inline const QString DirectPrograms = QStringLiteral("direct_programs");
} // namespace setting

// An installed application as its desktop entry describes it, with the
// program its Exec line starts.
struct InstalledApp {
    QString id;      // the desktop file's ID ("org.example.App.desktop")
    QString name;    // its Name in the user's language
    QString icon;    // its Icon: a theme name or an absolute path
    QString exec;    // its Exec line
    QString program; // the executable the kernel runs for it, or empty
    QString problem; // why it cannot go around the VPN, when program is empty
    QIcon iconImage() const;
};

// The applications of the desktop's menus: the desktop entries below
// "applications" in each data directory (the user's first, then the
// system's), one per ID, the first found winning, without those hidden from
// menus. `searchPath` is where a bare command of an Exec line is looked up.
std::vector<InstalledApp> installedApps(const QStringList& dataDirs, const QString& searchPath);
// The same with the XDG data directories and the search path of this
// process.
std::vector<InstalledApp> installedApps();

// The executable an Exec line starts: its first word (after "env" and the
// variables it sets), looked up on `searchPath` when it holds no slash, and
// every symbolic link on its way resolved, as the kernel names a running
// program. Empty with the reason when it cannot be had, or when the entry
// starts a launcher whose program the system sees elsewhere (flatpak, snap).
struct ExecProgram {
    QString path;
    QString problem;
};
ExecProgram execProgram(const QString& exec, const QString& searchPath);

// The programs that go around the VPN as the user chose them, read from
// and written to the settings. It knows no widgets.
class DirectPrograms {
public:
    // Reads the list. Entries not in the form the helper takes are left out,
    // and the returned line says so.
    QString load(const Settings& settings);
    // Writes the list into the settings (the caller saves the file).
    void store(Settings& settings) const;

    // The add path's check of a file the user picked: `error` when it cannot
    // go around the VPN (the shared rules, a script, a file that another
    // program runs), else `warning` when it may but should not without a
    // second thought (a file that the user's own programs can replace).
    // `path` is the file's own path, every symbolic link resolved.
    struct Checked {
        QString path;
        QString error;
        QString warning;
    };
    Checked check(const QString& file) const;
    // Adds a checked path; the reason it was refused (a duplicate, the
    // limit), or an empty string.
    QString add(const QString& path);

    // What the profile line and a change carry: the programs whose files are
    // there now, in the helper's form. Those that are not (uninstalled for
    // the moment) go into `missing`; they stay on the list.
    QJsonArray member(QStringList* missing = nullptr) const;

    std::vector<QString> paths;
};

// The "Программы без VPN" window, a sibling of "Сайты без VPN". One lives
// beside the main window, made when first opened; a change is saved at once
// and, while connected, applied at once.
class ProgramsWindow : public QDialog {
public:
    explicit ProgramsWindow(Window& window);

    // Shows how the last change went while a connection runs.
    void follow();
    // The list shown again from `programs`.
    void refill();
    // The add path for a file (the file chooser's, the application list's).
    // A warning waits for the user's word before anything is added.
    void offer(const QString& file, const QString& name = QString());
    // The application list, non-modal; it offers the chosen application.
    QDialog* chooseApplication();
    QDialog* chooseFile();

    DirectPrograms programs;
    QPushButton* appButton = nullptr;
    QPushButton* fileButton = nullptr;
    QLabel* errorLabel = nullptr;
    // A warning about the file offered, with its two answers.
    QFrame* warningBox = nullptr;
    QLabel* warningLabel = nullptr;
    QPushButton* addAnywayButton = nullptr;
    QPushButton* cancelButton = nullptr;
    // Stands above the list while it is empty.
    QLabel* emptyLabel = nullptr;
    QListWidget* list = nullptr;
    QPushButton* removeButton = nullptr;
    QLabel* countLabel = nullptr;
    QLabel* changeLabel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void add(const QString& path);
    void changed();
    void removeSelected();

    Window& window;
    QString offered;
    // The names of the applications, by program, for the list.
    std::vector<InstalledApp> apps;
};

// Opens the window (made on first use) in front of the main window.
ProgramsWindow* openPrograms(Window& window);
// Puts the window's entry into the main window's context menu and its
// keyboard shortcut onto the main window.
void installPrograms(Window& window);
