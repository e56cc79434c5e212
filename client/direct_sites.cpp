/*
 * Keeps the user's choice of sites that bypass the VPN, turns it into lists for the profile line,
 * and runs the window that edits it. Typed text passes through site(), check() and insert(), while
 * entries from the settings take checkStored() and insert(), so both meet the same duplicate and
 * size limits. lists() merges the enabled built-in lists with the user's entries, and member()
 * turns the result into JSON. In the window an edit changes `sites` first and then runs changed(),
 * which stores it, saves the file and passes the change on.
 */
#include "direct_sites.h"

#include "direct_change.h"
#include "settings.h"
#include "settings_menu.h"
#include "window.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QHBoxLayout>
#include <QJsonArray>
#include <QKeyEvent>
#include <QJsonDocument>
#include <QKeySequence>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QShortcut>
#include <QUrl>
#include <QVBoxLayout>

#include <unordered_set>

// Q_INIT_RESOURCE declares an external function and must not be expanded inside a namespace, so
// this helper stays at global scope instead of joining the anonymous namespace below.
static void initDirectSiteLists()
{
    Q_INIT_RESOURCE(direct_sites);
}

namespace {

const QString WindowName = QStringLiteral("directSites");

// The built-in file's lines: "suffix NAME" or "exact NAME", # for comments.
qv::rules::DirectLists readList(const QString& name)
{
    // The resource has to be registered before the ":/" path below is opened.
    initDirectSiteLists();
    qv::rules::DirectLists lists;
    QFile file(QStringLiteral(":/quorvane/direct-sites/") + name);
    // A file that does not open gives empty lists, with no message.
    if (!file.open(QIODevice::ReadOnly))
        return lists;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#'))
            continue;
        // simplified() turns tabs and runs of spaces into one space, so aligned columns still
        // split into exactly two words.
        const QList<QByteArray> words = line.simplified().split(' ');
        // A line needs exactly two words, so a comment after the name makes the whole line be
        // skipped. Below, "exact" selects the exact names and a different first word counts as a
        // suffix.
        if (words.size() != 2)
            continue;
        (words[0] == "exact" ? lists.domain : lists.domainSuffix).push_back(words[1].toStdString());
    }
    return lists;
}

const char* kindName(DirectSites::Kind kind)
{
    // Without a default label the compiler can warn when a new Kind is not handled here. load()
    // compares these words with the stored ones, so changing one would drop entries saved earlier.
    switch (kind) {
    case DirectSites::Kind::Suffix:
        return "suffix";
    case DirectSites::Kind::Exact:
        return "exact";
    case DirectSites::Kind::Range:
        break;
    }
    return "range";
}

// Decides in checkStored() whether a name can be checked as it is or must first be converted by
// QUrl::toAce().
bool isAscii(const QString& s)
{
    for (QChar c : s)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

QJsonArray array(const std::vector<std::string>& list)
{
    QJsonArray out;
    for (const std::string& s : list)
        out.append(QString::fromStdString(s));
    return out;
}

// How an entry reads in the list: names in the script they were typed in.
QString shown(const DirectSites::Entry& e)
{
    switch (e.kind) {
    case DirectSites::Kind::Suffix:
        return QUrl::fromAce(e.value.toLatin1()) + QStringLiteral(" — с поддоменами");
    case DirectSites::Kind::Exact:
        return QUrl::fromAce(e.value.toLatin1()) + QStringLiteral(" — только это имя");
    case DirectSites::Kind::Range:
        break;
    }
    return e.value;
}

} // namespace

// The file is read on the first call and kept until the program ends, so the reference stays valid
// and lists() may hold a pointer to it. bankList() works the same way.
const qv::rules::DirectLists& DirectSites::stateList()
{
    static const qv::rules::DirectLists list = readList(QStringLiteral("ru-state.txt"));
    return list;
}

const qv::rules::DirectLists& DirectSites::bankList()
{
    static const qv::rules::DirectLists list = readList(QStringLiteral("ru-banks.txt"));
    return list;
}

