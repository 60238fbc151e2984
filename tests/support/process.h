// Programs run by the tests: the service, the camera simulator, a broker, started in a folder
// with their output in a file, waited for and stopped.
#pragma once

#include <chrono>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

// Starts arguments[0] (a path, not searched in PATH) with the arguments, in folder (empty: the
// test's own), its standard output and error both written to outputPath (empty: the test's
// own). The process id, or -1 when it could not be started; a program that cannot be run or
// a folder that cannot be entered ends the child with 127 or 126.
pid_t SpawnProcess(const std::vector<std::string>& arguments, const std::string& folder = "",
                   const std::string& outputPath = "");

// Waits for the process to end: its exit code, or 128 + the signal that ended it; -1 when
// it is not our child.
int WaitForExit(pid_t pid);

// As WaitForExit, but gives up after limit: nothing while the process still runs.
std::optional<int> WaitForExitWithin(pid_t pid, std::chrono::milliseconds limit);

// Sends signal and waits up to limit for the end: the exit code as WaitForExit gives it, or
// nothing when the process had to be killed (SIGKILL) because it did not end in time.
std::optional<int> StopProcess(pid_t pid, std::chrono::milliseconds limit, int signal);

// The whole file, empty when it cannot be read.
std::string ReadOutput(const std::string& path);

// Polls the file at outputPath, where process pid writes, until it holds text: false when the
// process ended or limit passed first (the process is not waited for, so not reaped).
bool WaitForOutput(pid_t pid, const std::string& outputPath, std::string_view text,
                   std::chrono::milliseconds limit);

// A program that runs until the test stops it, or until it is destroyed (SIGTERM, then SIGKILL
// when it does not end within ten seconds).
struct ChildProcess {
    pid_t pid = -1;
    std::string outputPath;
    ChildProcess(const std::vector<std::string>& arguments, const std::string& folder,
                 std::string output);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // What the program printed so far.
    std::string Output() const;
    // Polls the output until it holds text: false when the program ended or limit passed first.
    bool WaitForOutput(std::string_view text, std::chrono::milliseconds limit) const;
    // Sends signal and waits for the end: the exit code, or 128 + the signal that ended it;
    // -1 when it did not end within limit and was killed.
    int Stop(int signal = SIGTERM,
             std::chrono::milliseconds limit = std::chrono::milliseconds(20000));
    // Waits for the program to end by itself: the exit code, or 128 + the signal that ended it;
    // -1 when it did not end within limit and was killed.
    int Wait(std::chrono::milliseconds limit);
    // SIGKILL, then waits.
    void Kill();
};
