#pragma once

#include <QString>

class QImage;
class QWidget;

namespace quillora::testing {

// Saves the widget as it is drawn now (children included) to
// <build folder>/screenshots/<test executable>-<name>.png and returns that
// path. Works under the offscreen platform and under Xvfb. Throws Error when
// the picture cannot be written.
QString save_screenshot(QWidget& widget, const QString& name);

// The same for a picture taken otherwise (of the screen, of another program).
QString save_screenshot(const QImage& picture, const QString& name);

}  // namespace quillora::testing
