#pragma once

#include <QString>
#include <QVariantMap>
#include <QWidget>

class QStackedWidget;

namespace quillora {

class MenuBarApp;
class LiveView;
class TemplatePickerView;
class TemplateWizardView;
class BrainEditView;
class SettingsView;
class WelcomeView;
class ApiKeyView;
class SessionHistoryView;
class SetupView;

// The whole content of the panel and of the detached window: the program's
// nine pages in one stack, exactly one visible, and every move between them.
// Pages report through their signals; the stack decides what shows.
class PopoverContent : public QWidget {
    Q_OBJECT
public:
    // Each page's index in the stack.
    static constexpr int LIVE = 0;
    static constexpr int PICKER = 1;
    static constexpr int WIZARD = 2;
    static constexpr int BRAIN_EDIT = 3;
    static constexpr int SETTINGS = 4;
    static constexpr int WELCOME = 5;
    static constexpr int API_KEY = 6;
    static constexpr int SESSION_HISTORY = 7;
    static constexpr int SETUP = 8;

    // Builds all nine pages, shows the readiness page and starts its checks.
    explicit PopoverContent(MenuBarApp& app, QWidget* parent = nullptr);

    // The four calls of the controller; none changes the visible page.
    void start_recording();
    void stop_recording();
    void set_detached(bool detached);
    void show_update(const QVariantMap& info);
    // Whether the live view offers its pop-out button: not while the content
    // lives in its window with no tray to go back to.
    void set_pop_out_available(bool available);

signals:
    // The live view's pop-out button.
    void pop_out_requested();
    // The live view's recording state, each time it changes.
    void recording_changed(bool recording);

private:
    void _wire_navigation();
    void _set_starting_view();
    void show_page(int index);
    template <class Page>
    Page* add_page(Page* page);

    void _show_picker_from_live();
    void _show_brain_edit(const QString& brain_id);
    void _show_wizard(const QString& template_key);
    void _show_new_brain();
    void _on_brain_created(const QString& brain_id);
    void _return_to_live();
    void _on_brain_saved(const QString& brain_id);
    void _on_brain_deleted();
    void _show_session_history(const QString& brain_id, const QString& session_id);
    void _on_api_key_submitted(const QString& key);
    void _on_setup_complete();
    void _finish_onboarding(const QString& brain_id);
    bool onboarding_complete() const;

    MenuBarApp& _app;
    QStackedWidget* _stack;
    LiveView* _live_view;
    TemplatePickerView* _picker_view;
    TemplateWizardView* _wizard_view;
    BrainEditView* _brain_edit_view;
    SettingsView* _settings_view;
    WelcomeView* _welcome_view;
    ApiKeyView* _api_key_view;
    SessionHistoryView* _session_history_view;
    SetupView* _setup_view;
};

}  // namespace quillora
