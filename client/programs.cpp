/*
 * Keeps the list of programs whose traffic goes past the VPN and runs the dialog that edits it.
 * Desktop entries are reduced to the executable the kernel would run, or to a reason why none can
 * be named. A file picked either way goes through a check that refuses it, asks for consent or
 * lets it join the path list. Each edit then rebuilds the view, writes the list to the window's
 * settings, saves them and notifies the window's DirectChange. Rows and picker entries carry
 * indexes into the path and application vectors, so a view must be rebuilt whenever its vector
 * changes.
 */
#include "programs.h"

#include "direct_change.h"
#include "program_rules.h"
#include "settings.h"
#include "window.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShortcut>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

namespace {

// Set as the dialog's object name by the constructor and used by openPrograms to find the dialog
// again, so both must use this one constant.
const QString WindowName = QStringLiteral("programs");

QString quoted(const QString& s) { return QStringLiteral("«") + s + QStringLiteral("»"); }

// --- desktop entries --------------------------------------------------------

// The value escapes of a desktop entry's strings.
QString unescapeValue(const QString& v)
{
    // This is the first of two layers of escaping on an Exec value: this one turns \\$ in the file
    // into \$, and execWords then turns \$ inside quotes into $. The order cannot be swapped.
    QString out;
    out.reserve(v.size());
    for (qsizetype i = 0; i < v.size(); ++i) {
        // A backslash that ends the value has nothing to escape and is kept as it is. This test
        // also keeps the ++i below inside the string.
        if (v[i] != QLatin1Char('\\') || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        const QChar c = v[++i];
        if (c == QLatin1Char('s'))
            out += QLatin1Char(' ');
        else if (c == QLatin1Char('n'))
            out += QLatin1Char('\n');
        else if (c == QLatin1Char('t'))
            out += QLatin1Char('\t');
        else if (c == QLatin1Char('r'))
            out += QLatin1Char('\r');
        else
            out += c;
    }
    return out;
}

// The words of an Exec line: separated by spaces, a word in double quotes
// with \", \`, \$ and \\ inside; field codes left out.
QStringList execWords(const QString& exec)
{
    QStringList words;
    QString word;
    // inWord is kept apart from word being empty, so that a quoted empty argument "" still counts
    // as a word. For example, "/opt/My App/run" --open=%u %F gives two words, /opt/My App/run and
    // --open=, because the lone %F is dropped.
    bool inWord = false, inQuotes = false, wasCode = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (inQuotes) {
            // Inside quotes a backslash passes the next character through literally, so an escaped
            // quote does not end the quoted part. Spaces and percent signs in quotes are ordinary
            // text too.
            if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
                word += exec[++i];
            } else if (c == QLatin1Char('"')) {
                inQuotes = false;
            } else {
                word += c;
            }
            continue;
        }
        // Outside quotes a blank ends the word. A run of blanks adds nothing, since inWord is
        // already false at the second one.
        if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (inWord && !wasCode)
                words << word;
            word.clear();
            inWord = wasCode = false;
            continue;
        }
        inWord = true;
        if (c == QLatin1Char('"')) {
            inQuotes = true;
        } else if (c == QLatin1Char('%') && i + 1 < exec.size()) {
            // The code letter is consumed together with its percent sign. %% stands for a literal
            // percent, and a code after other text vanishes while that text stays.
            const QChar code = exec[++i];
            if (code == QLatin1Char('%'))
                word += code;
            else if (word.isEmpty())
                wasCode = true; // a word that is a field code alone goes
        } else {
            word += c;
        }
    }
    // The last word has no blank after it, so it is added here. A quote left open ends with the
    // line in the same way.
    if (inWord && !wasCode)
        words << word;
    return words;
}

// Takes the first executable regular file in search order and returns an empty string if there is
// none. Empty parts of the path are skipped, not read as the current directory. Links are not
// resolved here: execProgram needs both the name found and the file it leads to.
QString findOnPath(const QString& command, const QString& searchPath)
{
    for (const QString& dir : searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        const QFileInfo f(dir + QLatin1Char('/') + command);
        if (f.isFile() && f.isExecutable())
            return f.absoluteFilePath();
    }
    return QString();
}

