// Sites without the VPN at their largest: both built-in lists and 2000 own
// entries. Measures the profile line the client sends, the helper's work on
// it (decoding, checking every entry again, building and encoding tun.json)
// and the time to open the "Сайты без VPN" window with those entries, on the
// offscreen platform. Prints "BENCH name value unit goal" lines and never
// fails on slow figures.
#include "config_docs.h"
#include "direct_sites.h"
#include "profile.h"
#include "window.h"

#include <QApplication>
#include <QJsonArray>
#include <QListWidget>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
const int Runs = 9;

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Own entries of the usual kinds: names with everything below them, single
// names, and ranges of both families.
DirectSites largest()
{
    DirectSites sites;
    sites.state = true;
    sites.banks = true;
    for (int i = 0; sites.own.size() < qv::rules::kMaxOwnEntries; ++i) {
        switch (i % 4) {
        case 0:
            (void)sites.add(QStringLiteral("shop%1.ru").arg(i), DirectSites::Kind::Suffix);
            break;
        case 1:
            (void)sites.add(QStringLiteral("lk.bank%1.ru").arg(i), DirectSites::Kind::Exact);
            break;
        case 2:
            (void)sites.add(QStringLiteral("10.%1.%2.0/24").arg(i / 256 % 256).arg(i % 256), DirectSites::Kind::Range);
            break;
        default:
            (void)sites.add(QStringLiteral("2001:db8:%1::/48").arg(i, 0, 16), DirectSites::Kind::Range);
        }
    }
    return sites;
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir home;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(home.path() + QStringLiteral("/config")));
    qputenv("XDG_DATA_HOME", QFile::encodeName(home.path() + QStringLiteral("/data")));
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QApplication::setApplicationName(QStringLiteral("Quorvane"));

    const DirectSites sites = largest();
    const QJsonObject profile {{QStringLiteral("name"), QStringLiteral("A")},
                               {QStringLiteral("host"), QStringLiteral("200:1111:2222:3333::5")},
                               {QStringLiteral("port"), 1080},
                               {QStringLiteral("peers"), QJsonArray {QStringLiteral("tls://192.0.2.1:443")}}};
    const QByteArray line = profileLine(profile, QString(128, QLatin1Char('a')), sites);
    std::printf("BENCH direct_sites_line_size %.1f KiB <48\n", line.size() / 1024.0);

    std::vector<double> build;
    std::string tun;
    for (int i = 0; i < Runs; ++i) {
        const auto start = Clock::now();
        qv::Profile p;
        if (qv::Error e = qv::decodeProfile(std::string_view(line.constData(), size_t(line.size())), p)) {
            std::printf("decode: %s\n", e.text().c_str());
            return 1;
        }
        if (qv::Error e = qv::validate(p)) {
            std::printf("validate: %s\n", e.text().c_str());
            return 1;
        }
        tun = qv::encodeConfig(qv::tunConfig(p, "192.0.2.53"));
        build.push_back(msSince(start));
    }
    std::printf("BENCH direct_sites_tun_json_size %.1f KiB -\n", tun.size() / 1024.0);
    std::printf("BENCH direct_sites_tun_build %.2f ms <5\n", median(build));

    // The window with 2000 own entries, from the settings file as a user
    // would have it.
    {
        Window window;
        sites.store(window.settings);
        (void)window.settings.save();
    }
    std::vector<double> open;
    for (int i = 0; i < Runs; ++i) {
        Window window;
        const auto start = Clock::now();
        DirectSitesWindow* d = openDirectSites(window);
        QApplication::processEvents();
        open.push_back(msSince(start));
        if (d->list->count() != int(qv::rules::kMaxOwnEntries)) {
            std::printf("the window shows %d entries\n", d->list->count());
            return 1;
        }
    }
    std::printf("BENCH direct_sites_window_open %.1f ms <150\n", median(open));
    return 0;
}
