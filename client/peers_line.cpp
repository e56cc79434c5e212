#include "peers_line.h"

#include "window.h"

#include <QBoxLayout>
#include <QJsonArray>

const QString PeersLine::Name = QStringLiteral("peersLine");

PeersLine::PeersLine(Window& window)
    : window(window)
{
    setObjectName(Name);
    // The peers' URIs come from the profile, through the helper: text, not
    // markup.
    setTextFormat(Qt::PlainText);
    setAlignment(Qt::AlignCenter);
    setAccessibleName(QStringLiteral("Пиры"));
    hide();
}

void PeersLine::follow()
{
    // A new connection starts without its peers' state; the last one's is
    // not this one's.
    if (!window.connected && !window.connecting)
        seen = false;
    setVisible(window.connected && seen);
}

void PeersLine::take(const QJsonObject& event)
{
    known = event.value(QStringLiteral("known")).toBool();
    const QJsonArray peers = event.value(QStringLiteral("peers")).toArray();
    qsizetype up = 0;
    QStringList lines;
    for (const QJsonValue& v : peers) {
        const QJsonObject peer = v.toObject();
        const bool on = peer.value(QStringLiteral("up")).toBool();
        up += on ? 1 : 0;
        lines << peer.value(QStringLiteral("uri")).toString()
                + (on ? QStringLiteral(" — на связи") : QStringLiteral(" — нет связи"));
    }
    if (!known) {
        setText(QStringLiteral("Пиры: нет данных"));
        setToolTip(QStringLiteral("Yggdrasil не ответил о своих пирах за секунду; данные появятся, когда он ответит."));
    } else {
        setText(QStringLiteral("Пиры: %1 из %2 на связи").arg(up).arg(peers.size()));
        setToolTip(lines.join(QLatin1Char('\n')));
    }
    // No peer left carries the node: the line takes the colour of the
    // window's errors.
    // By its name: a rule for every QLabel would reach its tooltip too,
    // which is one.
    setStyleSheet(known && up == 0 ? QStringLiteral("#peersLine{color:#f4b8ac;}") : QStringLiteral("#peersLine{color:#7e999e;}"));
    seen = true;
    follow();
}

void installPeersLine(Window& window)
{
    auto* line = new PeersLine(window);
    // Right under the profile line, in whichever layout holds it.
    const auto boxes = window.findChildren<QBoxLayout*>();
    for (QBoxLayout* box : boxes) {
        const int at = box->indexOf(window.routeLabel);
        if (at >= 0) {
            box->insertWidget(at + 1, line);
            break;
        }
    }
    window.eventHandlers[QStringLiteral("peers")] = [line](const QJsonObject& event) { line->take(event); };
}