// One desktop entry's [Desktop Entry] group.
std::map<QString, QString> entryKeys(const QString& file)
{
    std::map<QString, QString> keys;
    QFile f(file);
    // A file that cannot be opened or is larger than 1 MiB yields no keys. installedApps then
    // passes it over, because its Type is not Application.
    if (!f.open(QIODevice::ReadOnly) || f.size() > 1024 * 1024)
        return keys;
    bool inGroup = false;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Any other group header switches collection off, so the Name and Exec of an entry's
            // extra actions cannot be mistaken for those of the application.
            inGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Drops lines without an equals sign and lines with nothing before it. Only the first
        // equals sign splits, so Exec=env A=1 app keeps env A=1 app as its value.
        if (!inGroup || eq <= 0)
            continue;
        // emplace leaves an existing key alone, so the first of two duplicates wins. Values are
        // stored still escaped, and the callers unescape those they need.
        keys.emplace(line.left(eq).trimmed(), line.mid(eq + 1).trimmed());
    }
    return keys;
}

// Tries the key from the most specific locale to none: under ru_RU that is Name[ru_RU], then
// Name[ru], then Name. An empty result means that the entry has none of them.
QString localized(const std::map<QString, QString>& keys, const QString& key)
{
    const QString locale = QLocale().name(); // "ru_RU"
    for (const QString& k : {key + QLatin1Char('[') + locale + QLatin1Char(']'),
                             key + QLatin1Char('[') + locale.section(QLatin1Char('_'), 0, 0) + QLatin1Char(']'), key})
        if (auto it = keys.find(k); it != keys.end())
            return unescapeValue(it->second);
    return QString();
}

// The order matters: installedApps lets the first directory holding an ID decide it, so the user's
// own directory comes before the system ones and can override or hide their entries.
QStringList dataDirs()
{
    QString home = qEnvironmentVariable("XDG_DATA_HOME");
    if (home.isEmpty())
        home = QDir::homePath() + QStringLiteral("/.local/share");
    QStringList dirs {home};
    QString system = qEnvironmentVariable("XDG_DATA_DIRS");
    if (system.isEmpty())
        system = QStringLiteral("/usr/local/share:/usr/share");
    dirs += system.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    return dirs;
}

// --- the file itself ----------------------------------------------------------

// The first directory on the way to `path`, or the file itself, that a user
// other than root may change: owned by one, or writable by a group other
// than root's or by everybody (sticky or not: a sticky /tmp still lets its
// users put files there). Asked of the file's own bits, so that the answer
// is the same whoever runs the client.
QString replaceableAt(const QString& path)
{
    QString at = path;
    for (;;) {
        struct stat st;
        // The link itself is examined, not its target. check passes a canonical path, which has no
        // links left in it. With /opt/app/bin/tool owned by root throughout but /opt/app writable
        // by group 1000, the file and bin pass and /opt/app is returned.
        if (::lstat(QFile::encodeName(at).constData(), &st) == 0
            && (st.st_uid != 0 || (st.st_mode & S_IWOTH) || ((st.st_mode & S_IWGRP) && st.st_gid != 0)))
            return at;
        if (at == QLatin1String("/"))
            return QString();
        // Climbs one directory at a time. The root directory is examined before the loop ends, and
        // it must end there because the parent of / is / again.
        at = QFileInfo(at).absolutePath();
    }
}

} // namespace

// --- installed applications ------------------------------------------------------

QIcon InstalledApp::iconImage() const
{
    // An absolute value is an image file, anything else is a name looked up in the icon theme. An
    // InstalledApp with no icon therefore falls through to the generic one, which refill relies on
    // for files that match no application.
    QIcon i = icon.startsWith(QLatin1Char('/')) ? QIcon(icon) : QIcon::fromTheme(icon);
    if (i.isNull())
        i = QIcon::fromTheme(QStringLiteral("application-x-executable"));
    if (i.isNull()) {
        // A blank of the icons' size keeps the names in one column.
        QPixmap blank(28, 28);
        blank.fill(Qt::transparent);
        i = QIcon(blank);
    }
    return i;
}

