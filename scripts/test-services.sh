# The services the tests talk to, each private to one test run. Sourced by
# scripts/test; start_test_services exports the variables that point the tests
# at them and stop_test_services ends them. Each service is recorded by the
# process id of the one this run started, and only those are ended: another
# run on the same machine, or a developer's own desktop, keeps its own.

TEST_RUNTIME=""
TEST_SERVICE_PIDS=()

start_test_services() {
    TEST_RUNTIME=$(mktemp -d /tmp/quillora-test.XXXXXX)
    export HOME="$TEST_RUNTIME/home"
    export XDG_RUNTIME_DIR="$TEST_RUNTIME/runtime"
    mkdir -p -m 700 "$HOME" "$XDG_RUNTIME_DIR"
    start_session_bus
    start_keyring
    start_pulseaudio
    start_xvfb
}

stop_test_services() {
    local pid attempt
    for pid in "${TEST_SERVICE_PIDS[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    # The bus and the keyring are not children of this shell: wait for them
    # by their ids, so nothing of the run outlives it.
    for pid in "${TEST_SERVICE_PIDS[@]}"; do
        wait "$pid" 2>/dev/null || true
        for attempt in $(seq 1 50); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
    done
    [ -n "$TEST_RUNTIME" ] && rm -rf "$TEST_RUNTIME"
    return 0
}

service_failed() {
    echo "scripts/test: $*" >&2
    exit 1
}

start_session_bus() {
    local info
    info=$(dbus-daemon --session --fork --nopidfile --print-address=1 --print-pid=1) ||
        service_failed "cannot start a D-Bus session bus"
    export DBUS_SESSION_BUS_ADDRESS=$(echo "$info" | sed -n 1p)
    TEST_SERVICE_PIDS+=("$(echo "$info" | sed -n 2p)")
}

# A fresh login keyring, created and unlocked with a throwaway password read
# from standard input, serving the Secret Service on the session bus. The
# daemon forks away from this shell, so it is found as the process that owns
# the Secret Service's name on this run's own bus: never another keyring.
start_keyring() {
    echo -n "quillora-test" | gnome-keyring-daemon --unlock --components=secrets >/dev/null ||
        service_failed "cannot unlock a gnome-keyring login keyring"
    gnome-keyring-daemon --start --components=secrets >/dev/null ||
        service_failed "cannot start gnome-keyring's Secret Service"
    local pid="" attempt
    for attempt in $(seq 1 50); do
        pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
            awk '{print $NF}') && [ -n "$pid" ] && break
        sleep 0.1
    done
    [ -n "$pid" ] || service_failed "gnome-keyring's Secret Service did not appear on the session bus"
    TEST_SERVICE_PIDS+=("$pid")
}

# Two null sinks: "quillora_speakers" stands in for the speakers (its monitor
# is the system audio), "quillora_mic_feed" is what the microphone hears (the
# default source "quillora_mic" is a remap of its monitor, so it lists as a
# real input device).
start_pulseaudio() {
    export PULSE_RUNTIME_PATH="$TEST_RUNTIME/pulse"
    mkdir -p -m 700 "$PULSE_RUNTIME_PATH"
    export PULSE_SERVER="unix:$PULSE_RUNTIME_PATH/native"
    pulseaudio --daemonize=no --exit-idle-time=-1 -n --use-pid-file=no \
        --log-target="file:$TEST_RUNTIME/pulseaudio.log" \
        --load="module-native-protocol-unix socket=$PULSE_RUNTIME_PATH/native auth-anonymous=1" \
        --load="module-null-sink sink_name=quillora_speakers rate=48000" \
        --load="module-null-sink sink_name=quillora_mic_feed rate=48000" \
        >/dev/null 2>&1 &
    TEST_SERVICE_PIDS+=("$!")
    local attempt
    for attempt in $(seq 1 50); do
        pactl info >/dev/null 2>&1 && break
        sleep 0.1
    done
    pactl info >/dev/null 2>&1 || service_failed "the private PulseAudio server did not start"
    pactl load-module module-remap-source master=quillora_mic_feed.monitor source_name=quillora_mic >/dev/null
    pactl set-default-sink quillora_speakers
    pactl set-default-source quillora_mic
}

# The server picks a free display number itself and writes it once it accepts
# connections, so two runs starting at once never pick the same one. It never
# resets: by default an X server resets when its last client disconnects, and
# a client that connects during the reset (a test's next program, between two
# that come and go) is refused.
start_xvfb() {
    local ready="$TEST_RUNTIME/xvfb-display" display=""
    mkfifo "$ready"
    Xvfb -displayfd 3 -noreset -screen 0 1280x1024x24 -nolisten tcp 3>"$ready" >/dev/null 2>&1 &
    TEST_SERVICE_PIDS+=("$!")
    read -r -t 30 display <"$ready" || true
    [ -n "$display" ] || service_failed "Xvfb did not start"
    export DISPLAY=":$display"
}
