// The profile store: loading, saving after each change, the file format,
// permissions and failed saves.

#include "support.h"
#include "window.h"

#include <QComboBox>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// Reads the entries in the order shown, so a test can compare what the user sees with the names in
// the file.
QStringList items(const QComboBox* box)
{
    QStringList out;
    for (int i = 0; i < box->count(); ++i)
        out << box->itemText(i);
    return out;
}

// Bytes that are not a JSON object give an empty object, so a broken store shows up as a failed
// comparison of its members.
QJsonObject parse(const QByteArray& bytes)
{
    return QJsonDocument::fromJson(bytes).object();
}

// An element that is no object, or has no name, adds an empty string. The result therefore has one
// entry per array element and positions can be compared.
QStringList names(const QJsonObject& root)
{
    QStringList out;
    for (const QJsonValue& v : root.value(QStringLiteral("profiles")).toArray())
        out << v.toObject().value(QStringLiteral("name")).toString();
    return out;
}

// Permission bits of a path, with setuid, setgid and sticky included, so 0600 matches exactly and
// no extra bit slips through. A failed stat gives -1, which equals no real mode.
int mode(const QString& path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return int(st.st_mode & 07777);
}

// The private key the load rows expect from threeProfiles(): it must stay equal to the one written
// there.
const QString Key = QString(128, QLatin1Char('a'));

} // namespace

// Each test sets up a Sandbox with its own store and then builds real windows on it. Changes go
// through the widgets where possible, and the results are read back from the file, the widgets and
// the log.
class ProfileStoreTest : public QObject {
    Q_OBJECT

private slots:
    void load_data();
    void load();
    void saveAfterChange_data();
    void saveAfterChange();
    void deleteOnlyProfile();
    void fileFormat();
    void permissions();
    void unknownProfileMembersSurvive();
    void saveCannotOpen();
    void saveCannotCommit();
    void twoWriters_data();
    void twoWriters();
};

// Each row gives the raw store and what the window must show after reading it. Damaged input has
// to lead to a usable window, with whatever could still be read.
void ProfileStoreTest::load_data()
{
    QTest::addColumn<QByteArray>("content"); // null: no file at all
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<int>("current");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("route");
    QTest::addColumn<bool>("deletable");

    // The route text when the current entry is no usable profile, which covers an empty list and
    // also the non-object row below.
    const QString none = QStringLiteral("Добавьте свой прокси");
    QTest::newRow("missing file") << QByteArray() << QStringList() << -1 << QString() << none << false;
    QTest::newRow("malformed") << QByteArray("{\"profiles\": [") << QStringList() << -1 << QString() << none << false;
    QTest::newRow("top level array") << QByteArray("[1,2]") << QStringList() << -1 << QString() << none << false;
    // The route depends on the port: 2080 is shown as the exit through Tor, while 3128, 1080, 1
    // and 0 in the other rows are shown as direct.
    QTest::newRow("selected 1 of 3") << threeProfiles(1) << QStringList{"Alpha", "Beta", "Gamma"} << 1 << Key
                                     << QStringLiteral("Выход через Tor · порт 2080") << true;
    // Too large a selection is clamped to the last profile: 7 of 3 becomes index 2, Gamma with
    // port 3128.
    QTest::newRow("selected 7 of 3") << threeProfiles(7) << QStringList{"Alpha", "Beta", "Gamma"} << 2 << Key
                                     << QStringLiteral("Прямой выход · порт 3128") << true;
    // A negative selection is clamped to 0 as long as there are profiles; -1 as a result is for
    // the empty list.
    QTest::newRow("selected -1 of 3") << threeProfiles(-1) << QStringList{"Alpha", "Beta", "Gamma"} << 0 << Key
                                      << QStringLiteral("Прямой выход · порт 1080") << true;
    // A missing selection counts as 0, and a missing key reads as an empty string.
    QTest::newRow("selected missing") << QByteArray(R"({"profiles":[{"name":"A","port":1},{"name":"B","port":2}]})")
                                      << QStringList{"A", "B"} << 0 << QString()
                                      << QStringLiteral("Прямой выход · порт 1") << true;
    // The 7 keeps its place as an entry with an empty name, so B stays at index 1. As the current
    // entry it has no route and cannot be deleted.
    QTest::newRow("non-object element") << QByteArray(R"({"selected":0,"profiles":[7,{"name":"B","port":2}]})")
                                        << QStringList{"", "B"} << 0 << QString() << none << false;
    // Unlike the row above, this is an object, so it has a route and can be deleted even though
    // its name is empty.
    QTest::newRow("profile without name") << QByteArray(R"({"selected":0,"profiles":[{"port":2080}]})")
                                          << QStringList{""} << 0 << QString()
                                          << QStringLiteral("Выход через Tor · порт 2080") << true;
    // Members are read independently of each other: the wrong type of "profiles" empties the list,
    // but the key "k" is still taken.
    QTest::newRow("profiles not an array") << QByteArray(R"({"selected":0,"profiles":{"name":"A"},"private_key":"k"})")
                                           << QStringList() << -1 << QStringLiteral("k") << none << false;
    // The number 5 is not converted to text, so the key is empty. The absent port is shown as 0.
    QTest::newRow("key not a string") << QByteArray(R"({"selected":0,"profiles":[{"name":"A"}],"private_key":5})")
                                      << QStringList{"A"} << 0 << QString()
                                      << QStringLiteral("Прямой выход · порт 0") << true;
}