// Returns either a path with no problem or a problem with no path; callers test the path for
// emptiness to tell them apart. The path is canonical, so it can be compared with the paths that
// DirectPrograms::check produces.
ExecProgram execProgram(const QString& exec, const QString& searchPath)
{
    QStringList words = execWords(exec);
    // env, its options and the variables it sets come before the program,
    // which then replaces env in its process.
    if (words.size() > 1 && QFileInfo(words.front()).fileName() == QLatin1String("env")) {
        words.removeFirst();
        // These options take their argument as the next word, so two words must go. For env -u FOO
        // BAR=1 gimp the loop drops -u and FOO together, then BAR=1, and stops at gimp. A form
        // such as --unset=FOO is one word and goes like any other option.
        static const QStringList withArgument {QStringLiteral("-u"), QStringLiteral("--unset"), QStringLiteral("-C"),
                                               QStringLiteral("--chdir")};
        while (!words.isEmpty()) {
            const QString w = words.front();
            // With these options env builds the command out of a string, which this loop does not
            // take apart, so the entry gets a problem text and no guess at the program.
            if (w == QLatin1String("-S") || w.startsWith(QLatin1String("--split-string")))
                return {QString(), QStringLiteral("команду приложения собирает «env -S»")};
            if (withArgument.contains(w) && words.size() > 1)
                words.removeFirst();
            else if (!w.startsWith(QLatin1Char('-')) && !w.contains(QLatin1Char('=')))
                break;
            words.removeFirst();
        }
    }
    // Reached by an empty Exec line and also by one such as env A=1, where nothing is left once
    // env and its variables are gone.
    if (words.isEmpty())
        return {QString(), QStringLiteral("в записи приложения нет команды")};
    const QString command = words.front();
    const QString found = command.contains(QLatin1Char('/')) ? command : findOnPath(command, searchPath);
    if (found.isEmpty())
        return {QString(), QStringLiteral("программа %1 не найдена").arg(quoted(command))};
    // canonicalFilePath gives an empty string for a file that does not exist. This catches
    // dangling links and absolute commands whose file is gone, neither of which the search above
    // has checked.
    const QString real = QFileInfo(found).canonicalFilePath();
    if (real.isEmpty())
        return {QString(), QStringLiteral("программа %1 не найдена").arg(quoted(command))};
    // Programs that start another in a sandbox or a shell that runs a
    // command line: the kernel runs that other program, under a path of its
    // own, and the launcher itself would take every application it starts.
    static const std::set<QString> launchers {QStringLiteral("flatpak"), QStringLiteral("snap"),
                                              QStringLiteral("sh"),      QStringLiteral("bash"),
                                              QStringLiteral("dash"),    QStringLiteral("zsh")};
    // Both names are compared, since a link can hide a launcher in either direction: a link called
    // sh may lead to a shell with another name, and a link called after an application may lead to
    // snap.
    const QString base = QFileInfo(real).fileName();
    if (launchers.count(base) || launchers.count(QFileInfo(found).fileName()))
        return {QString(),
                QStringLiteral("приложение запускается через %1, и его собственную программу по пути не узнать")
                    .arg(quoted(QFileInfo(found).fileName()))};
    return {real, QString()};
}

