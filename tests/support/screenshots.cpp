#include "support/screenshots.h"

#include "core/error.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLayout>
#include <QPixmap>
#include <QWidget>

namespace quillora::testing {

QString save_screenshot(QWidget& widget, const QString& name) {
    // A widget that was never shown has not laid out its children yet, and
    // layouts changed since the last pass (a text set, a row shown) settle
    // on their posted requests.
    widget.ensurePolished();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    if (QLayout* layout = widget.layout()) layout->activate();
    return save_screenshot(widget.grab().toImage(), name);
}

QString save_screenshot(const QImage& picture, const QString& name) {
    const QDir folder(QStringLiteral(QUILLORA_SCREENSHOT_DIR));
    if (!folder.mkpath(QStringLiteral(".")))
        throw Error("cannot create the screenshot folder " QUILLORA_SCREENSHOT_DIR);
    const QString test_name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    const QString path = folder.filePath(test_name + QLatin1Char('-') + name + QStringLiteral(".png"));
    if (!picture.save(path, "PNG")) throw Error("cannot write the screenshot " + path.toStdString());
    return path;
}

}  // namespace quillora::testing
