#include "ui/widgets/settings_view.h"

#include "audio/capture/devices.h"
#include "core/paths.h"
#include "platform/opener.h"
#include "services/llm/openai_provider.h"
#include "services/secrets.h"
#include "ui/keyring_texts.h"
#include "ui/styles/settings_style.h"
#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"
#include "ui/threads/thread_release.h"
#include "ui/threads/update_thread.h"
#include "ui/typed_text.h"
#include "ui/widgets/plain_text_box.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

#include <vector>

namespace quillora {

namespace styles = ui::styles;

namespace {

const QString KEY_IS_SET = QStringLiteral("✓ Set");
const QString DOWNLOAD_UPDATE = QStringLiteral("Download Update");

// "System Default" (no identifier: the system's own choice) and then the devices.
QComboBox* device_combo(const std::vector<audio::AudioDevice>& devices, QWidget* parent) {
    auto* combo = new QComboBox(parent);
    combo->setObjectName(QStringLiteral("settingsCombo"));
    combo->setStyleSheet(styles::SETTINGS_COMBO_STYLE);
    combo->addItem(QStringLiteral("System Default"), QVariant());
    for (const audio::AudioDevice& device : devices) {
        combo->addItem(QString::fromStdString(device.name), QString::fromStdString(device.id));
    }
    return combo;
}

void select_device(QComboBox* combo, const std::optional<std::string>& stored_id) {
    if (!stored_id || stored_id->empty()) return;
    const int index = combo->findData(QString::fromStdString(*stored_id));
    if (index >= 0) combo->setCurrentIndex(index);
}

std::optional<std::string> chosen_device(const QComboBox* combo) {
    const QVariant id = combo->currentData();
    if (!id.isValid()) return std::nullopt;
    return id.toString().toStdString();
}

// A disk image opens into its installer on macOS. Elsewhere the downloaded
// file is shown in the file manager, for the user to install the way their
// system installs packages.
void open_downloaded_update(const Updater& updater, const QString& path) {
#if defined(__APPLE__)
    updater.open_update(path.toStdString());
#else
    (void)updater;
    platform::reveal_path(path.toStdString());
#endif
}

// "~/Downloads/report (1).pdf" for a path in the home folder.
QString home_relative(const QString& path) {
    const QString home = QString::fromStdString(paths::home_dir().string());
    if (path.startsWith(home + QLatin1Char('/'))) return QStringLiteral("~") + path.mid(home.size());
    return path;
}

}  // namespace

SettingsView::SettingsView(database::Database& db, std::optional<Updater> updater, QWidget* parent)
    : QWidget(parent), settings_repo(db), _updater(std::move(updater)) {
    styles::apply_shared_style_sheet(*this);
    _build_ui();
    _load();
}

SettingsView::~SettingsView() { release_when_finished(std::move(_download_thread)); }

// Each widget is made with its parent, so it takes the page's style as it is
// made instead of being styled again when a layout adopts it.
void SettingsView::_build_ui() {
    auto* page_layout = new QVBoxLayout(this);
    page_layout->setContentsMargins(0, 0, 0, 0);
    page_layout->setSpacing(0);
    QWidget* rows = _build_scrolling_rows(page_layout);
    auto* layout = new QVBoxLayout(rows);
    layout->setContentsMargins(16, 12, 16, 0);
    layout->setSpacing(16);

    _build_header(layout, rows);
    _build_key_row(layout, rows);
    _build_device_choices(layout, rows);
    _build_opt_in(layout, rows);
    _build_update_card(layout, rows);
    layout->addWidget(
        styles::with_sheet(make_plain_label(QStringLiteral("v") + QString::fromStdString(get_version()), rows),
                           styles::settings_small_print_style()));
    layout->addStretch();
    _build_footer(page_layout);
    _connect_controls();
}

// With an update on offer the rows can need more height than the panel has
// (the fonts differ from system to system): they scroll rather than being
// squeezed or cut off, and "Save" stays in view below them. While they fit,
// nothing scrolls and the page looks the same.
QWidget* SettingsView::_build_scrolling_rows(QVBoxLayout* page_layout) {
    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->verticalScrollBar()->setStyleSheet(styles::THIN_SCROLL_BAR_STYLE);
    page_layout->addWidget(scroll);
    auto* rows = new QWidget(scroll->viewport());
    scroll->setWidget(rows);
    return rows;
}

void SettingsView::_build_header(QVBoxLayout* layout, QWidget* rows) {
    auto* header = new QHBoxLayout;
    _back_btn = new QPushButton(QStringLiteral("← Back"), rows);
    header->addWidget(_back_btn);
    header->addWidget(
        styles::with_sheet(make_plain_label(QStringLiteral("Settings"), rows), styles::settings_title_style()), 1);
    layout->addLayout(header);
}

void SettingsView::_build_key_row(QVBoxLayout* layout, QWidget* rows) {
    layout->addWidget(styles::with_sheet(make_plain_label(QStringLiteral("OpenAI API Key"), rows),
                                         styles::settings_field_label_style()));
    auto* key_row = new QHBoxLayout;
    key_row->setSpacing(8);
    _key_input = new QLineEdit(rows);
    _key_input->setObjectName(QStringLiteral("settingsInput"));
    _key_input->setEchoMode(QLineEdit::Password);
    _key_input->setPlaceholderText(QString::fromLatin1(llm::OPENAI_API_KEY_PREFIX) + QStringLiteral("..."));
    key_row->addWidget(_key_input, 1);
    _key_status = make_plain_label(QString(), rows);
    show_key_status(QString(), false);
    key_row->addWidget(_key_status);
    layout->addLayout(key_row);
}

// The output choice is offered only where the system lists output devices.
void SettingsView::_build_device_choices(QVBoxLayout* layout, QWidget* rows) {
    layout->addWidget(
        styles::with_sheet(make_plain_label(QStringLiteral("Audio Devices"), rows), styles::settings_heading_style()));
    layout->addWidget(styles::with_sheet(make_plain_label(QStringLiteral("Input Device (Microphone)"), rows),
                                         styles::settings_field_label_style()));
    _mic_combo = device_combo(audio::list_input_devices(), rows);
    layout->addWidget(_mic_combo);
    const std::vector<audio::AudioDevice> outputs = audio::list_output_devices();
    if (outputs.empty()) return;
    layout->addWidget(styles::with_sheet(make_plain_label(QStringLiteral("Output Device (System Audio Source)"), rows),
                                         styles::settings_field_label_style()));
    _output_combo = device_combo(outputs, rows);
    layout->addWidget(_output_combo);
}

void SettingsView::_build_opt_in(QVBoxLayout* layout, QWidget* rows) {
    _feedback_check = new QCheckBox(QStringLiteral("Help improve Quillora"), rows);
    _feedback_check->setStyleSheet(styles::settings_check_box_style());
    layout->addWidget(_feedback_check);
    QLabel* opt_in = styles::with_sheet(
        make_plain_label(
            QStringLiteral("When enabled, you'll be asked to rate sessions. Rated sessions send their transcript and "
                           "answers to help improve the product. No audio or files are ever shared."),
            rows),
        styles::settings_small_print_style());
    opt_in->setWordWrap(true);
    layout->addWidget(opt_in);
}

// Hidden until an update is offered.
void SettingsView::_build_update_card(QVBoxLayout* layout, QWidget* rows) {
    _update_card = new QFrame(rows);
    _update_card->setStyleSheet(styles::settings_update_card_style());
    auto* card = new QVBoxLayout(_update_card);
    card->setContentsMargins(12, 10, 12, 10);
    card->setSpacing(6);
    // The card's rule selects every QFrame, labels too: "border: none" keeps
    // a border from being drawn around each text.
    _update_title =
        styles::with_sheet(make_plain_label(QString(), _update_card), styles::settings_update_title_style());
    card->addWidget(_update_title);
    _update_notes =
        styles::with_sheet(make_plain_label(QString(), _update_card), styles::settings_update_notes_style());
    _update_notes->setWordWrap(true);
    card->addWidget(_update_notes);
    _update_btn = new QPushButton(DOWNLOAD_UPDATE, _update_card);
    _update_btn->setObjectName(QStringLiteral("downloadBtn"));
    card->addWidget(_update_btn);
    _update_status =
        styles::with_sheet(make_plain_label(QString(), _update_card), styles::settings_update_status_style());
    _update_status->setWordWrap(true);
    _update_status->hide();
    card->addWidget(_update_status);
    _update_card->hide();
    layout->addWidget(_update_card);
}

// "Save" and its confirmation, below the scrolling rows.
void SettingsView::_build_footer(QVBoxLayout* page_layout) {
    auto* footer = new QVBoxLayout;
    footer->setContentsMargins(16, 16, 16, 16);
    _save_btn = new QPushButton(QStringLiteral("Save"), this);
    _save_btn->setObjectName(QStringLiteral("primaryBtn"));
    footer->addWidget(_save_btn);
    _save_status =
        styles::with_sheet(make_plain_label(QStringLiteral("✓ Settings saved"), this), styles::settings_saved_style());
    _save_status->setAlignment(Qt::AlignCenter);
    // Its line is kept while hidden, so showing it moves nothing.
    QSizePolicy keep_line = _save_status->sizePolicy();
    keep_line.setRetainSizeWhenHidden(true);
    _save_status->setSizePolicy(keep_line);
    _save_status->hide();
    footer->addWidget(_save_status);
    page_layout->addLayout(footer);
}

void SettingsView::_connect_controls() {
    connect(_back_btn, &QPushButton::clicked, this, &SettingsView::navigate_back);
    connect(_save_btn, &QPushButton::clicked, this, &SettingsView::_save);
    connect(_update_btn, &QPushButton::clicked, this, &SettingsView::_download_update);
    // "Settings saved" holds only while the page shows what was saved.
    connect(_key_input, &QLineEdit::textEdited, this, [this] { show_saved(false); });
    connect(_mic_combo, &QComboBox::currentIndexChanged, this, [this] { show_saved(false); });
    if (_output_combo) connect(_output_combo, &QComboBox::currentIndexChanged, this, [this] { show_saved(false); });
    connect(_feedback_check, &QCheckBox::toggled, this, [this] { show_saved(false); });
}

void SettingsView::_load() {
    const QFuture<SecretReading> key = secrets().get_later(OPENAI_API_KEY);
    if (!key.isFinished()) show_key_status(ui::keyring_waiting_text(), false, styles::TEXT_SECONDARY);
    when_ready(key, this, [this](const SecretReading& api_key) { show_stored_key(api_key); });
    const UserSettings settings = settings_repo.get();
    select_device(_mic_combo, settings.default_input_device);
    if (_output_combo) select_device(_output_combo, settings.default_output_device);
    _feedback_check->setChecked(settings.feedback_opt_in == true);
}

void SettingsView::show_stored_key(const SecretReading& api_key) {
    // A key being saved, or saved, on this page meanwhile decides the indicator.
    if (_saving_key || _key_status->text() == KEY_IS_SET) return;
    try {
        const std::optional<std::string> key = api_key.value();
        show_key_status(key && !key->empty() ? KEY_IS_SET : QString(), false);
    } catch (const SecretsError& error) {
        // Read as "no key stored", saying why: the page still opens.
        QString text = ui::key_unreadable_text(error);
        text[0] = text[0].toUpper();
        show_key_status(text, true);
    }
}

UserSettings SettingsView::shown_settings() const {
    UserSettings shown;
    shown.default_input_device = chosen_device(_mic_combo);
    if (_output_combo) shown.default_output_device = chosen_device(_output_combo);
    shown.feedback_opt_in = _feedback_check->isChecked();
    return shown;
}

void SettingsView::_save() {
    const UserSettings chosen = shown_settings();
    const QString key = ui::typed_text(*_key_input);
    if (key.isEmpty()) {
        store_settings(chosen);
        return;
    }
    // Nothing more is saved until the keychain has answered; it may be
    // asking the user to unlock it.
    _saving_key = true;
    _save_btn->setEnabled(false);
    show_key_status(ui::keyring_waiting_text(), false, styles::TEXT_SECONDARY);
    when_ready(secrets().set_later(OPENAI_API_KEY, key.toStdString()), this,
               [this, chosen](const SecretWrite& outcome) { on_key_stored(outcome, chosen); });
}

void SettingsView::on_key_stored(const SecretWrite& outcome, const UserSettings& chosen) {
    _saving_key = false;
    _save_btn->setEnabled(true);
    try {
        outcome.check();
    } catch (const SecretsError& error) {
        // The field keeps the key, so the user can save again once the
        // keyring is there; nothing else is stored meanwhile.
        show_key_status(ui::key_not_stored_text(error), true);
        return;
    }
    _key_input->clear();
    show_key_status(KEY_IS_SET, false);
    store_settings(chosen);
}

void SettingsView::store_settings(const UserSettings& chosen) {
    UserSettings settings = settings_repo.get();
    settings.default_input_device = chosen.default_input_device;
    if (_output_combo) settings.default_output_device = chosen.default_output_device;
    settings.feedback_opt_in = chosen.feedback_opt_in;
    settings_repo.update(settings);
    // Not when a choice was changed while the keychain was asked.
    show_saved(shown_settings() == chosen);
}

void SettingsView::show_saved(bool saved) { _save_status->setVisible(saved); }

void SettingsView::show_update(const QVariantMap& info) {
    _update_info = info;
    _update_title->setText(QStringLiteral("Update Available — v") + info.value(QStringLiteral("version")).toString());
    _update_notes->setText(info.value(QStringLiteral("notes")).toString());
    _update_btn->setText(DOWNLOAD_UPDATE);
    const bool downloadable = _updater && !info.value(QStringLiteral("url")).toString().isEmpty();
    _update_btn->setEnabled(downloadable);
    show_update_status(downloadable ? QString() : QStringLiteral("No download is offered for this update."));
    _update_card->show();
}

void SettingsView::_download_update() {
    if (!_update_info || !_updater) return;
    const QString downloaded = _update_info->value(QString::fromLatin1(DOWNLOADED_PATH)).toString();
    if (!downloaded.isEmpty()) {
        open_downloaded_update(*_updater, downloaded);
        return;
    }
    const QString url = _update_info->value(QStringLiteral("url")).toString();
    if (url.isEmpty()) return;
    const QVariant sha256 = _update_info->value(QStringLiteral("sha256"));

    _update_btn->setText(QStringLiteral("Downloading..."));
    _update_btn->setEnabled(false);
    show_update_status(QString());
    if (_download_thread) {
        // Still running only for an offer that show_update has since
        // replaced: it may finish, but its outcome no longer belongs here.
        _download_thread->disconnect(this);
        release_when_finished(std::move(_download_thread));
    }
    _download_thread = std::make_unique<UpdateDownloadThread>(
        *_updater, url,
        sha256.isValid() && !sha256.isNull() ? std::optional(sha256.toString().toStdString()) : std::nullopt);
    connect(_download_thread.get(), &UpdateDownloadThread::download_finished, this,
            &SettingsView::_on_download_finished);
    connect(_download_thread.get(), &UpdateDownloadThread::download_failed, this, &SettingsView::_on_download_failed);
    _download_thread->start();
}

void SettingsView::_on_download_finished(const QString& path) {
    _update_info->insert(QString::fromLatin1(DOWNLOADED_PATH), path);
    _update_btn->setText(QStringLiteral("Open to Install"));
    _update_btn->setEnabled(true);
    // The name may differ from the offer's: a file the user has keeps its own.
    show_update_status(QStringLiteral("Saved as ") + home_relative(path));
}

void SettingsView::_on_download_failed(const QString& message) {
    _update_btn->setText(DOWNLOAD_UPDATE);
    _update_btn->setEnabled(true);
    show_update_status(QStringLiteral("Download failed: ") + message);
}

void SettingsView::show_key_status(const QString& text, bool is_problem, const QString& colour) {
    _key_status->setText(text);
    // Hidden while empty, so the field reaches the right edge like the rows below.
    _key_status->setVisible(!text.isEmpty());
    const QString shown = !colour.isEmpty() ? colour : is_problem ? styles::ERROR_COLOR : styles::ACCENT;
    _key_status->setStyleSheet(styles::text_style(shown, styles::FONT_SIZE));
}

void SettingsView::show_update_status(const QString& text) {
    _update_status->setText(text);
    _update_status->setVisible(!text.isEmpty());
}

}  // namespace quillora