// Lists the visible applications of the given data directories, sorted by name. An application
// whose program cannot be determined is still listed, with its problem filled in, so that the
// picker can explain why it cannot be added.
std::vector<InstalledApp> installedApps(const QStringList& dirs, const QString& searchPath)
{
    std::vector<InstalledApp> apps;
    std::set<QString> seen;
    for (const QString& data : dirs) {
        const QString root = data + QStringLiteral("/applications");
        QDirIterator it(root, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
        std::vector<QString> files;
        while (it.hasNext())
            files.push_back(it.next());
        // The iterator promises no order. Sorting makes the result repeatable, also when two files
        // of one directory come to the same ID, such as a/b.desktop and a-b.desktop.
        std::sort(files.begin(), files.end());
        for (const QString& file : files) {
            // The ID is the path below the applications directory with dashes for slashes:
            // kde/edit.desktop becomes kde-edit.desktop. This lets an entry in one data directory
            // stand for the same one in another.
            QString id = file.mid(root.size() + 1);
            id.replace(QLatin1Char('/'), QLatin1Char('-'));
            // The first directory that has an ID decides it, even when it
            // hides the application.
            if (!seen.insert(id).second)
                continue;
            const auto keys = entryKeys(file);
            auto value = [&](const char* k) {
                auto v = keys.find(QString::fromLatin1(k));
                return v == keys.end() ? QString() : v->second;
            };
            if (value("Type") != QLatin1String("Application") || value("NoDisplay") == QLatin1String("true")
                || value("Hidden") == QLatin1String("true"))
                continue;
            // TryExec names a file whose presence shows that the application is installed. If it
            // is not found or not executable, the entry is a leftover and is not shown. An entry
            // without the key passes.
            if (const QString tryExec = unescapeValue(value("TryExec")); !tryExec.isEmpty()) {
                const QString t = tryExec.contains(QLatin1Char('/')) ? tryExec : findOnPath(tryExec, searchPath);
                if (t.isEmpty() || !QFileInfo(t).isExecutable())
                    continue;
            }
            InstalledApp app;
            app.id = id;
            app.name = localized(keys, QStringLiteral("Name"));
            if (app.name.isEmpty())
                continue;
            app.icon = unescapeValue(value("Icon"));
            app.exec = unescapeValue(value("Exec"));
            const ExecProgram p = execProgram(app.exec, searchPath);
            app.program = p.path;
            app.problem = p.problem;
            apps.push_back(app);
        }
    }
    std::sort(apps.begin(), apps.end(), [](const InstalledApp& a, const InstalledApp& b) {
        return QString::localeAwareCompare(a.name, b.name) < 0;
    });
    return apps;
}

std::vector<InstalledApp> installedApps()
{
    return installedApps(dataDirs(), qEnvironmentVariable("PATH"));
}

// --- the list ------------------------------------------------------------------

QString DirectPrograms::load(const Settings& settings)
{
    // Starts afresh, so loading again replaces the list. The returned text is empty if every entry
    // was kept, otherwise it is a notice for the log with the number dropped.
    paths.clear();
    int dropped = 0;
    for (const QJsonValue& v : settings.value(setting::DirectPrograms).toArray()) {
        const QString path = v.toString();
        const bool good = v.isString() && qv::rules::checkProgramPath(path.toStdString()).ok();
        // The order of the tests matters: add runs last and only for a well-formed path below the
        // limit, and it is what puts the path in the list. A duplicate is refused by add and
        // counted as well, so two equal paths and a number leave one path and a count of 2.
        if (!good || paths.size() >= qv::rules::kMaxPrograms || !add(path).isEmpty())
            ++dropped;
    }
    if (dropped == 0)
        return QString();
    return QStringLiteral("В настройках пропущены неверные записи программ без VPN: %1").arg(dropped);
}

// Only hands the list to the settings object; ProgramsWindow::changed calls save on it afterwards.
void DirectPrograms::store(Settings& settings) const
{
    QJsonArray list;
    for (const QString& p : paths)
        list.append(p);
    settings.setValue(setting::DirectPrograms, list);
}

// Judges a file without touching the list. An error means that it must not be added, a warning
// means that the user has to agree first, and neither means that it can be added at once. Callers
// must go on with the returned path, not the one they passed in.
DirectPrograms::Checked DirectPrograms::check(const QString& file) const
{
    Checked r;
    // The kernel names a running program by its file's own path: a link
    // picked in a file chooser stands for the file it points at.
    const QString real = QFileInfo(file).canonicalFilePath();
    // A file that cannot be resolved keeps the name it was given, so the rule check and its
    // message still have a path to work with.
    r.path = real.isEmpty() ? file : real;
    if (const qv::rules::Checked c = qv::rules::checkProgram(r.path.toStdString()); !c.ok()) {
        r.error = QString::fromStdString(c.error);
        return r;
    }
    QFile f(r.path);
    const QByteArray head = f.open(QIODevice::ReadOnly) ? f.read(256) : QByteArray();
    // Scripts are tested for before the ELF mark so that they get the more exact message. For a
    // first line of #! /usr/bin/env python3 the interpreter named is /usr/bin/env, because that is
    // the file the kernel runs.
    if (head.startsWith("#!")) {
        const QByteArray line = head.mid(2).split('\n').front().trimmed();
        const QString interpreter = QString::fromUtf8(line.split(' ').front());
        r.error = QStringLiteral("%1 — сценарий: его выполняет %2, и система видит эту программу, а не сценарий. "
                                 "Трафик сценария от трафика других её сценариев не отличить.")
                      .arg(quoted(QFileInfo(r.path).fileName()), quoted(interpreter));
        return r;
    }
    // The literal is in two pieces because E is a hexadecimal digit: written as one, the escape
    // would take it in as part of the number.
    if (!head.startsWith("\x7f" "ELF")) {
        r.error = QStringLiteral("%1 — не программа, а файл, который запускает другая программа; "
                                 "по нему трафик не отличить.")
                      .arg(quoted(QFileInfo(r.path).fileName()));
        return r;
    }
    if (const QString at = replaceableAt(r.path); !at.isEmpty())
        r.warning = QStringLiteral("Файл %1 может подменить любая ваша программа: %2 может менять не только "
                                   "администратор. Подменённый файл тоже пойдёт мимо VPN.")
                        .arg(quoted(r.path), quoted(at));
    return r;
}

// Returns an empty string on success; otherwise the text says why and the list is unchanged. Paths
// are compared as plain strings, which finds duplicates only if callers pass the resolved path.
// The duplicate test comes first, so a full list still reports a known path as already present.
QString DirectPrograms::add(const QString& path)
{
    if (std::find(paths.begin(), paths.end(), path) != paths.end())
        return quoted(path) + QStringLiteral(" уже есть в списке");
    if (paths.size() >= qv::rules::kMaxPrograms)
        return QString::fromStdString(qv::rules::tooManyProgramsMessage());
    paths.push_back(path);
    return QString();
}

// Filters at the time of the call and leaves paths alone, so an entry that fails now stays in the
// list and is included again once it passes. missing may be null if the caller does not want the
// rejected paths.
QJsonArray DirectPrograms::member(QStringList* missing) const
{
    QJsonArray out;
    for (const QString& p : paths) {
        if (qv::rules::checkProgram(p.toStdString()).ok())
            out.append(p);
        else if (missing)
            missing->append(p);
    }
    return out;
}

// --- the window ----------------------------------------------------------------

ProgramsWindow::ProgramsWindow(Window& window)
    : QDialog(&window)
    , window(window)
{
    setObjectName(WindowName);
    setWindowTitle(QStringLiteral("Программы без VPN"));
    resize(500, 560);

    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Трафик этих программ идёт мимо VPN, напрямую: "
                                            "сайты и серверы видят ваш настоящий адрес."));
    intro->setWordWrap(true);
    layout->addWidget(intro);
    auto* how = new QLabel(QStringLiteral("Программа узнаётся по файлу, который запускает система, — как бы её "
                                          "ни запустили: из меню, из терминала или при входе в систему."));
    how->setObjectName(QStringLiteral("muted"));
    how->setWordWrap(true);
    layout->addWidget(how);

    auto* addRow = new QHBoxLayout;
    appButton = new QPushButton(QStringLiteral("Добавить приложение…"));
    fileButton = new QPushButton(QStringLiteral("Выбрать файл…"));
    addRow->addWidget(appButton);
    addRow->addWidget(fileButton);
    addRow->addStretch(1);
    layout->addLayout(addRow);

    errorLabel = new QLabel;
    // Plain text, because messages contain file and application names that could otherwise be
    // taken for markup.
    errorLabel->setTextFormat(Qt::PlainText);
    errorLabel->setWordWrap(true);
    errorLabel->setStyleSheet(QStringLiteral("color:#ff8a80;"));
    errorLabel->hide();
    layout->addWidget(errorLabel);

    warningBox = new QFrame;
    // The name limits the style rule below to this frame. QLabel is itself a QFrame, so a rule for
    // the class alone would draw a border around the warning text as well.
    warningBox->setObjectName(QStringLiteral("warning"));
    warningBox->setStyleSheet(QStringLiteral("QFrame#warning{border:1px solid #8a6d3b;border-radius:9px;}"));
    auto* warningLayout = new QVBoxLayout(warningBox);
    warningLabel = new QLabel;
    warningLabel->setTextFormat(Qt::PlainText);
    warningLabel->setWordWrap(true);
    warningLabel->setStyleSheet(QStringLiteral("color:#ffd180;"));
    warningLayout->addWidget(warningLabel);
    auto* answers = new QHBoxLayout;
    addAnywayButton = new QPushButton(QStringLiteral("Добавить всё равно"));
    cancelButton = new QPushButton(QStringLiteral("Отмена"));
    answers->addStretch(1);
    answers->addWidget(addAnywayButton);
    answers->addWidget(cancelButton);
    warningLayout->addLayout(answers);
    warningBox->hide();
    layout->addWidget(warningBox);

    emptyLabel = new QLabel(QStringLiteral("Пока ни одной: добавьте приложение из меню или выберите файл программы."));
    emptyLabel->setObjectName(QStringLiteral("muted"));
    emptyLabel->setWordWrap(true);
    layout->addWidget(emptyLabel);

    list = new QListWidget;
    list->setIconSize(QSize(24, 24));
    list->setUniformItemSizes(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setAccessibleName(QStringLiteral("Программы без VPN"));
    // Rows read as name, dash, path. Cutting the middle keeps both the name and the end of the
    // path in view.
    list->setTextElideMode(Qt::ElideMiddle);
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

    // refill looks up names and icons in apps and rows in programs, so both are loaded before it
    // is called.
    apps = installedApps();
    if (const QString dropped = programs.load(window.settings); !dropped.isEmpty())
        window.logView->appendPlainText(dropped);
    refill();
    follow();

    connect(appButton, &QPushButton::clicked, this, [this] { chooseApplication(); });
    connect(fileButton, &QPushButton::clicked, this, [this] { chooseFile(); });
    connect(addAnywayButton, &QPushButton::clicked, this, [this] {
        warningBox->hide();
        add(offered);
    });
    connect(cancelButton, &QPushButton::clicked, this, [this] {
        warningBox->hide();
        offered.clear();
    });
    connect(list, &QListWidget::itemSelectionChanged, this,
            [this] { removeButton->setEnabled(!list->selectedItems().isEmpty()); });
    connect(removeButton, &QPushButton::clicked, this, [this] { removeSelected(); });
    list->installEventFilter(this);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    // Push buttons in a dialog are auto-default, so Enter pressed elsewhere in the window could
    // click one. Switching this off, here and for the Close button below, leaves Enter without
    // such a side effect.
    for (QPushButton* b : {appButton, fileButton, addAnywayButton, cancelButton, removeButton})
        b->setAutoDefault(false);
    for (QAbstractButton* b : buttons->buttons())
        if (auto* p = qobject_cast<QPushButton*>(b))
            p->setAutoDefault(false);
}

