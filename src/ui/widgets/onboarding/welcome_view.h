#pragma once

#include <QWidget>

namespace quillora {

// The first page of a first run: the brain glyph, the product's name, a
// tagline and "Get Started". Holds no state and reads nothing.
class WelcomeView : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeView(QWidget* parent = nullptr);

signals:
    // Once per click of "Get Started".
    void next_clicked();
};

}  // namespace quillora