// Replaces the current choice rather than adding to it. An entry that is refused is counted and
// skipped, and the ones after it are still read.
QString DirectSites::load(const Settings& settings)
{
    state = settings.flag(setting::DirectState);
    banks = settings.flag(setting::DirectBanks);
    own.clear();
    int dropped = 0;
    const QJsonArray entries = settings.value(setting::DirectEntries).toArray();
    own.reserve(size_t(entries.size()));
    for (const QJsonValue& v : entries) {
        const QJsonObject o = v.toObject();
        const QString kind = o.value(QStringLiteral("kind")).toString();
        // An unknown word falls through to Range here and is caught below: "sufix" becomes
        // Kind::Range, whose name "range" differs from "sufix", so the entry is dropped.
        const Kind k = kind == QLatin1String("suffix") ? Kind::Suffix
            : kind == QLatin1String("exact")           ? Kind::Exact
                                                       : Kind::Range;
        const QString value = o.value(QStringLiteral("value")).toString();
        // The tests run from left to right, and insert() is reached only with a known kind and
        // room left. Its refusals, duplicates included, count as dropped too.
        if (kind != QLatin1String(kindName(k)) || own.size() >= qv::rules::kMaxOwnEntries
            || !insert(checkStored(value, k)).isEmpty())
            ++dropped;
    }
    if (dropped == 0)
        return QString();
    return QStringLiteral("В настройках пропущены неверные записи сайтов без VPN: %1").arg(dropped);
}

// Writes `own` in its stored form and order, with the kind spelled by kindName(), which is what
// load() expects to read back.
void DirectSites::store(Settings& settings) const
{
    settings.setFlag(setting::DirectState, state);
    settings.setFlag(setting::DirectBanks, banks);
    QJsonArray entries;
    for (const Entry& e : own)
        entries.append(QJsonObject {{QStringLiteral("kind"), QString::fromLatin1(kindName(e.kind))},
                                    {QStringLiteral("value"), e.value}});
    settings.setValue(setting::DirectEntries, entries);
}

QString DirectSites::site(const QString& typed, Kind kind)
{
    QString text = typed.trimmed();
    if (text.contains(QStringLiteral("://"))) {
        // A whole address copied from the browser stands for its host.
        const QString host = QUrl(text).host();
        if (!host.isEmpty())
            text = host;
    } else {
        // A name followed by a port or a path, as an address looks without
        // its scheme. Addresses and ranges keep their colons and slashes.
        static const QRegularExpression end(QStringLiteral("[/?#]"));
        // "example.org:8443/a" is cut to "example.org:8443" here, and the port goes in the next
        // step.
        QString host = text.section(end, 0, 0);
        // Exactly one colon can introduce a port. An IPv6 address has at least two and is left
        // alone, and text after the colon that is not a number stays as well.
        if (host.count(QLatin1Char(':')) == 1) {
            bool number = false;
            (void)host.section(QLatin1Char(':'), 1).toUInt(&number);
            if (number)
                host = host.section(QLatin1Char(':'), 0, 0);
        }
        // When the remaining part has the form of an address, the full text is kept, so that a
        // range does not lose its prefix length after the slash.
        if (!host.isEmpty() && host != text && !qv::rules::looksLikeRange(host.toStdString()))
            text = host;
    }
    // "www.example.org" with its subdomains would leave out example.org
    // itself and its other names; a name with nothing but a top-level
    // domain after "www." stays whole.
    if (kind == Kind::Suffix && text.startsWith(QStringLiteral("www."), Qt::CaseInsensitive)
        && text.mid(4).contains(QLatin1Char('.')))
        text = text.mid(4);
    return text;
}

// The test for a single label belongs to typed text alone: load() calls checkStored() directly and
// does not apply it. It looks at the stored value, so a zone typed in another script is caught in
// its ASCII form, as "рф" is through "xn--p1ai".
DirectSites::Checked DirectSites::check(const QString& typed, Kind kind) const
{
    const QString host = site(typed, kind);
    Checked r = checkStored(host, kind);
    // One label with everything below it is a whole top-level domain: every
    // site in it would go around the VPN.
    if (r.error.isEmpty() && r.entry.kind == Kind::Suffix && !r.entry.value.contains(QLatin1Char('.'))) {
        // The message quotes the name without one trailing dot, so "ru." is shown as "ru".
        r.error = QStringLiteral("«%1» — это целая доменная зона, а не сайт: напрямую пошли бы все её сайты. "
                                 "Укажите имя сайта, например gosuslugi.ru.")
                      .arg(host.endsWith(QLatin1Char('.')) ? host.chopped(1) : host);
        r.entry = {};
    }
    return r;
}

