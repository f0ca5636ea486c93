#pragma once

#include <chrono>

// Posts a report to the maker's crash endpoint for every failure that no code
// catches: what escapes `main`, a slot or event handler (the application's
// notify), a worker thread's job, and what reaches std::terminate. Reports go
// out whatever the feedback opt-in says; the hook stores nothing and neither
// ends nor restarts the program. Every text of a report names the user's home
// folder (HOME, as given and as resolved when the hook is installed) as "~".
namespace quillora::crash_reporter {

inline constexpr const char* CRASH_URL_VARIABLE = "QUILLORA_CRASH_URL";
inline constexpr const char* DEFAULT_CRASH_URL = "https://api.quillora.app/api/crashes";
inline constexpr std::chrono::seconds POST_TIMEOUT{5};

// Fixes the endpoint (the environment variable when present, even empty) and
// the key, and puts the crash hook in front of the failure handler installed
// now. The hook first runs that previous handler (with none, the failure and
// its trace go to standard error), then builds and posts the report; a failure
// of the previous handler ends the hook before anything is posted, and any
// failure while reporting is swallowed. Installing twice chains two hooks.
// The first call also routes std::terminate through the handler.
void install();

}  // namespace quillora::crash_reporter