bool ProgramsWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The event type is tested before the cast, which is valid only for key events. Returning true
    // keeps the list from handling the key too.
    if (watched == list && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Delete)) {
        removeSelected();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

// The one way in for both choosers; name is empty for a file picked directly. Any earlier question
// is withdrawn first, so the add-anyway button can only refer to the file now on offer. The file
// is then refused, held in offered until the user answers, or added.
void ProgramsWindow::offer(const QString& file, const QString& name)
{
    errorLabel->hide();
    warningBox->hide();
    offered.clear();
    const DirectPrograms::Checked c = programs.check(file);
    QString error = c.error;
    // Tested before the warning is considered, so the user is not asked to accept a risk for a
    // program that is already listed.
    if (error.isEmpty() && std::find(programs.paths.begin(), programs.paths.end(), c.path) != programs.paths.end())
        error = quoted(name.isEmpty() ? c.path : name) + QStringLiteral(" уже есть в списке");
    // The name is put in front only if the message does not already begin with it: the duplicate
    // message does, while the script message begins with the file's name.
    if (!error.isEmpty()) {
        // An application is named as the menus show it: the file may be a
        // script of some name the user never saw.
        errorLabel->setText(name.isEmpty() || error.startsWith(quoted(name)) ? error : quoted(name) + QStringLiteral(": ") + error);
        errorLabel->show();
        return;
    }
    if (!c.warning.isEmpty()) {
        offered = c.path;
        warningLabel->setText(c.warning);
        warningBox->show();
        addAnywayButton->setFocus();
        return;
    }
    add(c.path);
}

void ProgramsWindow::add(const QString& chosen)
{
    // The add-anyway button passes offered itself by reference, and the next line clears it.
    // Without this copy the path would be empty by the time it is used.
    const QString path = chosen;
    offered.clear();
    if (path.isEmpty())
        return;
    // offer does not look at the limit on the number of programs, so a full list is first noticed
    // here.
    if (const QString error = programs.add(path); !error.isEmpty()) {
        errorLabel->setText(error);
        errorLabel->show();
        return;
    }
    refill();
    changed();
}

// Opens the picker without blocking and returns at once; the choice arrives later through the
// choose lambda. The dialog deletes itself on closing, so the returned pointer must not be kept
// beyond that.
QDialog* ProgramsWindow::chooseApplication()
{
    auto* picker = new QDialog(this);
    picker->setObjectName(QStringLiteral("applications"));
    picker->setWindowTitle(QStringLiteral("Приложения"));
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker->resize(420, 520);
    auto* layout = new QVBoxLayout(picker);
    auto* filter = new QLineEdit;
    filter->setPlaceholderText(QStringLiteral("Фильтр"));
    filter->setAccessibleName(QStringLiteral("Фильтр"));
    filter->setClearButtonEnabled(true);
    layout->addWidget(filter);
    auto* choices = new QListWidget;
    choices->setObjectName(QStringLiteral("choices"));
    choices->setIconSize(QSize(28, 28));
    choices->setUniformItemSizes(true);
    layout->addWidget(choices, 1);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel);
    QPushButton* take = buttons->addButton(QStringLiteral("Добавить"), QDialogButtonBox::AcceptRole);
    layout->addWidget(buttons);
    for (size_t i = 0; i < apps.size(); ++i) {
        auto* item = new QListWidgetItem(apps[i].iconImage(), apps[i].name, choices);
        // The row remembers its index in apps, which the constructor fills once. The filter hides
        // rows instead of removing them, so text and index stay paired.
        item->setData(Qt::UserRole, qulonglong(i));
        item->setToolTip(apps[i].program.isEmpty() ? apps[i].problem : apps[i].program);
    }
    choices->setCurrentRow(0);
    connect(filter, &QLineEdit::textChanged, picker, [choices](const QString& text) {
        for (int i = 0; i < choices->count(); ++i)
            choices->item(i)->setHidden(!choices->item(i)->text().contains(text.trimmed(), Qt::CaseInsensitive));
    });
    auto choose = [this, picker, choices] {
        QListWidgetItem* item = choices->currentItem();
        // Filtering can hide the current row without moving the selection, and a choice the user
        // cannot see must not be added.
        if (!item || item->isHidden())
            return;
        // The reference is into apps and not into the picker, so it stays valid after accept
        // closes the picker. Closing first leaves the window free to show the error or the
        // warning.
        const InstalledApp& app = apps[size_t(item->data(Qt::UserRole).toULongLong())];
        picker->accept();
        if (app.program.isEmpty()) {
            warningBox->hide();
            errorLabel->setText(quoted(app.name) + QStringLiteral(": ") + app.problem);
            errorLabel->show();
            return;
        }
        offer(app.program, app.name);
    };
    connect(take, &QPushButton::clicked, picker, choose);
    connect(choices, &QListWidget::itemActivated, picker, choose);
    connect(buttons, &QDialogButtonBox::rejected, picker, &QDialog::reject);
    picker->open();
    return picker;
}

