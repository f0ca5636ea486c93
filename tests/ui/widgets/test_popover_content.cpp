#include "ui/widgets/popover_content.h"

#include "services/database/brain_repository.h"
#include "services/database/chat_feed_item_repository.h"
#include "services/database/session_repository.h"
#include "services/database/user_settings_repository.h"
#include "services/sessions/audio_service.h"
#include "support/screenshots.h"
#include "support/test_app.h"
#include "ui/styles/styles.h"
#include "ui/widgets/brain_edit_view.h"
#include "ui/widgets/live_view.h"
#include "ui/widgets/onboarding/onboarding.h"
#include "ui/widgets/session_history_view.h"
#include "ui/widgets/settings_view.h"
#include "ui/widgets/template_wizard_view.h"

#include <QAbstractButton>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QtTest>

#include <functional>
#include <map>
#include <memory>

using namespace quillora;
using testing::TestApp;

namespace {

// The nine pages, found as a user of the stack finds them.
struct Pages {
    explicit Pages(PopoverContent& content)
        : stack(content.findChild<QStackedWidget*>(QString(), Qt::FindDirectChildrenOnly)),
          live(content.findChild<LiveView*>()),
          picker(content.findChild<TemplatePickerView*>()),
          wizard(content.findChild<TemplateWizardView*>()),
          editor(content.findChild<BrainEditView*>()),
          settings(content.findChild<SettingsView*>()),
          welcome(content.findChild<WelcomeView*>()),
          api_key(content.findChild<ApiKeyView*>()),
          history(content.findChild<SessionHistoryView*>()),
          setup(content.findChild<SetupView*>()) {}

    QStackedWidget* stack;
    LiveView* live;
    TemplatePickerView* picker;
    TemplateWizardView* wizard;
    BrainEditView* editor;
    SettingsView* settings;
    WelcomeView* welcome;
    ApiKeyView* api_key;
    SessionHistoryView* history;
    SetupView* setup;
};

// ---- what a page shows: the only lines that know a page's widgets ----

bool shows_text(const QWidget& page, const QString& text) {
    for (const QLabel* label : page.findChildren<QLabel*>()) {
        if (label->text() == text && label->isVisibleTo(&page)) return true;
    }
    return false;
}

QString first_field(const QWidget& page) {
    const QLineEdit* field = page.findChild<QLineEdit*>();
    return field ? field->text() : QString();
}

bool has_button_with_tooltip(const QWidget& page, const QString& tooltip) {
    for (const QAbstractButton* button : page.findChildren<QAbstractButton*>()) {
        if (button->toolTip() == tooltip) return true;
    }
    return false;
}

bool picker_back_shown(const TemplatePickerView& picker) { return picker.back_button()->isVisibleTo(&picker); }

// ---- the stored state the pages leave ----

// The brain whose idle session the live view holds: the newest open session's.
QString active_brain(TestApp& app) {
    for (const Session& session : database::SessionRepository(*app->db).get_recent(20)) {
        if (!session.ended_at) return QString::fromStdString(session.current_brain_id.value_or(""));
    }
    return {};
}

int session_count(TestApp& app) {
    return static_cast<int>(database::SessionRepository(*app->db).get_recent(1000).size());
}

bool onboarding_stored(TestApp& app) { return database::UserSettingsRepository(*app->db).get().onboarding_complete; }

void store_onboarding(TestApp& app, bool complete) {
    database::UserSettingsRepository repository(*app->db);
    UserSettings settings = repository.get();
    settings.onboarding_complete = complete;
    repository.update(settings);
}

Brain store_brain(TestApp& app, const std::string& name) {
    return database::BrainRepository(*app->db).create(Brain{.name = name});
}

}  // namespace

class TestPopoverContent : public QObject {
    Q_OBJECT

    std::unique_ptr<TestApp> app_;
    std::unique_ptr<Pages> pages_;
    Brain older_;
    Brain newer_;

    TestApp& app() { return *app_; }
    void show(int index) { pages_->stack->setCurrentIndex(index); }
    int shown() const { return pages_->stack->currentIndex(); }

private slots:
    void init() {
        app_ = std::make_unique<TestApp>();
        pages_ = std::make_unique<Pages>(app_->content());
        older_ = store_brain(*app_, "Older");
        newer_ = store_brain(*app_, "Newer");
        pages_->live->refresh_brains();
    }
    void cleanup() {
        pages_.reset();
        app_.reset();
    }

