#include "ui/widgets/onboarding/api_key_view.h"

#include "services/llm/openai_provider.h"
#include "services/secrets.h"
#include "ui/keyring_texts.h"
#include "ui/styles.h"
#include "ui/typed_text.h"
#include "ui/widgets/onboarding/page_parts.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillora {

namespace styles = ui::styles;

namespace {

constexpr int INPUT_WIDTH = 320;

}  // namespace

ApiKeyView::ApiKeyView(QWidget* parent) : QWidget(parent) {
    setStyleSheet(styles::BASE_STYLE + styles::INPUT_STYLE);
    QVBoxLayout* layout = onboarding::centred_column(this, 12);

    layout->addWidget(onboarding::centred_label(QStringLiteral("Connect to OpenAI"),
                                                QStringLiteral("font-size: 22px; font-weight: 700;"), this));
    layout->addWidget(onboarding::centred_label(
        QStringLiteral("Paste your API key to power Quillora"),
        QStringLiteral("color: ") + styles::TEXT_SECONDARY + QStringLiteral("; font-size: 14px;"), this));
    layout->addSpacing(16);

    _input = new QLineEdit(this);
    _input->setPlaceholderText(QString::fromLatin1(llm::OPENAI_API_KEY_PREFIX) + QStringLiteral("..."));
    _input->setEchoMode(QLineEdit::Password);
    _input->setFixedWidth(INPUT_WIDTH);
    layout->addWidget(_input, 0, Qt::AlignCenter);
    layout->addSpacing(8);

    _btn = onboarding::main_button(QStringLiteral("Next"), this);
    layout->addWidget(_btn, 0, Qt::AlignCenter);

    _status = onboarding::centred_label(QString(), QString(), this);
    _status->setWordWrap(true);
    _status->setFixedWidth(INPUT_WIDTH);
    _status->hide();
    layout->addWidget(_status, 0, Qt::AlignCenter);

    connect(_input, &QLineEdit::returnPressed, this, &ApiKeyView::_submit);
    connect(_btn, &QPushButton::clicked, this, &ApiKeyView::_submit);
}

void ApiKeyView::_submit() {
    // One key at a time: the keychain may be asking the user about the last one.
    if (_saving) return;
    const QString key = ui::typed_text(*_input);
    if (key.isEmpty()) {
        show_status(QStringLiteral("Paste your API key first."), styles::ERROR_COLOR);
        return;
    }
    _saving = true;
    show_status(ui::keyring_waiting_text(), styles::TEXT_SECONDARY);
    when_ready(secrets().set_later(OPENAI_API_KEY, key.toStdString()), this,
               [this, key](const SecretWrite& outcome) { on_key_stored(key, outcome); });
}

void ApiKeyView::on_key_stored(const QString& key, const SecretWrite& outcome) {
    _saving = false;
    try {
        outcome.check();
    } catch (const SecretsError& error) {
        show_status(ui::key_not_stored_text(error), styles::ERROR_COLOR);
        return;
    }
    show_status(QString(), styles::ERROR_COLOR);
    emit api_key_submitted(key);
}

void ApiKeyView::show_status(const QString& text, const QString& colour) {
    _status->setStyleSheet(QStringLiteral("color: ") + colour + QStringLiteral("; font-size: 12px;"));
    _status->setText(text);
    _status->setVisible(!text.isEmpty());
}

}  // namespace quillora
