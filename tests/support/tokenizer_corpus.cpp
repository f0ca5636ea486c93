#include "support/tokenizer_corpus.h"

namespace quillora::testing {

namespace {

std::string repeated(const std::string& text, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += text;
    return out;
}

const std::string english_paragraph =
    "The committee met on Tuesday to review the quarterly figures, and after a long discussion about "
    "shipping delays, currency swings and the new warehouse in Rotterdam, it agreed to postpone the vote. ";

}  // namespace

std::vector<std::string> tokenizer_corpus() {
    using namespace std::string_literals;
    return {
        "Hello world",
        "",
        " ",
        "   leading and trailing   ",
        "HELLO WORLD, Hello World, hello world.",
        "Caf\xc3\xa9 cr\xc3\xa8me br\xc3\xbbl\xc3\xa9"
        "e \xe2\x80\x94 na\xc3\xafve fa\xc3\xa7"
        "ade, se\xc3\xb1or, \xc3\xbc"
        "ber, \xc3\x85ngstr\xc3\xb6m.",
        "e\xcc\x81"
        "cole, a\xcc\x88\xcc\x84, Z\xcd\x91\xcd\xab\xcd\x83"
        "a\xcd\x92l\xcd\x90g\xcc\x83o, n\xcc\x83",
        "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe3\x83\x86\xe3\x82\xad\xe3\x82\xb9\xe3\x83\x88\xe3\x81\xa8"
        "\xe4\xb8\xad\xe6\x96\x87\xe6\x96\x87\xe6\x9c\xac\xe3\x80\x82 \xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 "
        "\xed\x85\x8d\xec\x8a\xa4\xed\x8a\xb8.",
        "Emoji \xf0\x9f\x98\x80 \xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd "
        "\xf0\x9f\x91\xa8\xe2\x80\x8d\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x91\xa7 \xf0\x9f\x87\xa9\xf0\x9f\x87\xaa "
        "\xe2\x9d\xa4\xef\xb8\x8f\xf0\x9f\x98\x80\xf0\x9f\x98\x80",
        "a    b\t\t c\n\n\nd \xc2\xa0 e\xe3\x80\x80"
        "f\xe2\x80\x83g",
        "line1\nline2\r\nline3\ttab\t\tend\n",
        "<bos> <eos> <pad> <unk> <s> </s> [CLS] [SEP] [UNK] [MASK] <mask> <start_of_turn>user\n<end_of_turn>",
        "<bos<bos>> < bos> <BOS> <bos>hello<eos> x<unused12>y <0x41> \xe2\x96\x81 [CLS][SEP]",
        "a <mark>  b <mark>c  <mask> x  <mask>",
        "fox foxes afox fox_ fox. Fox FOX-fox",
        "Pneumonoultramicroscopicsilicovolcanoconiosis supercalifragilisticexpialidocious " + repeated("x", 300),
        repeated("internationalization", 12) + " " + repeated("\xe6\x97\xa5", 120),
        "3.14159, 2024-05-01, x = f(y) + 42; foo_bar-baz!?! 1234567890 \xd9\xa3\xd9\xa4 \xe2\x85\xa0\xe2\x85\xa1",
        "\xd9\x85\xd8\xb1\xd8\xad\xd8\xa8\xd8\xa7 \xd8\xa8\xd8\xa7\xd9\x84\xd8\xb9\xd8\xa7\xd9\x84\xd9\x85 "
        "\xd7\xa9\xd7\x9c\xd7\x95\xd7\x9d \xe0\xa4\xa8\xe0\xa4\xae\xe0\xa4\xb8\xe0\xa5\x8d\xe0\xa4\xa4\xe0\xa5\x87 "
        "\xe0\xb8\xaa\xe0\xb8\xa7\xe0\xb8\xb1\xe0\xb8\xaa\xe0\xb8\x94\xe0\xb8\xb5",
        "\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3\xce\xaf\xcf\x83\xcf\x85\xcf\x86\xce\xbf\xcf\x82 \xc4\xb0stanbul "
        "\xc4\xb1I \xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82 \xc3\x9f\xe1\xba\x9e",
        "\x07"
        "bell\x01"
        "ctl\xe2\x80\x8bzero-width\xef\xbb\xbf"
        "bom\xc2\xad"
        "soft\xef\xbf\xbd"
        "replacement"s +
            std::string(1, '\0') + "nul",
        "\xef\xbc\xa1\xef\xbc\xa2\xef\xbc\xa3\xef\xbc\x91\xef\xbc\x92\xef\xbc\x93 "
        "\xef\xbd\xb6\xef\xbe\x80\xef\xbd\xb6\xef\xbe\x85 \xef\xac\x81 ligature \xe2\x91\xa0 \xc2\xb2 \xe2\x84\xa2",
        "don't it's we're I'll you've 's 't 'S 'T can't",
        "\xe2\x96\x81 \xe2\x96\x81\xe2\x96\x81\xe2\x96\x81 \xe2\x96\x81hello\xe2\x96\x81world",
        // Marks, punctuation and format characters of later Unicode versions,
        // which the library's older character tables do not know.
        "a\xcd\x98\xe0\xb0\xbc b\xcd\x98\xe0\xb4\xbb c\xe1\xb7\xba\xcc\xa3 d\xf0\x96\xbd\xb5\xe0\xa4\x83\xe0\xa3\x94"
        "e x\xe2\xb9\x83y x\xe2\xb9\x82y \xe0\xa2\x90z \xf0\x9e\x80\xb0 \xe1\xb7\xb6\xcc\xa3 \xe0\xa3\xa2!",
        repeated(english_paragraph, 80),
        repeated("\xe4\xbb\x8a\xe5\xa4\xa9\xe7\x9a\x84\xe5\xa4\xa9\xe6\xb0\x94\xe5\xbe\x88\xe5\xa5\xbd\xef\xbc\x8c\xe6"
                 "\x88\x91\xe4\xbb\xac\xe5\x8e\xbb\xe5\x85\xac\xe5\x9b\xad\xe6\x95\xa3\xe6\xad\xa5\xe3\x80\x82",
                 200),
        repeated("\xf0\x9f\x98\x80 \xf0\x9f\x8e\x89\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd ok\t", 500),
        repeated("word ", 1500) + repeated("\n", 40) + repeated(" ", 60) + "end",
    };
}

std::vector<std::string> mixed_text_pieces(std::size_t bytes, std::size_t piece_bytes) {
    std::string source;
    for (const std::string& text : tokenizer_corpus()) source += text + "\n";
    std::vector<std::string> pieces;
    std::string current;
    std::size_t total = 0;
    while (total < bytes) {
        for (std::size_t start = 0; start < source.size() && total < bytes;) {
            const std::size_t end = source.find('\n', start);
            const std::size_t stop = end == std::string::npos ? source.size() : end + 1;
            std::string line = source.substr(start, stop - start);
            start = stop;
            // Long lines are cut at spaces into pieces of at most piece_bytes.
            while (line.size() > piece_bytes) {
                std::size_t cut = line.rfind(' ', piece_bytes);
                if (cut == std::string::npos || cut == 0) cut = piece_bytes;
                while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
                pieces.push_back(line.substr(0, cut));
                total += cut;
                line.erase(0, cut);
            }
            if (current.size() + line.size() > piece_bytes && !current.empty()) {
                pieces.push_back(current);
                current.clear();
            }
            current += line;
            total += line.size();
        }
    }
    if (!current.empty()) pieces.push_back(current);
    return pieces;
}

}  // namespace quillora::testing
