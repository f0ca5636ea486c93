#include "services/database/resource_repository.h"

#include "services/database/repository_support.h"
#include "services/database/row_mapping.h"

namespace quillora::database {

namespace {

constexpr const char* INSERT_RESOURCE =
    "INSERT INTO resources (id, resource_type, name, path, size_bytes, "
    "file_count, index_status, indexed_at, index_error, created_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* SELECT_RESOURCE = "SELECT * FROM resources WHERE id = ?";
constexpr const char* SELECT_ALL_RESOURCES = "SELECT * FROM resources ORDER BY created_at DESC";
constexpr const char* SELECT_BRAIN_RESOURCES =
    "SELECT r.* FROM resources r "
    "JOIN brain_resources br ON br.resource_id = r.id "
    "WHERE br.brain_id = ? "
    "ORDER BY r.created_at DESC";
constexpr const char* UPDATE_RESOURCE =
    "UPDATE resources SET name = ?, path = ?, size_bytes = ?, "
    "file_count = ?, index_status = ?, indexed_at = ?, index_error = ? "
    "WHERE id = ?";
// A size or file count given as none keeps the stored one.
constexpr const char* UPDATE_INDEX_STATUS =
    "UPDATE resources SET index_status = ?, indexed_at = ?, index_error = ?, "
    "size_bytes = COALESCE(?, size_bytes), "
    "file_count = COALESCE(?, file_count) "
    "WHERE id = ?";
constexpr const char* DELETE_RESOURCE = "DELETE FROM resources WHERE id = ?";
// The pair is unique, so a second link is ignored and the first one's time stays.
constexpr const char* LINK_TO_BRAIN =
    "INSERT OR IGNORE INTO brain_resources (brain_id, resource_id, created_at) "
    "VALUES (?, ?, ?)";
constexpr const char* UNLINK_FROM_BRAIN = "DELETE FROM brain_resources WHERE brain_id = ? AND resource_id = ?";

}  // namespace

ResourceRepository::ResourceRepository(Database& db) : db_(db), conn_(db.conn()) {}

Resource ResourceRepository::create(const Resource& resource) {
    conn_.run([&](Operation& op) {
        op.execute(INSERT_RESOURCE,
                   {resource.id, to_text(resource.resource_type), resource.name, resource.path, resource.size_bytes,
                    resource.file_count, to_text(resource.index_status), dt_to_str(resource.indexed_at),
                    resource.index_error, dt_to_str(resource.created_at)});
    });
    return resource;
}

std::optional<Resource> ResourceRepository::get(const std::string& resource_id) {
    return conn_.run([&](Operation& op) -> std::optional<Resource> {
        const std::optional<Row> row = op.execute(SELECT_RESOURCE, {resource_id}).fetch_one();
        if (!row) return std::nullopt;
        return row_to_resource(*row);
    });
}

std::vector<Resource> ResourceRepository::get_all() {
    return conn_.run(
        [&](Operation& op) { return decode_rows(op.execute(SELECT_ALL_RESOURCES).fetch_all(), row_to_resource); });
}

std::vector<Resource> ResourceRepository::get_by_brain(const std::string& brain_id) {
    return conn_.run([&](Operation& op) {
        return decode_rows(op.execute(SELECT_BRAIN_RESOURCES, {brain_id}).fetch_all(), row_to_resource);
    });
}

Resource ResourceRepository::update(const Resource& resource) {
    conn_.run([&](Operation& op) {
        op.execute(UPDATE_RESOURCE,
                   {resource.name, resource.path, resource.size_bytes, resource.file_count,
                    to_text(resource.index_status), dt_to_str(resource.indexed_at), resource.index_error, resource.id});
    });
    return resource;
}

void ResourceRepository::update_index_status(const std::string& resource_id, IndexStatus status,
                                             std::optional<std::int64_t> size_bytes,
                                             std::optional<std::int64_t> file_count,
                                             const std::optional<std::string>& error) {
    const std::optional<std::string> indexed_at =
        status == IndexStatus::INDEXED ? std::optional(dt_to_str(now())) : std::nullopt;
    conn_.run([&](Operation& op) {
        op.execute(UPDATE_INDEX_STATUS, {to_text(status), indexed_at, error, size_bytes, file_count, resource_id});
    });
}

bool ResourceRepository::delete_(const std::string& resource_id) {
    conn_.run([&](Operation& op) { op.execute(DELETE_RESOURCE, {resource_id}); });
    return true;
}

void ResourceRepository::link_to_brain(const std::string& resource_id, const std::string& brain_id) {
    const std::string linked_at = dt_to_str(now());
    conn_.run([&](Operation& op) { op.execute(LINK_TO_BRAIN, {brain_id, resource_id, linked_at}); });
}

void ResourceRepository::unlink_from_brain(const std::string& resource_id, const std::string& brain_id) {
    conn_.run([&](Operation& op) { op.execute(UNLINK_FROM_BRAIN, {brain_id, resource_id}); });
}

}  // namespace quillora::database
