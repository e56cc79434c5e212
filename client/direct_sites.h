#pragma once

#include <QByteArray>
#include <QDialog>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <vector>

#include "direct_rules.h"
#include "programs.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class Settings;
class Window;

// The members of settings.json that keep the sites going around the VPN.
namespace setting {
// The built-in lists, on or off (off when absent).
inline const QString DirectState = QStringLiteral("direct_state");
inline const QString DirectBanks = QStringLiteral("direct_banks");
// The user's own entries: [{"kind": "suffix"|"exact"|"range", "value": TEXT}].
inline const QString DirectEntries = QStringLiteral("direct_entries");
} // namespace setting

// The sites that go around the VPN as the user chose them: the two built-in
// lists and the user's own entries, read from and written to the settings.
// It knows no widgets, so the window, the connection and the tests share it.
class DirectSites {
public:
    enum class Kind { Suffix, Exact, Range };
    struct Entry {
        Kind kind;
        QString value; // the stored form: an ASCII name or a canonical range
    };

    // The built-in list behind a check box, as compiled into the client.
    static const qv::rules::DirectLists& stateList();
    static const qv::rules::DirectLists& bankList();

    // Reads the choice from the settings. Entries that do not pass their
    // check any more are left out, and the returned line says so.
    QString load(const Settings& settings);
    // Writes the choice into the settings (the caller saves the file).
    void store(Settings& settings) const;

    // What the user typed or pasted, reduced to the site it names: an
    // address copied from the browser loses its scheme, port, path and
    // query, a name followed by a port or a path loses them, and for an
    // entry with subdomains a leading "www." goes, so that the entry covers
    // the whole site rather than one of its names. Anything else comes back
    // as typed (trimmed).
    static QString site(const QString& typed, Kind kind);

    // The add path: reduces what the user typed as `kind` to its site (a
    // range is recognised by its form whatever the kind), checks it and
    // adds it. Returns the reason it was refused, or an empty string.
    QString add(const QString& text, Kind kind);
    // The add path's check alone: the entry as it would be stored, or the
    // reason. A whole top-level domain ("ru") is refused as a site.
    struct Checked {
        Entry entry;
        QString error;
    };
    Checked check(const QString& text, Kind kind) const;

    // How many entries, in words: "142 записи".
    static QString entries(size_t n);

    // Everything that goes directly, each entry once: the profile line's
    // "direct" lists.
    qv::rules::DirectLists lists() const;
    // The profile line's "direct" member; empty when nothing is chosen.
    QJsonObject member() const;

    bool state = false;
    bool banks = false;
    std::vector<Entry> own;

private:
    // The stored form's check, which the settings' entries pass again when
    // they are read, without the add path's reductions.
    Checked checkStored(const QString& text, Kind kind) const;
    QString insert(const Checked& checked);
};

// The profile line the client sends: the stored profile, the node key, and
// the sites and programs that go around the VPN.
QByteArray profileLine(QJsonObject profile, const QString& privateKey, const DirectSites& direct,
                       const DirectPrograms& programs = DirectPrograms());
// Why a line cannot be sent (it would pass the helper's limit), or empty.
QString profileLineProblem(const QByteArray& line);

// The "Сайты без VPN" window. One lives beside the main window, made when
// first opened; changes are saved at once and, while connected, applied at
// once (DirectChange).
class DirectSitesWindow : public QDialog {
public:
    explicit DirectSitesWindow(Window& window);

    // Shows how the last change went while a connection runs.
    void follow();
    // The filtered list shown again from `sites`.
    void refill();

    DirectSites sites;
    QCheckBox* stateBox = nullptr;
    QCheckBox* banksBox = nullptr;
    QLineEdit* entryEdit = nullptr;
    QComboBox* kindBox = nullptr;
    QPushButton* addButton = nullptr;
    QLabel* errorLabel = nullptr;
    // The entry as it will be stored, while that differs from what is
    // typed (a pasted address, a leading "www.").
    QLabel* previewLabel = nullptr;
    // Each built-in list's size, beside its box.
    QLabel* stateCount = nullptr;
    QLabel* banksCount = nullptr;
    QLineEdit* filterEdit = nullptr;
    QListWidget* list = nullptr;
    QPushButton* removeButton = nullptr;
    QLabel* countLabel = nullptr;
    QLabel* changeLabel = nullptr;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void preview();
    void changed();
    void removeSelected();

    Window& window;
};

// Opens the window (made on first use) in front of the main window.
DirectSitesWindow* openDirectSites(Window& window);
// Puts the window's entry into the main window's context menu and its
// keyboard shortcut onto the main window.
void installDirectSites(Window& window);
