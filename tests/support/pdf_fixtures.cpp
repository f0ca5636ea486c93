#include "support/pdf_fixtures.h"

#include <QFont>
#include <QPainter>
#include <QPdfWriter>

namespace quillora::testing {

void write_pdf(const std::filesystem::path& path, const std::vector<std::string>& pages) {
    QPdfWriter writer(QString::fromStdString(path.string()));
    QPainter painter(&writer);
    painter.setFont(QFont("DejaVu Sans", 12));
    for (std::size_t i = 0; i < pages.size(); ++i) {
        if (i > 0) writer.newPage();
        if (!pages[i].empty()) painter.drawText(QPointF(200, 400), QString::fromStdString(pages[i]));
    }
}

}  // namespace quillora::testing
