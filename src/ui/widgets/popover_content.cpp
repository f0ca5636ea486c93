#include "ui/widgets/popover_content.h"

#include "menubar/app.h"
#include "services/database/brain_repository.h"
#include "services/database/user_settings_repository.h"
#include "ui/styles.h"
#include "ui/widgets/brain_edit_view.h"
#include "ui/widgets/live_view.h"
#include "ui/widgets/onboarding/onboarding.h"
#include "ui/widgets/session_history_view.h"
#include "ui/widgets/settings_view.h"
#include "ui/widgets/template_wizard_view.h"

#include <QStackedWidget>
#include <QVBoxLayout>

namespace quillora {

PopoverContent::PopoverContent(MenuBarApp& app, QWidget* parent) : QWidget(parent), _app(app) {
    // Set before any page exists, so every page inherits it.
    setStyleSheet(ui::styles::STYLE_SHEET);
    _stack = new QStackedWidget;
    auto* layout = new QVBoxLayout(this);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(_stack);

    // In index order, each page owned by the stack as soon as it exists.
    _live_view = add_page(new LiveView(app, _stack));
    _picker_view = add_page(new TemplatePickerView(_stack));
    _wizard_view = add_page(new TemplateWizardView(*app.template_service, *app.folder_indexer, _stack));
    _brain_edit_view = add_page(new BrainEditView(*app.db, *app.folder_indexer, _stack));
    // The settings page and the readiness checks both show whether a key is
    // stored: the keychain is read once, off the main thread, for both.
    _settings_view = add_page(new SettingsView(*app.db, *app.updater, _stack));
    _welcome_view = add_page(new WelcomeView(_stack));
    _api_key_view = add_page(new ApiKeyView(_stack));
    _session_history_view = add_page(new SessionHistoryView(*app.db, *app.whisper_service, _stack));
    _setup_view = add_page(new SetupView(app, _stack));

    _wire_navigation();
    _set_starting_view();
}

template <class Page>
Page* PopoverContent::add_page(Page* page) {
    _stack->addWidget(page);
    return page;
}

void PopoverContent::start_recording() { _live_view->_start_recording(); }

void PopoverContent::stop_recording() { _live_view->_stop_recording(); }

void PopoverContent::set_detached(bool detached) { _live_view->set_detached(detached); }

void PopoverContent::set_pop_out_available(bool available) { _live_view->set_pop_out_available(available); }

void PopoverContent::show_update(const QVariantMap& info) { _settings_view->show_update(info); }

void PopoverContent::_wire_navigation() {
    connect(_live_view, &LiveView::navigate_to_picker, this, &PopoverContent::_show_picker_from_live);
    connect(_live_view, &LiveView::navigate_to_brain_edit, this, &PopoverContent::_show_brain_edit);
    connect(_live_view, &LiveView::navigate_to_settings, this, [this] { show_page(SETTINGS); });
    connect(_live_view, &LiveView::pop_out_requested, this, &PopoverContent::pop_out_requested);
    connect(_picker_view, &TemplatePickerView::template_selected, this, &PopoverContent::_show_wizard);
    connect(_picker_view, &TemplatePickerView::custom_selected, this, &PopoverContent::_show_new_brain);
    connect(_picker_view, &TemplatePickerView::navigate_back, this, [this] { show_page(LIVE); });
    connect(_wizard_view, &TemplateWizardView::brain_created, this, &PopoverContent::_on_brain_created);
    connect(_wizard_view, &TemplateWizardView::navigate_back, this, [this] { show_page(PICKER); });
    connect(_brain_edit_view, &BrainEditView::navigate_back, this, &PopoverContent::_return_to_live);
    connect(_brain_edit_view, &BrainEditView::brain_saved, this, &PopoverContent::_on_brain_saved);
    connect(_brain_edit_view, &BrainEditView::brain_deleted, this, &PopoverContent::_on_brain_deleted);
    connect(_settings_view, &SettingsView::navigate_back, this, [this] { show_page(LIVE); });
    connect(_live_view, &LiveView::navigate_to_history, this, &PopoverContent::_show_session_history);
    connect(_session_history_view, &SessionHistoryView::navigate_back, this, [this] { show_page(LIVE); });
    connect(_welcome_view, &WelcomeView::next_clicked, this, [this] { show_page(API_KEY); });
    connect(_api_key_view, &ApiKeyView::api_key_submitted, this, &PopoverContent::_on_api_key_submitted);
    connect(_setup_view, &SetupView::setup_complete, this, &PopoverContent::_on_setup_complete);
    // The tray icon follows every recording, however it was started or stopped.
    connect(_live_view, &LiveView::recording_changed, this, &PopoverContent::recording_changed);
}

void PopoverContent::_set_starting_view() {
    show_page(SETUP);
    _setup_view->run_checks();
}

void PopoverContent::show_page(int index) { _stack->setCurrentIndex(index); }

void PopoverContent::_show_picker_from_live() {
    _picker_view->set_show_back(true);
    show_page(PICKER);
}

void PopoverContent::_show_brain_edit(const QString& brain_id) {
    _brain_edit_view->load_brain(brain_id);
    show_page(BRAIN_EDIT);
}

void PopoverContent::_show_wizard(const QString& template_key) {
    _wizard_view->load_template(template_key);
    show_page(WIZARD);
}

void PopoverContent::_show_new_brain() {
    _brain_edit_view->load_new();
    show_page(BRAIN_EDIT);
}

void PopoverContent::_on_brain_created(const QString& brain_id) { _finish_onboarding(brain_id); }

void PopoverContent::_return_to_live() {
    _live_view->refresh_brains();
    show_page(LIVE);
}

void PopoverContent::_on_brain_saved(const QString& brain_id) {
    if (!onboarding_complete()) {
        _finish_onboarding(brain_id);
        return;
    }
    _live_view->refresh_brains();
    _live_view->set_active_brain(brain_id);
    show_page(LIVE);
}

void PopoverContent::_on_brain_deleted() {
    if (_app.brain_repo->get_all().empty()) {
        show_page(PICKER);
        return;
    }
    _live_view->refresh_brains();
    show_page(LIVE);
}

void PopoverContent::_show_session_history(const QString& brain_id, const QString& session_id) {
    _session_history_view->load_brain(brain_id, session_id.isEmpty() ? std::nullopt : std::optional(session_id));
    show_page(SESSION_HISTORY);
}

void PopoverContent::_on_api_key_submitted(const QString&) {
    // The page has stored the key.
    _picker_view->set_show_back(false);
    show_page(PICKER);
}

void PopoverContent::_on_setup_complete() {
    // A later passing run of the checks must not pull the user out of the
    // page they went to.
    if (_stack->currentIndex() != SETUP) return;
    show_page(onboarding_complete() ? LIVE : WELCOME);
}

void PopoverContent::_finish_onboarding(const QString& brain_id) {
    database::UserSettingsRepository settings_repo(*_app.db);
    UserSettings settings = settings_repo.get();
    settings.onboarding_complete = true;
    settings_repo.update(settings);
    _live_view->refresh_brains();
    _live_view->set_active_brain(brain_id);
    show_page(LIVE);
}

bool PopoverContent::onboarding_complete() const {
    return database::UserSettingsRepository(*_app.db).get().onboarding_complete;
}

}  // namespace quillora