// Shared by typed and stored entries. When `error` is set the entry has not been filled in, so
// callers must test `error` before they read `entry`.
DirectSites::Checked DirectSites::checkStored(const QString& typed, Kind kind) const
{
    Checked r;
    const QString text = typed.trimmed();
    const std::string ascii = text.toStdString();
    qv::rules::Checked c;
    // The form of the text outranks the requested kind: a range entered while a name kind is
    // selected is stored as Kind::Range. Text asked for as a range that does not look like one
    // still goes to checkRange(), which supplies the reason for refusing it.
    if (qv::rules::looksLikeRange(ascii)) {
        kind = Kind::Range;
        c = qv::rules::checkRange(ascii);
    } else if (kind == Kind::Range) {
        c = qv::rules::checkRange(ascii);
    } else if (isAscii(text)) {
        c = qv::rules::checkName(ascii);
    } else {
        // Internationalised names are kept in their ASCII form, which is what
        // sing-box matches; a name that has none is judged as typed.
        const QByteArray ace = QUrl::toAce(text);
        c = qv::rules::checkName(ace.isEmpty() ? ascii : ace.toStdString());
    }
    if (!c.ok()) {
        r.error = QString::fromStdString(c.error);
        return r;
    }
    r.entry = {kind, QString::fromStdString(c.value)};
    return r;
}

QString DirectSites::add(const QString& text, Kind kind)
{
    return insert(check(text, kind));
}

// The single place where `own` grows, so the rules of no duplicates and at most kMaxOwnEntries are
// kept here for both load() and add(). An empty result means the entry was added.
QString DirectSites::insert(const Checked& c)
{
    if (!c.error.isEmpty())
        return c.error;
    // The kind is part of the comparison: the same name may stand once with its subdomains and
    // once as an exact name. This runs before the limit test, so repeating an entry in a full list
    // is reported as a duplicate.
    for (const Entry& e : own)
        if (e.kind == c.entry.kind && e.value == c.entry.value)
            return QString::fromStdString(qv::rules::duplicateMessage(c.entry.value.toStdString()));
    if (own.size() >= qv::rules::kMaxOwnEntries)
        return QString::fromStdString(qv::rules::tooManyMessage());
    own.push_back(c.entry);
    return QString();
}

// Russian picks the noun's form by the last digit, except that 11 to 14 take the plural genitive.
// So 21 gives "21 запись", 142 gives "142 записи", and 111, with 111 % 100 = 11, gives "111
// записей".
QString DirectSites::entries(size_t n)
{
    const size_t tens = n % 100;
    const size_t ones = n % 10;
    const char* word = (tens >= 11 && tens <= 14) ? "записей"
        : ones == 1                               ? "запись"
        : (ones >= 2 && ones <= 4)                ? "записи"
                                                  : "записей";
    return QStringLiteral("%1 %2").arg(n).arg(QString::fromUtf8(word));
}

qv::rules::DirectLists DirectSites::lists() const
{
    qv::rules::DirectLists out;
    // One set per output list: a name present both as a suffix and as an exact name is kept in
    // both, while a repeat within one list is dropped.
    std::unordered_set<std::string> suffixes, names, ranges;
    // The set answers whether a value was seen and the vector keeps the order of first appearance:
    // the state list, then the banks, then the user's entries.
    auto put = [](std::vector<std::string>& list, std::unordered_set<std::string>& seen, const std::string& v) {
        if (seen.insert(v).second)
            list.push_back(v);
    };
    for (const qv::rules::DirectLists* builtIn : {state ? &stateList() : nullptr, banks ? &bankList() : nullptr}) {
        if (!builtIn)
            continue;
        for (const std::string& s : builtIn->domainSuffix)
            put(out.domainSuffix, suffixes, s);
        for (const std::string& s : builtIn->domain)
            put(out.domain, names, s);
    }
    for (const Entry& e : own) {
        const std::string v = e.value.toStdString();
        if (e.kind == Kind::Suffix)
            put(out.domainSuffix, suffixes, v);
        else if (e.kind == Kind::Exact)
            put(out.domain, names, v);
        else
            put(out.ipCidr, ranges, v);
    }
    return out;
}

// A key is written only for a list that has something in it, so with nothing chosen the object is
// empty.
QJsonObject DirectSites::member() const
{
    const qv::rules::DirectLists l = lists();
    QJsonObject o;
    if (!l.domainSuffix.empty())
        o.insert(QStringLiteral("domain_suffix"), array(l.domainSuffix));
    if (!l.domain.empty())
        o.insert(QStringLiteral("domain"), array(l.domain));
    if (!l.ipCidr.empty())
        o.insert(QStringLiteral("ip_cidr"), array(l.ipCidr));
    return o;
}