QDialog* ProgramsWindow::chooseFile()
{
    auto* chooser = new QFileDialog(this, QStringLiteral("Программа"), QStringLiteral("/usr/bin"));
    chooser->setAttribute(Qt::WA_DeleteOnClose);
    chooser->setFileMode(QFileDialog::ExistingFile);
    // AllDirs keeps directories visible for browsing whatever the other filters say, while files
    // are narrowed to executable ones.
    chooser->setFilter(QDir::Files | QDir::Executable | QDir::AllDirs | QDir::NoDotAndDotDot);
    connect(chooser, &QFileDialog::fileSelected, this, [this](const QString& file) { offer(file); });
    chooser->open();
    return chooser;
}

void ProgramsWindow::follow()
{
    const DirectChange& change = DirectChange::of(window);
    const QString text = change.text();
    showChange(change, changeLabel);
}

void ProgramsWindow::refill()
{
    // Painting is held back while the rows are rebuilt. They are all rebuilt because each stores
    // its index in programs.paths, and a removal shifts the indexes after it.
    list->setUpdatesEnabled(false);
    list->clear();
    for (size_t i = 0; i < programs.paths.size(); ++i) {
        const QString& path = programs.paths[i];
        // If several applications share one program, the first by name gives the row its name and
        // icon. Applications with no known program have an empty path and so match no listed file.
        auto app = std::find_if(apps.begin(), apps.end(), [&](const InstalledApp& a) { return a.program == path; });
        const QString name = app != apps.end() ? app->name : QFileInfo(path).fileName();
        const QIcon icon = app != apps.end() ? app->iconImage() : InstalledApp().iconImage();
        auto* item = new QListWidgetItem(icon, name + QStringLiteral(" — ") + path, list);
        item->setData(Qt::UserRole, qulonglong(i));
        item->setToolTip(QFileInfo::exists(path) ? path
                                                 : QStringLiteral("Файла сейчас нет: пока он не появится, ничего мимо VPN не идёт"));
    }
    list->setUpdatesEnabled(true);
    emptyLabel->setVisible(programs.paths.empty());
    removeButton->setEnabled(!list->selectedItems().isEmpty());
    countLabel->setText(QStringLiteral("Программ: %1 из %2").arg(programs.paths.size()).arg(qv::rules::kMaxPrograms));
}