void ProfileStoreTest::load()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, entries);
    QFETCH(int, current);
    QFETCH(QString, key);
    QFETCH(QString, route);
    QFETCH(bool, deletable);

    // The sandbox has to come before the window, which settles its store path and reads the file
    // while it is constructed.
    Sandbox sandbox;
    if (!content.isNull())
        sandbox.write(content);
    // For the row without a file this is an invalid time, and so is the one read afterwards; the
    // two compare equal.
    const QDateTime before = QFileInfo(sandbox.store()).lastModified();

    Window w;
    QCOMPARE(w.storePath, sandbox.store());
    QCOMPARE(items(w.profileBox), entries);
    QCOMPARE(w.profileBox->currentIndex(), current);
    QCOMPARE(w.privateKey, key);
    QCOMPARE(w.routeLabel->text(), route);
    QCOMPARE(w.deleteButton->isEnabled(), deletable);
    QCOMPARE(w.profiles.size(), entries.size());

    // Loading never writes, not even when it had to clamp the selection or
    // could not parse the file.
    QCOMPARE(sandbox.exists(), !content.isNull());
    QCOMPARE(sandbox.read(), content.isNull() ? QByteArray() : content);
    QCOMPARE(QFileInfo(sandbox.store()).lastModified(), before);
    // Hidden files are counted too, so a leftover temporary or backup file beside the store would
    // fail here.
    QCOMPARE(QDir(sandbox.dir()).entryList(QDir::Files | QDir::Hidden).size(), content.isNull() ? 0 : 1);
    // Even a file that cannot be parsed is passed over without a line in the log.
    QCOMPARE(w.logView->toPlainText(), QString());
}

// Rows start from a selection that matches the action, since the delete button removes the current
// profile.
void ProfileStoreTest::saveAfterChange_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("action"); // "select N" or "delete N"
    QTest::addColumn<QStringList>("savedNames");
    QTest::addColumn<int>("savedSelected");

    QTest::newRow("select") << threeProfiles(0) << QStringLiteral("select 2") << QStringList{"Alpha", "Beta", "Gamma"} << 2;
    QTest::newRow("delete first") << threeProfiles(0) << QStringLiteral("delete 0") << QStringList{"Beta", "Gamma"} << 0;
    // After a deletion the selection moves to the entry before the removed one, but not below 0:
    // deleting 0 leaves 0, deleting 1 gives 0, deleting 2 gives 1.
    QTest::newRow("delete middle") << threeProfiles(1) << QStringLiteral("delete 1") << QStringList{"Alpha", "Gamma"} << 0;
    QTest::newRow("delete last") << threeProfiles(2) << QStringLiteral("delete 2") << QStringList{"Alpha", "Beta"} << 1;
    // "none" matches neither verb and so leads to the last branch of the test.
    QTest::newRow("malformed file, then delete") << QByteArray("not json") << QStringLiteral("none") << QStringList() << -1;
}

