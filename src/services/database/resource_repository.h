#pragma once

#include "models/enums.h"
#include "models/records.h"
#include "services/database/database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillora::database {

// The `resources` table (files, folders and images) and the links between
// brains and resources (`brain_resources`; a resource may belong to several
// brains). Deleting a resource leaves its links and chunks.
class ResourceRepository {
public:
    explicit ResourceRepository(Database& db);

    // Stores the resource as it is, linked to no brain, and returns it unchanged.
    Resource create(const Resource& resource);
    std::optional<Resource> get(const std::string& resource_id);
    // Every resource, linked or not, newest created first.
    std::vector<Resource> get_all();
    // The resources linked to the brain, newest created first.
    std::vector<Resource> get_by_brain(const std::string& brain_id);
    // Writes every field but the type and the creation time; sets no time.
    Resource update(const Resource& resource);
    // Replaces the status and the error (none clears it); sets the indexing
    // time to now for "indexed" and clears it otherwise; replaces size and
    // file count only when given.
    void update_index_status(const std::string& resource_id, IndexStatus status,
                             std::optional<std::int64_t> size_bytes = std::nullopt,
                             std::optional<std::int64_t> file_count = std::nullopt,
                             const std::optional<std::string>& error = std::nullopt);
    // Only the resource row; always true.
    bool delete_(const std::string& resource_id);
    // A pair already linked keeps its first link.
    void link_to_brain(const std::string& resource_id, const std::string& brain_id);
    // Only that one link goes.
    void unlink_from_brain(const std::string& resource_id, const std::string& brain_id);

private:
    Database& db_;
    Connection& conn_;
};

}  // namespace quillora::database
