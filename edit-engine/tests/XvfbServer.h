#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// A private X server for tests that open windows: Xvfb on a free display
// number, without TCP, stopped by its pid. DISPLAY is set while it runs.
// Create it before JUCE's GUI is initialised and destroy it after.
class XvfbServer
{
public:
    // A desktop's window manager creates the window-manager atoms; a bare
    // server, as on a headless machine, has none of them.
    enum class WindowManagerAtoms
    {
        interned,
        absent
    };

    explicit XvfbServer (WindowManagerAtoms atoms = WindowManagerAtoms::interned)
    {
        // Never display 0: a JUCE process without DISPLAY falls back to ":0",
        // and would then die with this server. A taken number makes Xvfb exit;
        // the next one is tried.
        for (int n = firstDisplayNumber; n < firstDisplayNumber + 200 && display.empty(); ++n)
            if (start (n))
                display = ":" + std::to_string (n);

        if (display.empty())
            return;

        connect (atoms == WindowManagerAtoms::interned);
        if (const char* old = std::getenv ("DISPLAY"))
            previousDisplay = old;
        ::setenv ("DISPLAY", display.c_str(), 1);
    }

    ~XvfbServer()
    {
        if (previousDisplay)
            ::setenv ("DISPLAY", previousDisplay->c_str(), 1);
        else
            ::unsetenv ("DISPLAY");

        kill();
    }

    XvfbServer (const XvfbServer&) = delete;
    XvfbServer& operator= (const XvfbServer&) = delete;

    bool isRunning() const { return ! display.empty() && helperConnection != nullptr; }
    const std::string& getDisplay() const { return display; }

    // Whether the server knows the atom; looking creates none.
    bool hasAtom (const char* name) const;

    // Ends the X server while its clients stay connected, as when a
    // display goes away under them.
    void kill();

    // Top-level windows with this title that are mapped and viewable, as the
    // X server sees them (whichever process made them).
    int countViewableWindows (const std::string& title) const;

private:
    static constexpr int firstDisplayNumber = 90;

    bool start (int number)
    {
        int fds[2];
        if (::pipe (fds) != 0)
            return false;

        const std::string displayArg = ":" + std::to_string (number);
        const std::string writeFd = std::to_string (fds[1]);
        // -terminate: the server ends with its last client, so it cannot
        // outlive a test process that dies (the helper connection keeps it up
        // meanwhile).
        const char* argv[] = { "Xvfb", displayArg.c_str(), "-displayfd", writeFd.c_str(), "-nolisten", "tcp",
                               "-terminate", "-screen", "0", "1280x1024x24", nullptr };

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addclose (&actions, fds[0]);
        posix_spawn_file_actions_addopen (&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

        const int rc = ::posix_spawnp (&pid, "Xvfb", &actions, nullptr, const_cast<char**> (argv), environ);
        posix_spawn_file_actions_destroy (&actions);
        ::close (fds[1]);

        if (rc != 0)
        {
            pid = -1;
            ::close (fds[0]);
            return false;
        }

        // Xvfb writes the display number once it accepts connections; it
        // closes the pipe without a word when it exits.
        std::string written;
        pollfd pfd { fds[0], POLLIN, 0 };
        while (::poll (&pfd, 1, 20000) > 0)
        {
            char c = 0;
            if (::read (fds[0], &c, 1) != 1 || c == '\n')
                break;
            written += c;
        }
        ::close (fds[0]);

        if (written == std::to_string (number))
            return true;

        ::kill (pid, SIGTERM);
        int status = 0;
        ::waitpid (pid, &status, 0);
        pid = -1;
        return false;
    }

    // The helper connection keeps the server up; it creates no atom unless
    // asked to intern the window manager's.
    void connect (bool internWindowManagerAtoms);
    void disconnect();
    void* helperConnection = nullptr;

    pid_t pid = -1;
    std::string display;
    std::optional<std::string> previousDisplay;
};
