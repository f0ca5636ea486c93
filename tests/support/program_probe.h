#pragma once

#include "core/json.h"
#include "support/scripted_dialogs.h"

#include <QLocalServer>
#include <QObject>
#include <QString>

class QLocalSocket;

namespace quillora {
class MenuBarApp;
}

// What a test build of the program answers a test that drives it from
// outside, over a local socket: which page is shown, which windows are up,
// the text and screen frame of widgets, the menu that is popped up, and the
// answers of the file dialogs a person would give. One JSON object per line
// each way; a request names its operation under "op".
//
//   {"op": "state"}                    -> {"page": "SetupView", "windows": [...]}
//   {"op": "find", <criteria>}         -> {"widgets": [...]}
//   {"op": "menu"}                     -> {"actions": [{"text", "x", "y", "w", "h"}]}
//   {"op": "answer_file_dialog", "paths": [...]}  the next file dialog's answer
//   {"op": "dialogs"}                  -> {"calls": [{"kind", "caption", "title", "text"}]}
//
// Criteria of "find", all optional: "named" (one of the names below), "class"
// (a class the widget inherits, "quillora::CheckRow"), "name" (object name),
// "text" (exact), "contains" (part of the text), "tooltip", "window" (its
// window's title), "within" (criteria an ancestor meets), "hidden" (true:
// hidden widgets too). A widget is described by "class", "name", "text"
// (markup left out; a password field's as dots), "tooltip", its frame on the
// screen "x", "y", "w", "h", the part of it not clipped by a scroll area
// or a parent under "shown" ({"x", "y", "w", "h"}), "visible", "enabled", and for a text browser its
// "links".
//
// The named widgets, reached through their pages' accessors: setup.model_label,
// setup.model_action, setup.key_action, setup.key_input, setup.key_save,
// setup.status, api_key.input, api_key.next, wizard.title, wizard.text,
// wizard.next, wizard.skip, wizard.folder, wizard.folder_path, live.record,
// live.stop, live.listening, live.input, live.send, history.back, audit.copy,
// audit.close.
namespace quillora::testing::probe {

// The variable that names the socket of a test build.
inline constexpr const char* SOCKET_VARIABLE = "QUILLORA_TEST_PROBE_SOCKET";

class ProgramProbe : public QObject {
    Q_OBJECT
public:
    // Listens on `socket_path`, a path in a folder of the test's, open to this
    // user only. Throws Error when it cannot listen there.
    ProgramProbe(MenuBarApp& app, const QString& socket_path);
    ~ProgramProbe() override;

private:
    void accept();
    void serve(QLocalSocket* socket);
    Json answer(const Json& request);

    MenuBarApp& app_;
    QLocalServer server_;
    // The program's file dialogs and message boxes, answered as the test says.
    ScopedDialogs dialogs_;
};

}  // namespace quillora::testing::probe
