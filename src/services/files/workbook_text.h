#pragma once

#include "models/text_segment.h"

#include <vector>

namespace quillora::extraction {

class OfficePackage;

// The text of every worksheet of a workbook, in workbook order: each row a
// line of tab-separated cells over the sheet's recorded extent, each cell as
// stored (formulas as their text, never their cached results).
std::vector<TextSegment> workbook_segments(OfficePackage& package);

}  // namespace quillora::extraction
