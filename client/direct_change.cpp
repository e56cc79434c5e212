#include "direct_change.h"

#include "direct_rules.h"
#include "direct_sites.h"
#include "programs.h"
#include "window.h"

#include <QDialog>
#include <QLabel>
#include <QJsonDocument>
#include <QPlainTextEdit>

namespace {

const QString Request = QStringLiteral("direct_change");
const QString Name = QStringLiteral("directChange");

} // namespace

QJsonObject directMembers(const DirectSites& sites, const DirectPrograms& programs, bool whole)
{
    QJsonObject o;
    const QJsonObject direct = sites.member();
    if (whole || !direct.isEmpty())
        o.insert(QStringLiteral("direct"), direct);
    const QJsonArray paths = programs.member();
    if (whole || !paths.isEmpty())
        o.insert(QStringLiteral("programs"), paths);
    return o;
}

DirectChange::DirectChange(Window& window)
    : QObject(&window)
    , window(window)
{
    setObjectName(Name);
    window.replyHandlers[Request] = [this](const QJsonObject& reply) {
        if (!waiting)
            return;
        waiting = false;
        const bool ok = reply.value(QStringLiteral("ok")).toBool();
        state_ = ok ? State::Applied : State::Failed;
        why = reply.value(QStringLiteral("text")).toString();
        if (!ok)
            this->window.logView->appendPlainText(QStringLiteral("Изменения сайтов и программ без VPN не применены: ")
                                                  + why);
        if (again) {
            again = false;
            send();
            return;
        }
        follow();
    };
}

DirectChange& DirectChange::of(Window& window)
{
    if (auto* c = window.findChild<DirectChange*>(Name, Qt::FindDirectChildrenOnly))
        return *c;
    return *new DirectChange(window);
}

void DirectChange::changed()
{
    if (!(window.connecting || window.connected) || !window.helloVerified)
        return;
    if (waiting) {
        again = true;
        return;
    }
    send();
}

void DirectChange::send()
{
    DirectSites sites;
    (void)sites.load(window.settings);
    DirectPrograms programs;
    (void)programs.load(window.settings);
    const QJsonObject members = directMembers(sites, programs, true);
    // The request is read by the profile line's rules, its limit too.
    QJsonObject line = members;
    line.insert(QStringLiteral("request"), Request);
    if (size_t(QJsonDocument(line).toJson(QJsonDocument::Compact).size()) > qv::rules::kMaxProfileLine) {
        state_ = State::Failed;
        why = QStringLiteral("списки слишком велики для одной строки настроек; уберите часть своих записей");
        follow();
        return;
    }
    if (!window.request(Request, members)) {
        state_ = State::Idle;
        follow();
        return;
    }
    waiting = true;
    state_ = State::Applying;
    follow();
}

void DirectChange::follow()
{
    if (!window.connecting && !window.connected) {
        state_ = State::Idle;
        waiting = false;
        again = false;
    }
    if (auto* d = window.findChild<QDialog*>(QStringLiteral("directSites"), Qt::FindDirectChildrenOnly))
        static_cast<DirectSitesWindow*>(d)->follow();
    if (auto* d = window.findChild<QDialog*>(QStringLiteral("programs"), Qt::FindDirectChildrenOnly))
        static_cast<ProgramsWindow*>(d)->follow();
}

QString DirectChange::text() const
{
    switch (state_) {
    case State::Idle:
        break;
    case State::Applying:
        return QStringLiteral("Применяю изменения…");
    case State::Applied:
        return QStringLiteral("Изменения применены.");
    case State::Failed:
        return QStringLiteral("Изменения не применены, действуют прежние: ") + why;
    }
    return QString();
}

void showChange(const DirectChange& change, QLabel* label)
{
    const QString text = change.text();
    label->setText(text);
    label->setStyleSheet(change.state() == DirectChange::State::Failed ? QStringLiteral("color:#ff8a80;")
                                                                       : QStringLiteral("color:#7e999e;"));
    label->setVisible(!text.isEmpty());
}
