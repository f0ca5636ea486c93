#include "ui/widgets/brain_edit_rows.h"

#include "core/text.h"
#include "services/files/scanner.h"
#include "ui/icons.h"
#include "ui/styles/sheet.h"
#include "ui/styles/styles.h"
#include "ui/widgets/plain_text_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>

namespace quillora {

namespace {

// Colours of a folder row's status.
const QString READY_COLOUR = QStringLiteral("#4CAF50");
const QString SCANNING_COLOUR = QStringLiteral("#6eb5ff");
const QString FAILED_COLOUR = QStringLiteral("#ff6b6b");
// The row buttons' and icon's greys.
const QString BUTTON_GREY = QStringLiteral("#666");
const QString ICON_GREY = QStringLiteral("#888");
constexpr int ROW_ICON_SIZE = 16;

QHBoxLayout* row_layout(QFrame* row) {
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(10, 6, 6, 6);
    layout->setSpacing(8);
    return layout;
}

}  // namespace

bool has_image_extension(std::string_view path) {
    const std::string extension = file_extension(path);
    return std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), extension) != IMAGE_EXTENSIONS.end();
}

FolderStatus folder_status(const Resource& folder) {
    switch (folder.index_status) {
        case IndexStatus::INDEXED:
            if (folder.file_count.value_or(0) != 0) {
                return {QStringLiteral("Ready \u00b7 %1 files \u00b7 %2 MB")
                            .arg(*folder.file_count)
                            .arg(QString::number(folder.size_mb(), 'f', 1)),
                        READY_COLOUR};
            }
            return {QStringLiteral("Ready"), READY_COLOUR};
        case IndexStatus::PENDING:
            return {QStringLiteral("Pending"), ui::styles::TEXT_DIM};
        case IndexStatus::INDEXING:
            return {QStringLiteral("Scanning..."), SCANNING_COLOUR};
        case IndexStatus::FAILED:
            return {QStringLiteral("Failed"), FAILED_COLOUR};
    }
    return {};
}

const char* resource_icon_name(const Resource& resource) {
    if (resource.resource_type == ResourceType::FOLDER) return "mdi.folder";
    return has_image_extension(resource.path) ? "mdi.image" : "mdi.file";
}

QPushButton* make_icon_button(const char* icon_name, const QString& colour, QWidget* parent) {
    auto* button = new QPushButton(parent);
    button->setObjectName(QStringLiteral("iconBtn"));
    button->setIcon(ui::icons::icon(icon_name, QColor(colour)));
    button->setFixedSize(24, 24);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// ---- question row ----

QuestionEditRow::QuestionEditRow(Question question_, QWidget* parent) : QFrame(parent), question(std::move(question_)) {
    setObjectName(QStringLiteral("questionRow"));
    QHBoxLayout* layout = row_layout(this);

    _label = make_plain_label(QString::fromStdString(question.text), this);
    _label->setStyleSheet(ui::styles::text_colour(ui::styles::TEXT_PRIMARY));
    _label->setWordWrap(true);
    _label->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    _input = new QLineEdit(QString::fromStdString(question.text), this);
    _input->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    _input->hide();

    layout->addWidget(_label, 1);
    layout->addWidget(_input, 1);

    _edit_btn = make_icon_button("mdi.pencil", BUTTON_GREY, this);
    layout->addWidget(_edit_btn);
    QPushButton* delete_btn = make_icon_button("mdi.close", BUTTON_GREY, this);
    layout->addWidget(delete_btn);

    connect(_input, &QLineEdit::returnPressed, this, &QuestionEditRow::_finish_edit);
    connect(_edit_btn, &QPushButton::clicked, this, &QuestionEditRow::_start_edit);
    connect(delete_btn, &QPushButton::clicked, this, [this] { emit deleted(question); });
}

void QuestionEditRow::_start_edit() {
    _label->hide();
    _edit_btn->hide();
    _input->setText(_label->text());
    _input->show();
    _input->setFocus();
    _input->selectAll();
}

void QuestionEditRow::_finish_edit() {
    const std::string committed = text::strip(_input->text().toStdString());
    if (!committed.empty()) {
        question.text = committed;
        _label->setText(QString::fromStdString(committed));
        emit changed();
    }
    _input->hide();
    _label->show();
    _edit_btn->show();
}

bool QuestionEditRow::is_editing() const { return !_input->isHidden(); }

// ---- resource row ----

ResourceRow::ResourceRow(Resource resource_, QWidget* parent) : QFrame(parent), resource(std::move(resource_)) {
    setObjectName(QStringLiteral("questionRow"));
    QHBoxLayout* layout = row_layout(this);

    auto* icon = new QLabel(this);
    icon->setPixmap(ui::icons::pixmap(resource_icon_name(resource), QColor(ICON_GREY), ROW_ICON_SIZE));
    layout->addWidget(icon);

    QLabel* name = make_plain_label(QString::fromStdString(resource.name), this);
    name->setStyleSheet(ui::styles::text_colour(ui::styles::TEXT_PRIMARY));
    name->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A long name is cut off at the row's edge rather than pushing the
    // status and the close cross out of the panel.
    name->setMinimumWidth(1);
    layout->addWidget(name, 1);

    if (resource.resource_type == ResourceType::FOLDER) {
        const FolderStatus status = folder_status(resource);
        _status_label = make_plain_label(status.text, this);
        _status_label->setStyleSheet(ui::styles::text_style(status.colour, QStringLiteral("11px")));
        layout->addWidget(_status_label);
    }

    QPushButton* remove_btn = make_icon_button("mdi.close", BUTTON_GREY, this);
    layout->addWidget(remove_btn);
    connect(remove_btn, &QPushButton::clicked, this, [this] { emit removed(resource); });
}

}  // namespace quillora