QByteArray profileLine(QJsonObject profile, const QString& privateKey, const DirectSites& direct,
                       const DirectPrograms& programs)
{
    // `profile` is a copy, so the key is put into the outgoing line and not into the caller's
    // object.
    profile.insert(QStringLiteral("private_key"), privateKey);
    // The window sends requests after this line (the changes of the two
    // windows of what goes around the VPN, the check of the connection).
    profile.insert(QStringLiteral("requests"), true);
    // The window shows the peers' state under the profile line, and the
    // check of the connection lists them.
    profile.insert(QStringLiteral("peers_state"), true);
    // Without sites and programs the line is the profile alone, as it
    // always was.
    const QJsonObject members = directMembers(direct, programs);
    // insert() replaces a member of the same name, so the direct lists win over what the stored
    // profile holds under those keys.
    for (auto it = members.begin(); it != members.end(); ++it)
        profile.insert(it.key(), it.value());
    // Compact JSON contains no raw line breaks, and those inside strings are escaped, so the final
    // newline is the only one and marks the end of the message.
    return QJsonDocument(profile).toJson(QJsonDocument::Compact) + '\n';
}

QString profileLineProblem(const QByteArray& line)
{
    // The closing newline does not count towards the limit, and a line of exactly kMaxProfileLine
    // bytes still passes.
    const qsizetype size = line.size() - (line.endsWith('\n') ? 1 : 0);
    if (size_t(size) <= qv::rules::kMaxProfileLine)
        return QString();
    return QStringLiteral("Список сайтов без VPN слишком велик: настройки подключения заняли бы %1 байт "
                          "при пределе %2. Уберите часть своих записей в окне «Сайты без VPN» "
                          "или «Программы без VPN».")
        .arg(size)
        .arg(qv::rules::kMaxProfileLine);
}

