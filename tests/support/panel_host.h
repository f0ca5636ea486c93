#pragma once

#include <QFrame>
#include <QSize>

class QWidget;

namespace quillora::testing {

// Shows a page the way the panel does: the panel's size and dark
// background, and around the page the shared style sheet that the page
// stack sets on itself. Takes ownership of the page.
class PanelHost : public QFrame {
public:
    static constexpr QSize PANEL_SIZE{480, 580};

    explicit PanelHost(QWidget* page, QSize size = PANEL_SIZE);

    // Shows the host and waits until the window is on screen.
    bool show_and_wait();
};

}  // namespace quillora::testing
