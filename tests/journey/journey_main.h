#pragma once

// The one difference between the program and its test build, force-included
// into the program's own main.cpp when the test build compiles it: the entry
// point's controller is JourneyMenuBarApp. Everything else main.cpp does (the
// crash hook, the display check, the version, the event loop, the end of the
// workers) is the program's, unchanged, and so is every library it links.
#include "journey/journey_entry.h"

// main.cpp's `std::make_unique<quillora::MenuBarApp>(...)` builds the test controller.
#define MenuBarApp JourneyMenuBarApp