DirectSitesWindow::DirectSitesWindow(Window& window)
    : QDialog(&window)
    , window(window)
{
    setObjectName(WindowName);
    setWindowTitle(QStringLiteral("Сайты без VPN"));
    resize(460, 600);

    auto* layout = new QVBoxLayout(this);
    auto* intro = new QLabel(QStringLiteral("Эти сайты открываются напрямую, мимо VPN."));
    intro->setWordWrap(true);
    layout->addWidget(intro);

    stateBox = new QCheckBox(QStringLiteral("Госуслуги и государственные сайты"));
    banksBox = new QCheckBox(QStringLiteral("Банки"));
    // Each list's size stands beside its box, where it is read before the
    // box is ticked.
    const auto listRow = [layout](QCheckBox* box, size_t size) {
        auto* row = new QHBoxLayout;
        auto* count = new QLabel(DirectSites::entries(size));
        count->setObjectName(QStringLiteral("muted"));
        row->addWidget(box);
        row->addWidget(count);
        row->addStretch(1);
        layout->addLayout(row);
        return count;
    };
    // The sizes come from the lists themselves, so both built-in files are read when the window is
    // made, even if their boxes stay unticked.
    stateCount = listRow(stateBox, DirectSites::stateList().size());
    banksCount = listRow(banksBox, DirectSites::bankList().size());

    auto* addRow = new QHBoxLayout;
    entryEdit = new QLineEdit;
    entryEdit->setPlaceholderText(QStringLiteral("Сайт, адрес или диапазон"));
    entryEdit->setAccessibleName(QStringLiteral("Новая запись"));
    kindBox = new QComboBox;
    // The order matters: the add handler and preview() treat index 1 as Exact and the rest as
    // Suffix.
    kindBox->addItem(QStringLiteral("С поддоменами"));
    kindBox->addItem(QStringLiteral("Только это имя"));
    kindBox->setAccessibleName(QStringLiteral("Что идёт напрямую"));
    addButton = new QPushButton(QStringLiteral("Добавить"));
    addRow->addWidget(entryEdit, 1);
    addRow->addWidget(kindBox);
    addRow->addWidget(addButton);
    layout->addLayout(addRow);

    errorLabel = new QLabel;
    // Messages can quote what the user typed, so plain text keeps it from being rendered as
    // markup.
    errorLabel->setTextFormat(Qt::PlainText);
    errorLabel->setWordWrap(true);
    errorLabel->setStyleSheet(QStringLiteral("color:#ff8a80;"));
    errorLabel->hide();
    layout->addWidget(errorLabel);

    previewLabel = new QLabel;
    previewLabel->setObjectName(QStringLiteral("muted"));
    previewLabel->setTextFormat(Qt::PlainText);
    previewLabel->setWordWrap(true);
    previewLabel->hide();
    layout->addWidget(previewLabel);

    filterEdit = new QLineEdit;
    filterEdit->setPlaceholderText(QStringLiteral("Фильтр"));
    filterEdit->setAccessibleName(QStringLiteral("Фильтр"));
    filterEdit->setClearButtonEnabled(true);
    layout->addWidget(filterEdit);

    list = new QListWidget;
    list->setUniformItemSizes(true);
    list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    list->setAccessibleName(QStringLiteral("Свои записи"));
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

    // Loading comes before the boxes and the list are filled from `sites`, and all of this before
    // the signals are connected. Otherwise setChecked() would fire toggled() and save the settings
    // just by opening the window.
    if (const QString dropped = sites.load(window.settings); !dropped.isEmpty())
        window.logView->appendPlainText(dropped);
    stateBox->setChecked(sites.state);
    banksBox->setChecked(sites.banks);
    refill();
    follow();

    connect(stateBox, &QCheckBox::toggled, this, [this](bool on) {
        sites.state = on;
        changed();
    });
    connect(banksBox, &QCheckBox::toggled, this, [this](bool on) {
        sites.banks = on;
        changed();
    });
    // A refused entry stays in the field to be corrected. After a successful add, clearing the
    // field emits textChanged, which also takes the preview away.
    auto add = [this] {
        const auto kind = kindBox->currentIndex() == 1 ? DirectSites::Kind::Exact : DirectSites::Kind::Suffix;
        const QString error = sites.add(entryEdit->text(), kind);
        errorLabel->setText(error);
        errorLabel->setVisible(!error.isEmpty());
        if (!error.isEmpty())
            return;
        entryEdit->clear();
        refill();
        changed();
    };
    connect(addButton, &QPushButton::clicked, this, add);
    connect(entryEdit, &QLineEdit::returnPressed, this, add);
    // textEdited fires for the user's typing alone, so the error disappears once the text is being
    // corrected. The preview listens to textChanged because it must also follow clear().
    connect(entryEdit, &QLineEdit::textEdited, this, [this] { errorLabel->hide(); });
    connect(entryEdit, &QLineEdit::textChanged, this, [this] { preview(); });
    connect(kindBox, &QComboBox::currentIndexChanged, this, [this] { preview(); });
    connect(filterEdit, &QLineEdit::textChanged, this, [this] { refill(); });
    connect(list, &QListWidget::itemSelectionChanged, this,
            [this] { removeButton->setEnabled(!list->selectedItems().isEmpty()); });
    connect(removeButton, &QPushButton::clicked, this, [this] { removeSelected(); });
    // The Delete key in the list removes what is selected there.
    list->installEventFilter(this);
    auto* findKey = new QShortcut(QKeySequence::Find, this);
    connect(findKey, &QShortcut::activated, this, [this] { filterEdit->setFocus(); });
    // Closing only hides the dialog, as it is not set to delete itself, so openDirectSites() can
    // find and show it again.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::close);
    // Enter in the entry field adds; it must not close the window.
    addButton->setAutoDefault(false);
    for (QAbstractButton* b : buttons->buttons())
        if (auto* p = qobject_cast<QPushButton*>(b))
            p->setAutoDefault(false);
}

bool DirectSitesWindow::eventFilter(QObject* watched, QEvent* event)
{
    // The event type is tested before the cast, since other event types are not QKeyEvent.
    // Returning true keeps the list from handling the key as well.
    if (watched == list && event->type() == QEvent::KeyPress
        && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Delete)) {
        removeSelected();
        return true;
    }
    return QDialog::eventFilter(watched, event);
}

void DirectSitesWindow::preview()
{
    // What is stored is shown before it is stored whenever it is not what
    // was typed, so that a pasted address never turns silently into a
    // narrower or wider entry than the user meant.
    const auto kind = kindBox->currentIndex() == 1 ? DirectSites::Kind::Exact : DirectSites::Kind::Suffix;
    const QString typed = entryEdit->text().trimmed();
    const DirectSites::Checked c = sites.check(typed, kind);
    // The comparison is with the trimmed text, so stray spaces alone show no preview. The error
    // test comes first, because shown() may read the entry only after a successful check.
    const bool reduced = c.error.isEmpty() && DirectSites::site(typed, kind) != typed;
    previewLabel->setText(reduced ? QStringLiteral("Будет добавлено: ") + shown(c.entry) : QString());
    previewLabel->setVisible(reduced);
}

