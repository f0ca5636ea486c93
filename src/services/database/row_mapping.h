#pragma once

#include "core/json.h"
#include "core/time.h"
#include "models/audit_records.h"
#include "models/enums.h"
#include "models/records.h"
#include "services/database/value.h"

#include <optional>
#include <string>

// Rows back into records. Each decoder takes the row's columns by position,
// in table order (a chunk row in the order of the nine chunk columns that
// the chunk reads select, never the embedding), and returns a new record.
//
// Read rules: a time through str_to_dt; an enumeration by its exact text
// value (any other text, and NULL, fail); a boolean is true for any non-zero
// value and false for 0 and NULL; JSON is parsed; "empty reads as D" gives D
// for NULL, an empty text and the number 0. A value that breaks its rule
// throws ValueError, which fails the whole read.
namespace quillora::database {

Brain row_to_brain(const Row& row);
Question row_to_question(const Row& row);
Resource row_to_resource(const Row& row);
// The nine chunk columns: id, resource_id, filepath, chunk_index, start_char,
// end_char, text, source_meta, created_at. The embedding comes back empty.
DocumentChunk row_to_chunk(const Row& row);
Session row_to_session(const Row& row);
TranscriptEntry row_to_entry(const Row& row);
ChatFeedItem row_to_item(const Row& row);
Interaction row_to_interaction(const Row& row);
AIResponse row_to_response(const Row& row);
ExecutionStep row_to_step(const Row& row);
// A tool_calls row as its ToolCallRecord.
ToolCallRecord row_to_record(const Row& row);
// The user_settings row (id 1); the caller handles a missing row.
UserSettings row_to_settings(const Row& row);

// The single read rules, for values that no decoder covers.
namespace read {

// A stored time; NULL or empty text is none.
std::optional<Timestamp> optional_time(const Value& value);
// A time that every row carries; none throws ValueError.
Timestamp time(const Value& value);
bool boolean(const Value& value);
// A text; NULL or an empty value reads as "".
std::string text_or_empty(const Value& value);
// A stored JSON text; NULL or empty text is none.
std::optional<Json> optional_json(const Value& value);

template <class E>
E enumeration(const Value& value) {
    if (value.kind() != Value::Kind::Text) {
        throw ValueError("expected a " + std::string(EnumTexts<E>::name) + " text, found " +
                         std::string(value.kind_name()));
    }
    return from_text<E>(value.as_text());
}

}  // namespace read

}  // namespace quillora::database
