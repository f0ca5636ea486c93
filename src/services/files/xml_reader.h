#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The one XML reader of the office formats. Office parts come from untrusted
// files, so everything that costs memory or time is bounded while it is read:
// the nesting depth, the attributes of one element, the length of one tag,
// the elements of a whole document and the text handed out. Document type
// declarations are refused, so no entity is ever declared, let alone
// expanded. The reader pulls its bytes from a source a piece at a time and
// never holds a whole part.
namespace quillora::xml {

// Fills `buffer` with up to `size` bytes of the document; 0 at its end.
using ByteSource = std::function<std::size_t(char* buffer, std::size_t size)>;

struct Limits {
    std::size_t max_depth = 512;
    std::size_t max_attributes = 512;  // of one element, namespace declarations included
    std::size_t max_tag_bytes = 1 << 20;
    std::size_t max_text_bytes = 32 << 20;  // of one text() or append_text() result
};

class Reader {
public:
    // `elements_left` is the element budget of the whole document, shared by
    // the readers of all its parts; `name` names the part in messages.
    Reader(ByteSource source, std::string name, const Limits& limits, std::int64_t& elements_left);

    // Moves to the next child element of the current element; false once
    // the current element ends.
    bool next_child();
    // The same for the children named `local` in `ns`; others are skipped.
    bool next_child(std::string_view ns, std::string_view local);

    // Moves to the root element, which must be `local` in `ns`.
    void enter_root(std::string_view ns, std::string_view local);

    bool is(std::string_view ns, std::string_view local) const;

    // Consumes the current element with everything inside it.
    void skip();

    // The character data directly inside the current element (child elements
    // are skipped), which is consumed.
    std::string text();
    void append_text(std::string& out);

    // The current element's attribute with this qualified name, or with this
    // namespace and local name; empty when it has none. Valid until the next
    // element is read.
    std::string_view attribute(std::string_view qualified_name) const;
    std::string_view attribute(std::string_view ns, std::string_view local) const;
    bool has_attribute(std::string_view qualified_name) const;

    [[noreturn]] void fail(const std::string& why) const;

private:
    enum class Token { Start, End, EndOfDocument };

    struct Open {
        std::uint32_t name_begin;
        std::uint32_t name_size;
        std::uint32_t bindings;  // namespace bindings in force before it
    };
    struct Attribute {
        std::uint32_t name_begin;
        std::uint32_t name_size;
        std::uint32_t local_offset;  // within the name, past "prefix:"
        std::uint32_t value_begin;
        std::uint32_t value_size;
        int ns;  // binding index, -1 for none
    };
    struct Binding {
        std::string prefix;
        std::string uri;
        int shadowed;  // the binding of the same prefix it hides, -1 for none
    };
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };

    Token advance(std::string* text_out);
    void read_prolog();
    void detect_encoding();
    bool refill();
    bool ensure(std::size_t bytes);
    void validate_new_bytes();
    void read_text(std::string* out);
    void decode_reference(std::string* out);
    void append_reference(std::string_view name, std::string& out) const;
    bool read_markup(std::string* out, Token& token);
    void read_start_tag();
    void read_end_tag();
    void consume_until(std::string_view terminator, std::string* out);
    void parse_attributes(std::size_t begin, std::size_t end);
    void decode_attribute_value(std::string_view raw);
    void bind(std::string_view prefix, std::string_view uri);
    int resolve(std::string_view prefix);
    void close_element();
    void append_checked(std::string& out, std::string_view piece);
    [[noreturn]] void exceed(const std::string& why) const;

    ByteSource source_;
    std::string name_;
    Limits limits_;
    std::int64_t& elements_left_;

    std::string buffer_;
    std::size_t pos_ = 0;        // next unread byte
    std::size_t end_ = 0;        // end of the bytes read so far
    std::size_t validated_ = 0;  // bytes checked to be UTF-8
    bool at_source_end_ = false;
    bool validating_ = false;  // off until the encoding is known

    std::vector<Open> open_;
    std::string open_names_;
    bool seen_root_ = false;
    bool pending_end_ = false;  // the current element was written "<a/>"

    // The current element.
    std::string element_name_;
    std::size_t element_local_ = 0;
    int element_ns_ = -1;
    std::vector<Attribute> attributes_;
    std::string attribute_text_;

    std::vector<Binding> bindings_;
    std::unordered_map<std::string, int, StringHash, std::equal_to<>> innermost_;
    std::uint64_t bindings_version_ = 0;  // changes with every declaration made or ended
    struct {
        std::string prefix;
        int binding = -1;
        std::uint64_t bindings_version = UINT64_MAX;
    } resolved_;  // the last prefix resolved
};

}  // namespace quillora::xml
