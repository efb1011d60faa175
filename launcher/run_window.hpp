#pragma once
// The control center's entry: whether a display is there to show it, and the window's run.

namespace kerbcall {

// False on a Linux machine with neither an X nor a Wayland display, unless QT_QPA_PLATFORM
// names a platform to use instead.
bool display_available();

// Prepares the user folder, completes config.json and shows the window until it is closed.
// Returns the process exit status.
int run_window(int argc, char** argv);

}  // namespace kerbcall
