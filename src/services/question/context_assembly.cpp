#include "services/question/context_assembly.h"

#include "core/error.h"
#include "services/files/folder_listings.h"
#include "services/files/regular_file.h"
#include "services/files/scanner.h"

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

#include <algorithm>
#include <filesystem>

namespace fs = std::filesystem;

namespace quillora {

namespace {

constexpr char DOCUMENT_SEPARATOR[] = "\n---\n";

bool is_directory(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(path, ec);
}

std::vector<Resource> folders_that_exist(const std::vector<Resource>& folder_resources) {
    std::vector<Resource> existing;
    for (const Resource& folder : folder_resources) {
        if (is_directory(folder.path)) existing.push_back(folder);
    }
    return existing;
}

std::string relative_to(const std::string& file, const std::string& folder) {
    return fs::path(file).lexically_normal().lexically_relative(fs::path(folder).lexically_normal()).generic_string();
}

bool converted_to_png(std::string_view extension) {
    return extension == ".bmp" || extension == ".ico" || extension == ".svg";
}

QImage render_svg(const QByteArray& bytes) {
    QSvgRenderer renderer(bytes);
    if (!renderer.isValid()) return {};
    QSize size = renderer.defaultSize();
    if (size.isEmpty()) size = QSize(MAX_SVG_SIDE, MAX_SVG_SIDE);
    // A drawing may declare any size; the picture is kept to a side the
    // model service would scale down to anyway.
    if (size.width() > MAX_SVG_SIDE || size.height() > MAX_SVG_SIDE) {
        size.scale(MAX_SVG_SIDE, MAX_SVG_SIDE, Qt::KeepAspectRatio);
    }
    QImage image(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32_Premultiplied);
    if (image.isNull()) return {};
    image.fill(Qt::transparent);
    QPainter painter(&image);
    renderer.render(&painter);
    painter.end();
    return image;
}

QByteArray png_from(const QByteArray& bytes, std::string_view extension, const std::string& path) {
    QImage image;
    if (extension == ".svg") {
        image = render_svg(bytes);
    } else {
        image.loadFromData(bytes, extension == ".bmp" ? "BMP" : "ICO");
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    if (image.isNull() || !image.save(&buffer, "PNG")) {
        throw Error("could not convert the picture to PNG: " + path);
    }
    return png;
}

}  // namespace

bool is_image_path(std::string_view path) {
    const std::string extension = file_extension(path);
    return std::find(IMAGE_EXTENSIONS.begin(), IMAGE_EXTENSIONS.end(), extension) != IMAGE_EXTENSIONS.end();
}

std::optional<std::string> _build_file_tree(const std::vector<Resource>& folder_resources) {
    std::vector<std::string> lines;
    for (const Resource& folder : folders_that_exist(folder_resources)) {
        lines.push_back(folder.name + "/");
        const FolderListings::Listing listing = folder_listings().scan(folder.path);
        const std::vector<std::string>& files = *listing;
        const std::size_t listed = std::min(files.size(), MAX_TREE_FILES_PER_FOLDER);
        std::vector<std::string> relative;
        relative.reserve(listed);
        for (std::size_t i = 0; i < listed; ++i) relative.push_back(relative_to(files[i], folder.path));
        std::sort(relative.begin(), relative.end());
        for (const std::string& path : relative) lines.push_back("  " + path);
        if (files.size() > MAX_TREE_FILES_PER_FOLDER) {
            lines.push_back("  ... and " + std::to_string(files.size() - MAX_TREE_FILES_PER_FOLDER) + " more files");
        }
    }
    if (lines.empty()) return std::nullopt;
    std::string tree;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) tree += '\n';
        tree += lines[i];
    }
    return tree;
}

std::vector<std::string> folder_file_names(const std::vector<Resource>& folder_resources) {
    std::vector<std::string> names;
    for (const Resource& folder : folders_that_exist(folder_resources)) {
        const FolderListings::Listing listing = folder_listings().scan(folder.path);
        names.reserve(names.size() + listing->size());
        for (const std::string& path : *listing) names.push_back(file_name(path));
    }
    return names;
}

std::string file_context_text(const std::vector<Resource>& resources) {
    const FileScanner scanner;
    std::vector<std::string> blocks;
    for (const Resource& resource : resources) {
        if (resource.resource_type != ResourceType::FILE || is_image_path(resource.path)) continue;
        std::string text;
        try {
            text = scanner.extract_text(resource.path);
        } catch (const Error&) {
            blocks.push_back(missing_file_line(resource));
            continue;
        }
        if (text.empty()) continue;
        blocks.push_back("[" + resource.name + "]\n" + text);
    }
    return with_document_lines(std::string(), blocks);
}

std::string missing_file_line(const Resource& resource) {
    return "[" + resource.name + "] This attached file is missing or cannot be read, so its content is not included.";
}

std::string with_document_lines(std::string documents, const std::vector<std::string>& lines) {
    for (const std::string& line : lines) {
        if (!documents.empty()) documents += DOCUMENT_SEPARATOR;
        documents += line;
    }
    return documents;
}

std::string image_mime_type(std::string_view path) {
    const std::string extension = file_extension(path);
    if (extension == ".jpg" || extension == ".jpeg") return "image/jpeg";
    if (extension == ".gif") return "image/gif";
    if (extension == ".webp") return "image/webp";
    return "image/png";
}

std::string image_data_url(const std::string& path) {
    extraction::RegularFile file(path);
    const std::string bytes = file.read_all();
    QByteArray data(bytes.data(), static_cast<qsizetype>(bytes.size()));
    const std::string extension = file_extension(path);
    if (converted_to_png(extension)) data = png_from(data, extension, path);
    return "data:" + image_mime_type(path) + ";base64," + data.toBase64().toStdString();
}

ImageContent image_content(const std::vector<Resource>& resources) {
    ImageContent content;
    for (const Resource& resource : resources) {
        if (resource.resource_type != ResourceType::FILE || !is_image_path(resource.path)) continue;
        std::string url;
        try {
            url = image_data_url(resource.path);
        } catch (const Error&) {
            content.missing.push_back(missing_file_line(resource));
            continue;
        }
        Json block = Json::object();
        block["type"] = "input_image";
        block["image_url"] = std::move(url);
        content.blocks.push_back(std::move(block));
        content.references.push_back(FileReference{.resource_id = resource.id,
                                                   .filepath = resource.path,
                                                   .display_name = resource.name,
                                                   .relevance_score = 1.0});
    }
    return content;
}

std::vector<llm::Message> build_question_messages(const ConversationContext& conversation, const std::string& query,
                                                  const std::vector<Json>& image_blocks) {
    std::vector<llm::Message> messages = conversation.build_messages();
    if (image_blocks.empty()) {
        messages.push_back({.role = "user", .content = query});
        return messages;
    }
    Json text_block = Json::object();
    text_block["type"] = "input_text";
    text_block["text"] = query;
    std::vector<Json> blocks{std::move(text_block)};
    blocks.insert(blocks.end(), image_blocks.begin(), image_blocks.end());
    messages.push_back({.role = "user", .content = std::move(blocks)});
    return messages;
}

}  // namespace quillora