void ProgramsWindow::removeSelected()
{
    std::vector<size_t> gone;
    for (QListWidgetItem* item : list->selectedItems())
        gone.push_back(size_t(item->data(Qt::UserRole).toULongLong()));
    if (gone.empty())
        return;
    // Selected items come in no particular order. Erasing from the highest index down keeps the
    // remaining ones valid: with rows 1 and 3 of a, b, c, d selected, d goes first, then b,
    // leaving a and c.
    std::sort(gone.begin(), gone.end());
    for (auto it = gone.rbegin(); it != gone.rend(); ++it)
        programs.paths.erase(programs.paths.begin() + std::ptrdiff_t(*it));
    // Read before refill, because clearing the list loses the current row. Afterwards it is capped
    // to the new length: row 3 of a list now 2 long becomes 1, and an empty list gives -1, meaning
    // no row.
    const int row = list->currentRow();
    refill();
    list->setCurrentRow(std::min(row, list->count() - 1));
    changed();
}

// Must follow every edit of programs.paths, which by itself reaches neither the settings nor
// DirectChange. A failed save is only logged: DirectChange is still notified, so the edit goes
// ahead for this session.
void ProgramsWindow::changed()
{
    errorLabel->hide();
    programs.store(window.settings);
    if (const QString error = window.settings.save(); !error.isEmpty())
        window.logView->appendPlainText(QStringLiteral("Не удалось сохранить настройки: ") + error);
    DirectChange::of(window).changed();
    follow();
}

ProgramsWindow* openPrograms(Window& window)
{
    // The cast rests on the object name, so no other dialog directly under the window may use it.
    // Closing only hides the dialog, so later calls find the same one, and follow brings its
    // change label up to date before it is shown.
    auto* w = static_cast<ProgramsWindow*>(window.findChild<QDialog*>(WindowName, Qt::FindDirectChildrenOnly));
    if (!w)
        w = new ProgramsWindow(window);
    w->follow();
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

void installPrograms(Window& window)
{
    (void)DirectChange::of(window);
    const QKeySequence key(Qt::CTRL | Qt::SHIFT | Qt::Key_P);
    QAction* action = window.contextMenu->addAction(QStringLiteral("Программы без VPN…"));
    action->setShortcut(key);
    QObject::connect(action, &QAction::triggered, &window, [&window] { openPrograms(window); });
    // The shortcut belongs to the window, so the key does not depend on the context menu being
    // open. Naming the window as the context of both connections ends them with it, so the
    // captured reference is not used afterwards.
    auto* shortcut = new QShortcut(key, &window);
    QObject::connect(shortcut, &QShortcut::activated, &window, [&window] { openPrograms(window); });
}
