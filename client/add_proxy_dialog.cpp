// The add-proxy dialog: the only way to create a profile.
#include "window.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHostAddress>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QStringList>
#include <QUrl>
#include <QVBoxLayout>

namespace {

const int MaxPeers = 16;
const int MinPort = 1;
const int MaxPort = 65535;
const int MaxPeerLength = 2048;

// Yggdrasil addresses and subnets live in 200::/7, so the first byte of the
// proxy's address is 0x02 or 0x03. A zone would tie the address to one link
// of this machine, which means nothing inside the overlay.
bool yggdrasilAddress(const QString& text, QHostAddress& address)
{
    if (!address.setAddress(text) || address.protocol() != QAbstractSocket::IPv6Protocol)
        return false;
    if (!address.scopeId().isEmpty())
        return false;
    const quint8 first = address.toIPv6Address()[0];
    return first == 0x02 || first == 0x03;
}

// The overlay is joined through the peers' own transports; only these three
// are offered, and each needs a host and a port to dial.
bool validPeer(const QString& p)
{
    if (p.size() > MaxPeerLength)
        return false;
    const QUrl url(p, QUrl::TolerantMode);
    if (!url.isValid())
        return false;
    const QString scheme = url.scheme();
    if (scheme != QLatin1String("tcp") && scheme != QLatin1String("tls") && scheme != QLatin1String("quic"))
        return false;
    if (url.host(QUrl::FullyDecoded).isEmpty())
        return false;
    const int port = url.port();
    if (port < 1 || port > 65535)
        return false;
    return url.userInfo().isEmpty();
}

// The port field takes any number of up to five digits as typed. A spin box
// limited to the port range would put its last valid value back, unseen,
// when the user types 0 or 65536 and leaves the field, and the profile
// would be saved with a port nobody chose; the accept check refuses such a
// number with a message instead. The arrows stay within the port range.
class PortBox : public QSpinBox {
public:
    PortBox() { setRange(0, 99999); }

protected:
    StepEnabled stepEnabled() const override
    {
        StepEnabled steps = StepNone;
        if (value() > MinPort)
            steps |= StepDownEnabled;
        if (value() < MaxPort)
            steps |= StepUpEnabled;
        return steps;
    }
};

} // namespace

void Window::addProfile()
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Добавить прокси"));
    dialog.setMinimumWidth(410);

    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    auto* proxyName = new QLineEdit;
    proxyName->setObjectName(QStringLiteral("proxyName"));
    proxyName->setPlaceholderText(QStringLiteral("Мой сервер"));
    proxyName->setMaxLength(100);
    auto* proxyHost = new QLineEdit;
    proxyHost->setObjectName(QStringLiteral("proxyHost"));
    proxyHost->setPlaceholderText(QStringLiteral("200:… — IPv6 сервера в Yggdrasil"));
    auto* proxyPort = new PortBox;
    proxyPort->setObjectName(QStringLiteral("proxyPort"));
    proxyPort->setValue(1080);
    form->addRow(QStringLiteral("Название"), proxyName);
    form->addRow(QStringLiteral("Yggdrasil IP"), proxyHost);
    form->addRow(QStringLiteral("Порт"), proxyPort);
    layout->addLayout(form);

    auto* portHint = new QLabel(QStringLiteral("1080 — прямой выход · 2080 — Tor"));
    portHint->setObjectName(QStringLiteral("muted"));
    layout->addWidget(portHint);
    layout->addWidget(new QLabel(QStringLiteral("Пиры Yggdrasil — по одному URI на строку")));

    auto* peersEdit = new QPlainTextEdit;
    peersEdit->setPlainText(DefaultPeer);
    peersEdit->setMaximumHeight(95);
    // Peers are one URI per line and never hold a tab character, so Tab
    // moves on to the buttons as in every other field.
    peersEdit->setTabChangesFocus(true);
    layout->addWidget(peersEdit);

    auto* errorLabel = new QLabel;
    errorLabel->setWordWrap(true);
    errorLabel->setStyleSheet(QStringLiteral("color:#f4b8ac"));
    layout->addWidget(errorLabel);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Save | QDialogButtonBox::Cancel);
    buttons->button(QDialogButtonBox::Save)->setText(QStringLiteral("Добавить"));
    buttons->button(QDialogButtonBox::Cancel)->setText(QStringLiteral("Отмена"));
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        QString a = proxyHost->text().trimmed();
        if (a.startsWith(QLatin1Char('[')) && a.endsWith(QLatin1Char(']')))
            a = a.mid(1, a.size() - 2);
        QHostAddress address;
        if (!yggdrasilAddress(a, address)) {
            errorLabel->setText(QStringLiteral("Укажите полный IPv6 Yggdrasil из диапазона 200::/7."));
            return;
        }

        if (proxyPort->value() < MinPort || proxyPort->value() > MaxPort) {
            errorLabel->setText(QStringLiteral("Укажите порт от 1 до 65535."));
            return;
        }

        QStringList peers;
        const QStringList lines = peersEdit->toPlainText().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (const QString& line : lines) {
            const QString p = line.trimmed();
            if (!validPeer(p)) {
                errorLabel->setText(QStringLiteral("Неверный пир: нужен tcp://, tls:// или quic:// с адресом и портом."));
                return;
            }
            peers.append(p);
        }
        if (peers.isEmpty() || peers.size() > MaxPeers) {
            errorLabel->setText(QStringLiteral("Укажите от 1 до 16 пиров."));
            return;
        }

        QString name = proxyName->text().trimmed();
        if (name.isEmpty())
            name = QStringLiteral("[%1]:%2").arg(a).arg(proxyPort->value());

        profiles.append(QJsonObject{
            {QStringLiteral("name"), name},
            {QStringLiteral("host"), address.toString()},
            {QStringLiteral("port"), proxyPort->value()},
            {QStringLiteral("peers"), QJsonArray::fromStringList(peers)},
        });
        refresh(int(profiles.size()) - 1);
        save();
        dialog.accept();
    });

    (void)dialog.exec();
}