void DirectSitesWindow::follow()
{
    showChange(DirectChange::of(window), changeLabel);
}

// Rebuilds the rows from `sites.own`, so it has to run after entries are added or removed.
// Otherwise the indices kept in the rows would point at the wrong entries.
void DirectSitesWindow::refill()
{
    const QString filter = filterEdit->text().trimmed();
    list->setUpdatesEnabled(false);
    list->clear();
    for (size_t i = 0; i < sites.own.size(); ++i) {
        const DirectSites::Entry& e = sites.own[i];
        const QString text = shown(e);
        // The filter looks at both the displayed text and the stored form, so an internationalised
        // name is found by its own letters or by its "xn--" spelling. The displayed text includes
        // the kind, so "поддоменами" leaves just the suffix entries.
        if (!filter.isEmpty() && !text.contains(filter, Qt::CaseInsensitive)
            && !e.value.contains(filter, Qt::CaseInsensitive))
            continue;
        auto* item = new QListWidgetItem(text, list);
        // The index in `own`, not the row number: under a filter the first row may stand for entry
        // 7.
        item->setData(Qt::UserRole, qulonglong(i));
    }
    list->setUpdatesEnabled(true);
    // Clearing the list dropped the selection, so the button is brought into line here.
    removeButton->setEnabled(!list->selectedItems().isEmpty());
    // Counts what goes directly in total, with the enabled built-in lists and without repeats,
    // whatever the filter shows.
    countLabel->setText(QStringLiteral("Напрямую записей: %1").arg(sites.lists().size()));
}

void DirectSitesWindow::removeSelected()
{
    std::vector<size_t> gone;
    for (QListWidgetItem* item : list->selectedItems())
        gone.push_back(size_t(item->data(Qt::UserRole).toULongLong()));
    if (gone.empty())
        return;
    // Erasing from the highest index down keeps the remaining indices valid. With a, b, c, d and
    // indices 1 and 3, d goes first and then b, leaving a and c; in the other order index 3 would
    // be past the end. The selection comes in no promised order, hence the sort.
    std::sort(gone.begin(), gone.end());
    for (auto it = gone.rbegin(); it != gone.rend(); ++it)
        sites.own.erase(sites.own.begin() + std::ptrdiff_t(*it));
    // Read before refill(), which clears the list and with it the current row.
    const int row = list->currentRow();
    refill();
    // After the last row is removed the new last row becomes current. An empty list gives -1,
    // which means no current row.
    list->setCurrentRow(std::min(row, list->count() - 1));
    changed();
}

// The common end of every edit in this window. The settings must hold the new choice before save()
// writes them. A failed save is only logged, and the change is still passed on to DirectChange.
void DirectSitesWindow::changed()
{
    // Ticking a box does not go through refill(), so the total is renewed here too.
    countLabel->setText(QStringLiteral("Напрямую записей: %1").arg(sites.lists().size()));
    sites.store(window.settings);
    if (const QString error = window.settings.save(); !error.isEmpty())
        window.logView->appendPlainText(QStringLiteral("Не удалось сохранить настройки: ") + error);
    DirectChange::of(window).changed();
    follow();
}

DirectSitesWindow* openDirectSites(Window& window)
{
    // The class has no Q_OBJECT of its own, so the search goes by QDialog and object name. The
    // cast is correct only while no other dialog directly under the main window uses this name.
    auto* w = static_cast<DirectSitesWindow*>(window.findChild<QDialog*>(WindowName, Qt::FindDirectChildrenOnly));
    if (!w)
        w = new DirectSitesWindow(window);
    // A reused window keeps its own `sites` and does not load the settings again; only the line
    // about the last change is refreshed.
    w->follow();
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

// To be called once per main window, after its context menu exists, since each call adds another
// menu entry and another shortcut.
void installDirectSites(Window& window)
{
    const QKeySequence key(Qt::CTRL | Qt::SHIFT | Qt::Key_D);
    QAction* action = window.contextMenu->addAction(QStringLiteral("Сайты без VPN…"));
    action->setShortcut(key);
    QObject::connect(action, &QAction::triggered, &window, [&window] { openDirectSites(window); });
    auto* shortcut = new QShortcut(key, &window);
    QObject::connect(shortcut, &QShortcut::activated, &window, [&window] { openDirectSites(window); });
}