    void the_nine_pages_sit_at_their_indices_under_the_shared_sheet() {
        QCOMPARE(pages_->stack->count(), 9);
        const std::vector<QWidget*> order{pages_->live,    pages_->picker,   pages_->wizard,
                                          pages_->editor,  pages_->settings, pages_->welcome,
                                          pages_->api_key, pages_->history,  pages_->setup};
        for (int index = 0; index < 9; ++index) QCOMPARE(pages_->stack->widget(index), order[index]);
        QCOMPARE(PopoverContent::LIVE, 0);
        QCOMPARE(PopoverContent::SETUP, 8);
        QCOMPARE(app_->content().styleSheet(), ui::styles::STYLE_SHEET);
        QCOMPARE(app_->content().layout()->contentsMargins(), QMargins(0, 0, 0, 0));
        QCOMPARE(app_->content().layout()->spacing(), 0);
    }

    void every_start_shows_the_readiness_page_first() {
        QCOMPARE(shown(), PopoverContent::SETUP);
        store_onboarding(*app_, true);
        TestApp again;
        QCOMPARE(Pages(again.content()).stack->currentIndex(), PopoverContent::SETUP);
        testing::save_screenshot(app_->content(), QStringLiteral("setup"));
    }

    // Each connection of the stack, from the page that sends it.
    void each_signal_leads_where_it_should_data() {
        QTest::addColumn<QString>("connection");
        for (const char* row :
             {"live: picker", "live: brain edit", "live: settings", "picker: template", "picker: build your own",
              "picker: back", "wizard: brain created", "wizard: back", "editor: back", "settings: back",
              "live: history", "history: back", "welcome: next", "api key: submitted"}) {
            QTest::newRow(row) << QString::fromLatin1(row);
        }
    }
    void each_signal_leads_where_it_should() {
        QFETCH(QString, connection);
        Pages& p = *pages_;
        struct Row {
            int from;
            std::function<void()> send;
            int shows;
            std::function<void()> check;
        };
        const std::map<QString, Row> rows{
            {"live: picker",
             {PopoverContent::LIVE, [&] { emit p.live->navigate_to_picker(); }, PopoverContent::PICKER,
              [&] { QVERIFY(picker_back_shown(*p.picker)); }}},
            {"live: brain edit",
             {PopoverContent::LIVE, [&] { emit p.live->navigate_to_brain_edit(QString::fromStdString(older_.id)); },
              PopoverContent::BRAIN_EDIT,
              [&] {
                  QVERIFY(shows_text(*p.editor, QStringLiteral("Edit Brain")));
                  QCOMPARE(first_field(*p.editor), QStringLiteral("Older"));
              }}},
            {"live: settings",
             {PopoverContent::LIVE, [&] { emit p.live->navigate_to_settings(); }, PopoverContent::SETTINGS, [] {}}},
            {"picker: template",
             {PopoverContent::PICKER, [&] { emit p.picker->template_selected(QStringLiteral("interview")); },
              PopoverContent::WIZARD,
              [&] {
                  QVERIFY(shows_text(*p.wizard, QStringLiteral("Step 1 of 3")));
                  QVERIFY(shows_text(*p.wizard, QStringLiteral("Job Description")));
              }}},
            {"picker: build your own",
             {PopoverContent::PICKER, [&] { emit p.picker->custom_selected(); }, PopoverContent::BRAIN_EDIT,
              [&] {
                  QVERIFY(shows_text(*p.editor, QStringLiteral("Build Your Own")));
                  QCOMPARE(first_field(*p.editor), QString());
              }}},
            {"picker: back",
             {PopoverContent::PICKER, [&] { emit p.picker->navigate_back(); }, PopoverContent::LIVE, [] {}}},
            {"wizard: brain created",
             {PopoverContent::WIZARD, [&] { emit p.wizard->brain_created(QString::fromStdString(older_.id)); },
              PopoverContent::LIVE,
              [&] {
                  QVERIFY(onboarding_stored(*app_));
                  QCOMPARE(active_brain(*app_), QString::fromStdString(older_.id));
              }}},
            {"wizard: back",
             {PopoverContent::WIZARD, [&] { emit p.wizard->navigate_back(); }, PopoverContent::PICKER, [] {}}},
            {"editor: back",
             {PopoverContent::BRAIN_EDIT, [&] { emit p.editor->navigate_back(); }, PopoverContent::LIVE,
              [&] { QCOMPARE(active_brain(*app_), QString::fromStdString(newer_.id)); }}},
            {"settings: back",
             {PopoverContent::SETTINGS, [&] { emit p.settings->navigate_back(); }, PopoverContent::LIVE, [] {}}},
            {"live: history",
             {PopoverContent::LIVE,
              [&] { emit p.live->navigate_to_history(QString::fromStdString(newer_.id), QString()); },
              PopoverContent::SESSION_HISTORY,
              [&] { QVERIFY(shows_text(*p.history, QStringLiteral("No past sessions yet"))); }}},
            {"history: back",
             {PopoverContent::SESSION_HISTORY, [&] { emit p.history->navigate_back(); }, PopoverContent::LIVE, [] {}}},
            {"welcome: next",
             {PopoverContent::WELCOME, [&] { emit p.welcome->next_clicked(); }, PopoverContent::API_KEY, [] {}}},
            {"api key: submitted",
             {PopoverContent::API_KEY, [&] { emit p.api_key->api_key_submitted(QStringLiteral("sk-key")); },
              PopoverContent::PICKER, [&] { QVERIFY(!picker_back_shown(*p.picker)); }}},
        };
        const Row& row = rows.at(connection);
        show(row.from);
        row.send();
        QCOMPARE(shown(), row.shows);
        row.check();
    }

