// The add-proxy dialog: the only way to create a profile.
#include "window.h"

#include "profile_rules.h"
#include "share_link.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QStringList>
#include <QEvent>

#include <functional>
#include <utility>
#include <QVBoxLayout>

namespace {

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
        if (value() > profileRules::MinPort)
            steps |= StepDownEnabled;
        if (value() < profileRules::MaxPort)
            steps |= StepUpEnabled;
        return steps;
    }
};

// Runs a function each time the watched widget has been shown.
class AfterShow : public QObject {
public:
    explicit AfterShow(std::function<void()> f)
        : f(std::move(f))
    {
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Show)
            f();
        return QObject::eventFilter(watched, event);
    }

private:
    std::function<void()> f;
};

} // namespace

void Window::addProfile(const QString& link)
{
    QDialog dialog(this);
    dialog.setWindowTitle(QStringLiteral("Добавить прокси"));
    dialog.setMinimumWidth(410);

    auto* layout = new QVBoxLayout(&dialog);
    auto* form = new QFormLayout;
    auto* proxyName = new QLineEdit;
    proxyName->setObjectName(QStringLiteral("proxyName"));
    proxyName->setPlaceholderText(QStringLiteral("Мой прокси"));
    proxyName->setMaxLength(100);
    auto* proxyHost = new QLineEdit;
    proxyHost->setObjectName(QStringLiteral("proxyHost"));
    proxyHost->setPlaceholderText(QStringLiteral("200:… — адрес прокси в Yggdrasil"));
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

    // Whether a share link filled the fields (on the command line, handed
    // over, or pasted into the address field).
    bool fromLink = false;

    connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, &dialog, [&] {
        const profileRules::Verdict verdict = profileRules::check(proxyHost->text(), proxyPort->value(), peersEdit->toPlainText());
        if (!verdict.message.isEmpty()) {
            errorLabel->setText(verdict.message);
            return;
        }

        QString name = proxyName->text().trimmed();
        if (name.isEmpty())
            name = QStringLiteral("[%1]:%2").arg(verdict.typedAddress).arg(proxyPort->value());

        profiles.append(QJsonObject{
            {QStringLiteral("name"), name},
            {QStringLiteral("host"), verdict.address},
            {QStringLiteral("port"), proxyPort->value()},
            {QStringLiteral("peers"), QJsonArray::fromStringList(verdict.peers)},
        });
        // A profile that came from a link is stored but not chosen: the next
        // click on the power button still connects where it did before.
        refresh(fromLink ? profileBox->currentIndex() : int(profiles.size()) - 1);
        save();
        dialog.accept();
    });

    // A share link fills the fields and shows at once what the checks above
    // would say, so nothing from a link is stored before the user presses
    // "Добавить". One pasted into the address field is read the same way.
    //
    // A link arrives from outside (a web page, a message), so the dialog it
    // fills is never accepted by a stray Return: no button is the default,
    // and "Добавить" takes a click or its own keyboard activation (Space
    // while it has the focus).
    QString hostBefore; // the address field as the user left it
    const auto applyLink = [&](const QString& text) {
        ShareLink fields;
        const QString problem = shareLink::parse(text, fields);
        if (!problem.isEmpty()) {
            // The dialog stays as it was before this link.
            const QSignalBlocker quiet(proxyHost);
            proxyHost->setText(hostBefore);
            errorLabel->setText(problem);
            return;
        }
        fromLink = true;
        const auto noDefault = [buttons] {
            for (QAbstractButton* b : buttons->buttons()) {
                if (auto* push = qobject_cast<QPushButton*>(b)) {
                    push->setAutoDefault(false);
                    push->setDefault(false);
                }
            }
        };
        noDefault();
        {
            const QSignalBlocker quiet(proxyHost);
            proxyHost->setText(fields.host);
        }
        hostBefore = fields.host;
        proxyName->setText(fields.name);
        proxyPort->setValue(fields.port);
        peersEdit->setPlainText(fields.peers.join(QLatin1Char('\n')));
        const profileRules::Verdict verdict
            = profileRules::check(proxyHost->text(), proxyPort->value(), peersEdit->toPlainText());
        QString message = verdict.message;
        // A link that looks like a profile the user has may be someone's
        // attempt to slip in a proxy of their own under a known name.
        for (const QJsonValue& v : std::as_const(profiles)) {
            const QJsonObject p = v.toObject();
            const QString name = p.value(QStringLiteral("name")).toString();
            const bool sameName = !fields.name.trimmed().isEmpty() && name == fields.name.trimmed();
            const bool sameHost = verdict.message.isEmpty() && p.value(QStringLiteral("host")).toString() == verdict.address;
            if (sameName || sameHost) {
                const QString warning = QStringLiteral("Уже есть прокси «%1»%2. Проверьте, что ссылка от вас.")
                                            .arg(name, sameHost ? QStringLiteral(" с этим адресом") : QString());
                message = message.isEmpty() ? warning : message + QLatin1Char('\n') + warning;
                break;
            }
        }
        errorLabel->setText(message);
    };
    connect(proxyHost, &QLineEdit::textChanged, &dialog, [&](const QString& text) {
        if (shareLink::looksLikeLink(text))
            applyLink(text);
        else
            hostBefore = text;
    });
    // The button box makes its first accepting button the default when it
    // is shown, which comes after a link given at the start; the dialog's
    // own show comes after its children's.
    AfterShow afterShow([&] {
        if (!fromLink)
            return;
        for (QAbstractButton* b : buttons->buttons())
            if (auto* push = qobject_cast<QPushButton*>(b))
                push->setDefault(false);
    });
    dialog.installEventFilter(&afterShow);
    if (!link.isNull())
        applyLink(link);

    (void)dialog.exec();
}
