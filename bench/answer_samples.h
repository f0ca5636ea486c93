#pragma once

#include <cstddef>
#include <string>

// Markdown answers as the model writes them: prose with emphasis and inline
// code, bulleted and numbered lists, fenced code, a table and 20 links that
// cite source files, repeated to the wanted size.
namespace quillora::bench {

inline std::string sample_answer(std::size_t size) {
    static const char* const SECTION = R"(## Findings on the *quarterly* budget

The **marketing** line grew by 12% while hiring stayed flat; `opex_total` is the figure the board asked about,
and the notes say the travel budget was "unchanged" after the review. Costs < plan & revenue > plan.

- Marketing: campaigns moved from Q2 into Q3
- Hiring: two roles were pushed to Q4
- Travel: unchanged, see the policy

1. Confirm the figures with finance
2. Share the summary with the team

```python
def growth(new, old):
    return (new - old) / old * 100  # percent
```

| Area | Q2 | Q3 |
|:-----|---:|---:|
| Marketing | 120 | 134 |
| Hiring | 300 | 280 |

)";
    std::string links = "Sources: ";
    for (int i = 0; i < 20; ++i)
        links += "[report " + std::to_string(i) + "](Quarterly Report " + std::to_string(i) + ".pdf) ";
    links += "\n";

    // Whole sections up to the size, then as much of the next as ends at a blank line.
    const std::string section = SECTION;
    const std::size_t body_size = size > links.size() ? size - links.size() : 0;
    std::string answer;
    answer.reserve(size + section.size());
    while (answer.size() + section.size() <= body_size) answer += section;
    const std::size_t cut = section.rfind("\n\n", body_size - answer.size());
    if (cut != std::string::npos) answer.append(section, 0, cut + 2);
    return answer + links;
}

}  // namespace quillora::bench