    void the_pop_out_request_is_passed_up_and_changes_no_page() {
        QSignalSpy pop_out(&app_->content(), &PopoverContent::pop_out_requested);
        show(PopoverContent::LIVE);
        emit pages_->live->pop_out_requested();
        QCOMPARE(pop_out.count(), 1);
        QCOMPARE(shown(), PopoverContent::LIVE);
    }

    void readiness_leads_to_the_live_view_or_the_first_run_data() {
        QTest::addColumn<QString>("settings");
        QTest::addColumn<int>("shows");
        QTest::newRow("first run done") << "complete" << PopoverContent::LIVE;
        QTest::newRow("first run not done") << "incomplete" << PopoverContent::WELCOME;
        QTest::newRow("no settings row") << "missing" << PopoverContent::WELCOME;
    }
    void readiness_leads_to_the_live_view_or_the_first_run() {
        QFETCH(QString, settings);
        QFETCH(int, shows);
        store_onboarding(*app_, settings == "complete");
        if (settings == "missing") {
            app()->db->conn().run([](database::Operation& op) { op.execute("DELETE FROM user_settings"); });
        }
        emit pages_->setup->setup_complete();
        QCOMPARE(shown(), shows);
    }

    // A later passing run of the checks never pulls the user out of a page.
    void a_late_readiness_pass_leaves_other_pages_alone() {
        store_onboarding(*app_, true);
        for (int page : {PopoverContent::SETTINGS, PopoverContent::WELCOME, PopoverContent::BRAIN_EDIT}) {
            show(page);
            emit pages_->setup->setup_complete();
            QCOMPARE(shown(), page);
        }
    }

    void without_a_settings_row_the_first_brain_still_opens_the_live_view() {
        app()->db->conn().run([](database::Operation& op) { op.execute("DELETE FROM user_settings"); });
        show(PopoverContent::WIZARD);
        emit pages_->wizard->brain_created(QString::fromStdString(older_.id));
        QCOMPARE(shown(), PopoverContent::LIVE);
        QCOMPARE(active_brain(*app_), QString::fromStdString(older_.id));
        QVERIFY(!onboarding_stored(*app_));
    }

    void a_brain_saved_in_the_first_run_completes_it_data() {
        QTest::addColumn<bool>("complete_before");
        QTest::newRow("during the first run") << false;
        QTest::newRow("after the first run") << true;
    }
    void a_brain_saved_in_the_first_run_completes_it() {
        QFETCH(bool, complete_before);
        store_onboarding(*app_, complete_before);
        show(PopoverContent::BRAIN_EDIT);
        // The older brain: the reload first makes the newest active.
        emit pages_->editor->brain_saved(QString::fromStdString(older_.id));
        QCOMPARE(shown(), PopoverContent::LIVE);
        QVERIFY(onboarding_stored(*app_));
        QCOMPARE(active_brain(*app_), QString::fromStdString(older_.id));
    }

