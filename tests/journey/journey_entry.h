#pragma once

// The controller of the program's test build (see journey_main.h).
#include "menubar/app.h"

#include <memory>
#include <string>

namespace quillora {

namespace testing::probe {
class ProgramProbe;
}

// Set up before the controller is built, so its download at start sees it:
// the embedding model's repository at the loopback https address named by
// QUILLORA_TEST_MODEL_REPOSITORY_URL, and the certificate of the test's https
// servers from the PEM file named by QUILLORA_TEST_CA_FILE. Without the
// repository's address the test build needs QUILLORA_MODEL_URL (an archive
// address of the test's), so it never downloads from the internet.
struct JourneyDownloads {
    JourneyDownloads();
};

// The application controller with
// - the language-model and transcription services at the loopback base URLs
//   named by QUILLORA_TEST_MODEL_BASE_URL and QUILLORA_TEST_TRANSCRIPTION_BASE_URL
//   (read by this build only; anything but a loopback address is refused, so a
//   test build never sends a key or a recording to another host),
// - the model downloads of JourneyDownloads,
// - the on-device recognisers on both streams (PocketSphinx behind them), as
//   no offline speech model can be had on a test machine,
// - the probe on the socket named by QUILLORA_TEST_PROBE_SOCKET, which tells
//   the test what is shown and answers the file dialogs.
class JourneyMenuBarApp : private JourneyDownloads, public MenuBarApp {
public:
    // The program's own base URLs are taken and set aside: this build sends
    // only to the loopback ones.
    JourneyMenuBarApp(const std::string& program_llm_base_url, const std::string& program_transcription_base_url,
                      DatabaseOpening database_opening = {});
    ~JourneyMenuBarApp();

private:
    std::unique_ptr<testing::probe::ProgramProbe> probe_;
};

}  // namespace quillora
