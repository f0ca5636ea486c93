#include "support/program_probe.h"

#include "core/error.h"
#include "menubar/app.h"
#include "menubar/popover_window.h"
#include "ui/widgets/audit_view.h"
#include "ui/widgets/live_view.h"
#include "ui/widgets/onboarding/onboarding.h"
#include "ui/widgets/popover_content.h"
#include "ui/widgets/session_history_view.h"
#include "ui/widgets/template_wizard_view.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocalSocket>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextDocument>

#include <algorithm>
#include <functional>
#include <map>
#include <string_view>

namespace quillora::testing::probe {

namespace {

std::string text_of(const QString& text) { return text.toStdString(); }

// A page of the stack, whether it is shown or not.
template <class Page>
Page* page_of(MenuBarApp& app) {
    return app.content().findChild<Page*>();
}

using Lookup = std::function<QWidget*(MenuBarApp&)>;

// A widget of a page, through the page's accessor; none while the page is not there.
template <class Page, class Accessor>
Lookup on(Accessor accessor) {
    return [accessor](MenuBarApp& app) -> QWidget* {
        Page* page = page_of<Page>(app);
        return page ? accessor(*page) : nullptr;
    };
}

// The audit window's widget, while the live page has one open.
template <class Accessor>
Lookup in_audit_window(Accessor accessor) {
    return on<LiveView>([accessor](LiveView& live) -> QWidget* {
        AuditWindow* window = live.audit_window();
        return window ? accessor(*window) : nullptr;
    });
}

// Each named widget, through the accessors its page offers.
const std::map<std::string, Lookup, std::less<>>& named_widgets() {
    static const std::map<std::string, Lookup, std::less<>> widgets{
        {"setup.model_label", on<SetupView>([](SetupView& page) -> QWidget* { return page.model_row()->label(); })},
        {"setup.model_action",
         on<SetupView>([](SetupView& page) -> QWidget* { return page.model_row()->action_button(); })},
        {"setup.key_action",
         on<SetupView>([](SetupView& page) -> QWidget* { return page.key_row()->action_button(); })},
        {"setup.key_input", on<SetupView>([](SetupView& page) -> QWidget* { return page.key_row()->input(); })},
        {"setup.key_save", on<SetupView>([](SetupView& page) -> QWidget* { return page.key_row()->save_button(); })},
        {"setup.status", on<SetupView>([](SetupView& page) -> QWidget* { return page.status_label(); })},
        {"api_key.input", on<ApiKeyView>([](ApiKeyView& page) -> QWidget* { return page.input(); })},
        {"api_key.next", on<ApiKeyView>([](ApiKeyView& page) -> QWidget* { return page.button(); })},
        {"wizard.title", on<TemplateWizardView>([](TemplateWizardView& page) -> QWidget* { return page._title; })},
        {"wizard.text", on<TemplateWizardView>([](TemplateWizardView& page) -> QWidget* { return page._text_edit; })},
        {"wizard.next", on<TemplateWizardView>([](TemplateWizardView& page) -> QWidget* { return page._next_btn; })},
        {"wizard.skip", on<TemplateWizardView>([](TemplateWizardView& page) -> QWidget* { return page._skip_btn; })},
        {"wizard.folder",
         on<TemplateWizardView>([](TemplateWizardView& page) -> QWidget* { return page._folder_btn; })},
        {"wizard.folder_path",
         on<TemplateWizardView>([](TemplateWizardView& page) -> QWidget* { return page._folder_path_label; })},
        {"live.record", on<LiveView>([](LiveView& page) -> QWidget* { return page.record_button(); })},
        {"live.stop", on<LiveView>([](LiveView& page) -> QWidget* { return page.stop_button(); })},
        {"live.listening", on<LiveView>([](LiveView& page) -> QWidget* { return page.listening_text(); })},
        {"live.input", on<LiveView>([](LiveView& page) -> QWidget* { return page.input(); })},
        {"live.send", on<LiveView>([](LiveView& page) -> QWidget* { return page.send_button(); })},
        {"history.back",
         on<SessionHistoryView>([](SessionHistoryView& page) -> QWidget* { return page.back_button(); })},
        {"audit.copy", in_audit_window([](AuditWindow& window) -> QWidget* { return window.copy_button(); })},
        {"audit.close", in_audit_window([](AuditWindow& window) -> QWidget* { return window.close_button(); })},
    };
    return widgets;
}

// What the widget shows as text: markup left out, a password as dots.
QString shown_text(const QWidget& widget) {
    if (const auto* label = qobject_cast<const QLabel*>(&widget)) {
        if (label->textFormat() == Qt::PlainText || !Qt::mightBeRichText(label->text())) return label->text();
        QTextDocument document;
        document.setHtml(label->text());
        return document.toPlainText();
    }
    if (const auto* button = qobject_cast<const QAbstractButton*>(&widget)) return button->text();
    if (const auto* line = qobject_cast<const QLineEdit*>(&widget)) {
        return line->echoMode() == QLineEdit::Normal ? line->text() : QString(line->text().size(), QChar(0x2022));
    }
    if (const auto* edit = qobject_cast<const QTextEdit*>(&widget)) return edit->toPlainText();
    if (const auto* combo = qobject_cast<const QComboBox*>(&widget)) return combo->currentText();
    return {};
}

// The targets of the links a text browser shows, in reading order.
Json links_of(const QTextBrowser& browser) {
    Json links = Json::array();
    for (QTextBlock block = browser.document()->begin(); block.isValid(); block = block.next()) {
        for (auto fragment = block.begin(); !fragment.atEnd(); ++fragment) {
            const QTextCharFormat format = fragment.fragment().charFormat();
            if (format.isAnchor() && !format.anchorHref().isEmpty()) links.push_back(text_of(format.anchorHref()));
        }
    }
    return links;
}

void put_frame(Json& described, const QRect& frame) {
    described["x"] = frame.x();
    described["y"] = frame.y();
    described["w"] = frame.width();
    described["h"] = frame.height();
}

Json describe(const QWidget& widget) {
    Json described{{"class", widget.metaObject()->className()},
                   {"name", text_of(widget.objectName())},
                   {"text", text_of(shown_text(widget))},
                   {"tooltip", text_of(widget.toolTip())}};
    put_frame(described, QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size()));
    // The part not clipped away by a scroll area or a parent's edge.
    const QRect shown = widget.visibleRegion().boundingRect();
    described["shown"] = {{"x", widget.mapToGlobal(shown.topLeft()).x()},
                          {"y", widget.mapToGlobal(shown.topLeft()).y()},
                          {"w", shown.width()},
                          {"h", shown.height()}};
    described["visible"] = widget.isVisible();
    described["enabled"] = widget.isEnabled();
    if (const auto* browser = qobject_cast<const QTextBrowser*>(&widget)) described["links"] = links_of(*browser);
    return described;
}

std::string criterion(const Json& criteria, const char* key) {
    const auto found = criteria.find(key);
    return found != criteria.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool matches(const QWidget& widget, const Json& criteria) {
    const bool hidden_too = criteria.value("hidden", false);
    if (!hidden_too && !widget.isVisible()) return false;
    if (const std::string cls = criterion(criteria, "class"); !cls.empty() && !widget.inherits(cls.c_str()))
        return false;
    if (const std::string name = criterion(criteria, "name"); !name.empty() && text_of(widget.objectName()) != name) {
        return false;
    }
    if (criteria.contains("text") && text_of(shown_text(widget)) != criterion(criteria, "text")) return false;
    if (const std::string part = criterion(criteria, "contains");
        !part.empty() && text_of(shown_text(widget)).find(part) == std::string::npos) {
        return false;
    }
    if (criteria.contains("tooltip") && text_of(widget.toolTip()) != criterion(criteria, "tooltip")) return false;
    if (criteria.contains("window") && text_of(widget.window()->windowTitle()) != criterion(criteria, "window")) {
        return false;
    }
    if (const auto within = criteria.find("within"); within != criteria.end()) {
        const QWidget* ancestor = widget.parentWidget();
        while (ancestor && !matches(*ancestor, *within)) ancestor = ancestor->parentWidget();
        if (!ancestor) return false;
    }
    return true;
}

// Top to bottom, then left to right: the order a reader meets them in.
void sort_by_place(std::vector<QWidget*>& widgets) {
    std::stable_sort(widgets.begin(), widgets.end(), [](const QWidget* a, const QWidget* b) {
        const QPoint pa = a->mapToGlobal(QPoint(0, 0));
        const QPoint pb = b->mapToGlobal(QPoint(0, 0));
        return pa.y() != pb.y() ? pa.y() < pb.y() : pa.x() < pb.x();
    });
}

Json find(MenuBarApp& app, const Json& criteria) {
    std::vector<QWidget*> found;
    if (const std::string name = criterion(criteria, "named"); !name.empty()) {
        const auto lookup = named_widgets().find(name);
        if (lookup == named_widgets().end()) throw ValueError("no widget is named " + name);
        if (QWidget* widget = lookup->second(app); widget && matches(*widget, criteria)) found.push_back(widget);
    } else {
        for (QWidget* widget : QApplication::allWidgets()) {
            if (matches(*widget, criteria)) found.push_back(widget);
        }
        sort_by_place(found);
    }
    Json widgets = Json::array();
    for (const QWidget* widget : found) widgets.push_back(describe(*widget));
    return {{"widgets", widgets}};
}

Json state(MenuBarApp& app) {
    const auto* stack = app.content().findChild<QStackedWidget*>();
    std::string page = stack && stack->currentWidget() ? stack->currentWidget()->metaObject()->className() : "";
    if (page.starts_with("quillora::")) page.erase(0, std::string_view("quillora::").size());
    Json windows = Json::array();
    for (const QWidget* window : QApplication::topLevelWidgets()) {
        if (!window->isVisible()) continue;
        Json described{{"class", window->metaObject()->className()}, {"title", text_of(window->windowTitle())}};
        put_frame(described, window->frameGeometry());
        windows.push_back(described);
    }
    Json panel{{"visible", app.popover().isVisible()}};
    put_frame(panel, app.popover().frameGeometry());
    return {{"page", page}, {"detached", app.is_detached()}, {"panel", panel}, {"windows", windows}};
}

Json menu() {
    Json actions = Json::array();
    const auto* shown = qobject_cast<const QMenu*>(QApplication::activePopupWidget());
    if (!shown) return {{"actions", actions}};
    for (QAction* action : shown->actions()) {
        Json described{{"text", text_of(action->text())}};
        put_frame(described, QRect(shown->mapToGlobal(shown->actionGeometry(action).topLeft()),
                                   shown->actionGeometry(action).size()));
        actions.push_back(described);
    }
    return {{"actions", actions}};
}

std::string kind_name(DialogKind kind) {
    switch (kind) {
        case DialogKind::SaveFileName:
            return "save_file";
        case DialogKind::OpenFileName:
            return "open_file";
        case DialogKind::OpenFileNames:
            return "open_files";
        case DialogKind::ExistingDirectory:
            return "folder";
        case DialogKind::Warning:
            return "warning";
        case DialogKind::Information:
            return "information";
    }
    return "";
}

}  // namespace

ProgramProbe::ProgramProbe(MenuBarApp& app, const QString& socket_path) : app_(app) {
    // Only this user may connect.
    server_.setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(socket_path);
    if (!server_.listen(socket_path)) throw Error("the probe cannot listen on " + socket_path.toStdString());
    connect(&server_, &QLocalServer::newConnection, this, &ProgramProbe::accept);
}

ProgramProbe::~ProgramProbe() = default;

void ProgramProbe::accept() {
    while (QLocalSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { serve(socket); });
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void ProgramProbe::serve(QLocalSocket* socket) {
    while (socket->canReadLine()) {
        const QByteArray line = socket->readLine();
        Json reply;
        try {
            reply = answer(json::loads(line.toStdString()));
        } catch (const std::exception& failure) {
            reply = {{"error", failure.what()}};
        }
        socket->write(QByteArray::fromStdString(json::dumps(reply) + "\n"));
    }
}

Json ProgramProbe::answer(const Json& request) {
    const std::string op = criterion(request, "op");
    if (op == "state") return state(app_);
    if (op == "find") return find(app_, request);
    if (op == "menu") return menu();
    if (op == "answer_file_dialog") {
        QStringList paths;
        for (const Json& path : request.value("paths", Json::array())) paths.push_back(QString::fromStdString(path));
        dialogs_->answer(paths);
        return Json::object();
    }
    if (op == "dialogs") {
        Json calls = Json::array();
        for (const DialogCall& call : dialogs_->calls) {
            calls.push_back({{"kind", kind_name(call.kind)},
                             {"caption", text_of(call.caption)},
                             {"proposed", text_of(call.proposed)},
                             {"title", text_of(call.title)},
                             {"text", text_of(call.text)}});
        }
        return {{"calls", calls}};
    }
    throw ValueError("unknown operation " + op);
}

}  // namespace quillora::testing::probe
