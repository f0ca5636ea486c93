#pragma once

#include <QFrame>
#include <QSize>

class QWidget;

namespace quillora::testing {

// Shows a page the way the panel does: the panel's size, dark background
// and margin, and around the page the shared style sheet that the page
// stack sets on itself. Takes ownership of the page.
class PanelHost : public QFrame {
public:
    static constexpr QSize PANEL_SIZE{480, 580};
    static constexpr int PANEL_MARGIN = 8;

    explicit PanelHost(QWidget* page, QSize size = PANEL_SIZE);

    // Shows the host and waits until the window is on screen.
    bool show_and_wait();
};

}  // namespace quillora::testing