void ProfileStoreTest::saveAfterChange()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, action);
    QFETCH(QStringList, savedNames);
    QFETCH(int, savedSelected);

    Sandbox sandbox;
    sandbox.write(content);
    Window w;
    const QString keyBefore = w.privateKey;
    const QStringList parts = action.split(QLatin1Char(' '));
    if (parts.at(0) == QLatin1String("select")) {
        w.profileBox->setCurrentIndex(parts.at(1).toInt());
    } else if (parts.at(0) == QLatin1String("delete")) {
        // Guards the row itself: with another current index the click below would delete the wrong
        // profile.
        QCOMPARE(w.profileBox->currentIndex(), parts.at(1).toInt());
        w.deleteButton->click();
    } else {
        // An empty list: the delete handler has nothing to remove and must
        // not save, so the malformed file stays as it was.
        QVERIFY(!w.deleteButton->isEnabled());
        // click() does nothing on a disabled button, so the signal is emitted directly to reach
        // the handler with an empty list.
        emit w.deleteButton->clicked();
        QCOMPARE(sandbox.read(), content);
        // The next real save replaces it with the current state.
        w.save();
    }

    const QJsonObject saved = parse(sandbox.read());
    QCOMPARE(names(saved), savedNames);
    // The fallback -100 keeps a missing or non-numeric member apart from a saved -1, which is a
    // valid value for an empty list.
    QCOMPARE(saved.value(QStringLiteral("selected")).toInt(-100), savedSelected);
    // The fallback text serves the same end: a key member left out of the file must not pass for
    // an empty key.
    QCOMPARE(saved.value(QStringLiteral("private_key")).toString(QStringLiteral("missing")), keyBefore);
    QCOMPARE(w.profileBox->currentIndex(), savedSelected);
    QCOMPARE(items(w.profileBox), savedNames);
    QCOMPARE(w.logView->toPlainText(), QString());
}

// The step from one profile to none: the widgets go to their empty state, and the key outlives the
// last profile.
void ProfileStoreTest::deleteOnlyProfile()
{
    Sandbox sandbox;
    sandbox.write(R"({"private_key":"k","selected":0,"profiles":[{"name":"Only","port":1080}]})");
    Window w;
    QVERIFY(w.deleteButton->isEnabled());
    w.deleteButton->click();
    QCOMPARE(w.profileBox->count(), 0);
    QCOMPARE(w.profileBox->currentIndex(), -1);
    QVERIFY(!w.deleteButton->isEnabled());
    QCOMPARE(w.routeLabel->text(), QStringLiteral("Добавьте свой прокси"));
    // An empty array is written with its brackets on two lines, and the selection is saved as -1.
    QCOMPARE(sandbox.read(), QByteArray("{\n    \"private_key\": \"k\",\n    \"profiles\": [\n    ],\n    \"selected\": -1\n}\n"));
}

// Compares whole bytes. The input has its members out of order, an unknown "extra" and uneven line
// breaks, so writing the input back unchanged would not pass.
void ProfileStoreTest::fileFormat()
{
    Sandbox sandbox;
    sandbox.write(R"({"selected":0,"extra":true,"private_key":"ab12","profiles":[
        {"port":2080,"peers":["tcp://p.example:8363","tls://[200::5]:443"],"name":"Дом","host":"201::7"},
        {"name":"Second","host":"300::1","port":1080,"peers":["quic://q:1"]}]})");
    Window w;
    // The selection goes from 0 to 1 because saving hangs on a change of the index; choosing 0
    // again would write nothing.
    w.profileBox->setCurrentIndex(1);
    // Four-space indentation, members sorted by key, no unknown top-level
    // members, and a line end after the closing brace.
    const QByteArray expected =
        "{\n"
        "    \"private_key\": \"ab12\",\n"
        "    \"profiles\": [\n"
        "        {\n"
        "            \"host\": \"201::7\",\n"
        "            \"name\": \"Дом\",\n"
        "            \"peers\": [\n"
        "                \"tcp://p.example:8363\",\n"
        "                \"tls://[200::5]:443\"\n"
        "            ],\n"
        "            \"port\": 2080\n"
        "        },\n"
        "        {\n"
        "            \"host\": \"300::1\",\n"
        "            \"name\": \"Second\",\n"
        "            \"peers\": [\n"
        "                \"quic://q:1\"\n"
        "            ],\n"
        "            \"port\": 1080\n"
        "        }\n"
        "    ],\n"
        "    \"selected\": 1\n"
        "}\n";
    QCOMPARE(sandbox.read(), expected);
}

