// The "Сайты без VPN" window and what it keeps: the shared table of entries
// through the add path, the list's limits, the profile line, the widgets and
// the keyboard, and the settings file across a restart.
#include "direct_sites.h"
#include "direct_cases.h"
#include "settings.h"
#include "support.h"
#include "tray.h"
#include "window.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

#include <initializer_list>
#include <utility>

namespace {

using qv::rules::cases::As;

// Chooses the kind to ask the add path for. Anything other than exact or range falls through to
// Suffix, so a new value of As would be tested as a suffix until it gets a branch here.
DirectSites::Kind kindOf(As as)
{
    return as == As::exact ? DirectSites::Kind::Exact
        : as == As::range  ? DirectSites::Kind::Range
                           : DirectSites::Kind::Suffix;
}

// The smallest profile the line tests need. It leaves out the private key and the flags that
// profileLine puts in itself, so a test can compare the line with this object plus those
// additions.
QJsonObject aProfile()
{
    return QJsonObject {{QStringLiteral("name"), QStringLiteral("A")},
                        {QStringLiteral("host"), QStringLiteral("200::1")},
                        {QStringLiteral("port"), 1080},
                        {QStringLiteral("peers"), QJsonArray {QStringLiteral("tcp://a.example:8363")}}};
}

// Has a fixed length because the key is part of the profile line, and its 128 characters count
// towards the size measured in theLineAtItsLimitAndOneOver.
const QString Key(128, QLatin1Char('a'));

} // namespace

// QtTest runs each private slot as a test case. A slot whose name ends in _data is not a case
// itself: it supplies the rows for the slot of the same name without the ending, which then runs
// once per row.
class DirectSitesTest : public QObject {
    Q_OBJECT

private slots:
    // The same table the helper's check runs through.
    void sharedTableThroughTheAddPath()
    {
        // Each row gets a fresh DirectSites, so one row cannot make the next fail as a duplicate
        // or leave anything in its list.
        for (const auto& c : qv::rules::cases::table) {
            const QString input = QString::fromUtf8(c.input);
            DirectSites sites;
            const QString error = sites.add(input, kindOf(c.as));
            // A null client marks a row that must be refused, and only then is c.error read, as a
            // piece of the expected message. A refusal must also leave the list empty, not just
            // return a text.
            if (c.client) {
                QVERIFY2(error.isEmpty(), qPrintable(input + QStringLiteral(": ") + error));
                QCOMPARE(sites.own.size(), size_t(1));
                QCOMPARE(sites.own[0].value, QString::fromUtf8(c.client));
            } else {
                QVERIFY2(error.contains(QString::fromUtf8(c.error)), qPrintable(input + QStringLiteral(": ") + error));
                QVERIFY(sites.own.empty());
            }
        }
    }

    // Capitals in the host are folded too: "Lk.Gosuslugi.RU" is stored in lower case, while the
    // subdomain "lk" is kept.
    void anAddressCopiedFromTheBrowserStandsForItsHost()
    {
        DirectSites sites;
        QCOMPARE(sites.add(QStringLiteral("https://Lk.Gosuslugi.RU/profile?x=1"), DirectSites::Kind::Suffix), QString());
        QCOMPARE(sites.own[0].value, QStringLiteral("lk.gosuslugi.ru"));
    }

