#pragma once

#include <QString>

#include <memory>

// A Secret Service that keeps the program waiting, as a keyring does while it
// asks the user to unlock it: it owns the service's name on the session bus
// and holds every call it gets, until the test lets it answer. It answers as
// a dismissed prompt does, with a refusal. Runs on a thread of its own, so it
// answers whatever the test's main thread is doing.
//
// The session bus must be one of the test's own (run under dbus-run-session
// with support/private_session_bus.conf), where no real keyring answers.
namespace quillora::testing {

class StallingKeyring {
public:
    // Owns the name on the session bus and starts holding calls. A call held
    // longer than `give_up_ms` is refused anyway, so a program that waits for
    // it on its main thread is slow, not stuck.
    explicit StallingKeyring(int give_up_ms = 8000);
    ~StallingKeyring();
    StallingKeyring(const StallingKeyring&) = delete;
    StallingKeyring& operator=(const StallingKeyring&) = delete;

    // Whether the name is owned and calls are heard.
    bool is_serving() const;
    // The calls held now, not yet answered.
    int held() const;
    // Refuses every held call, and from then on every call at once.
    void refuse();
    // Holds calls again from now on.
    void hold();

private:
    class Service;
    std::unique_ptr<Service> service_;
};

}  // namespace quillora::testing