void ProfileStoreTest::permissions()
{
    Sandbox sandbox;
    sandbox.write(threeProfiles(0));
    // Both modes are loosened on purpose before the window starts, so that the strict modes found
    // later can only come from the window.
    QVERIFY(QFile::setPermissions(sandbox.store(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
    QVERIFY(QFile::setPermissions(sandbox.dir(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup
                                                     | QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
    QCOMPARE(mode(sandbox.dir()), 0755);

    Window w;
    // The directory is tightened at every start, before anything is saved.
    QCOMPARE(mode(sandbox.dir()), 0700);
    // Reading leaves the file's mode alone. It is the save after the next selection that turns
    // 0644 into 0600.
    QCOMPARE(mode(sandbox.store()), 0644);
    w.profileBox->setCurrentIndex(1);
    QCOMPARE(mode(sandbox.store()), 0600);

    // A first start creates the directory owner-only, and the first save
    // writes the file owner-only.
    Sandbox fresh;
    Window w2;
    QCOMPARE(mode(fresh.dir()), 0700);
    QVERIFY(!fresh.exists());
    // Nothing has changed in this window, so no handler has saved and the test has to call save()
    // itself.
    w2.save();
    QCOMPARE(mode(fresh.store()), 0600);
}

// Profiles must go through a load and a save whole, including members the window has no use for,
// such as "note" on the second one.
void ProfileStoreTest::unknownProfileMembersSurvive()
{
    Sandbox sandbox;
    sandbox.write(threeProfiles(0));
    Window w;
    w.profileBox->setCurrentIndex(2);
    const QJsonArray saved = parse(sandbox.read()).value(QStringLiteral("profiles")).toArray();
    QCOMPARE(saved.at(1).toObject().value(QStringLiteral("note")).toObject(),
             QJsonObject({{QStringLiteral("x"), QJsonArray{1, 2}}}));
    // Changing the selection must not alter a single member of the array, so it is compared with
    // the input as a whole.
    QCOMPARE(saved, parse(threeProfiles(0)).value(QStringLiteral("profiles")).toArray());
}

// The first way a save can fail: the file cannot be created at all. The old store and the choice
// in memory must both survive, and the log must give a reason.
void ProfileStoreTest::saveCannotOpen()
{
    Sandbox sandbox;
    sandbox.write(threeProfiles(0));
    const QByteArray before = sandbox.read();
    Window w;
    // Root passes every permission check, but no file can be created below
    // a path component that is a regular file.
    const QString blocker = sandbox.root.path() + QStringLiteral("/blocker");
    QFile f(blocker);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.close();
    // The path is switched after loading, so the window holds the three profiles and the failure
    // hits the save alone.
    w.storePath = blocker + QStringLiteral("/profiles.json");
    w.profileBox->setCurrentIndex(2);

    const QString log = w.logView->toPlainText();
    QVERIFY2(log.startsWith(QStringLiteral("Не удалось сохранить профили: ")), qPrintable(log));
    // Something must follow the prefix: a message without the reason is not enough.
    QVERIFY(log.size() > QStringLiteral("Не удалось сохранить профили: ").size());
    QCOMPARE(log, log.trimmed());
    QVERIFY(!log.contains(QLatin1Char('\n')));
    QCOMPARE(sandbox.read(), before);
    QCOMPARE(w.profileBox->currentIndex(), 2);
}

// The second way a save can fail: the file opens, but its content cannot be written in full.
void ProfileStoreTest::saveCannotCommit()
{
    Sandbox sandbox;
    sandbox.write(threeProfiles(0));
    const QByteArray before = sandbox.read();
    Window w;

    // A file-size limit binds root too: the temporary file cannot grow past
    // it, so the write fails and the commit must keep the old file.
    struct rlimit old {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Going over the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
    // the write returns an error that the window can report.
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // 64 bytes are too few for the store, whose key alone has 128 characters. Only the soft limit
    // is lowered, because an unprivileged process may raise that again up to the hard limit.
    small.rlim_cur = 64;
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &small), 0);
    w.profileBox->setCurrentIndex(2);
    // Limit and handler are put back before the checks on the result: a failed check returns at
    // once and would leave later tests with a 64-byte limit. The limit goes first, so the signal
    // is still ignored while it is low.
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &old), 0);
    std::signal(SIGXFSZ, oldHandler);

    const QString log = w.logView->toPlainText();
    QVERIFY2(log.startsWith(QStringLiteral("Не удалось сохранить настройки: ")), qPrintable(log));
    QVERIFY(log.size() > QStringLiteral("Не удалось сохранить настройки: ").size());
    QCOMPARE(log, log.trimmed());
    QCOMPARE(sandbox.read(), before);
    // No half-written temporary file is left beside the store.
    QCOMPARE(QDir(sandbox.dir()).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("profiles.json")});

    // Memory is unaffected, and the next save writes the whole current state.
    w.profileBox->setCurrentIndex(1);
    // The selection went from 2 to 1, a real change, so this save ran without being called by the
    // test.
    const QJsonObject saved = parse(sandbox.read());
    QCOMPARE(saved.value(QStringLiteral("selected")).toInt(), 1);
    QCOMPARE(names(saved), (QStringList{"Alpha", "Beta", "Gamma"}));
}

// Two writers of one store, each a window reading it at start (a second
// window, or the `quorvane --address` process, which is a window that only
// makes the key). Steps are "W verb arg": W is A or B; verbs: add NAME,
// delete INDEX (of that window's list), select INDEX, key (store a fresh key
// as key generation does), stale (the window holds a different key in
// memory), ensure (a connection's look for the key: nothing may be made when
// one is stored, and no key generator is installed here).
void ProfileStoreTest::twoWriters_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QStringList>("steps");
    QTest::addColumn<QStringList>("savedNames");
    // An empty value means that the key from the row's content must still be there.
    QTest::addColumn<QString>("savedKey"); // "A" or "B": the key that window stored

    // The empty key leaves room for a window to store one, which the rows about keys need.
    const QByteArray noKey = R"({"private_key":"","selected":0,"profiles":[{"name":"Alpha","host":"200::1","port":1080,"peers":[]}]})";
    // B read the file before P was added, so its own list is Alpha, Beta, Gamma, Q. Its save must
    // still keep P: a save brings its change into the stored list and does not overwrite it.
    QTest::newRow("both add") << threeProfiles(0) << QStringList{"A add P", "B add Q"}
                              << QStringList{"Alpha", "Beta", "Gamma", "P", "Q"} << QString();
    // B still holds Alpha in memory when it saves, and must not bring the deleted profile back.
    QTest::newRow("one deletes, the other adds") << threeProfiles(0) << QStringList{"A delete 0", "B add Q"}
                                                  << QStringList{"Beta", "Gamma", "Q"} << QString();
    // B deletes Beta, which is already gone from the file. Deleting by position would hit Gamma,
    // now at index 1.
    QTest::newRow("both delete the same") << threeProfiles(1) << QStringList{"A delete 1", "B delete 1"}
                                          << QStringList{"Alpha", "Gamma"} << QString();
    // The selection follows the profile chosen, not its old position.
    QTest::newRow("other deleted, window selects") << threeProfiles(1) << QStringList{"B delete 0", "A select 2"}
                                                   << QStringList{"Beta", "Gamma"} << QString();
    QTest::newRow("key made elsewhere, window adds") << noKey << QStringList{"B key", "A add P"}
                                                     << QStringList{"Alpha", "P"} << QStringLiteral("B");
    QTest::newRow("key made elsewhere, window deletes") << noKey << QStringList{"B key", "A delete 0"}
                                                        << QStringList{} << QStringLiteral("B");
    QTest::newRow("key made elsewhere, window connects") << noKey << QStringList{"B key", "A ensure"}
                                                         << QStringList{"Alpha"} << QStringLiteral("B");
    // A makes its key without knowing of B's. A's save must leave the stored key in place, and A's
    // later add must not replace it either.
    QTest::newRow("both make a key, the first stays") << noKey << QStringList{"B key", "A key", "A add P"}
                                                      << QStringList{"Alpha", "P"} << QStringLiteral("B");
    // Index 0 is already current in A, so this select changes nothing in the combo box. The stale
    // key is put right at the latest by ensureKey() at the end of the test.
    QTest::newRow("a stale key in memory") << noKey << QStringList{"B key", "A stale", "A select 0"}
                                           << QStringList{"Alpha"} << QStringLiteral("B");
}

// Plays the steps in order, then checks the file, the key in both windows, the list of the last
// writer and the logs.
void ProfileStoreTest::twoWriters()
{
    QFETCH(QByteArray, content);
    QFETCH(QStringList, steps);
    QFETCH(QStringList, savedNames);
    QFETCH(QString, savedKey);

    Sandbox sandbox;
    sandbox.write(content);
    const QString firstKey = parse(content).value(QStringLiteral("private_key")).toString();
    // Both windows load before the first step, so each starts from the same content and knows
    // nothing of the other's changes.
    Window a;
    Window b;
    QString made[2];
    // Gives each key its own digit: the first is 127 times "1" and an "f", the second 127 times
    // "2" and an "f", both 128 characters long.
    int counter = 0;
    for (const QString& step : steps) {
        const QStringList part = step.split(QLatin1Char(' '));
        const int who = part.at(0) == QLatin1String("A") ? 0 : 1;
        Window& w = who == 0 ? a : b;
        const QString verb = part.at(1);
        if (verb == QLatin1String("add")) {
            // What the add-proxy dialog does on "Добавить".
            w.profiles.append(QJsonObject{{QStringLiteral("name"), part.at(2)},
                                          {QStringLiteral("host"), QStringLiteral("200::9")},
                                          {QStringLiteral("port"), 1080},
                                          {QStringLiteral("peers"), QJsonArray()}});
            // The new profile is made current before saving. Its index may shift as the stored
            // list is taken in: after "A delete 0", Q goes from 3 to 2 in B. The check below
            // therefore goes by name.
            w.refresh(int(w.profiles.size()) - 1);
            w.save();
            QCOMPARE(w.profileBox->currentText(), part.at(2));
        } else if (verb == QLatin1String("delete")) {
            // If the index differs from the current one, this already saves once before the
            // deletion, as with "B delete 0" when 1 is selected.
            w.profileBox->setCurrentIndex(part.at(2).toInt());
            w.deleteButton->click();
        } else if (verb == QLatin1String("select")) {
            // The name is noted first, because the save can renumber the list: A picks Gamma at 2,
            // and with Alpha deleted by B it ends up at 1.
            const QString name = w.profileBox->itemText(part.at(2).toInt());
            w.profileBox->setCurrentIndex(part.at(2).toInt());
            QCOMPARE(w.profileBox->currentText(), name);
        } else if (verb == QLatin1String("key")) {
            // What key generation does once yggdrasil has answered.
            made[who] = QString(127, QLatin1Char('0' + ++counter)) + QLatin1Char('f');
            w.privateKey = made[who];
            w.save();
        } else if (verb == QLatin1String("stale")) {
            // Changed in memory without a save, so the file still holds the right key.
            w.privateKey = QString(128, QLatin1Char('e'));
        } else if (verb == QLatin1String("ensure")) {
            QVERIFY(w.ensureKey());
        }
    }

    const QJsonObject saved = parse(sandbox.read());
    QCOMPARE(names(saved), savedNames);
    // Compared with the key the named window made, not with what it holds now, since a window may
    // have taken over the other's key.
    const QString key = savedKey.isEmpty() ? firstKey : made[savedKey == QLatin1String("A") ? 0 : 1];
    QCOMPARE(saved.value(QStringLiteral("private_key")).toString(), key);
    // Whichever window connects next uses the stored key.
    for (Window* w : {&a, &b}) {
        // Without a stored key ensureKey() would have to make one, and there is no generator here.
        if (!key.isEmpty())
            QVERIFY(w->ensureKey());
        QCOMPARE(w->privateKey, key);
    }
    // The last writer shows what the file holds.
    Window& last = steps.last().startsWith(QLatin1Char('A')) ? a : b;
    // The other window may still show an older list, so only the last one is compared with the
    // file.
    QCOMPARE(items(last.profileBox), savedNames);
    // Taking in the other window's changes is normal work and must not leave a message in either
    // log.
    QCOMPARE(a.logView->toPlainText() + b.logView->toPlainText(), QString());
}

// Widgets are used, so the generated main sets up a QApplication. The .moc include below is needed
// because the Q_OBJECT class is defined in this source file.
QTEST_MAIN(ProfileStoreTest)
#include "profile_store_test.moc"
