#pragma once

#include "core/json.h"
#include "services/database/value.h"

#include <cstddef>
#include <string>
#include <vector>

// Small pieces that several repositories share: the placeholder list of an
// IN clause and the decoding of a whole result, the JSON
// form of a list column.
namespace quillora::database {

// "?" once per value, joined by "," ("?,?,?" for three). Only the number of
// ids shapes a statement; the ids themselves are always bound as values.
inline std::string placeholder_list(std::size_t count) {
    std::string places;
    for (std::size_t i = 0; i < count; ++i) places += i == 0 ? "?" : ",?";
    return places;
}

// The ids as statement parameters, in their order.
inline std::vector<Value> id_values(const std::vector<std::string>& ids) {
    return std::vector<Value>(ids.begin(), ids.end());
}

// A JSON list of the items, in their order, for a list column.
template <class T>
Json json_array(const std::vector<T>& items) {
    Json array = Json::array();
    for (const T& item : items) array.push_back(item);
    return array;
}

// Every row through `decode`, in the order the engine returned them.
template <class Decode>
auto decode_rows(const std::vector<Row>& rows, Decode decode) {
    std::vector<decltype(decode(rows.front()))> records;
    records.reserve(rows.size());
    for (const Row& row : rows) records.push_back(decode(row));
    return records;
}

}  // namespace quillora::database