    void the_editors_back_arrow_in_the_first_run_keeps_it_incomplete() {
        show(PopoverContent::BRAIN_EDIT);
        emit pages_->editor->navigate_back();
        QCOMPARE(shown(), PopoverContent::LIVE);
        QVERIFY(!onboarding_stored(*app_));
    }

    void a_deleted_brain_leads_to_the_live_view_while_others_remain() {
        database::BrainRepository(*app()->db).delete_(newer_.id);
        show(PopoverContent::BRAIN_EDIT);
        emit pages_->editor->brain_deleted();
        QCOMPARE(shown(), PopoverContent::LIVE);
        QCOMPARE(active_brain(*app_), QString::fromStdString(older_.id));
    }

    void the_last_deleted_brain_leads_to_the_picker_as_it_was_left() {
        show(PopoverContent::LIVE);
        emit pages_->live->navigate_to_picker();  // shows the back arrow
        database::BrainRepository(*app()->db).delete_(newer_.id);
        database::BrainRepository(*app()->db).delete_(older_.id);
        const int sessions = session_count(*app_);
        show(PopoverContent::BRAIN_EDIT);
        emit pages_->editor->brain_deleted();
        QCOMPARE(shown(), PopoverContent::PICKER);
        QVERIFY(picker_back_shown(*pages_->picker));
        QCOMPARE(session_count(*app_), sessions);  // the live view was not reloaded
    }

    void the_history_leaves_out_the_current_session_only_when_one_is_given() {
        const Session past =
            database::SessionRepository(*app()->db).create(Session{.name = "Past", .current_brain_id = newer_.id});
        database::ChatFeedItemRepository(*app()->db).create(ChatFeedItem{.session_id = past.id, .content = "line"});
        show(PopoverContent::LIVE);
        emit pages_->live->navigate_to_history(QString::fromStdString(newer_.id), QString());
        QVERIFY(!shows_text(*pages_->history, QStringLiteral("No past sessions yet")));
        show(PopoverContent::LIVE);
        emit pages_->live->navigate_to_history(QString::fromStdString(newer_.id), QString::fromStdString(past.id));
        QCOMPARE(shown(), PopoverContent::SESSION_HISTORY);
        QVERIFY(shows_text(*pages_->history, QStringLiteral("No past sessions yet")));
    }

    void the_controllers_calls_never_change_the_page() {
        show(PopoverContent::SESSION_HISTORY);
        app_->content().set_detached(true);
        QVERIFY(has_button_with_tooltip(*pages_->live, QStringLiteral("Back to menu bar")));
        app_->content().set_detached(false);
        QVERIFY(has_button_with_tooltip(*pages_->live, QStringLiteral("Open in window")));
        app_->content().show_update(
            {{"available", true}, {"version", "2.0"}, {"url", "https://h/Q.dmg"}, {"notes", "New"}});
        QCOMPARE(shown(), PopoverContent::SESSION_HISTORY);
        show(PopoverContent::SETTINGS);
        QVERIFY(shows_text(*pages_->settings, QStringLiteral("Update Available — v2.0")));
        QVERIFY(shows_text(*pages_->settings, QStringLiteral("New")));
    }

    void recording_through_the_stack_keeps_the_page_and_is_announced() {
        QSignalSpy changes(&app_->content(), &PopoverContent::recording_changed);
        show(PopoverContent::SETTINGS);
        app_->content().start_recording();
        QCOMPARE(shown(), PopoverContent::SETTINGS);
        QVERIFY(app()->audio_service->get_current_session());
        QCOMPARE(app()->audio_service->get_current_session()->current_brain_id, std::optional(newer_.id));
        app_->content().stop_recording();
        QCOMPARE(shown(), PopoverContent::SETTINGS);
        QVERIFY(!app()->audio_service->get_current_session());
        QCOMPARE(changes.count(), 2);
        QCOMPARE(changes.at(0).at(0).toBool(), true);
        QCOMPARE(changes.at(1).at(0).toBool(), false);
    }
};

QTEST_MAIN(TestPopoverContent)
#include "test_popover_content.moc"