    // What the user pastes or types is reduced to the site it names before
    // it is checked: the browser's address loses scheme, port, path and
    // query, and an entry with subdomains loses a leading "www.", so that
    // it covers the whole site. A whole top-level domain is no site.
    void addressReduction_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("stored"); // "suffix NAME", "exact NAME", "range CIDR", or empty
        QTest::addColumn<QString>("error");  // a piece of the refusal
        QTest::addColumn<bool>("reduced");   // whether the window shows what is stored before it stores it
        // The kind travels as a plain int, a type QtTest can already store in a column. The test
        // casts it back to DirectSites::Kind.
        const int suffix = int(DirectSites::Kind::Suffix), exact = int(DirectSites::Kind::Exact);
        QTest::newRow("scheme, path and www") << "https://www.gosuslugi.ru/help" << suffix << "suffix gosuslugi.ru" << "" << true;
        QTest::newRow("port, query and fragment") << "http://Example.org:8080/a/b?c=d#e" << suffix << "suffix example.org" << "" << true;
        QTest::newRow("a subdomain stays") << "https://lk.gosuslugi.ru/profile" << suffix << "suffix lk.gosuslugi.ru" << "" << true;
        QTest::newRow("www typed") << "www.example.org" << suffix << "suffix example.org" << "" << true;
        QTest::newRow("WWW in capitals") << "WWW.Example.org" << suffix << "suffix example.org" << "" << true;
        QTest::newRow("www of one name only") << "www.example.org" << exact << "exact www.example.org" << "" << false;
        QTest::newRow("www in an address, one name") << "https://www.example.org/" << exact << "exact www.example.org" << "" << true;
        QTest::newRow("a name and its port") << "example.org:8443" << suffix << "suffix example.org" << "" << true;
        QTest::newRow("a name and its path") << "example.org/path?q=1" << exact << "exact example.org" << "" << true;
        QTest::newRow("IDN address") << "https://домен.рф/путь" << suffix << "suffix xn--d1acufc.xn--p1ai" << "" << true;
        QTest::newRow("IDN with www") << "http://www.домен.рф" << suffix << "suffix xn--d1acufc.xn--p1ai" << "" << true;
        QTest::newRow("IPv4 in an address") << "https://192.0.2.7:8443/login" << suffix << "range 192.0.2.7/32" << "" << true;
        QTest::newRow("IPv6 in an address") << "https://[2001:db8::1]/" << suffix << "range 2001:db8::1/128" << "" << true;
        QTest::newRow("a range stays a range") << "192.0.2.0/24" << suffix << "range 192.0.2.0/24" << "" << false;
        QTest::newRow("an IPv6 range stays") << "2001:db8::/32" << suffix << "range 2001:db8::/32" << "" << false;
        QTest::newRow("a name as typed") << "gosuslugi.ru" << suffix << "suffix gosuslugi.ru" << "" << false;
        QTest::newRow("a bare suffix") << "ru" << suffix << "" << "«ru» — это целая доменная зона" << false;
        QTest::newRow("a bare suffix in an address") << "https://ru/" << suffix << "" << "«ru» — это целая доменная зона" << false;
        QTest::newRow("a bare IDN suffix") << "рф" << suffix << "" << "«рф» — это целая доменная зона" << false;
        QTest::newRow("www of a bare suffix stays whole") << "www.ru" << suffix << "suffix www.ru" << "" << false;
        // The ban on a whole zone concerns entries with subdomains. As an exact name "ru" covers
        // nothing below it and is accepted.
        QTest::newRow("one name without a dot") << "ru" << exact << "exact ru" << "" << false;
        QTest::newRow("an address without a host") << "https:///x" << suffix << "" << "не адрес" << false;
    }

    void addressReduction()
    {
        QFETCH(QString, typed);
        QFETCH(int, kind);
        QFETCH(QString, stored);
        QFETCH(QString, error);
        QFETCH(bool, reduced);
        const auto k = DirectSites::Kind(kind);
        DirectSites sites;
        const QString refusal = sites.add(typed, k);
        // An empty stored column marks a row that must be refused; the error column is looked at
        // only in that case.
        if (stored.isEmpty()) {
            QVERIFY2(refusal.contains(error), qPrintable(refusal));
            QVERIFY(sites.own.empty());
        } else {
            QVERIFY2(refusal.isEmpty(), qPrintable(refusal));
            QCOMPARE(sites.own.size(), size_t(1));
            // Indexed by the numeric value of Kind, so the order must stay suffix, exact, range.
            // Reordering the enum would make the rows fail here with the wrong word.
            const char* names[] = {"suffix", "exact", "range"};
            QCOMPARE(QStringLiteral("%1 %2").arg(QString::fromLatin1(names[int(sites.own[0].kind)]), sites.own[0].value),
                     stored);
        }

        // The window shows the entry it will store before it stores it,
        // when that is not what was typed.
        Sandbox sandbox;
        // The sandbox is made before the window, since the window reads its settings when it
        // starts and saves to them as entries are added.
        Window w;
        DirectSitesWindow* d = openDirectSites(w);
        // The box is set to one of two choices, index 0 with subdomains and index 1 for one name.
        // Ranges have no index here: they are typed under index 0 and recognised from the text.
        d->kindBox->setCurrentIndex(k == DirectSites::Kind::Exact ? 1 : 0);
        d->entryEdit->setText(typed);
        // isHidden reports the label's own hidden flag, so the result does not depend on whether
        // the parent window is on the screen. Refused rows expect no preview either.
        QCOMPARE(!d->previewLabel->isHidden(), reduced);
        if (reduced) {
            // The text is taken before the click, because a successful add hides the preview.
            // Comparing it with the list item then proves that the promise and the stored entry
            // agree.
            const QString before = d->previewLabel->text();
            d->addButton->click();
            QCOMPARE(d->list->count(), 1);
            QCOMPARE(before, QStringLiteral("Будет добавлено: ") + d->list->item(0)->text());
            QVERIFY(d->previewLabel->isHidden());
        }
    }

    // Entries stored before the add path reduced what it was given are read
    // as they were: the choice in the file is the user's.
    void storedEntriesAreReadAsTheyWere()
    {
        Sandbox sandbox;
        writeSettings(sandbox, QJsonObject {
            {QStringLiteral("direct_entries"),
             QJsonArray {QJsonObject {{QStringLiteral("kind"), QStringLiteral("suffix")}, {QStringLiteral("value"), QStringLiteral("www.example.org")}},
                         QJsonObject {{QStringLiteral("kind"), QStringLiteral("suffix")}, {QStringLiteral("value"), QStringLiteral("ru")}}}}});
        Settings settings;
        // Both load calls return an empty string on success, and the settings must be read from
        // the file before the sites can be taken from them.
        QCOMPARE(settings.load(sandbox.settings()), QString());
        DirectSites sites;
        QCOMPARE(sites.load(settings), QString());
        QCOMPARE(sites.own.size(), size_t(2));
        QCOMPARE(sites.own[0].value, QStringLiteral("www.example.org"));
        QCOMPARE(sites.own[1].value, QStringLiteral("ru"));
    }

    void entriesInWords_data()
    {
        QTest::addColumn<int>("n");
        QTest::addColumn<QString>("words");
        // The word depends on the last two digits first and the last digit after that. So 21 and
        // 1001 take "запись" and 22 takes "записи", but 11, 12, 14 and 111 take "записей" although
        // they end in 1, 2 or 4.
        for (const auto& [n, w] : std::initializer_list<std::pair<int, const char*>> {
                 {0, "0 записей"}, {1, "1 запись"}, {2, "2 записи"}, {4, "4 записи"}, {5, "5 записей"},
                 {11, "11 записей"}, {12, "12 записей"}, {14, "14 записей"}, {21, "21 запись"}, {22, "22 записи"},
                 {111, "111 записей"}, {142, "142 записи"}, {304, "304 записи"}, {1001, "1001 запись"}})
            QTest::newRow(w) << n << QString::fromUtf8(w);
    }

    void entriesInWords()
    {
        QFETCH(int, n);
        QFETCH(QString, words);
        QCOMPARE(DirectSites::entries(size_t(n)), words);
    }

    // Both boxes can be seen ticked and unticked on the window's dark
    // background, and each list's size stands beside its box.
    void theListsBoxesShowBothStatesAndTheirSizes()
    {
        Sandbox sandbox;
        Window w;
        DirectSitesWindow* d = openDirectSites(w);
        // The checks below compare visibility, positions and painted pixels, which mean something
        // only once the window is shown and laid out.
        QVERIFY(QTest::qWaitForWindowExposed(d));
        QCOMPARE(d->stateCount->text(), QStringLiteral("142 записи"));
        QCOMPARE(d->banksCount->text(), QStringLiteral("304 записи"));
        for (QLabel* count : {d->stateCount, d->banksCount}) {
            QVERIFY(count->isVisible());
            QCOMPARE(count->objectName(), QStringLiteral("muted"));
        }
        // Beside the box: on its row, to its right.
        QCOMPARE(d->stateCount->mapTo(d, QPoint(0, d->stateCount->height() / 2)).y(),
                 d->stateBox->mapTo(d, QPoint(0, d->stateBox->height() / 2)).y());
        QVERIFY(d->stateCount->mapTo(d, QPoint()).x() > d->stateBox->mapTo(d, QPoint()).x());

        // The reference colour for the pixel count, red 14, green 25 and blue 29. It has to match
        // the window's real background, or plain background pixels would be counted as part of the
        // box.
        const QColor background("#0e191d");
        // Counts the pixels of the tick indicator that differ clearly from the background. The
        // style is asked where the indicator lies, so the label text beside it is left out.
        const auto box = [&](QCheckBox* b) {
            QStyleOptionButton option;
            option.initFrom(b);
            const QRect indicator = b->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, b);
            const QImage img = b->grab().toImage().convertToFormat(QImage::Format_RGB32);
            int standsOut = 0;
            for (int y = indicator.top(); y <= indicator.bottom(); ++y)
                for (int x = indicator.left(); x <= indicator.right(); ++x) {
                    const QColor c = img.pixelColor(x, y);
                    // The comparison yields 0 or 1 and is added to the count. A pixel counts when
                    // its most different channel is more than 60 away: a red of 80 is 66 from 14
                    // and counts, while a red of 74 is exactly 60 away and does not if the other
                    // channels are closer.
                    standsOut += std::max({std::abs(c.red() - background.red()), std::abs(c.green() - background.green()),
                                           std::abs(c.blue() - background.blue())})
                        > 60;
                }
            return standsOut;
        };
        // Focus can change how a style paints the box, so it is dropped before both measurements
        // and the tick is the difference between them.
        d->banksBox->clearFocus();
        const int off = box(d->banksBox);
        d->banksBox->setChecked(true);
        const int on = box(d->banksBox);
        // Unticked, the outline alone has to stand out in more than 25 pixels; otherwise the empty
        // box would be lost in the dark background.
        QVERIFY2(off > 25, qPrintable(QString::number(off)));
        // Ticked, the box is filled.
        QVERIFY2(on > off + 40, qPrintable(QStringLiteral("%1 %2").arg(on).arg(off)));
    }

    void duplicatesAndTheLimitOfOwnEntries()
    {
        DirectSites sites;
        QCOMPARE(sites.add(QStringLiteral("example.org"), DirectSites::Kind::Suffix), QString());
        // Duplicates are found on the stored form, after capitals and the final dot are gone, so
        // this is "example.org" again.
        QVERIFY(sites.add(QStringLiteral("EXAMPLE.org."), DirectSites::Kind::Suffix).contains(QStringLiteral("уже есть")));
        // The same name alone is another entry.
        QCOMPARE(sites.add(QStringLiteral("example.org"), DirectSites::Kind::Exact), QString());
        QVERIFY(sites.add(QStringLiteral("192.0.2.1/32"), DirectSites::Kind::Range).isEmpty());
        // A bare address is stored as a /32 range even when a suffix is asked for, so it collides
        // with the entry added just before.
        QVERIFY(sites.add(QStringLiteral("192.0.2.1"), DirectSites::Kind::Suffix).contains(QStringLiteral("уже есть")));
        // Three entries are in the list by now, so the generated names start at s3. Taking the
        // number from the current size keeps each name unique, and no add in the loop can fail as
        // a duplicate.
        while (sites.own.size() < qv::rules::kMaxOwnEntries)
            QCOMPARE(sites.add(QStringLiteral("s%1.example.com").arg(sites.own.size()), DirectSites::Kind::Exact), QString());
        QVERIFY(sites.add(QStringLiteral("one-more.example.com"), DirectSites::Kind::Exact).contains(QStringLiteral("2000")));
    }

    void theBuiltInListsAndTheMember()
    {
        QCOMPARE(DirectSites::stateList().size(), size_t(142));
        QCOMPARE(DirectSites::bankList().size(), size_t(304));
        // Three of the 304 bank entries are exact names; the other 301 are suffixes, which is the
        // figure used in the sum below.
        QCOMPARE(DirectSites::bankList().domain.size(), size_t(3));
        DirectSites sites;
        // With both lists off and no own entries the member is empty, and profileLine then leaves
        // "direct" out altogether.
        QVERIFY(sites.member().isEmpty());
        sites.state = true;
        sites.banks = true;
        // An own entry that a list holds already is sent once.
        const std::string first = DirectSites::stateList().domainSuffix.front();
        QCOMPARE(sites.add(QString::fromStdString(first), DirectSites::Kind::Suffix), QString());
        QCOMPARE(sites.add(QStringLiteral("10.0.0.0/8"), DirectSites::Kind::Range), QString());
        const QJsonObject member = sites.member();
        // QJsonObject keeps its keys sorted, so the expected order is alphabetical whatever order
        // the lists were filled in.
        QCOMPARE(member.keys(), (QStringList {QStringLiteral("domain"), QStringLiteral("domain_suffix"), QStringLiteral("ip_cidr")}));
        // 142 state suffixes and 301 bank suffixes make 443. The own entry repeats one of them and
        // adds nothing, and the sum also holds only while the two lists share no suffix.
        QCOMPARE(member.value(QStringLiteral("domain_suffix")).toArray().size(), 142 + 301);
        QCOMPARE(member.value(QStringLiteral("ip_cidr")).toArray(), QJsonArray {QStringLiteral("10.0.0.0/8")});
        // Whatever the client sends, the helper's rules take unchanged.
        qv::rules::DirectLists lists = sites.lists();
        // normaliseLists answers with an error text, so an empty string means that the helper's
        // rules accepted the lists.
        QCOMPARE(QString::fromStdString(qv::rules::normaliseLists(lists)), QString());
    }

    void withoutSitesTheLineIsAsItWas()
    {
        DirectSites none;
        // The three insertions are what profileLine adds to a profile. Their order here does not
        // matter, because the object sorts its keys before both sides are compared byte for byte.
        QJsonObject expected = aProfile();
        expected.insert(QStringLiteral("private_key"), Key);
        expected.insert(QStringLiteral("requests"), true);
        expected.insert(QStringLiteral("peers_state"), true);
        QCOMPARE(profileLine(aProfile(), Key, none), QJsonDocument(expected).toJson(QJsonDocument::Compact) + '\n');
        DirectSites some;
        QVERIFY(some.add(QStringLiteral("example.org"), DirectSites::Kind::Suffix).isEmpty());
        // Sorted keys put "direct" ahead of "host", at the very start of the line. Kinds with no
        // entries are left out of the member rather than sent as empty arrays.
        QVERIFY(profileLine(aProfile(), Key, some).contains(R"({"direct":{"domain_suffix":["example.org"]},"host")"));
    }

    // A line of 65535 bytes and its line feed goes; one byte more does not.
    void theLineAtItsLimitAndOneOver()
    {
        DirectSites sites;
        int n = 0;
        // Measures the line without its line feed, rebuilding it each time so that quotes, commas
        // and the rest of the profile are counted as they are really sent.
        auto size = [&] { return profileLine(aProfile(), Key, sites).size() - 1; };
        // Stops at 200 bytes or less before the limit. A name with a four-digit number is 49
        // characters and costs 52 bytes in the line, so the last step cannot overshoot and leaves
        // at least 149 bytes for the closing name.
        while (size() < 65535 - 200)
            QVERIFY(sites.add(QStringLiteral("n%1.%2.ru").arg(n++).arg(QString(40, QLatin1Char('x'))), DirectSites::Kind::Exact).isEmpty());
        // Fill up to the byte with one last name of the right length: an
        // entry after the first adds its quotes and a comma.
        const int length = int(65535 - size()) - 3;
        // Longer than 4 leaves room for more than the ".ru" ending, and below 253 keeps the name
        // within what DNS allows.
        QVERIFY(length > 4 && length < 253);
        QString name;
        // Builds the part before ".ru" from labels of at most 63 characters, the DNS limit. For a
        // name of 182 the body is 179: labels of 63, 63 and 51 with two dots between them.
        for (int body = length - 3; body > 0;) {
            int label = std::min(body, 63);
            // With 64 characters left, a label of 63 would leave one, which the dot would use up.
            // Shortening it to 62 leaves two, a dot and a last label of one character.
            if (body - label == 1)
                --label; // a lone dot would leave an empty label
            name += QString(label, QLatin1Char('q'));
            body -= label;
            if (body > 0) {
                name += QLatin1Char('.');
                --body;
            }
        }
        name += QStringLiteral(".ru");
        QCOMPARE(name.size(), length);
        QVERIFY2(sites.add(name, DirectSites::Kind::Exact).isEmpty(), qPrintable(name));
        QByteArray line = profileLine(aProfile(), Key, sites);
        // The 65535 bytes of the line and its line feed. If this fails, the sum for the last name
        // no longer fits the way entries are written.
        QCOMPARE(line.size(), 65536);
        QCOMPARE(profileLineProblem(line), QString());
        // Four characters, two quotes and a comma add seven bytes, so the line grows from 65536 to
        // 65543 and must be refused.
        QVERIFY(sites.add(QStringLiteral("a.ru"), DirectSites::Kind::Exact).isEmpty());
        line = profileLine(aProfile(), Key, sites);
        QVERIFY(line.size() > 65536);
        QVERIFY(profileLineProblem(line).contains(QStringLiteral("слишком велик")));
    }

    // A list too long for the line stops the connection before anything is
    // started, with the reason on the window.
    void aListTooLongIsRefusedBeforeAnythingStarts()
    {
        Sandbox sandbox;
        // Profiles are there so that the connection has something to start with and the refusal
        // comes from the length of the list.
        sandbox.write(threeProfiles());
        QJsonArray entries;
        // 1500 entries stay under the limit of own entries, so the list itself loads. At 49 to 52
        // bytes each they take over 76000 bytes, well past the 65535 of the line.
        for (int i = 0; i < 1500; ++i)
            entries.append(QJsonObject {{QStringLiteral("kind"), QStringLiteral("exact")},
                                        {QStringLiteral("value"), QStringLiteral("n%1.%2.ru").arg(i).arg(QString(40, QLatin1Char('x')))}});
        writeSettings(sandbox, QJsonObject {{QStringLiteral("direct_entries"), entries}});
        Window w;
        w.connectVpn();
        // Checked right after the call without running the event loop: the refusal has to happen
        // inside connectVpn itself, before a process is launched.
        QVERIFY(!w.connecting);
        QVERIFY(w.process.state() == QProcess::NotRunning);
        QVERIFY(w.detailLabel->text().contains(QStringLiteral("слишком велик")));
        QVERIFY(w.logView->toPlainText().contains(QStringLiteral("Сайты без VPN")));
    }

    void theWindowAddsRemovesFiltersAndCounts()
    {
        Sandbox sandbox;
        Window w;
        DirectSitesWindow* d = openDirectSites(w);
        QVERIFY(d->isVisible());
        QCOMPARE(d->windowTitle(), QStringLiteral("Сайты без VPN"));
        QCOMPARE(d->stateBox->text(), QStringLiteral("Госуслуги и государственные сайты"));
        QCOMPARE(d->banksBox->text(), QStringLiteral("Банки"));
        QVERIFY(!d->stateBox->isChecked());
        QVERIFY(!d->banksBox->isChecked());
        QCOMPARE(d->countLabel->text(), QStringLiteral("Напрямую записей: 0"));

        d->stateBox->click();
        QCOMPARE(d->countLabel->text(), QStringLiteral("Напрямую записей: 142"));
        d->banksBox->click();
        // 142 state and 304 bank entries; own entries are added on top of these 446 from here on.
        QCOMPARE(d->countLabel->text(), QStringLiteral("Напрямую записей: 446"));

        // Typed and added with Enter; a refused entry stays in the field
        // with the reason shown.
        d->entryEdit->setFocus();
        d->entryEdit->insert(QStringLiteral("домен.рф")); // keyClicks types Latin-1 only
        QTest::keyClick(d->entryEdit, Qt::Key_Return);
        // Enter must add the entry and not act as the dialog's default button, which could close
        // the window.
        QVERIFY(d->isVisible());
        QCOMPARE(d->list->count(), 1);
        // The list shows the readable name, while the file and the filter below know it in its
        // xn-- form.
        QCOMPARE(d->list->item(0)->text(), QStringLiteral("домен.рф — с поддоменами"));
        QTest::keyClicks(d->entryEdit, QStringLiteral("10.1.2.3/8"));
        d->addButton->click();
        QVERIFY(!d->errorLabel->isHidden());
        QVERIFY(d->errorLabel->text().contains(QStringLiteral("10.0.0.0/8")));
        QCOMPARE(d->entryEdit->text(), QStringLiteral("10.1.2.3/8"));
        // A refused entry stays in the field, and keyClicks adds to what is there, so the field
        // has to be emptied first. After a successful add it is already empty.
        d->entryEdit->clear();
        QTest::keyClicks(d->entryEdit, QStringLiteral("10.0.0.0/8"));
        d->addButton->click();
        QVERIFY(d->errorLabel->isHidden());
        d->kindBox->setCurrentIndex(1);
        QTest::keyClicks(d->entryEdit, QStringLiteral("www.example.org"));
        QTest::keyClick(d->entryEdit, Qt::Key_Return);
        QCOMPARE(d->list->count(), 3);
        QCOMPARE(d->countLabel->text(), QStringLiteral("Напрямую записей: 449"));

        // The filter looks at what is shown and at the stored form.
        QTest::keyClicks(d->filterEdit, QStringLiteral("xn--d1"));
        QCOMPARE(d->list->count(), 1);
        d->filterEdit->clear();
        // Capitals typed into the filter still find the lower-case name.
        QTest::keyClicks(d->filterEdit, QStringLiteral("EXAMPLE"));
        QCOMPARE(d->list->count(), 1);
        QCOMPARE(d->list->item(0)->text(), QStringLiteral("www.example.org — только это имя"));

        // Removed with the Delete key from the list.
        d->list->setFocus();
        // Row 0 of the filtered list is the third own entry. Removal has to translate the visible
        // row into the entry behind it, or "домен.рф" would be deleted instead.
        d->list->setCurrentRow(0);
        QTest::keyClick(d->list, Qt::Key_Delete);
        QCOMPARE(d->list->count(), 0);
        d->filterEdit->clear();
        // Clearing the filter brings back the two entries that were only out of view, which shows
        // that the right one was removed.
        QCOMPARE(d->list->count(), 2);
        d->list->setCurrentRow(1);
        QVERIFY(d->removeButton->isEnabled());
        d->removeButton->click();
        QCOMPARE(d->list->count(), 1);
        QCOMPARE(d->countLabel->text(), QStringLiteral("Напрямую записей: 447"));

        // Everything was saved as it changed, and a new window reads it.
        const QJsonObject saved = QJsonDocument::fromJson(readFile(sandbox.settings())).object();
        QCOMPARE(saved.value(QStringLiteral("direct_state")), QJsonValue(true));
        QCOMPARE(saved.value(QStringLiteral("direct_banks")), QJsonValue(true));
        QCOMPARE(saved.value(QStringLiteral("direct_entries")).toArray(),
                 (QJsonArray {QJsonObject {{QStringLiteral("kind"), QStringLiteral("suffix")},
                                           {QStringLiteral("value"), QStringLiteral("xn--d1acufc.xn--p1ai")}}}));
        // The second window stands for a restart: it shares no objects with the first, only the
        // settings file.
        Window again;
        DirectSitesWindow* e = openDirectSites(again);
        QVERIFY(e->stateBox->isChecked());
        QVERIFY(e->banksBox->isChecked());
        QCOMPARE(e->list->count(), 1);
        QCOMPARE(e->countLabel->text(), QStringLiteral("Напрямую записей: 447"));
    }

    // Opened from the context menu, the tray menu and the shortcut, never
    // twice; the idle window itself shows nothing new.
    void openedFromBothMenusAndTheKeyboard()
    {
        Sandbox sandbox;
        Window w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Searches afresh on each call and finds closed dialogs too, since a hidden child is still
        // a child. A count of 1 after each opening therefore rules out a second dialog piling up
        // beside the first.
        auto find = [&] { return w.findChildren<QDialog*>(QStringLiteral("directSites")); };
        // The dialog does not exist until it is first asked for.
        QVERIFY(find().isEmpty());
        QAction* fromMenu = nullptr;
        for (QAction* a : w.contextMenu->actions())
            if (a->text() == QStringLiteral("Сайты без VPN…"))
                fromMenu = a;
        QVERIFY(fromMenu);
        fromMenu->trigger();
        QCOMPARE(find().size(), 1);
        find().first()->close();

        QAction* fromTray = nullptr;
        for (QAction* a : w.tray->menu.actions())
            if (a->text() == QStringLiteral("Сайты без VPN…"))
                fromTray = a;
        QVERIFY(fromTray);
        fromTray->trigger();
        QCOMPARE(find().size(), 1);
        QVERIFY(find().first()->isVisible());
        find().first()->close();

        // A shortcut is matched against the active window, and the dialog closed just before may
        // have held that place.
        w.activateWindow();
        QTest::keyClick(&w, Qt::Key_D, Qt::ControlModifier | Qt::ShiftModifier);
        QCOMPARE(find().size(), 1);
        QVERIFY(find().first()->isVisible());
        // Escape closes it.
        QTest::keyClick(find().first(), Qt::Key_Escape);
        QVERIFY(!find().first()->isVisible());
    }

    // Changes take effect while connected (the live change, in
    // programs_window_test): no note asks the user to wait for the next
    // connection, and with nothing to say the window says nothing.
    void whileConnectedNoNoteAsksToWaitForTheNextConnection()
    {
        Sandbox sandbox;
        Window w;
        DirectSitesWindow* d = openDirectSites(w);
        QVERIFY(d->changeLabel->isHidden());
        // The flag is set by hand and controls() brings the widgets in line with it, so the
        // connected state is tested without a helper process.
        w.connected = true;
        w.controls();
        d->banksBox->click();
        QVERIFY(d->changeLabel->isHidden());
        // Looks through every label in the window, so the note would be caught even if it were
        // shown somewhere other than changeLabel.
        for (QLabel* label : d->findChildren<QLabel*>())
            QVERIFY2(!label->text().contains(QStringLiteral("следующем подключении")), qPrintable(label->text()));
        w.connected = false;
        w.controls();
        QVERIFY(d->changeLabel->isHidden());
    }

    // A damaged file gives the defaults and a log line, and the profile
    // store is untouched; wrong entries inside a good file are left out
    // with a line too.
    void damagedSettingsGiveDefaults()
    {
        Sandbox sandbox;
        sandbox.write(threeProfiles());
        // The raw bytes of the profile store, compared at the end to show that the damaged
        // settings did not cause it to be rewritten.
        const QByteArray store = sandbox.read();
        // QFile does not create missing directories, so the path is made before the file is opened
        // for writing.
        QDir().mkpath(QFileInfo(sandbox.settings()).absolutePath());
        {
            // The inner block closes the file, and so flushes it, before the window reads it.
            QFile f(sandbox.settings());
            QVERIFY(f.open(QIODevice::WriteOnly));
            // The text breaks off inside the array, after a readable "direct_state": true. That
            // value must not be rescued from the damaged file, so the box is expected unticked.
            f.write("{\"direct_state\": true, \"direct_entries\": [");
        }
        Window w;
        DirectSitesWindow* d = openDirectSites(w);
        QVERIFY(!d->stateBox->isChecked());
        QCOMPARE(d->list->count(), 0);
        QVERIFY(w.logView->toPlainText().contains(QStringLiteral("повреждён")));
        QCOMPARE(w.profiles.size(), 3);
        QCOMPARE(sandbox.read(), store);

        // One entry of four is good. The other three, a range with address bits outside its
        // network, an unknown kind and a value that is no object, make the 3 in the log line. The
        // text "yes" is not a boolean, so the banks stay off, and it is not counted among the
        // entries.
        writeSettings(sandbox, QJsonObject {
            {QStringLiteral("direct_banks"), QStringLiteral("yes")},
            {QStringLiteral("direct_entries"),
             QJsonArray {QJsonObject {{QStringLiteral("kind"), QStringLiteral("suffix")}, {QStringLiteral("value"), QStringLiteral("ok.example")}},
                         QJsonObject {{QStringLiteral("kind"), QStringLiteral("range")}, {QStringLiteral("value"), QStringLiteral("10.1.2.3/8")}},
                         QJsonObject {{QStringLiteral("kind"), QStringLiteral("other")}, {QStringLiteral("value"), QStringLiteral("a.ru")}},
                         QStringLiteral("not an object")}}});
        Window again;
        DirectSitesWindow* e = openDirectSites(again);
        QVERIFY(!e->banksBox->isChecked());
        QCOMPARE(e->list->count(), 1);
        QVERIFY(again.logView->toPlainText().contains(QStringLiteral("пропущены неверные записи сайтов без VPN: 3")));
        QCOMPARE(again.profiles.size(), 3);
    }

private:
    // Gives an empty array when the file cannot be opened; the caller then parses an empty object
    // and fails in its comparisons.
    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // Replaces the whole settings file. It has to return void, because QVERIFY leaves the function
    // with a plain return when its check fails.
    static void writeSettings(const Sandbox& sandbox, const QJsonObject& o)
    {
        QDir().mkpath(QFileInfo(sandbox.settings()).absolutePath());
        QFile f(sandbox.settings());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(QJsonDocument(o).toJson());
    }
};

// Supplies main with a QApplication, which the widgets need. The .moc include after it is required
// because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_MAIN(DirectSitesTest)
#include "direct_sites_window_test.moc"
