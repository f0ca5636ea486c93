#pragma once

#include "services/database/user_settings_repository.h"
#include "services/updater.h"

#include <QString>
#include <QVariantMap>
#include <QWidget>

#include <memory>
#include <optional>

class QCheckBox;
class QComboBox;
class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace quillora {

class SecretReading;
class SecretWrite;
class UpdateDownloadThread;
namespace database {
class Database;
}

// The settings page: replaces the API key, chooses the microphone and the
// system-audio source, opts in to rating sessions, shows the version, and
// downloads an offered update and then opens it. The stored values are read
// once, when the page is built; afterwards only its own saves change them.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    // The key under which the update-info map keeps the downloaded file.
    static constexpr const char* DOWNLOADED_PATH = "_downloaded_path";

    // Without an updater no update can be downloaded. Throws what building or
    // loading throws (the version file, the settings row). Whether a key is
    // stored shows once the keychain has answered; until then the indicator
    // says that it waits.
    explicit SettingsView(database::Database& db, std::optional<Updater> updater = std::nullopt,
                          QWidget* parent = nullptr);
    ~SettingsView() override;

    // Offers the update described by `info` ("version", "url", optional
    // "notes" and "sha256"), replacing any earlier offer and its download.
    void show_update(const QVariantMap& info);

    // The page's controls, for the tests.
    QLineEdit* key_input() const { return _key_input; }
    QLabel* key_status() const { return _key_status; }
    QComboBox* mic_combo() const { return _mic_combo; }
    QComboBox* output_combo() const { return _output_combo; }  // null without output devices
    QCheckBox* feedback_check() const { return _feedback_check; }
    QFrame* update_card() const { return _update_card; }
    QLabel* update_title() const { return _update_title; }
    QLabel* update_notes() const { return _update_notes; }
    QPushButton* update_button() const { return _update_btn; }
    QLabel* update_status() const { return _update_status; }
    QPushButton* save_button() const { return _save_btn; }
    // "Settings saved" after a save, until a control is changed again.
    QLabel* save_status() const { return _save_status; }
    QPushButton* back_button() const { return _back_btn; }

signals:
    void navigate_back();

private:
    // The page from top to bottom: the header, the key, the devices, the
    // opt-in, the update card and the version in rows that scroll, then the
    // footer with "Save".
    void _build_ui();
    QWidget* _build_scrolling_rows(QVBoxLayout* page_layout);
    void _build_header(QVBoxLayout* layout, QWidget* rows);
    void _build_key_row(QVBoxLayout* layout, QWidget* rows);
    void _build_device_choices(QVBoxLayout* layout, QWidget* rows);
    void _build_opt_in(QVBoxLayout* layout, QWidget* rows);
    void _build_update_card(QVBoxLayout* layout, QWidget* rows);
    void _build_footer(QVBoxLayout* page_layout);
    void _connect_controls();
    void _load();
    void show_stored_key(const SecretReading& api_key);
    void _save();
    // The device choices and the opt-in as the controls show them now.
    UserSettings shown_settings() const;
    // Writes what the controls showed when Save was clicked.
    void store_settings(const UserSettings& chosen);
    void on_key_stored(const SecretWrite& outcome, const UserSettings& chosen);
    void show_saved(bool saved);
    void _download_update();
    void _on_download_finished(const QString& path);
    void _on_download_failed(const QString& message);
    // In the accent colour, or the error colour for a problem, unless `colour` is given.
    void show_key_status(const QString& text, bool is_problem, const QString& colour = {});
    void show_update_status(const QString& text);

    database::UserSettingsRepository settings_repo;
    const std::optional<Updater> _updater;
    std::optional<QVariantMap> _update_info;                 // the last offer; none until show_update
    std::unique_ptr<UpdateDownloadThread> _download_thread;  // the download started last, kept after it ends

    QPushButton* _back_btn = nullptr;
    QLineEdit* _key_input = nullptr;
    QLabel* _key_status = nullptr;
    QComboBox* _mic_combo = nullptr;
    QComboBox* _output_combo = nullptr;
    QCheckBox* _feedback_check = nullptr;
    QFrame* _update_card = nullptr;
    QLabel* _update_title = nullptr;
    QLabel* _update_notes = nullptr;
    QPushButton* _update_btn = nullptr;
    QLabel* _update_status = nullptr;  // why the last download failed, or why none is offered
    QPushButton* _save_btn = nullptr;
    QLabel* _save_status = nullptr;
    bool _saving_key = false;  // a typed key is on its way to the keychain
};

}  // namespace quillora
