// The baseline of the start-up benchmark: the least a Qt Widgets program does
// to show one window in the program's style: one label under the shared
// style sheet on the dark background, no services.
#include "ui/styles/styles.h"

#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.setWindowTitle(QStringLiteral("Quillora"));
    window.setMinimumSize(480, 580);
    window.setStyleSheet(QStringLiteral("background-color: #1e1e1e;"));
    auto* content = new QWidget(&window);
    content->setStyleSheet(quillora::ui::styles::STYLE_SHEET);
    (new QVBoxLayout(&window))->addWidget(content);
    (new QVBoxLayout(content))->addWidget(new QLabel(QStringLiteral("Getting ready"), content));
    window.show();
    return app.exec();
}
